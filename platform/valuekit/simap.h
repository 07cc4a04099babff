// String-to-index maps of the dynamic-value library: the column index of a result table.
//
// Keys are AString objects of the core library, read through ValuekitKeyText (defined by
// that library); the map keeps its own copy of each key and compares keys byte for byte.
#pragma once

#include <string_view>

class AString;
struct SIMap;
using SIMapHandle = SIMap*;

// A new empty map; throws std::bad_alloc when memory is refused.
SIMapHandle SIMapCreate();
// An independent map with the same entries (an empty one for a null handle).
SIMapHandle SIMapCopy(SIMapHandle map);
void SIMapDestroy(SIMapHandle map);
// The value stored under key, exactly -1 when there is none (or map or key is null).
int SIMapFind(SIMapHandle map, const AString* key);
// Stores value under a copy of key, replacing a value stored under it before.
void SIMapInsert(SIMapHandle map, const AString* key, int value);

// The text of a key; supplied by the string's owner.
std::string_view ValuekitKeyText(const AString* key);
