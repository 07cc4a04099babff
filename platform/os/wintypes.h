// Fixed-width types, FILETIME and the result codes every layer shares.
//
// Everything that is stored or sent uses these widths; `long` and the C++ wide character type
// never appear in a serialised field (both differ in size between the original platform and
// Linux).
// Wide text is UTF-16 in char16_t units.
#pragma once

#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// 100 ns intervals since 1601-01-01 00:00 UTC.
using FILETIME = u64;

// One UTF-16 code unit.
using wchar16 = char16_t;

using HRESULT = i32;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The system's own codes (0x8ABC....) live beside the modules that return them, spelled
// as static_cast<HRESULT>(0x8ABC....u).
constexpr HRESULT WxCode(u32 code) { return static_cast<HRESULT>(code); }

// Windows error numbers that callers and messages depend on. The platform layer keeps
// these numbers wherever it reports a failure.
namespace winerr {
constexpr u32 SUCCESS = 0;
constexpr u32 FILE_NOT_FOUND = 2;
constexpr u32 PATH_NOT_FOUND = 3;
constexpr u32 TOO_MANY_OPEN_FILES = 4;
constexpr u32 ACCESS_DENIED = 5;
constexpr u32 INVALID_HANDLE = 6;
constexpr u32 NOT_ENOUGH_MEMORY = 8;
constexpr u32 BAD_FORMAT = 11;
constexpr u32 OUTOFMEMORY = 14;
constexpr u32 INVALID_DRIVE = 15;
constexpr u32 WRITE_PROTECT = 19;
constexpr u32 SHARING_VIOLATION = 32;
constexpr u32 LOCK_VIOLATION = 33;
constexpr u32 HANDLE_EOF = 38;
constexpr u32 HANDLE_DISK_FULL = 39;
constexpr u32 FILE_EXISTS = 80;
constexpr u32 INVALID_PARAMETER = 87;
constexpr u32 INSUFFICIENT_BUFFER = 122;
constexpr u32 MOD_NOT_FOUND = 126;
constexpr u32 PROC_NOT_FOUND = 127;
constexpr u32 ALREADY_EXISTS = 183;
constexpr u32 MORE_DATA = 234;
constexpr u32 NO_MORE_ITEMS = 259;
constexpr u32 NOT_OWNER = 288;
constexpr u32 BADDB = 1009;
constexpr u32 KEY_DELETED = 1018;
constexpr u32 INVALID_SERVICE_CONTROL = 1052;
constexpr u32 SERVICE_REQUEST_TIMEOUT = 1053;
constexpr u32 SERVICE_ALREADY_RUNNING = 1056;
constexpr u32 SERVICE_DISABLED = 1058;
constexpr u32 SERVICE_DOES_NOT_EXIST = 1060;
constexpr u32 SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr u32 SERVICE_NOT_ACTIVE = 1062;
constexpr u32 FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr u32 SERVICE_SPECIFIC_ERROR = 1066;
constexpr u32 PROCESS_ABORTED = 1067;
constexpr u32 SERVICE_MARKED_FOR_DELETE = 1072;
constexpr u32 SERVICE_EXISTS = 1073;
constexpr u32 INVALID_WINDOW_HANDLE = 1400;
constexpr u32 CLASS_ALREADY_EXISTS = 1410;
constexpr u32 CLASS_DOES_NOT_EXIST = 1411;
constexpr u32 TIMEOUT = 1460;
}  // namespace winerr
