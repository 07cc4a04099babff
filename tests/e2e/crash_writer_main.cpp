// The writer of the crash loop test: opens a database folder, creates traces and appends
// records through the storage engine, and reports each record on standard output once it
// is durable. Its parent kills it with SIGKILL at a moment of its own choosing.
//
// usage: wx_crash_writer FOLDER ROUND SEED
//
// Output: "ready" once the folder is open; then, once the page files were synced and the
// catalogue written, one line "R <trace url> <sequence number>" for each record appended
// before. Each batch of lines leaves in a single write() of less than PIPE_BUF bytes, so a
// kill never leaves half a line in the pipe.
//
// Records are 23 bytes: the u16 at +5 is the length, the u32 at +7 the record's sequence
// number within its trace (unique over every round). A page takes 8 records, so pages fill
// and new ones start often. The traces of earlier rounds get a new run and more records.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "storage/chunk.h"
#include "storage/db.h"
#include "storage/metablock.h"
#include "storage/page_file.h"
#include "storage/thread.h"

namespace {

using namespace quorlan;

constexpr u16 RECORD_LENGTH = 23;
constexpr u16 RECORDS_PER_PAGE = 8;
constexpr i64 T0 = 133000000000000000LL;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "wx_crash_writer: %s\n", why.c_str());
    std::exit(1);
}

std::string narrow(const std::u16string& s) {
    return std::string(s.begin(), s.end());
}

struct Writer {
    Thread* trace = nullptr;
    std::string url;
    u32 nextSeq = 0;
    bool needsRun = false;  // a trace of an earlier round: start a new run first
    u16 onPage = 0;         // records on the current page
    i64 firstOnPage = 0;

    void append(u32 round) {
        if (needsRun) {
            MetablockIdentity id;
            id.assign(newGuid(), 0, 0);
            trace->newMetablock(id);
            needsRun = false;
            onPage = 0;
        }
        CurrentMetablock cm = trace->currentMetablock();
        Metablock* m = cm.current;
        if (!m) die("no current run for " + url);
        if (!m->currentPage() || onPage >= RECORDS_PER_PAGE) {
            if (!m->newPage(*trace)) die("no new page for " + url);
            onPage = 0;
        }
        const u32 seq = nextSeq++;
        const i64 time = T0 + static_cast<i64>(round) * 10000000000LL + seq;
        if (onPage == 0) firstOnPage = time;
        const u16 end = static_cast<u16>(PAGE_RECORDS_OFFSET + RECORD_LENGTH * onPage);
        u8 rec[RECORD_LENGTH];
        std::memset(rec, 0x5A, sizeof rec);
        le::put16(rec + RECORD_LENGTH_OFFSET, RECORD_LENGTH);
        le::put32(rec + 7, seq);
        // The writer's order: the record, then count and times, then the used length.
        if (m->append(rec, end, RECORD_LENGTH) != S_OK) die("record refused for " + url);
        u8 fields[20];
        le::put16(fields, static_cast<u16>(onPage + 1));
        le::put64(fields + 2, static_cast<u64>(firstOnPage));
        le::put16(fields + 10, 0);
        le::put64(fields + 12, static_cast<u64>(time));
        if (m->append(fields, 34, sizeof fields) != S_OK) die("header refused for " + url);
        u8 len[4];
        le::put32(len, end + RECORD_LENGTH);
        if (m->append(len, 8, 4) != S_OK) die("length refused for " + url);
        if (cm.isNew) trace->addMetablock(m);
        ++onPage;
    }
};

// The highest sequence number stored in a trace, plus one.
u32 nextSequence(Thread& t) {
    u32 next = 0;
    std::vector<u8> slot(PAGE_SIZE);
    for (Metablock* m : t.metablocks()) {
        for (const auto& [n, page] : m->pages()) {
            if (!page->read(slot.data(), 0, PAGE_SIZE)) continue;
            const u32 used = std::min<u32>(le::get32(slot.data() + 8), PAGE_SIZE);
            for (u32 off = PAGE_RECORDS_OFFSET; off + RECORD_LENGTH <= used; off += RECORD_LENGTH)
                next = std::max(next, le::get32(slot.data() + off + 7) + 1);
        }
    }
    return next;
}

void writeAll(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(1, p, left);
        if (n <= 0) std::exit(1);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) die("usage: wx_crash_writer FOLDER ROUND SEED");
    const std::string folder = argv[1];
    const u32 round = static_cast<u32>(std::strtoul(argv[2], nullptr, 10));
    std::mt19937 rng(static_cast<u32>(std::strtoul(argv[3], nullptr, 10)));

    TDB db(folder, false);
    if (!db.open()) die("cannot open " + folder + ": " + db.lastError());
    std::vector<Writer> writers;
    for (const auto& [key, t] : db.threadsByKey()) {
        Writer w;
        w.trace = t;
        w.url = narrow(t->dbPoint().name);
        w.nextSeq = nextSequence(*t);
        w.needsRun = true;
        writers.push_back(w);
    }
    writeAll("ready\n");

    u32 made = 0;
    for (;;) {
        std::string report;
        const int ops = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < ops; ++i) {
            if (writers.empty() || (made < 12 && rng() % 6 == 0)) {
                const std::string url =
                    "\\\\CRASH\\P\\R" + std::to_string(round) + "\\O.T" + std::to_string(made++);
                const std::u16string wide(url.begin(), url.end());
                u8 created = 0;
                Thread* t = db.openThread(wide.c_str(), true, created);
                if (!t || created != 0xFF) die("cannot create " + url);
                Writer w;
                w.trace = t;
                w.url = url;
                writers.push_back(w);
            }
            Writer& w = writers[rng() % writers.size()];
            const u32 seq = w.nextSeq;
            w.append(round);
            report += "R " + w.url + " " + std::to_string(seq) + "\n";
        }
        // What flush(true) does, with its results checked: the page files synced, the dirty
        // catalogue copies written. Only then are the records of this batch reported.
        if (!db.syncPages() || !db.commitCatalogue()) die("the batch could not be made durable");
        db.flush(false);
        writeAll(report);
    }
}
