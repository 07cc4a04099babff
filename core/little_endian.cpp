/*
 * Raises the two exceptions of the cursor checks out of line, so the inline header code works
 * without including the exception header.
 */
#include "core/little_endian.h"

#include "core/exception.h"

namespace little_endian_detail {

namespace ex = kv::tqm::exception;

constexpr const char* kModule = "little_endian";
constexpr i32 kWriteCheckLine = 118;
constexpr i32 kReadCheckLine = 131;

void ThrowWriteOverflow() { ex::ThrowException(ex::BufferOverflow(), kModule, kWriteCheckLine); }

void ThrowReadOverflow() { ex::ThrowException(ex::DeserializationError(), kModule, kReadCheckLine); }

}  // namespace little_endian_detail
