// Which "$Alarm" item names are root members and which become area paths.
#include <gtest/gtest.h>

#include "server/alarm_member_name.h"

namespace {

// The dot after "$Alarm" stays if a root member follows, otherwise it becomes a backslash and
// opens an area path. A priority counts as a member from 1 to 10 in at most two digits: priority03
// stays, while priority11 and priority010 turn into areas.
TEST(AlarmMemberName, Table) {
    struct Case {
        std::u16string in;
        bool ok;
        std::u16string out;
    } cases[] = {
        {u"$Alarm.priority3.active", true, u"$Alarm.priority3.active"},
        {u"$Alarm.PRIORITY03.unacked", true, u"$Alarm.PRIORITY03.unacked"},
        {u"$alarm.priority10.active", true, u"$alarm.priority10.active"},
        {u"$Alarm.message", true, u"$Alarm.message"},
        {u"$Alarm.Ack", true, u"$Alarm.Ack"},
        {u"$Alarm.active", true, u"$Alarm.active"},
        {u"$Alarm.Plant.active", true, u"$Alarm\\Plant.active"},
        {u"$Alarm.priority11.active", true, u"$Alarm\\priority11.active"},
        {u"$Alarm.priority010.active", true, u"$Alarm\\priority010.active"},
        {u"$Alarm\\Plant\\Line1.ack", true, u"$Alarm\\Plant\\Line1.ack"},
        {u"$Alarm.", true, u"$Alarm\\"},
        {u"$Alarm", false, u"$Alarm"},
        {u"$Alar", false, u"$Alar"},
        {u"", false, u""},
        {u"ab", false, u"ab"},
        {u"$Other.message", false, u"$Other.message"},
    };
    for (Case c : cases) {
        // The call rewrites its argument in place, so it gets a copy. Refused names must come back
        // unchanged, which is why the text is compared in both cases.
        std::u16string name = c.in;
        EXPECT_EQ(CheckAlarmMemberName(name), c.ok) << std::string(c.in.begin(), c.in.end());
        EXPECT_EQ(name, c.out) << std::string(c.in.begin(), c.in.end());
    }
}

}  // namespace
