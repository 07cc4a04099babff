// A working day of the alarm items: two writers log 1000 alarms over 10 areas side by
// side while the host watches the counters; an operator acknowledges one area through its
// ack item; the database closes and opens again. At each step the host's last values
// must equal counts made here from the alarms themselves. Once with the store's own
// logging from two threads, once through request 87 from two client connections.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tests/events/ale_request_builder.h"
#include "tests/server/database_fixture.h"
#include "tests/server/realtime_fixture.h"

namespace {

using rttest::MS;
using rttest::T0;

const std::vector<std::u16string> kAreas = {u"Plant",      u"Plant\\X",   u"PlantX",     u"Plant\\X\\Pump",
                                            u"Boiler",     u"Boiler\\B1", u"Boiler\\B2", u"Yard",
                                            u"Yard\\Gate", u"Office"};

struct Alarm {
    u64 time;
    u32 priority;
    size_t area;
    bool reset = false;
    bool acked = false;
    AleHandle handle = 0;
};

std::u16string Lower(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return s;
}

// Whether the alarm's area is `area` or lies below it.
bool Under(const std::u16string& alarmArea, const std::u16string& area) {
    const std::u16string a = Lower(alarmArea), p = Lower(area);
    return a == p || (a.size() > p.size() && a.compare(0, p.size(), p) == 0 && a[p.size()] == u'\\');
}

struct Expected {
    std::map<std::u16string, std::pair<u32, u32>> areas;  // active, unacked
    u32 rootActive = 0, rootUnacked = 0;
    u32 bandActive[11] = {}, bandUnacked[11] = {};
};

Expected Count(const std::vector<Alarm>& alarms) {
    Expected e;
    for (const auto& area : kAreas) e.areas[area] = {0, 0};
    for (const Alarm& a : alarms) {
        const u32 band = a.priority / 100;
        const bool inBand = band >= 1 && band <= 10;
        if (!a.reset) {
            ++e.rootActive;
            if (inBand) ++e.bandActive[band];
        }
        if (!a.acked) {
            ++e.rootUnacked;
            if (inBand) ++e.bandUnacked[band];
        }
        for (const auto& area : kAreas) {
            if (!Under(kAreas[a.area], area)) continue;
            if (!a.reset) ++e.areas[area].first;
            if (!a.acked) ++e.areas[area].second;
        }
    }
    return e;
}

// Client handles: 1000 + 2i active and 1001 + 2i unacked of area i; 2000 + band active
// and 2100 + band unacked; 3000 and 3001 the root area.
void SubscribeAll(ctrlhost::FakeHost& host) {
    for (size_t i = 0; i < kAreas.size(); ++i) {
        ASSERT_NE(host.Subscribe(u"$Alarm\\" + kAreas[i] + u".active", u32(1000 + 2 * i)), 0u);
        ASSERT_NE(host.Subscribe(u"$Alarm\\" + kAreas[i] + u".unacked", u32(1001 + 2 * i)), 0u);
    }
    for (u32 band = 1; band <= 10; ++band) {
        const std::string nn = (band < 10 ? "0" : "") + std::to_string(band);
        ASSERT_NE(host.Subscribe(u"$Alarm.priority" + rttest::Wide(nn) + u".active", 2000 + band), 0u);
        ASSERT_NE(host.Subscribe(u"$Alarm.priority" + rttest::Wide(nn) + u".unacked", 2100 + band), 0u);
    }
    ASSERT_NE(host.Subscribe(u"$Alarm.active", 3000), 0u);
    ASSERT_NE(host.Subscribe(u"$Alarm.unacked", 3001), 0u);
}

void Check(const ctrlhost::FakeHost& host, const Expected& e, const char* when) {
    auto last = [&](u32 h) {
        auto v = host.LastValue(h);
        return v ? v->number : -1;
    };
    for (size_t i = 0; i < kAreas.size(); ++i) {
        const std::string name(kAreas[i].begin(), kAreas[i].end());
        EXPECT_EQ(last(u32(1000 + 2 * i)), e.areas.at(kAreas[i]).first) << when << ": active of " << name;
        EXPECT_EQ(last(u32(1001 + 2 * i)), e.areas.at(kAreas[i]).second) << when << ": unacked of " << name;
    }
    for (u32 band = 1; band <= 10; ++band) {
        EXPECT_EQ(last(2000 + band), e.bandActive[band]) << when << ": band " << band;
        EXPECT_EQ(last(2100 + band), e.bandUnacked[band]) << when << ": band " << band;
    }
    EXPECT_EQ(last(3000), e.rootActive) << when;
    EXPECT_EQ(last(3001), e.rootUnacked) << when;
}

// 1000 alarms: times a millisecond apart, priorities 0 to 1199 (some below and above every
// band), areas and resets by a fixed sequence.
std::vector<Alarm> MakeAlarms() {
    std::vector<Alarm> alarms;
    u32 seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFF; };
    for (u32 i = 0; i < 1000; ++i) {
        Alarm a;
        a.time = T0 + u64(i) * MS;
        a.priority = next() % 1200;
        a.area = next() % kAreas.size();
        a.reset = next() % 3 == 0;
        alarms.push_back(a);
    }
    return alarms;
}

class RealTimeScenario : public rttest::RealTimeWorld {};

TEST_F(RealTimeScenario, TwoWritersAnAcknowledgedAreaAndARestart) {
    SubscribeAll(*host);
    std::vector<Alarm> alarms = MakeAlarms();
    // Two writers side by side, each setting its half and resetting some of its own.
    auto writer = [&](size_t parity) {
        for (size_t i = parity; i < alarms.size(); i += 2) {
            Alarm& a = alarms[i];
            a.handle = set(a.time, a.priority, {kAreas[a.area]});
        }
        for (size_t i = parity; i < alarms.size(); i += 2)
            if (alarms[i].reset) transition(ALE_AL_RESET, alarms[i].handle, alarms[i].time + MS / 2);
    };
    std::thread first(writer, 0), second(writer, 1);
    first.join();
    second.join();
    Check(*host, Count(alarms), "after logging");

    // Plant and Plant\X (with Plant\X\Pump) are acknowledged, PlantX is not.
    RTPointHandle ack = host->Subscribe(u"$Alarm\\Plant.ack", 4000);
    ASSERT_NE(ack, 0u);
    VarData yes;
    yes.SetBool(true);
    ASSERT_EQ(server->RequestDataChange(ack, &yes), S_OK);
    store().waitLoggerIdle();
    for (Alarm& a : alarms) a.acked = Under(kAreas[a.area], u"Plant");
    const Expected acked = Count(alarms);
    ASSERT_EQ(acked.areas.at(u"Plant").second, 0u);
    ASSERT_GT(acked.areas.at(u"PlantX").second, 0u);
    Check(*host, acked, "after the acknowledgement");

    // The start-up resets every alarm still active; the unacknowledged counts persist.
    close();
    open();
    SubscribeAll(*host);
    for (Alarm& a : alarms) a.reset = true;
    Check(*host, Count(alarms), "after the restart");
}

// The same day through the client protocol: each connection logs its half in batches of
// 100 through request 87 and resets some of its alarms by its own client ids; the
// acknowledgement written to the ack item and the logging share the store's logger queue.
class RealTimeScenarioRequests : public dbtest::DatabaseServer {};

TEST_F(RealTimeScenarioRequests, TwoConnectionsAnAcknowledgedAreaAndAReopen) {
    const std::u16string wfolder = rttest::Wide(folder);
    dbtest::Conn& first = opened();
    dbtest::Conn& second = opened();
    auto host = std::make_unique<ctrlhost::FakeHost>(wfolder, rttest::DecodeValue);
    ASSERT_TRUE(host->attached());
    SubscribeAll(*host);
    std::vector<Alarm> alarms = MakeAlarms();
    auto writer = [&](dbtest::Conn& c, u32 parity) {
        std::vector<std::string> batch;
        u32 messageId = 0x100 * (parity + 1);
        auto send = [&] {
            if (batch.empty()) return;
            const std::string m = aletest::AleRequestBuilder(7 + parity, ++messageId, c.server).logEvents(batch).bytes();
            const auto replies = c.send(dbtest::Bytes(m.begin(), m.end()));
            EXPECT_EQ(replies.size(), 1u);
            batch.clear();
        };
        for (u32 i = parity; i < alarms.size(); i += 2) {
            batch.push_back(aletest::SetEntry(alarms[i].time, alarms[i].priority, kAreas[alarms[i].area], i, 1));
            if (batch.size() == 100) send();
        }
        for (u32 i = parity; i < alarms.size(); i += 2) {
            if (!alarms[i].reset) continue;
            batch.push_back(aletest::ResetEntry(alarms[i].time + MS / 2, i, 1));
            if (batch.size() == 100) send();
        }
        send();
    };
    std::thread a([&] { writer(first, 0); }), b([&] { writer(second, 1); });
    a.join();
    b.join();
    server()->Events()->waitLoggerIdle();
    Check(*host, Count(alarms), "after logging");

    RTPointHandle ack = host->Subscribe(u"$Alarm\\Plant.ack", 4000);
    ASSERT_NE(ack, 0u);
    VarData yes;
    yes.SetBool(true);
    ASSERT_EQ(host->server()->RequestDataChange(ack, &yes), S_OK);
    server()->Events()->waitLoggerIdle();
    for (Alarm& a : alarms) a.acked = Under(kAreas[a.area], u"Plant");
    Check(*host, Count(alarms), "after the acknowledgement");

    // The loggers go (their active alarms are reset), the database closes and opens again.
    host.reset();
    first.gone();
    second.gone();
    ASSERT_EQ(registry->Count(), 0u);
    opened();
    host = std::make_unique<ctrlhost::FakeHost>(wfolder, rttest::DecodeValue);
    ASSERT_TRUE(host->attached());
    SubscribeAll(*host);
    for (Alarm& a : alarms) a.reset = true;
    Check(*host, Count(alarms), "after the reopen");
}

}  // namespace
