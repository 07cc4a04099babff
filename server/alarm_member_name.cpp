/*
 * Sorts names under "$Alarm" into root members and area paths by rewriting one character in place.
 * "$Alarm.Priority3" stays as it is, while "$Alarm.Area1" becomes "$Alarm\Area1".
 */
#include "server/alarm_member_name.h"

#include "platform/os/nocase.h"

namespace {

bool EqualNoCase(const std::u16string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (nocase::lower(a[i]) != nocase::lower(char16_t(b[i]))) return false;
    // Both must end together, so "ack" does not match "acked".
    return i == a.size() && b[i] == 0;
}

bool KnownMember(const std::u16string& token) {
    static const char* const kMembers[] = {"message", "active", "ack", "unacked"};
    for (const char* m : kMembers)
        if (EqualNoCase(token, m)) return true;
    for (int n = 1; n <= 10; ++n) {
        const std::string p = "priority" + std::to_string(n);
        if (EqualNoCase(token, p.c_str())) return true;
        // Only one digit takes the leading zero: "priority07" is known, "priority010" is not.
        if (n < 10 && EqualNoCase(token, ("priority0" + std::to_string(n)).c_str())) return true;
    }
    return false;
}

}  // namespace

bool CheckAlarmMemberName(std::u16string& name) {
    static const char16_t kPrefix[] = u"$Alarm";
    constexpr size_t kLen = 6;
    if (name.size() <= kLen) return false;
    for (size_t i = 0; i < kLen; ++i)
        if (nocase::lower(name[i]) != nocase::lower(kPrefix[i])) return false;
    if (name[kLen] == u'\\') return true;
    // The second token: the first one is "$Alarm" itself (or what the prefix runs into).
    std::u16string token;
    int index = 0;
    // Running one past the last character makes the end of the name a separator, which completes
    // the final token.
    for (size_t i = 0; i <= name.size(); ++i) {
        const bool sep = i == name.size() || name[i] == u'.' || name[i] == u'\\';
        if (!sep) {
            token.push_back(name[i]);
            continue;
        }
        if (token.empty()) continue;
        if (++index == 2) break;
        token.clear();
    }
    // With "$Alarm." there is no second token, so index stays 1 and the dot is replaced.
    if (index < 2 || !KnownMember(token)) name[kLen] = u'\\';
    return true;
}
