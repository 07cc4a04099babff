// A database folder for TDB tests: open/close helpers, a record writer and a dump of
// everything the page lists hold.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "core/little_endian.h"
#include "storage/db.h"
#include "storage/metablock.h"
#include "storage/page_file.h"
#include "storage/page_manager.h"
#include "storage/thread.h"
#include "storage_fixtures.h"
#include "tests/support/temp_dir.h"

namespace storagetest {

// Appends 23-byte records to a trace the way a writer does: the record, then the header
// fields (count, first, tie, last), then the chunk length; a new page every perPage records.
class RecordWriter {
public:
    explicit RecordWriter(u16 perPage = 100) : perPage_(perPage) {}

    void append(Thread& t, i64 time) {
        CurrentMetablock cm = t.currentMetablock();
        Metablock* m = cm.current;
        ASSERT_TRUE(m) << "the trace has no current metablock";
        State& s = state_[&t];
        // A page this writer did not start (one left from an earlier open) is not added to.
        if (!m->currentPage() || m->currentPage() != s.page || s.count >= perPage_) {
            ASSERT_TRUE(m->newPage(t));
            s = State{};
            s.page = m->currentPage();
        }
        if (s.count == 0) s.first = time;
        ++s.count;
        const u16 end = static_cast<u16>(64 + 23 * (s.count - 1));
        std::vector<u8> rec = recordFixture(23, 0x42);
        ASSERT_EQ(m->append(rec.data(), end, 23), S_OK);
        Bytes f;
        f.u16_(s.count).i64_(s.first).u16_(0).i64_(time);
        ASSERT_EQ(m->append(f.v.data(), 34, static_cast<u16>(f.v.size())), S_OK);
        u8 len[4];
        le::put32(len, end + 23u);
        ASSERT_EQ(m->append(len, 8, 4), S_OK);
        if (cm.isNew) t.addMetablock(m);
    }

private:
    struct State {
        u16 count = 0;
        i64 first = 0;
        Page* page = nullptr;
    };
    u16 perPage_;
    std::map<Thread*, State> state_;
};

// Traces, their runs and pages, and the free slots, as text.
inline std::string dumpDatabase(TDB& db) {
    std::ostringstream out;
    for (const auto& [key, t] : db.threadsByKey()) {
        std::string name(t->dbPoint().name.begin(), t->dbPoint().name.end());
        out << "trace " << key << " " << name << " flags " << t->dbPoint().flags << "\n";
        for (Metablock* m : t->metablocks()) {
            out << "  run " << m->key() << " [" << m->firstTime() << "," << m->lastTime() << "]\n";
            for (const auto& [n, p] : m->pages()) {
                out << "    page " << n << " @" << p->fileKey() << ":" << p->offset() << " [" << p->first() << ","
                    << p->last() << "] used " << p->storedUsedLength() << "\n";
            }
        }
    }
    out << "free";
    for (const auto& [f, o] : db.pageManager()->freeSlots()) out << " " << f << ":" << o;
    out << "\n";
    return out.str();
}

inline std::string readBytes(const std::string& path) { return wxtest::readFile(path); }

inline bool fileExists(const std::string& path) {
    DiskStat st;
    return diskIo().stat(path, st) == 0;
}

class DbTest : public ::testing::Test {
protected:
    std::string folder() const { return dir.file(dbName); }
    std::unique_ptr<TDB> openDb(bool readOnly = false) {
        // Entries that report lost data are marked, so tests can tell them from routine ones.
        auto db = std::make_unique<TDB>(folder(), readOnly, [this](int level, const char*, int, const char* text) {
            if (level >= LOSS_LOG_PRIORITY) logText += "LOSS ";
            logText += text;
            logText += "\n";
        });
        if (!db->open()) {
            lastError = db->lastError();
            return nullptr;
        }
        return db;
    }
    // A trace made without its first run, given a lifespan, then a run with one page.
    Thread* makeTrace(TDB& db, const char16_t* url, u64 lifespan = 0) {
        u8 created = 0;
        Thread* t = db.openThread(url, false, created);
        EXPECT_TRUE(t);
        if (!t) return nullptr;
        if (lifespan) {
            TraceInfo info;
            info.flags = TraceInfo::LIFESPAN;
            info.lifespan = lifespan;
            EXPECT_EQ(t->setInfo(info), S_OK);
        }
        MetablockIdentity id;
        id.assign(newGuid(), 0, 0);
        t->newMetablock(id);
        return t;
    }

    wxtest::TempDir dir;
    std::string dbName = "db";
    RecordWriter writer;
    std::string logText;
    std::string lastError;
};

}  // namespace storagetest
