/*
 * Backs the handle with an ordered std::map whose transparent comparison lets a lookup use the
 * key's string_view directly, so a std::string is built just for insertion.
 */
#include "platform/valuekit/simap.h"

#include <map>
#include <string>

struct SIMap {
    std::map<std::string, int, std::less<>> entries;
};

SIMapHandle SIMapCreate() { return new SIMap; }

SIMapHandle SIMapCopy(SIMapHandle map) { return map ? new SIMap(*map) : new SIMap; }

void SIMapDestroy(SIMapHandle map) { delete map; }

int SIMapFind(SIMapHandle map, const AString* key) {
    if (!map || !key) return -1;
    auto it = map->entries.find(ValuekitKeyText(key));
    // A stored -1 cannot be told from a missing key.
    return it == map->entries.end() ? -1 : it->second;
}

void SIMapInsert(SIMapHandle map, const AString* key, int value) {
    if (!map || !key) return;
    map->entries.insert_or_assign(std::string(ValuekitKeyText(key)), value);
}
