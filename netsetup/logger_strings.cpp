/*
 * Picks the message language from the environment and finds a message's text in a fixed table. The
 * two steps are separate: LoadString uses only the language it is given and never looks at the
 * environment.
 */
#include "netsetup/logger_strings.h"

#include <cstdlib>
#include <cstring>

namespace netsetup {

Language UserLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        // An empty variable counts as unset, so LC_ALL="" with LANG=ja_JP.UTF-8 gives Japanese.
        if (v == nullptr || *v == '\0') continue;
        // The first variable with a value decides alone: LC_ALL=C gives English even when LANG
        // begins with "ja".
        return std::strncmp(v, "ja", 2) == 0 ? Language::Japanese : Language::English;
    }
    return Language::English;
}

std::string LoadString(int id, Language language) {
    struct Row {
        int id;
        const char* english;
        const char* japanese;
    };
    // Each row carries both texts, so a new id needs both at once; an id without a row yields an
    // empty string.
    static const Row rows[] = {
        {IDS_CANT_OPEN_DEVICE, "Can't open device.",
         "\xE3\x83\x87\xE3\x83\x90\xE3\x82\xA4\xE3\x82\xB9\xE3\x81\xAE\xE3\x82\xAA\xE3\x83\xBC\xE3\x83\x97\xE3\x83\xB3"
         "\xE3\x81\xAB\xE5\xA4\xB1\xE6\x95\x97\xE3\x81\x97\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F"},
        {IDS_READ_ERROR, "Read error.",
         "\xE3\x83\x87\xE3\x83\x90\xE3\x82\xA4\xE3\x82\xB9\xE3\x81\x8B\xE3\x82\x89\xE3\x81\xAE\xE8\xAA\xAD\xE3\x81\xBF"
         "\xE8\xBE\xBC\xE3\x81\xBF\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC\xE3\x81\xA7\xE3\x81\x99"},
        {IDS_WRITE_ERROR, "Write error.",
         "\xE3\x83\x87\xE3\x83\x90\xE3\x82\xA4\xE3\x82\xB9\xE3\x81\xB8\xE3\x81\xAE\xE6\x9B\xB8\xE3\x81\x8D\xE8\xBE\xBC"
         "\xE3\x81\xBF\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC\xE3\x81\xA7\xE3\x81\x99"},
    };
    for (const Row& r : rows)
        if (r.id == id) return language == Language::Japanese ? r.japanese : r.english;
    return "";
}

}  // namespace netsetup
