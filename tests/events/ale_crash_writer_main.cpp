// The writer of the events crash loop: opens the store of a folder and logs a random mix
// of events, sets, resets and acknowledgements until it is killed, flushing now and then.
// After each transition that the store has accepted it writes one line to standard output:
// "E h" or "S h" (a new event or alarm and its handle), "R h" or "A h" (a reset or an
// acknowledgement of the alarm h), all in hex. "ready" comes once the store is open.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "events/quorlan_events.h"
#include "platform/os/filetime.h"

namespace {

wchar16* dup(const std::u16string& s) {
    wchar16* out = new wchar16[s.size() + 1];
    std::copy(s.begin(), s.end(), out);
    out[s.size()] = 0;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ale_crash_writer FOLDER SEED\n");
        return 2;
    }
    QuorlanEvents store;
    if (!store.initialize(argv[1], false)) {
        std::fprintf(stderr, "ale_crash_writer: the store of %s did not open\n", argv[1]);
        return 1;
    }
    std::mt19937_64 rng(std::strtoull(argv[2], nullptr, 10));
    std::vector<AleHandle> active, unacked;
    // Alarms left unacknowledged by earlier rounds can be acknowledged in this one.
    for (auto& [key, f] : store.ackChain().files)
        for (u32 p = 0; p < f->count(); ++p) {
            AleIndexEntry ie;
            if (f->getEvent(p, ie)) unacked.push_back(ie.handle());
        }
    std::printf("ready\n");
    std::fflush(stdout);
    for (u64 n = 0;; ++n) {
        const unsigned op = unsigned(rng() % 100);
        AleEntry e;
        const FILETIME now = wxos::currentFileTime() + rng() % 0x8000;
        char kind = 0;
        u8 code = 0;
        AleHandle target = 0;
        if (op < 10 && !active.empty()) {
            const size_t i = rng() % active.size();
            target = active[i];
            active.erase(active.begin() + long(i));
            e.flags = ALE_F_HANDLE | ALE_F_ALARM | ALE_F_RESET_TIME;
            e.handle = target;
            e.resetTime = now;
            code = ALE_AL_RESET;
            kind = 'R';
        } else if (op < 20 && !unacked.empty()) {
            const size_t i = rng() % unacked.size();
            target = unacked[i];
            unacked.erase(unacked.begin() + long(i));
            e.flags = ALE_F_HANDLE | ALE_F_ALARM | ALE_F_ACK_TIME | ALE_F_TEXT100;
            e.handle = target;
            e.ackTime = now;
            e.text100 = dup(u"operator");
            code = ALE_AL_ACKED;
            kind = 'A';
        } else {
            const bool alarm = op < 60;
            e.flags = (alarm ? ALE_F_ALARM | ALE_F_SET_TIME : ALE_F_EVENT_TIME) | ALE_F_PRIORITY | ALE_F_AREAS |
                      ALE_F_MESSAGE | ALE_F_TEXT80;
            e.time = now;
            e.priority = u32(rng() % 1200);
            e.areaCount = 1 + u32(rng() % 2);
            e.areas = new wchar16*[e.areaCount];
            for (u32 a = 0; a < e.areaCount; ++a)
                e.areas[a] = dup(u"Plant\\Unit" + std::u16string(1, char16_t(u'0' + rng() % 4)));
            e.message = dup(u"message " + std::u16string(1 + rng() % 40, u'x'));
            e.text80 = dup(u"tag");
            code = alarm ? ALE_AL_SET : ALE_EVT;
            kind = alarm ? 'S' : 'E';
        }
        const HRESULT hr = store.logEvent(code, e, nullptr, false);
        if (hr == S_OK) {
            if (code == ALE_AL_SET) {
                active.push_back(e.handle);
                unacked.push_back(e.handle);
            }
            std::printf("%c %llx\n", kind, static_cast<unsigned long long>(code <= ALE_AL_SET ? e.handle : target));
            std::fflush(stdout);
        }
        ReleaseAleEntry(e);
        store.closeUntouchedFiles();
        if (n % 97 == 96) store.flush();
    }
}
