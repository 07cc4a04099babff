// Helpers of the events store tests: entries with owned texts, little-endian byte
// builders for hand-made fixtures, and reading files.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/ale_entry.h"
#include "tests/support/temp_dir.h"

namespace aletest {

// Returns an array from new[] that the caller owns. The extra unit holds the terminator, and the
// copy takes two bytes per UTF-16 unit.
inline wchar16* Dup(const std::u16string& s) {
    wchar16* out = new wchar16[s.size() + 1];
    std::memcpy(out, s.data(), s.size() * 2);
    out[s.size()] = 0;
    return out;
}

// An entry that owns its texts and releases them.
struct Entry {
    AleEntry e;
    Entry() = default;
    ~Entry() { ReleaseAleEntry(e); }
    // A copy would share the text pointers, and both destructors would release them.
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    Entry& flags(u32 f) { return e.flags |= f, *this; }
    Entry& text(u32 bit, const std::u16string& s) {
        e.flags |= bit;
        // A bit not listed here selects text4000, so pass exactly one text flag.
        wchar16** slot = bit == ALE_F_TEXT80    ? &e.text80
                         : bit == ALE_F_TEXT100 ? &e.text100
                         : bit == ALE_F_TEXT200 ? &e.text200
                         : bit == ALE_F_TEXT400 ? &e.text400
                         : bit == ALE_F_TEXT800 ? &e.text800
                         : bit == ALE_F_MESSAGE ? &e.message
                                                : &e.text4000;
        // Frees the earlier text, so a field can be set twice; delete[] on null does nothing.
        delete[] *slot;
        *slot = Dup(s);
        return *this;
    }
    Entry& areas(std::initializer_list<std::u16string> paths) {
        // The flag is set even for an empty list, which gives an entry with a count of 0.
        e.flags |= ALE_F_AREAS;
        e.areaCount = u32(paths.size());
        e.areas = new wchar16*[paths.size()];
        size_t i = 0;
        for (const auto& p : paths) e.areas[i++] = Dup(p);
        return *this;
    }
    // An event at time t in area A.
    static void event(Entry& x, u64 t, std::initializer_list<std::u16string> paths = {u"A"}) {
        // Fills the caller's entry, since Entry can be neither copied nor moved.
        x.flags(ALE_F_EVENT_TIME).areas(paths);
        x.e.time = t;
    }
    static void alarm(Entry& x, u64 t, u32 priority, std::initializer_list<std::u16string> paths = {u"A"}) {
        x.flags(ALE_F_ALARM | ALE_F_SET_TIME | ALE_F_PRIORITY).areas(paths);
        x.e.time = t;
        x.e.priority = priority;
    }
};

// Little-endian byte builder.
struct Bytes {
    std::string b;
    // Keeps the low 8 bits only; the wider writers are all built on this one.
    Bytes& u8v(unsigned v) { return b.push_back(char(v)), *this; }
    // Low byte first: 0x1234 becomes 34 12.
    Bytes& u16v(unsigned v) { return u8v(v & 0xFF).u8v((v >> 8) & 0xFF); }
    Bytes& u32v(u32 v) { return u16v(v & 0xFFFF).u16v(v >> 16); }
    Bytes& u64v(u64 v) { return u32v(u32(v)).u32v(u32(v >> 32)); }
    Bytes& raw(const std::string& s) { return b += s, *this; }
    Bytes& zeros(size_t n) { return b.append(n, '\0'), *this; }
};

// Goes from the highest byte down, so 44 33 22 11 gives 0x11223344. The caller must make sure that
// four bytes exist from at on.
inline u32 LE32(const std::string& s, size_t at) {
    u32 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | u8(s[at + i]);
    return v;
}
inline u16 LE16(const std::string& s, size_t at) { return u16(u8(s[at]) | (u8(s[at + 1]) << 8)); }
// The high word is widened before the shift, as a 32-bit value cannot be shifted by 32.
inline u64 LE64(const std::string& s, size_t at) { return LE32(s, at) | (u64(LE32(s, at + 4)) << 32); }

// Returns -1 when stat fails, so a missing file differs from an empty one, which gives 0.
inline long FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}
// A directory counts as existing too, because stat succeeds on it.
inline bool Exists(const std::string& path) { return FileSize(path) >= 0; }

inline std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from giving a negative index. The bytes 0A FF
    // become "0a ff " with a trailing space.
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
        out += ' ';
    }
    return out;
}

}  // namespace aletest
