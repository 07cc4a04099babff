/*
 * Frees the arrays an entry owns according to its flag bits and resets their pointers, clearing
 * the flags last so that a second release frees nothing.
 */
#include "core/ale_entry.h"

namespace {

void FreeText(u32 flags, u32 bit, wchar16*& text) {
    // Without its bit a pointer is dropped, not deleted, so flags must match ownership.
    if ((flags & bit) != 0) delete[] text;
    text = nullptr;
}

}  // namespace

void ReleaseAleEntry(AleEntry& entry) {
    const u32 f = entry.flags;
    FreeText(f, ALE_F_TEXT80, entry.text80);
    FreeText(f, ALE_F_TEXT100, entry.text100);
    FreeText(f, ALE_F_TEXT200, entry.text200);
    FreeText(f, ALE_F_TEXT400, entry.text400);
    FreeText(f, ALE_F_TEXT800, entry.text800);
    if ((f & ALE_F_AREAS) != 0 && entry.areas != nullptr) {
        for (u32 i = 0; i < entry.areaCount; ++i) delete[] entry.areas[i];
        delete[] entry.areas;
    }
    entry.areas = nullptr;
    entry.areaCount = 0;
    FreeText(f, ALE_F_MESSAGE, entry.message);
    FreeText(f, ALE_F_TEXT4000, entry.text4000);
    entry.flags = 0;
}
