// UTF-16 to UTF-8, the narrow form of file names, directory entries and log texts.
#pragma once

#include <string>
#include <string_view>

namespace wxos {

// Exact conversion: false (out cleared) when the text holds a lone surrogate.
bool Utf16ToUtf8(std::u16string_view text, std::string& out);
// For texts shown to people: a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8Shown(std::u16string_view text);

}  // namespace wxos
