/*
 * Converts text in both directions by the same steps: check the arguments, fetch the ICU functions
 * from the binding, open a converter with a substituting callback, and convert into an array of
 * estimated size, then once more at the reported size if that overflowed. The two range overloads
 * do the work; the others find the end of the text or supply the process binding and forward.
 * Converter and callback context are locals of the call, so the binding is the only state that
 * calls share.
 */
#include "core/osdep/text_conversion.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "core/osdep/icu.h"
#include "platform/os/bad_alloc.h"

namespace kv::tqm::osdep {

namespace ex = kv::tqm::exception;

namespace {

// These are reported with THROW_FILE as the place of the failure. They are fixed values, not taken
// from __LINE__, so moving code here does not change what an exception reports.
constexpr i32 NULL_CONVERTER_LINE = 103;
constexpr i32 WIDE_TO_ANSI_OPEN_LINE = 127;
constexpr i32 WIDE_TO_ANSI_CONVERT_LINE = 139;
constexpr i32 ANSI_TO_WIDE_OPEN_LINE = 114;
constexpr i32 ANSI_TO_WIDE_CONVERT_LINE = 126;

constexpr char SUBSTITUTE_BYTE = '?';
constexpr UChar SUBSTITUTE_UNIT = 0x003F;

// Every character of the UTF-16 input takes at most 3 bytes in UTF-8 (a surrogate pair, two
// units, takes 4), and in every single- and double-byte code page; stateful code pages that
// need more are converted again with the size ICU reports.
constexpr std::size_t FIRST_GUESS_BYTES_PER_UNIT = 3;

template <class C>
std::unique_ptr<C[]> allocateChars(std::size_t n) {
    // The nothrow form turns a failed allocation into null, so that it leaves through
    // ThrowBadAlloc like the length checks below. The elements are not initialised, and n has to
    // include the slot for the terminator.
    C* p = new (std::nothrow) C[n];
    if (!p) wxos::ThrowBadAlloc();
    return std::unique_ptr<C[]>(p);
}

// Lives on the caller's stack for the whole life of the converter (declared before it, so
// it outlasts the close callback).
struct ConversionContext {
    // A callback receives only a context pointer, so the function table it writes through travels
    // here. The previous fields receive what ICU had installed before.
    const IcuFunctions* icu = nullptr;
    const void* previousContext = nullptr;
    UConverterFromUCallback previousFromU = nullptr;
    UConverterToUCallback previousToU = nullptr;
};

// Substitutes an unassigned, illegal or irregular sequence (irregular: a non-shortest form
// and the like) and goes on; reset, clone and close need nothing since the context is not
// owned by the converter.
bool substitutes(UConverterCallbackReason reason) {
    return reason == UCNV_UNASSIGNED || reason == UCNV_ILLEGAL || reason == UCNV_IRREGULAR;
}

void U_CALLCONV substituteFromU(const void* context, UConverterFromUnicodeArgs* args,
                                const UChar*, int32_t, UChar32, UConverterCallbackReason reason,
                                UErrorCode* err) {
    if (!substitutes(reason)) return;
    // ICU enters with err holding the conversion error. Unless it is cleared first,
    // ucnv_cbFromUWriteBytes does nothing and the conversion stops at this character.
    const auto* ctx = static_cast<const ConversionContext*>(context);
    *err = U_ZERO_ERROR;
    ctx->icu->ucnv_cbFromUWriteBytes(args, &SUBSTITUTE_BYTE, 1, 0, err);
}

void U_CALLCONV substituteToU(const void* context, UConverterToUnicodeArgs* args, const char*,
                              int32_t, UConverterCallbackReason reason, UErrorCode* err) {
    if (!substitutes(reason)) return;
    const auto* ctx = static_cast<const ConversionContext*>(context);
    *err = U_ZERO_ERROR;
    ctx->icu->ucnv_cbToUWriteUChars(args, &SUBSTITUTE_UNIT, 1, 0, err);
}

// An open converter, closed when the object goes.
class Converter {
public:
    // name must not be null, as its first character is read here; both range overloads refuse null
    // beforehand. icu is kept by reference and must outlive the object.
    Converter(const IcuFunctions& icu, const char* name, const char* throwFile, i32 throwLine)
        : icu_(icu) {
        UErrorCode status = U_ZERO_ERROR;
        cnv_ = icu_.ucnv_open(*name ? name : nullptr, &status);
        // warnings (an ambiguous alias such as "windows-1252") are success
        if (U_FAILURE(status) || !cnv_) {
            // A constructor that throws gets no destructor call, so an open converter has to be
            // closed by hand here.
            if (cnv_) icu_.ucnv_close(cnv_);
            ex::ThrowException(ex::InvalidLocale(), throwFile, throwLine);
        }
    }
    ~Converter() { icu_.ucnv_close(cnv_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    UConverter* get() const { return cnv_; }

private:
    const IcuFunctions& icu_;
    UConverter* cnv_ = nullptr;
};

// Only running out of memory is told apart; any other ICU failure reaches the caller as
// InvalidLocale, even when the converter name was good.
[[noreturn]] void conversionFailed(UErrorCode status, const char* file, i32 line) {
    if (status == U_MEMORY_ALLOCATION_ERROR) wxos::ThrowBadAlloc();
    ex::ThrowException(ex::InvalidLocale(), file, line);
}

}  // namespace

std::unique_ptr<char[]> WideToAnsi(IcuBinding& binding, const wchar16* first, const wchar16* last,
                                   const char* converter) {
    static constexpr const char* THROW_FILE = "WideToAnsi";
    if (!converter) ex::ThrowException(ex::InvalidLocale(), THROW_FILE, NULL_CONVERTER_LINE);
    if (!first || last <= first) {
        auto empty = allocateChars<char>(1);
        empty[0] = '\0';
        return empty;
    }
    const std::size_t n = static_cast<std::size_t>(last - first);
    // ICU counts in 32-bit signed lengths
    if (n > static_cast<std::size_t>(INT32_MAX)) wxos::ThrowBadAlloc();

    IcuFunctions& icu = binding.Get();
    ConversionContext ctx;
    ctx.icu = &icu;
    Converter cnv(icu, converter, THROW_FILE, WIDE_TO_ANSI_OPEN_LINE);
    UErrorCode status = U_ZERO_ERROR;
    icu.ucnv_setFromUCallBack(cnv.get(), substituteFromU, &ctx, &ctx.previousFromU,
                              &ctx.previousContext, &status);
    if (U_FAILURE(status)) conversionFailed(status, THROW_FILE, WIDE_TO_ANSI_CONVERT_LINE);

    const UChar* src = reinterpret_cast<const UChar*>(first);
    // Five units get room for 15 bytes plus the terminator. From 715,827,883 units on, three times
    // n exceeds INT32_MAX, and the cap keeps the capacity and its extra slot within a signed
    // 32-bit count; a longer result then takes the overflow path.
    std::size_t capacity = n * FIRST_GUESS_BYTES_PER_UNIT;
    if (capacity >= static_cast<std::size_t>(INT32_MAX)) capacity = INT32_MAX - 1;
    auto out = allocateChars<char>(capacity + 1);
    status = U_ZERO_ERROR;
    int32_t length = icu.ucnv_fromUChars(cnv.get(), out.get(), static_cast<int32_t>(capacity), src,
                                         static_cast<int32_t>(n), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // ICU reports the full length; convert again into exactly that much room
        if (length < 0 || length >= INT32_MAX) wxos::ThrowBadAlloc();
        // The reported length leaves out the terminator, hence the extra slot again.
        // ucnv_fromUChars resets the converter itself, so the second pass starts from the
        // beginning of src in the initial state.
        capacity = static_cast<std::size_t>(length);
        out = allocateChars<char>(capacity + 1);
        status = U_ZERO_ERROR;
        length = icu.ucnv_fromUChars(cnv.get(), out.get(), static_cast<int32_t>(capacity), src,
                                     static_cast<int32_t>(n), &status);
    }
    // U_STRING_NOT_TERMINATED_WARNING only says the text filled the room; the extra slot
    // takes the terminator
    if (U_FAILURE(status) || length < 0 || static_cast<std::size_t>(length) > capacity) {
        conversionFailed(status, THROW_FILE, WIDE_TO_ANSI_CONVERT_LINE);
    }
    out[static_cast<std::size_t>(length)] = '\0';
    return out;
}

std::unique_ptr<char[]> WideToAnsi(IcuBinding& binding, const wchar16* s, const char* converter) {
    const wchar16* last = s ? s + std::char_traits<wchar16>::length(s) : nullptr;
    return WideToAnsi(binding, s, last, converter);
}

std::unique_ptr<wchar16[]> AnsiToWide(IcuBinding& binding, const char* first, const char* last,
                                      const char* converter) {
    static constexpr const char* THROW_FILE = "AnsiToWide";
    if (!converter) ex::ThrowException(ex::InvalidLocale(), THROW_FILE, NULL_CONVERTER_LINE);
    // Null, empty and reversed ranges count as 0 bytes. Unlike in WideToAnsi they still go through
    // ICU, so a library that is not loaded or an unknown converter name is reported for empty text
    // too.
    const std::size_t bytes = (first && last > first) ? static_cast<std::size_t>(last - first) : 0;
    if (bytes > static_cast<std::size_t>(INT32_MAX)) wxos::ThrowBadAlloc();

    IcuFunctions& icu = binding.Get();
    ConversionContext ctx;
    ctx.icu = &icu;
    Converter cnv(icu, converter, THROW_FILE, ANSI_TO_WIDE_OPEN_LINE);
    UErrorCode status = U_ZERO_ERROR;
    icu.ucnv_setToUCallBack(cnv.get(), substituteToU, &ctx, &ctx.previousToU,
                            &ctx.previousContext, &status);
    if (U_FAILURE(status)) conversionFailed(status, THROW_FILE, ANSI_TO_WIDE_CONVERT_LINE);

    const int8_t minCharSize = icu.ucnv_getMinCharSize(cnv.get());
    // A first estimate that takes each character at its smallest: 7 bytes give 3 units with a
    // minimum of 2, and 7 units with a minimum of 1. The fallback to 1 prevents a division by
    // zero.
    std::size_t capacity = bytes / static_cast<std::size_t>(minCharSize > 0 ? minCharSize : 1);
    auto out = allocateChars<wchar16>(capacity + 1);
    const char* src = bytes ? first : "";
    status = U_ZERO_ERROR;
    int32_t length = icu.ucnv_toUChars(cnv.get(), reinterpret_cast<UChar*>(out.get()),
                                       static_cast<int32_t>(capacity), src,
                                       static_cast<int32_t>(bytes), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // substitutes can outnumber the minimum-size characters; take the size ICU reports
        if (length < 0 || length >= INT32_MAX) wxos::ThrowBadAlloc();
        capacity = static_cast<std::size_t>(length);
        out = allocateChars<wchar16>(capacity + 1);
        status = U_ZERO_ERROR;
        length = icu.ucnv_toUChars(cnv.get(), reinterpret_cast<UChar*>(out.get()),
                                   static_cast<int32_t>(capacity), src, static_cast<int32_t>(bytes),
                                   &status);
    }
    if (U_FAILURE(status) || length < 0 || static_cast<std::size_t>(length) > capacity) {
        conversionFailed(status, THROW_FILE, ANSI_TO_WIDE_CONVERT_LINE);
    }
    out[static_cast<std::size_t>(length)] = 0;
    return out;
}

std::unique_ptr<wchar16[]> AnsiToWide(IcuBinding& binding, const char* s, int maxLength,
                                      const char* converter) {
    // strnlen stops at maxLength, so s needs no terminator within that limit: "abc" with a limit
    // of 2 converts 2 bytes, with 10 it converts 3. The limit is tested before the cast, which
    // would turn -1 into a huge size.
    const std::size_t n =
        (s && maxLength > 0) ? strnlen(s, static_cast<std::size_t>(maxLength)) : 0;
    return AnsiToWide(binding, s, s ? s + n : nullptr, converter);
}

std::unique_ptr<char[]> WideToAnsi(const wchar16* first, const wchar16* last,
                                   const char* converter) {
    // Obtaining the process binding only creates the object. ICU is loaded by Get() in the range
    // overload, so an empty range still loads nothing.
    return WideToAnsi(ProcessIcuBinding(), first, last, converter);
}

std::unique_ptr<char[]> WideToAnsi(const wchar16* s, const char* converter) {
    return WideToAnsi(ProcessIcuBinding(), s, converter);
}

std::unique_ptr<wchar16[]> AnsiToWide(const char* first, const char* last, const char* converter) {
    return AnsiToWide(ProcessIcuBinding(), first, last, converter);
}

std::unique_ptr<wchar16[]> AnsiToWide(const char* s, int maxLength, const char* converter) {
    return AnsiToWide(ProcessIcuBinding(), s, maxLength, converter);
}

}  // namespace kv::tqm::osdep
