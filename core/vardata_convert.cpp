// VarData::ChangeType: conversion of a value to another kind, in place.
#include <cmath>
#include <cstdio>
#include <string>

#include "core/display_format.h"
#include "core/osdep/text_conversion.h"
#include "core/osdep/time_format.h"
#include "core/vardata.h"
#include "platform/valuekit/valuekit_alloc.h"

namespace {

// "0x%08X" of the number clamped to 0 .. 4294967295 and rounded down (NaN counts as 0).
std::string FormatHex32(double x) {
    // Both comparisons are false for a NaN or a negative number, so v keeps this 0.
    u32 v = 0;
    // The upper bound is tested before the cast because converting a double outside the u32 range
    // is undefined. 255.9 takes the second branch, is floored to 255 and prints as 0x000000FF.
    if (x >= 4294967295.0) {
        v = 0xFFFFFFFFu;
    } else if (x > 0) {
        v = static_cast<u32>(std::floor(x));
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// Sixteen digits are printed whatever the size, so the bits of a negative 64-bit value show in
// full: -1 gives 0xFFFFFFFFFFFFFFFF.
std::string FormatHex64(u64 v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(v));
    return text;
}

std::string FormatCode0(double x) {
    char text[32];
    // A result of 0 or less from the formatter means there is no text to use, and the caller gets
    // an empty string.
    if (FormatDisplayValueToBuffer(x, 0, text, sizeof text) <= 0) return {};
    return text;
}

// The library's wide text of a dictionary or measurement block, freed with wxd_free.
std::u16string LibraryText(IVarDataGuts* g, bool dictionary) {
    if (!g) return {};
    void* out = nullptr;
    wchar16* text = nullptr;
    if (dictionary) {
        if (g->QueryInterface(IID_IDictionaryGuts, &out) != S_OK) return {};
        auto* d = static_cast<IDictionaryGuts*>(out);
        text = d->Text();
        d->Release();
    } else {
        if (g->QueryInterface(IID_IBlobGuts, &out) != S_OK) return {};
        auto* b = static_cast<IBlobGuts*>(out);
        text = b->Text();
        b->Release();
    }
    // The text is copied before wxd_free releases the library's block; a null text becomes an
    // empty string.
    std::u16string s = text ? std::u16string(text) : std::u16string();
    wxd_free(text);
    return s;
}

std::u16string Widen(const std::string& s) {
    auto wide = kv::tqm::osdep::AnsiToWide(s.data(), s.data() + s.size(), "");
    return std::u16string(wide.get());
}

std::string Narrow(const std::u16string& s) {
    auto narrow = kv::tqm::osdep::WideToAnsi(s.data(), s.data() + s.size(), "");
    return std::string(narrow.get());
}

// The text of a time value: the system's formats, milliseconds, local time.
bool TimeText(const VarData& v, std::u16string& out) {
    AbsTime t;
    if (!v.GetTime(t)) return false;
    // A failure inside the time library becomes a false return, so ChangeType can put its fallback
    // text in place.
    try {
        kv::tqm::TqmWString text;
        kv::tqm::osdep::AbsTimeToString(text, t, nullptr, nullptr, 3, kv::tqm::osdep::TIME_ZONE_LOCAL_CRT, false,
                                        nullptr);
        out.assign(text.c_str(), text.length());
        return true;
    } catch (const kv::tqm::exception::Exception&) {
        return false;
    }
}

}  // namespace

void VarData::ChangeType(u32 code) {
    code &= VD_TYPE_MASK;
    const u32 from = TypeCode();
    switch (code) {
    // The argument is computed from the old value before the setter replaces it; the double case
    // relies on the same order.
    case VD_BOOL: SetBool(ToBool()); return;
    case VD_DOUBLE: SetDouble(ToDouble()); return;
    case VD_ANSI:
    case VD_UNICODE: {
        if (from == code) return;  // already text of that kind: nothing to convert
        const bool wide = code == VD_UNICODE;
        std::string narrow;
        std::u16string widened;
        // Each source kind fills either narrow or widened, and this flag tells the end of the case
        // which one holds the text.
        bool haveWide = false;
        switch (from) {
        case VD_BOOL: narrow = payload.b ? "on" : "off"; break;
        case VD_DOUBLE:
            // The display class in the type word picks the form: 255 with the hex class becomes
            // 0x000000FF, otherwise display format 0 is used.
            narrow = (type & VD_DISPLAY_MASK) == VD_DISPLAY_HEX ? FormatHex32(payload.d) : FormatCode0(payload.d);
            break;
        case VD_INT32: narrow = std::to_string(payload.i32v); break;
        // Unlike the 32-bit kind, which prints in decimal, this one prints in hex: 10 becomes
        // 0x000000000000000A.
        case VD_INT64: narrow = FormatHex64(payload.u); break;
        case VD_ANSI: {
            const char* t = "";
            if (!GetAnsi(t)) t = "";
            narrow = t;
            break;
        }
        case VD_UNICODE: {
            const wchar16* t = GetUnicodeText();
            widened = t ? t : u"";
            haveWide = true;
            break;
        }
        case VD_DICTIONARY:
        case VD_DAQBLOB:
            widened = LibraryText(Guts(), from == VD_DICTIONARY);
            haveWide = true;
            break;
        case VD_ABSTIME:
            if (!TimeText(*this, widened)) widened = u"Unable to display time value";
            haveWide = true;
            break;
        case VD_RELTIME: narrow = FormatCode0(ToDouble()); break;
        // Kinds not listed, such as null, raw bytes or arrays, turn into empty text.
        default: break;
        }
        if (wide) {
            const std::u16string text = haveWide ? widened : Widen(narrow);
            SetUnicode(text.c_str(), static_cast<u32>(text.size()));
        } else {
            const std::string text = haveWide ? Narrow(widened) : narrow;
            SetAnsi(text.c_str(), static_cast<u32>(text.size()));
        }
        return;
    }
    // Nothing of the old value is carried into the new dictionary or, below, into the block with
    // zero dimensions.
    case VD_DICTIONARY: *this = NewDictionary(); return;
    case VD_DAQBLOB: *this = VarData(nullptr, 0, 0, 0); return;
    case VD_ABSTIME:
    case VD_RELTIME: {
        AbsTime t;
        DoubleToAbsTime(ToDouble(), t);
        *this = VarData(static_cast<VarDataType>(code), t);
        return;
    }
    default:
        // The old payload is released while the type word still describes it. Other targets get no
        // conversion: the value becomes zero bits under the new code, so a double 5 changed to
        // VD_INT32 reads 0.
        releasePayload();
        type = code;
        payload.u = 0;
        return;
    }
}
