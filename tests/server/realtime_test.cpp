// The "$Alarm" real-time items as the host sees them: which items subscribe to what, the
// values pushed as alarms come and go, delivery options, acknowledging an area by
// writing its "ack" item, and the counters after a restart.
#include <gtest/gtest.h>

#include "core/packed_string.h"
#include "server/alarm_member_name.h"
#include "server/realtime.h"
#include "tests/server/realtime_fixture.h"

namespace {

using rttest::MS;
using rttest::T0;

// Most tests here subscribe "$Alarm" items through the fake host, log alarms into the store of a
// freshly opened database, and compare the last value pushed for each item with a count worked out
// by hand. The test chooses the client handle under which the host files its pushes. The
// RTPointHandle that Subscribe returns is the one to give to SetState, Unsubscribe and
// RequestDataChange. Sets, resets and single acknowledgements show in the pushed values as soon as
// the logging call returns. A write to an ack item is applied by the logger thread, so those tests
// wait before they read.
class AlarmItems : public rttest::RealTimeWorld {};
class RealTimeWrite : public rttest::RealTimeWorld {};
class RealTimeLifecycle : public rttest::RealTimeWorld {};

TEST(RealTimeNames, CheckAlarmMemberNameTurnsAnAreaTokenIntoAPath) {
    // The name is rewritten in place, and only the dot after "$Alarm" can change. It stays when a
    // root member follows, including priority1 to priority10 with one or two digits in any case.
    // Otherwise it becomes a backslash: priority11 is out of range and priority010 has three
    // digits, so both are taken as areas.
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"$Alarm.active", u"$Alarm.active"},
        {u"$Alarm.priority5.active", u"$Alarm.priority5.active"},
        {u"$Alarm.PRIORITY05.unacked", u"$Alarm.PRIORITY05.unacked"},
        {u"$Alarm.priority10.active", u"$Alarm.priority10.active"},
        {u"$Alarm.Message", u"$Alarm.Message"},
        {u"$Alarm.ack", u"$Alarm.ack"},
        {u"$Alarm.Plant.active", u"$Alarm\\Plant.active"},
        {u"$Alarm.priority11.active", u"$Alarm\\priority11.active"},
        {u"$Alarm.priority010.active", u"$Alarm\\priority010.active"},
        {u"$Alarm\\Plant\\Line1.ack", u"$Alarm\\Plant\\Line1.ack"},
        {u"$Alarm.Plant\\Line1.ack", u"$Alarm\\Plant\\Line1.ack"},
        {u"$Alarm.", u"$Alarm\\"},
    };
    for (const auto& c : cases) {
        std::u16string name = c.in;
        CheckAlarmMemberName(name);
        EXPECT_EQ(name, c.out) << std::string(c.in.begin(), c.in.end());
    }
}

TEST(RealTimeNames, TheAcknowledgementMessageNamesTheAreaAsAPackedBlock) {
    // A null area and the root area give different messages: null is a lone 0 byte, while the
    // empty path is a 1 followed by an empty block of header and terminator.
    EXPECT_EQ(AcknowledgementMessage(nullptr), std::vector<u8>{0});
    const std::u16string root;
    EXPECT_EQ(AcknowledgementMessage(&root), (std::vector<u8>{1, 0, 0}));
    // "\Plant": a short narrow block, length 6 in the upper bits of the header, then the
    // bytes and the terminator.
    const std::u16string plant = u"\\Plant";
    // The leading backslash counts towards the six characters and the terminator does not. The
    // header is 48 and the whole message is 1 + 1 + 6 + 1 = 9 bytes.
    EXPECT_EQ(AcknowledgementMessage(&plant), (std::vector<u8>{1, 6 << 3, '\\', 'P', 'l', 'a', 'n', 't', 0}));
}

// Each item: subscribed or refused; for subscribed ones the value after one alarm of
// priority 250 in Plant\Line1 and one of priority 990 in Other.
TEST_F(AlarmItems, ItemsReachTheRootStatisticsOrAnAreaMember) {
    // Bands are whole hundreds: 250 falls in band 2, and 990 in band 9, so priority10 stays at 0.
    // An area also counts what lies below it, so Plant gets 1 from the alarm in Plant\Line1 while
    // PlantX gets none. Only the first separator may be a dot, which is why
    // "$Alarm.Plant.Line1.active" is refused.
    struct Case {
        std::u16string item;
        bool ok;
        double value;  // after the two alarms
        // Only ack items accept writes. In refused rows neither the value nor the access is looked
        // at.
        u32 access;
    } cases[] = {
        {u"$Alarm.priority2.active", true, 1, RT_ACCESS_READ},
        {u"$Alarm.priority02.active", true, 1, RT_ACCESS_READ},
        {u"$Alarm.Priority02.Unacked", true, 1, RT_ACCESS_READ},
        {u"$Alarm.priority3.active", true, 0, RT_ACCESS_READ},
        {u"$Alarm.priority9.unacked", true, 1, RT_ACCESS_READ},
        {u"$Alarm.priority10.active", true, 0, RT_ACCESS_READ},
        {u"$Alarm.active", true, 2, RT_ACCESS_READ},
        {u"$Alarm.unacked", true, 2, RT_ACCESS_READ},
        {u"$Alarm.ack", true, 0, RT_ACCESS_READ_WRITE},
        {u"$Alarm\\Plant.active", true, 1, RT_ACCESS_READ},
        {u"$Alarm.Plant.active", true, 1, RT_ACCESS_READ},
        {u"$Alarm\\plant\\LINE1.unacked", true, 1, RT_ACCESS_READ},
        {u"$Alarm\\Plant\\Line1.ack", true, 0, RT_ACCESS_READ_WRITE},
        {u"$Alarm\\PlantX.active", true, 0, RT_ACCESS_READ},
        {u"$Alarm.priority11.active", true, 0, RT_ACCESS_READ},  // the area "priority11"
        {u"\\\\.\\proc\\$Alarm.Other.active", true, 1, RT_ACCESS_READ},
        {u"'$Alarm'.'Other'.active", true, 1, RT_ACCESS_READ},
        {u"$Alarm", false, 0, 0},
        {u"$Alarm.", false, 0, 0},
        {u"$Alarm\\Plant", false, 0, 0},
        {u"$Alarm.priority2", false, 0, 0},
        {u"$Alarm.priority2.bogus", false, 0, 0},
        {u"$Alarm.priority0.x.y", false, 0, 0},
        {u"$Alarm.Plant.Line1.active", false, 0, 0},
        {u"$Alarm\\Plant.bogus", false, 0, 0},
        {u"$Al", false, 0, 0},
        {u"ab.active", false, 0, 0},
        {u"", false, 0, 0},
    };
    // Refused rows use up a client handle too, so the check that nothing was pushed to them cannot
    // pick up another item's values.
    u32 handle = 100;
    // The rows that subscribe all come first in the table, so an index here is also the row
    // number. The type checks at the end rely on that: 8 is "$Alarm.ack" and 0 is a counter. A row
    // added above them shifts both.
    std::vector<std::pair<u32, const Case*>> subscribed;
    for (const auto& c : cases) {
        HRESULT hr = 0;
        const RTPointHandle point = host->Subscribe(c.item, ++handle, 1, &hr);
        const std::string label(c.item.begin(), c.item.end());
        if (!c.ok) {
            EXPECT_EQ(hr, E_FAIL) << label;
            EXPECT_EQ(point, 0u) << label;
            EXPECT_TRUE(host->ValuesOf(handle).empty()) << label;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << label;
        EXPECT_NE(point, 0u) << label;
        subscribed.push_back({handle, &c});
        // The access record first, then the current value.
        auto access = host->AccessOf(handle);
        ASSERT_TRUE(access) << label;
        std::array<u8, RT_ACCESS_SIZE> expected{};
        // The whole record is compared, so a nonzero byte anywhere but at the kind and the access
        // code fails the test.
        expected[0] = RT_ACCESS_KIND;
        expected[RT_ACCESS_CODE_AT] = u8(c.access);
        EXPECT_EQ(access->access, expected) << label;
        // Exactly one value goes out on subscribing, and it is 0 because no alarm has been logged
        // yet.
        ASSERT_EQ(host->ValuesOf(handle).size(), 1u) << label;
        EXPECT_EQ(last(handle), 0) << label;
    }
    // A refused item must not leave a point behind in the server.
    EXPECT_EQ(server->PointCount(), subscribed.size());

    set(T0, 250, {u"Plant\\Line1"});
    set(T0 + MS, 990, {u"Other"});
    for (auto [h, c] : subscribed) EXPECT_EQ(last(h), c->value) << std::string(c->item.begin(), c->item.end());
    // The ack items read as logical false.
    EXPECT_EQ(host->LastValue(subscribed[8].first)->type, u32(VD_BOOL));
    EXPECT_EQ(host->LastValue(subscribed[0].first)->type, u32(VD_DOUBLE));
}

TEST_F(AlarmItems, CountersFollowSetResetAndAcknowledge) {
    // The p1 items cover priorities 100 to 199, so the alarm of priority 100 below sits on the
    // lower edge of the band.
    const u32 active = 1, unacked = 2, plantActive = 3, lineUnacked = 4, p1Active = 5, p1Unacked = 6;
    ASSERT_NE(host->Subscribe(u"$Alarm.active", active), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm.unacked", unacked), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm\\Plant.active", plantActive), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm\\Plant\\Line1.unacked", lineUnacked), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm.priority01.active", p1Active), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm.priority1.unacked", p1Unacked), 0u);

    // This alarm names two areas, both below Plant, so it adds 2 to the root and to Plant but 1 to
    // Line1.
    const AleHandle a = set(T0, 150, {u"Plant\\Line1", u"Plant\\Line2"});
    const AleHandle b = set(T0 + MS, 100, {u"Plant\\Line1"});
    EXPECT_EQ(last(active), 3);  // every area an alarm names counts it
    EXPECT_EQ(last(plantActive), 3);
    EXPECT_EQ(last(lineUnacked), 2);
    // Bands count alarms, not the areas they name: a and b make 2 here, where the root counter
    // shows 3.
    EXPECT_EQ(last(p1Active), 2);
    EXPECT_EQ(last(p1Unacked), 2);

    // The reset takes a out of both its areas, so the root goes from 3 to 1 and the band from 2 to
    // 1. The unacknowledged counts do not move.
    transition(ALE_AL_RESET, a, T0 + 2 * MS);
    EXPECT_EQ(last(active), 1);
    EXPECT_EQ(last(unacked), 3);
    EXPECT_EQ(last(p1Active), 1);
    EXPECT_EQ(last(p1Unacked), 2);
    // The acknowledgement touches only the unacknowledged counts: b leaves Line1 at 2 - 1 = 1 and
    // remains active.
    transition(ALE_AL_ACKED, b, T0 + 3 * MS);
    EXPECT_EQ(last(lineUnacked), 1);
    EXPECT_EQ(last(p1Unacked), 1);
    EXPECT_EQ(last(active), 1);
    // Every step on the way was pushed: 0, 1, 2 and 3 (two areas), then 1 after the reset.
    std::vector<double> seen;
    for (auto& p : host->ValuesOf(plantActive)) seen.push_back(p.number);
    // The leading 0 is the value sent on subscribing. The reset of a passes through 2 because its
    // two areas are taken off one after the other, and the acknowledgement of b pushes nothing to
    // an active counter.
    EXPECT_EQ(seen, (std::vector<double>{0, 1, 2, 3, 2, 1}));
}

TEST_F(AlarmItems, TheMessageItemCarriesTheLastAlarmsText) {
    const u32 message = 7;
    ASSERT_NE(host->Subscribe(u"$Alarm.message", message), 0u);
    // An empty text is pushed before any alarm exists, so the host has a value from the start.
    ASSERT_TRUE(host->LastValue(message));
    EXPECT_EQ(host->LastValue(message)->type, u32(VD_UNICODE));
    EXPECT_EQ(host->LastValue(message)->text, u"");
    set(T0, 420, {u"Plant\\Pump"}, u"Pump 3 tripped");
    auto v = host->LastValue(message);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, u32(VD_UNICODE));
    // Every field ends with a newline, the last one included. The time is the plain decimal
    // FILETIME, and fields the alarm leaves empty keep their line.
    EXPECT_EQ(v->text, u"134100000000000000\n420\n\n\n\nPlant\\Pump\nPump 3 tripped\n");
}

TEST_F(AlarmItems, OptionsDecideWhetherAPointIsPushed) {
    // Both spellings mean band 3. The third argument is the options value: with 0 even the first
    // value on subscribing is held back.
    RTPointHandle quiet = host->Subscribe(u"$Alarm.priority03.active", 1, 0);
    RTPointHandle loud = host->Subscribe(u"$Alarm.priority3.active", 2, 1);
    ASSERT_NE(quiet, 0u);
    ASSERT_NE(loud, 0u);
    EXPECT_NE(quiet, loud) << "one item twice is two points";
    EXPECT_TRUE(host->ValuesOf(1).empty());
    EXPECT_TRUE(host->AccessOf(1)) << "the access record goes out whatever the options";
    set(T0, 300, {u"A"});
    EXPECT_TRUE(host->ValuesOf(1).empty());
    EXPECT_EQ(last(2), 1);

    // Bit 0 of the mask sets the options; a mask without it clears them.
    RTOptions on{1, 1}, maskOff{2, 1};
    EXPECT_EQ(server->SetState(quiet, &on), S_OK);
    set(T0 + MS, 301, {u"A"});
    // A silent point still follows the counter: the alarm logged while it was quiet is included,
    // giving 2 rather than 1.
    EXPECT_EQ(last(1), 2);
    // The options value is 1 here as well, but mask 2 lacks bit 0, so the point is silenced.
    EXPECT_EQ(server->SetState(loud, &maskOff), S_OK);
    set(T0 + 2 * MS, 302, {u"A"});
    EXPECT_EQ(last(1), 3);
    // The counter itself stands at 3; the host keeps the last value it was sent.
    EXPECT_EQ(last(2), 2) << "pushes stopped";

    // Unsubscribed points receive nothing more; unknown handles are ignored.
    EXPECT_EQ(server->Unsubscribe(quiet), S_OK);
    // Repeating the call succeeds, and so does SetState on the removed handle, which must not
    // bring the point back.
    EXPECT_EQ(server->Unsubscribe(quiet), S_OK);
    EXPECT_EQ(server->SetState(quiet, &on), S_OK);
    set(T0 + 3 * MS, 303, {u"A"});
    EXPECT_EQ(last(1), 3);
    // The remaining point is the silenced one: clearing its options does not remove it.
    EXPECT_EQ(server->PointCount(), 1u);
}

// Writing true to an area's ack item acknowledges the alarms at or below it.
TEST_F(RealTimeWrite, TrueToAnAckItemAcknowledgesTheAreaAndBelow) {
    const u32 ack = 1, plant = 2, plantX = 3, all = 4, band = 5;
    RTPointHandle point = host->Subscribe(u"$Alarm\\Plant.ack", ack);
    ASSERT_NE(point, 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm\\Plant.unacked", plant), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm\\PlantX.unacked", plantX), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm.unacked", all), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm.priority2.unacked", band), 0u);
    set(T0, 200, {u"Plant"});
    set(T0 + MS, 210, {u"Plant\\X"});
    set(T0 + 2 * MS, 220, {u"PlantX"});
    set(T0 + 3 * MS, 230, {u"plant\\x\\deep"});
    // Areas match without regard to case and by whole path parts, so plant\x\deep counts under
    // Plant and PlantX does not.
    EXPECT_EQ(last(plant), 3);
    EXPECT_EQ(last(all), 4);

    // False is echoed and acknowledges nothing.
    VarData no;
    no.SetBool(false);
    // The host already holds the value sent on subscribing, so the echo is recognised by one more
    // push, not by its number.
    const size_t before = host->ValuesOf(ack).size();
    EXPECT_EQ(server->RequestDataChange(point, &no), S_OK);
    // Without this wait the unchanged count below would prove little, since a queued
    // acknowledgement might not have been applied yet.
    store().waitLoggerIdle();
    ASSERT_EQ(host->ValuesOf(ack).size(), before + 1);
    EXPECT_EQ(last(ack), 0);
    EXPECT_EQ(last(plant), 3);

    VarData yes;
    yes.SetBool(true);
    EXPECT_EQ(server->RequestDataChange(point, &yes), S_OK);
    EXPECT_EQ(last(ack), 1) << "the written value goes back to the host";
    // The acknowledgement is applied by the store's logger thread.
    EXPECT_TRUE(host->WaitForNumber(plant, 0, std::chrono::seconds(30)));
    // Plant reaching 0 does not mean the logger has finished, so the other counters and the chain
    // are read only once it is idle.
    store().waitLoggerIdle();
    EXPECT_EQ(last(plantX), 1);
    EXPECT_EQ(last(all), 1);
    // All four priorities, 200 to 230, lie in band 2, and three of them were acknowledged.
    EXPECT_EQ(last(band), 1);
    EXPECT_EQ(store().statistic(12), 1u);
    // The acknowledgements are logged transitions: the ack chain holds PlantX's alarm only.
    u32 unackedInChain = 0;
    // The chain is spread over several files, so their counts are added up.
    for (auto& [key, f] : store().ackChain().files) unackedInChain += f->count();
    EXPECT_EQ(unackedInChain, 1u);
}

TEST_F(RealTimeWrite, TheRootAckItemAcknowledgesEverythingAndCountersIgnoreWrites) {
    RTPointHandle rootAck = host->Subscribe(u"$Alarm.ack", 1);
    RTPointHandle counter = host->Subscribe(u"$Alarm.active", 2);
    RTPointHandle band = host->Subscribe(u"$Alarm.priority1.unacked", 3);
    ASSERT_NE(rootAck, 0u);
    set(T0, 100, {u"A"});
    set(T0 + MS, 150, {u"B\\C"});
    VarData yes;
    yes.SetBool(true);
    // Taken after both alarms are logged, so any later push, on whichever item, shows as a
    // difference.
    const size_t pushed = host->Pushes().size();
    EXPECT_EQ(server->RequestDataChange(counter, &yes), S_OK);
    EXPECT_EQ(server->RequestDataChange(band, &yes), S_OK);
    // Writes to counters, to an unknown handle and with a null value all return S_OK. The result
    // tells nothing, and only the number of pushes shows that they were ignored.
    EXPECT_EQ(server->RequestDataChange(12345, &yes), S_OK);
    EXPECT_EQ(server->RequestDataChange(rootAck, nullptr), S_OK);
    store().waitLoggerIdle();
    EXPECT_EQ(host->Pushes().size(), pushed) << "nothing echoed, nothing acknowledged";
    EXPECT_EQ(last(3), 2);

    EXPECT_EQ(server->RequestDataChange(rootAck, &yes), S_OK);
    store().waitLoggerIdle();
    EXPECT_EQ(last(3), 0);
    EXPECT_EQ(last(2), 2) << "acknowledging does not reset";
    // The store's own root count is checked too, not just what was pushed.
    EXPECT_EQ(store().rootArea().unacked(), 0u);
}

TEST_F(RealTimeLifecycle, SubscribeFailsWithoutAHostReceiverAndPointsGoAtClose) {
    ASSERT_NE(host->Subscribe(u"$Alarm.active", 1), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm\\A.ack", 2), 0u);
    EXPECT_EQ(server->PointCount(), 2u);
    ICERealTime* rt = host->server();
    rt->AddRef();  // the host's own reference, kept past the close
    // This empties host and server, so the second call from TearDown finds nothing left to do.
    close();
    // Starts at a nonzero value so that the 0 below shows the failed Subscribe cleared it.
    RTPointHandle point = 5;
    RTOptions options{1, 1};
    EXPECT_EQ(rt->Subscribe(u"$Alarm.active", 3, &options, &point), E_FAIL);
    EXPECT_EQ(point, 0u);
    EXPECT_EQ(rt->Unsubscribe(1), S_OK);
    // A result of 0 means the close gave up every other reference. The pointer must not be used
    // after this.
    EXPECT_EQ(rt->Release(), 0u);
}

// Another opener's read-only choice reopens the store's files under the points: they stay
// attached, see the counters go and come back, and still receive changes afterwards.
TEST_F(RealTimeLifecycle, ASwitchToReadOnlyAndBackKeepsThePoints) {
    const u32 plant = 1, deep = 2, band = 3;
    ASSERT_NE(host->Subscribe(u"$Alarm\\Plant.unacked", plant), 0u);
    // No alarm has named this area yet. Subscribing works all the same, and the item starts at 0
    // and counts from the first alarm logged there.
    ASSERT_NE(host->Subscribe(u"$Alarm\\Plant\\Never\\Logged.active", deep), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm.priority4.unacked", band), 0u);
    set(T0, 400, {u"Plant\\X"});
    set(T0 + MS, 410, {u"Plant"});
    // The counts read after the switch come from reopened files, so both alarms are written out
    // first.
    store().flush();
    // A second open of the same folder returns the same server with its mode changed, and it has
    // to be matched by a close of its own.
    ASSERT_EQ(registry.OpenServer(wfolder.c_str(), 1), server);
    EXPECT_TRUE(store().readOnly());
    // The restored counts have been pushed by the time OpenServer returns, so no wait is needed.
    EXPECT_EQ(last(plant), 2);
    EXPECT_EQ(last(band), 2);
    EXPECT_EQ(last(deep), 0);
    ASSERT_EQ(registry.OpenServer(wfolder.c_str(), 0), server);
    EXPECT_FALSE(store().readOnly());
    set(T0 + 2 * MS, 420, {u"Plant\\Never\\Logged"});
    EXPECT_EQ(last(deep), 1);
    EXPECT_EQ(last(plant), 3);
    EXPECT_EQ(last(band), 3);
    // These two closes pair with the two extra opens above. The fixture's own open is closed in
    // TearDown.
    registry.CloseServer(server);
    registry.CloseServer(server);
}

// The counters come back from areas.dat after a restart; alarms still active at the end
// are reset by the start-up, so only their unacknowledged count remains.
TEST_F(RealTimeLifecycle, CountersComeBackAfterARestart) {
    // The three alarms end in different states: a is acknowledged but active, the one in Plant is
    // neither acknowledged nor reset, and c is reset but not acknowledged.
    const AleHandle a = set(T0, 200, {u"Plant\\X"});
    set(T0 + MS, 250, {u"Plant"});
    const AleHandle c = set(T0 + 2 * MS, 700, {u"Other"});
    transition(ALE_AL_ACKED, a, T0 + 3 * MS);
    transition(ALE_AL_RESET, c, T0 + 4 * MS);
    close();
    // The fixture makes a new host as well, so nothing subscribed or pushed earlier carries over
    // and every item is subscribed afresh.
    open();
    const u32 plantActive = 1, plantUnacked = 2, otherUnacked = 3, p2Unacked = 4, p2Active = 5, rootUnacked = 6;
    ASSERT_NE(host->Subscribe(u"$Alarm\\Plant.active", plantActive), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm\\Plant.unacked", plantUnacked), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm\\Other.unacked", otherUnacked), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm.priority2.unacked", p2Unacked), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm.priority2.active", p2Active), 0u);
    ASSERT_NE(host->Subscribe(u"$Alarm.unacked", rootUnacked), 0u);
    EXPECT_EQ(last(plantActive), 0) << "the start-up resets active alarms";
    // Of the two alarms at or below Plant, a was acknowledged before the close, which leaves the
    // one of priority 250. It is also the 1 in band 2.
    EXPECT_EQ(last(plantUnacked), 1);
    EXPECT_EQ(last(otherUnacked), 1);
    EXPECT_EQ(last(p2Unacked), 1);
    EXPECT_EQ(last(p2Active), 0);
    // The alarm in Plant and the one in Other, which was reset but never acknowledged.
    EXPECT_EQ(last(rootUnacked), 2);
}

}  // namespace
