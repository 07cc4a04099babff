// MatchLikePattern: the wildcard test of alarm and event query filters.
//
// Pattern language, letters compared ignoring case (ASCII, see platform/os/nocase.h):
//   ?        any one character
//   #        one decimal digit 0-9
//   *        any run of characters, the empty run included
//   [set]    one character of the set; [!set] one character not in it. Members are single
//            characters or ranges a-z; a range starts at the member before the '-' (at 0
//            when the '-' opens the set) and ends at the character after it.
//   other    the character itself
// A set left open, or a '-' followed by ']' or the end of the pattern, makes the whole match
// fail. A null text never matches; a null pattern matches every text.
//
// Patterns come from clients, so the matcher never recurses and never backtracks more than
// once per text position for each '*': its cost is bounded by pattern length x text length.
#pragma once

#include "platform/os/wintypes.h"

bool MatchLikePattern(const wchar16* pattern, const wchar16* text);
