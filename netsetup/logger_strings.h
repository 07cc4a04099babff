// The logger tool's message texts in its two languages, by string id, chosen by the user's
// locale (Japanese when LC_ALL, LC_MESSAGES or LANG, the first one set, begins with "ja").
#pragma once

#include <string>

namespace netsetup {

constexpr int IDS_CANT_OPEN_DEVICE = 61204;
constexpr int IDS_READ_ERROR = 61205;
constexpr int IDS_WRITE_ERROR = 61206;

enum class Language { English, Japanese };

Language UserLanguage();
// The text (UTF-8) of a string id; "" for an id not in the table.
std::string LoadString(int id, Language language);

}  // namespace netsetup
