// The trace catalogue object: a folder's life (create, open, close, remove), traces made,
// found, renamed and deleted, write-through of structural changes, read-only mode.
#include <sys/stat.h>

#include "core/crc32.h"
#include "platform/os/filetime.h"

#include "db_fixture.h"

using namespace quorlan;
using namespace storagetest;

// A fresh folder has no index to load, so the open reports that it wrote an empty catalogue and
// took its contents from the pages. The index file appears when close(false) runs, and the folder
// stays.
TEST_F(DbTest, NewFolderGetsBothCatalogueCopiesAndAPageFileButNoIndexUntilClose) {
    auto db = openDb();
    ASSERT_TRUE(db) << lastError;
    EXPECT_TRUE(db->openReport().emptyCatalogueWritten);
    EXPECT_TRUE(db->openReport().fromPages);
    EXPECT_TRUE(fileExists(folder() + "/tdb.tdb"));
    EXPECT_TRUE(fileExists(folder() + "/tdb.bak"));
    EXPECT_TRUE(fileExists(folder() + "/thd00001.thd"));
    EXPECT_FALSE(fileExists(folder() + "/tdx.tdx"));
    EXPECT_EQ(readBytes(folder() + "/tdb.tdb"), readBytes(folder() + "/tdb.bak"));
    // With no trace in it the catalogue is 60 bytes long. The comparison above makes this length
    // hold for the backup copy too.
    EXPECT_EQ(readBytes(folder() + "/tdb.tdb").size(), 60u);
    // The open has already written the catalogue to disk, so nothing is waiting for a flush.
    EXPECT_EQ(db->dirty(), 0);
    db->close(false);
    EXPECT_TRUE(fileExists(folder() + "/tdx.tdx"));
    EXPECT_FALSE(db->isOpen());
}

// A read-only open must refuse before it touches the disk: neither the folder nor a file in it may
// appear as a side effect of the attempt.
TEST_F(DbTest, ReadOnlyOpenOfAMissingDatabaseFailsAndCreatesNothing) {
    EXPECT_FALSE(openDb(true));
    EXPECT_NE(lastError.find("does not exist"), std::string::npos) << lastError;
    EXPECT_FALSE(fileExists(folder()));
    // An existing but empty folder has no catalogue either.
    ASSERT_EQ(::mkdir(folder().c_str(), 0755), 0);
    // The folder exists this time, so checking for it would prove nothing; the listing below shows
    // that the refused open left no file behind.
    EXPECT_FALSE(openDb(true));
    std::vector<std::string> names;
    diskIo().listFolder(folder(), names);
    EXPECT_TRUE(names.empty());
}

// Lookups by name and by key must lead to the same Thread object, so the checks compare pointers
// and not just names.
TEST_F(DbTest, TracesAreFoundByNameIgnoringCaseAndByKey) {
    auto db = openDb();
    ASSERT_TRUE(db);
    const u32 firstKey = db->nextThreadKey();
    u8 created = 0;
    Thread* t = db->openThread(u"\\\\M\\P\\F\\O.V", true, created);
    ASSERT_TRUE(t);
    // The flag is a byte, not a bool: 0xFF reports a new trace and 0 one that was found or
    // refused.
    EXPECT_EQ(created, 0xFF);
    EXPECT_EQ(t->dbPoint().key, firstKey);
    EXPECT_EQ(t->dbPoint().nameCrc, Crc32OfWideString(u"\\\\M\\P\\F\\O.V"));
    // The create argument is true here as well, yet a name differing only in case returns the
    // existing trace.
    EXPECT_EQ(db->openThread(u"\\\\m\\p\\f\\o.v", true, created), t);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(db->findThread(u"\\\\M\\p\\F\\o.V"), t);
    EXPECT_EQ(db->findThread(firstKey), t);
    EXPECT_EQ(db->threadsByKey().size(), 1u);
    // A branch node and a URL that names no trace give nothing and use no key.
    EXPECT_EQ(db->openThread(u"\\\\M\\P\\F\\O.", true, created), nullptr);
    EXPECT_EQ(db->openThread(u"\\\\M", true, created), nullptr);
    EXPECT_EQ(db->openThread(u"no url", true, created), nullptr);
    // One creation took one key. The repeated open and the three refused names left the counter
    // where it was.
    EXPECT_EQ(db->nextThreadKey(), firstKey + 1);
}

// A clean close writes the index, and the next open must take everything from it. The text dump
// made before the close is the reference for the whole database; the times are checked separately.
TEST_F(DbTest, TracesAndRecordsSurviveACleanCloseThroughTheIndex) {
    std::string before;
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        Thread* a = db->openThread(u"\\\\M\\P\\F\\O.A", true, created);
        Thread* b = db->openThread(u"\\\\M\\P\\F\\O.B", true, created);
        ASSERT_TRUE(a && b);
        // The times run from 1000 to 1249 here and from 5000 to 5029 in the second trace, which
        // gives the first and last times expected after the reopen.
        for (int i = 0; i < 250; ++i) writer.append(*a, 1000 + i);
        for (int i = 0; i < 30; ++i) writer.append(*b, 5000 + i);
        // The dump is taken before the close, so the later comparison also catches a change made
        // by closing.
        before = dumpDatabase(*db);
        db->close(false);
    }
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->openReport().fromIndex) << db->openReport().indexRefused;
    EXPECT_EQ(dumpDatabase(*db), before);
    Thread* a = db->findThread(u"\\\\M\\P\\F\\O.A");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->firstTime(), 1000);
    EXPECT_EQ(a->lastTime(), 1249);
}

// A trace with no records has no metablock after a reopen, so the catalogue entry alone has to
// carry its name and key through the restarts.
TEST_F(DbTest, ANeverWrittenTraceSurvivesRestartsAndCanBeWrittenLater) {
    u32 key = 0;
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        Thread* t = db->openThread(u"\\\\M\\P.Empty", true, created);
        ASSERT_TRUE(t);
        key = t->dbPoint().key;
        db->close(false);
    }
    // The first round reads the index written by the session that created the trace, the second
    // the one written by a session that merely looked at it. Both must keep the trace.
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE("open " + std::to_string(cycle + 1) + " after the creation");
        auto db = openDb();
        ASSERT_TRUE(db);
        EXPECT_TRUE(db->openReport().fromIndex) << db->openReport().indexRefused;
        Thread* t = db->findThread(u"\\\\M\\P.Empty");
        ASSERT_TRUE(t) << "an acknowledged creation is kept";
        EXPECT_EQ(t->dbPoint().key, key);
        EXPECT_EQ(t->metablockCount(), 0u);
        EXPECT_EQ(db->pageManager()->freePageCount(), 1u) << "its started page went back to the free slots";
        db->close(false);
    }
    {
        // The writer comes back and starts a run in it.
        auto db = openDb();
        ASSERT_TRUE(db);
        Thread* t = db->findThread(key);
        ASSERT_TRUE(t);
        // The reopened trace has no metablock to append to, so a new one with its own identity
        // must be started before the records are written.
        MetablockIdentity id;
        id.assign(newGuid(), 0, 0);
        t->newMetablock(id);
        for (int i = 0; i < 3; ++i) writer.append(*t, 700 + i);
        db->close(false);
    }
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->openReport().fromIndex) << db->openReport().indexRefused;
    Thread* t = db->findThread(key);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->firstTime(), 700);
    EXPECT_EQ(t->lastTime(), 702);
}

// However the newest page of a run comes to hold no records at a clean close, the next open
// takes the page lists from the index, and nothing is lost over close/open cycles with
// writes in between.
TEST_F(DbTest, AnEmptyPageAtTheTopOfARunNeedsNoRecoveryAfterACleanClose) {
    // leaveEmptyTop is a plain function pointer, so the lambdas below can capture nothing. They
    // return void, which the ASSERT macros need.
    struct Case {
        const char* how;
        void (*leaveEmptyTop)(Thread& t);
        bool crash;  // the page is left by a crash, and a recovery takes it in first
    };
    const Case cases[] = {
        {"started and never written",
         [](Thread& t) { ASSERT_TRUE(t.currentMetablock().current->newPage(t)); }, false},
        {"entered by a write that counts no record",
         [](Thread& t) {
             // The two zero bytes go to offset 34, the place of the record count. Any append makes
             // a started page join the run, so this page becomes the last page while it still
             // counts no records.
             Metablock* m = t.currentMetablock().current;
             ASSERT_TRUE(m->newPage(t));
             const u8 noRecords[2] = {0, 0};
             ASSERT_EQ(m->append(noRecords, 34, 2), S_OK);
             ASSERT_EQ(m->lastPage(), m->currentPage());
         },
         false},
        {"started when the server was killed",
         [](Thread& t) { ASSERT_TRUE(t.currentMetablock().current->newPage(t)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The pointer difference is the index of the case, giving the names db-0, db-1 and db-2,
        // so that no case opens the data of another.
        dbName = std::string("db-") + std::to_string(&c - cases);
        int written = 0;
        // The counter is captured by reference and goes on across sessions. Times therefore keep
        // rising without a hole: 100 records first and 30 in each of three cycles make 190, at
        // 1000 to 1189.
        auto writeSome = [&](TDB& db, int n) {
            Thread* t = db.findThread(u"\\\\M\\P.T");
            ASSERT_TRUE(t);
            // The argument is the number of records the writer puts in a page, so 100 records need
            // three pages of 40, 40 and 20.
            RecordWriter w(40);  // a writer of this session
            for (int i = 0; i < n; ++i) w.append(*t, 1000 + written++);
        };
        {
            auto db = openDb();
            ASSERT_TRUE(db);
            u8 created;
            ASSERT_TRUE(db->openThread(u"\\\\M\\P.T", true, created));
            writeSome(*db, 100);
            db->flush(true);
            c.leaveEmptyTop(*db->findThread(u"\\\\M\\P.T"));
            // After abandon there is no index to rely on, so the next open reads the pages. Its
            // clean close then writes the index which the cycles below demand. The abandoned
            // object is still in scope at that point, so abandon itself must leave the folder free
            // to be opened again.
            if (c.crash) {
                db->abandon();
                auto recovered = openDb();
                ASSERT_TRUE(recovered);
                ASSERT_TRUE(recovered->openReport().fromPages);
                recovered->close(false);
            } else {
                db->close(false);
            }
        }
        std::string before;
        for (int cycle = 0; cycle < 3; ++cycle) {
            SCOPED_TRACE("open " + std::to_string(cycle + 1));
            auto db = openDb();
            ASSERT_TRUE(db);
            EXPECT_TRUE(db->openReport().fromIndex) << db->openReport().indexRefused;
            // The first cycle has no dump to compare with. From the second on, the dump made just
            // before the previous close must match.
            if (!before.empty()) {
                EXPECT_EQ(dumpDatabase(*db), before);
            }
            writeSome(*db, 30);
            db->flush(true);
            before = dumpDatabase(*db);
            db->close(false);
        }
        auto db = openDb();
        ASSERT_TRUE(db);
        EXPECT_TRUE(db->openReport().fromIndex) << db->openReport().indexRefused;
        EXPECT_EQ(dumpDatabase(*db), before);
        Thread* t = db->findThread(u"\\\\M\\P.T");
        ASSERT_TRUE(t);
        EXPECT_EQ(t->firstTime(), 1000);
        EXPECT_EQ(t->lastTime(), 1000 + written - 1);
        // Every record written is in the pages, each page's count agreeing with its records.
        int records = 0;
        for (Metablock* m : t->metablocks()) {
            for (const auto& [n, p] : m->pages()) {
                PageHeader h;
                ASSERT_TRUE(p->readHeader(h));
                // A slot has a head of 64 bytes followed by records of 23 bytes: 40 records give
                // 64 + 920 = 984, and an empty page gives 64. A count that ran ahead of the
                // records or fell behind them would break the equation.
                EXPECT_EQ(p->storedUsedLength(), 64 + 23 * h.recordCount) << "page " << n;
                records += h.recordCount;
            }
        }
        EXPECT_EQ(records, written);
    }
}

// The session ends with abandon instead of close, so whatever the second open finds was put on
// disk by the create, rename and delete calls and the appends themselves.
TEST_F(DbTest, CreateRenameAndDeleteAreDurableBeforeTheyReturn) {
    u32 keyA = 0;
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        Thread* a = db->openThread(u"\\\\M\\P.A", true, created);
        Thread* b = db->openThread(u"\\\\M\\P.B", true, created);
        Thread* c = db->openThread(u"\\\\M\\P.C", true, created);
        ASSERT_TRUE(a && b && c);
        keyA = a->dbPoint().key;
        writer.append(*a, 100);
        writer.append(*b, 200);
        writer.append(*c, 300);
        // No flush follows the rename or the delete. A flush here would hide a change that had
        // reached memory alone.
        EXPECT_EQ(db->renameThreads(u"\\\\M\\P.B", u"\\\\M\\P.B2"), S_OK);
        EXPECT_TRUE(db->deleteTrace(u"\\\\M\\P.C"));
        db->abandon();  // as if the process died here: nothing more is written
    }
    auto db = openDb();
    ASSERT_TRUE(db);
    // No clean close took place, so the contents may not come from an index.
    EXPECT_FALSE(db->openReport().fromIndex);
    Thread* a = db->findThread(u"\\\\M\\P.A");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->dbPoint().key, keyA);
    EXPECT_EQ(a->lastTime(), 100);
    EXPECT_EQ(db->findThread(u"\\\\M\\P.B"), nullptr);
    ASSERT_TRUE(db->findThread(u"\\\\M\\P.B2"));
    EXPECT_EQ(db->findThread(u"\\\\M\\P.B2")->lastTime(), 200);
    EXPECT_EQ(db->findThread(u"\\\\M\\P.C"), nullptr);
    // A and the renamed B2 remain. A count of three would mean that the old name or the deleted
    // trace had come back.
    EXPECT_EQ(db->threadsByKey().size(), 2u);
}

// Creation has to be undone completely when it cannot be made durable: no object returned, no
// name, no key entry and no page taken.
TEST_F(DbTest, ACreateWhoseCatalogueCannotBeWrittenFails) {
    auto db = openDb();
    ASSERT_TRUE(db);
    FaultyDiskIo io;
    // Neither the journal nor a catalogue copy can be made.
    io.failNext(FaultyDiskIo::OPEN, ENOSPC, 0, 10);
    io.failNext(FaultyDiskIo::RENAME, ENOSPC, 0, 10);
    // The faults are switched in after the folder was opened normally. The scope is declared after
    // db, so it ends first and db is destroyed with the ordinary disk access back in place.
    ScopedDiskIo scope(io);
    u8 created = 0;
    EXPECT_EQ(db->openThread(u"\\\\M\\P.A", true, created), nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(db->findThread(u"\\\\M\\P.A"), nullptr);
    EXPECT_TRUE(db->threadsByKey().empty());
    // The database is new and had no current page, so a null here shows that the creation failed
    // before a page was allocated.
    EXPECT_EQ(db->pageManager()->current(), nullptr) << "no page was handed out for it";
}

TEST_F(DbTest, RenamesRefuseAnExistingTargetAMissingSourceAndAMove) {
    auto db = openDb();
    ASSERT_TRUE(db);
    u8 created;
    Thread* a = db->openThread(u"\\\\M\\P\\F\\O.A", true, created);
    ASSERT_TRUE(db->openThread(u"\\\\M\\P\\F\\O.B", true, created));
    ASSERT_TRUE(db->openThread(u"\\\\M\\P\\G\\O.C", true, created));
    // The target is compared without regard to case, so renaming a trace to its own name in other
    // letters counts as an existing target. A missing source gives E_FAIL. A target in another
    // folder, or one level deeper, is a move and gives E_INVALIDARG.
    struct Case {
        const char16_t* from;
        const char16_t* to;
        HRESULT expected;
    } cases[] = {
        {u"\\\\M\\P\\F\\O.A", u"\\\\M\\P\\F\\O.B", QUORLAN_E_TRACE_EXISTS},
        {u"\\\\M\\P\\F\\O.A", u"\\\\m\\p\\f\\o.a", QUORLAN_E_TRACE_EXISTS},
        {u"\\\\M\\P\\F\\O.X", u"\\\\M\\P\\F\\O.Y", E_FAIL},
        {u"\\\\M\\P\\F\\O.A", u"\\\\M\\P\\G\\O.A", E_INVALIDARG},
        {u"\\\\M\\P\\F\\O.A", u"\\\\M\\P\\F\\O\\A", E_INVALIDARG},
    };
    for (const Case& c : cases) EXPECT_EQ(db->renameThreads(c.from, c.to), c.expected);
    EXPECT_EQ(db->findThread(u"\\\\M\\P\\F\\O.A"), a) << "nothing changed";

    // A folder rename carries every trace below it, in the tree and in the catalogue.
    EXPECT_EQ(db->renameThreads(u"\\\\M\\P\\F\\", u"\\\\M\\P\\H\\"), S_OK);
    EXPECT_EQ(db->findThread(u"\\\\M\\P\\H\\O.A"), a);
    // The call named just the two folders, yet the catalogue entry holds the complete new name.
    // The Thread object stays the same, so pointers held by callers remain usable.
    EXPECT_EQ(a->dbPoint().name, u"\\\\M\\P\\H\\O.A");
    ASSERT_TRUE(db->findThread(u"\\\\M\\P\\H\\O.B"));

    // Through the trace's own information.
    TraceInfo info;
    // The flags choose which fields setInfo applies; with NAME set it performs a rename.
    info.flags = TraceInfo::NAME;
    info.name = u"\\\\M\\P\\H\\O.A2";
    EXPECT_EQ(a->setInfo(info), S_OK);
    EXPECT_EQ(db->findThread(u"\\\\M\\P\\H\\O.A2"), a);
    info.name = u"\\\\M\\P\\H\\O.B";
    // The name is taken, as in the first case of the table, but setInfo reports it with a code of
    // its own. Callers must not expect QUORLAN_E_TRACE_EXISTS from this path.
    EXPECT_EQ(a->setInfo(info), QUORLAN_E_RENAME_REFUSED);
    // Every accepted rename was made durable: a crash now keeps them.
    db->abandon();
    auto again = openDb();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->findThread(u"\\\\M\\P\\H\\O.A2"));
    EXPECT_TRUE(again->findThread(u"\\\\M\\P\\H\\O.B"));
    EXPECT_TRUE(again->findThread(u"\\\\M\\P\\G\\O.C"));
    EXPECT_EQ(again->threadsByKey().size(), 3u);
}

TEST_F(DbTest, DeletingATraceFreesItsPagesAndItsKeyIsNotReused) {
    auto db = openDb();
    ASSERT_TRUE(db);
    RecordWriter small(10);
    u8 created;
    Thread* a = db->openThread(u"\\\\M\\P.A", true, created);
    ASSERT_TRUE(a);
    const u32 key = a->dbPoint().key;
    // With 10 records to a page, 30 records fill exactly three pages. The free count must
    // therefore go from 0 to 3 on deletion.
    for (int i = 0; i < 30; ++i) small.append(*a, 100 + i);
    ASSERT_EQ(db->pageManager()->freePageCount(), 0u);
    ASSERT_TRUE(db->deleteTrace(u"\\\\M\\P.A"));
    EXPECT_EQ(db->pageManager()->freePageCount(), 3u);
    for (const auto& [f, o] : db->pageManager()->freeSlots()) {
        u8 head[64];
        // The slot heads are read from the file and not from memory, since an open that takes its
        // contents from the pages sees just what is on disk. The page header starts at byte 16 of
        // a slot, so offsets 18 and 30 are its bytes 2 and 14.
        ASSERT_TRUE(db->pageManager()->findFile(f)->readPage(head, o, 64));
        EXPECT_EQ(le::get32(head + 18), 0u) << "trace key cleared on disk";
        EXPECT_EQ(le::get32(head + 30), 0u) << "metablock key cleared on disk";
    }
    Thread* again = db->openThread(u"\\\\M\\P.A", true, created);
    ASSERT_TRUE(again);
    // The name is the same but the key is higher than before, so a key kept from the deleted trace
    // cannot lead to the new one.
    EXPECT_GT(again->dbPoint().key, key);
    // The root is never destroyed: deleting "\\" deletes everything below it.
    db->deleteThread(db->root());
    EXPECT_TRUE(db->threadsByKey().empty());
    EXPECT_EQ(db->root()->childCount(), 0u);
    // The emptied root still accepts new traces.
    EXPECT_TRUE(db->openThread(u"\\\\M\\P.B", true, created));
}

// A writable session first leaves a catalogue and an index behind. The read-only session then
// tries a create, a delete and a forced flush, and both files must stay identical byte for byte.
TEST_F(DbTest, ReadOnlyModeWritesNothingAndMakesNoTraces) {
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        Thread* a = db->openThread(u"\\\\M\\P.A", true, created);
        ASSERT_TRUE(a);
        writer.append(*a, 100);
        db->close(false);
    }
    const std::string tdb = readBytes(folder() + "/tdb.tdb");
    const std::string tdx = readBytes(folder() + "/tdx.tdx");
    {
        auto db = openDb(true);
        ASSERT_TRUE(db) << lastError;
        EXPECT_TRUE(db->openReport().fromIndex);
        const u32 next = db->nextThreadKey();
        // The preset 7 shows that openThread sets the flag to 0 even when it refuses the call.
        u8 created = 7;
        EXPECT_EQ(db->openThread(u"\\\\M\\P.New", true, created), nullptr);
        EXPECT_EQ(created, 0);
        EXPECT_EQ(db->nextThreadKey(), next);
        EXPECT_FALSE(db->deleteTrace(u"\\\\M\\P.A"));
        // Marking the catalogue dirty gives the flush and the close something to write, so the
        // unchanged files prove that the mode holds the writes back.
        db->markCatalogueDirty();
        db->flush(true);
        db->close(false);
    }
    EXPECT_EQ(readBytes(folder() + "/tdb.tdb"), tdb);
    EXPECT_EQ(readBytes(folder() + "/tdx.tdx"), tdx);
}

// An index describes the state at the last clean close. It has to stop counting as valid before
// the first change, or an open after a crash would trust outdated page lists.
TEST_F(DbTest, SwitchingToWritableInvalidatesTheIndex) {
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        writer.append(*db->openThread(u"\\\\M\\P.A", true, created), 100);
        db->close(false);
    }
    auto db = openDb(true);
    ASSERT_TRUE(db);
    // The value at byte 88 of the index is nonzero after a clean close, and setReadOnly(false)
    // must turn it to zero on disk before it returns. The string from readBytes lives until the
    // end of the full expression, so the pointer into it is still good while get32 reads.
    EXPECT_NE(le::get32(reinterpret_cast<const u8*>(readBytes(folder() + "/tdx.tdx").data()) + 88), 0u);
    ASSERT_TRUE(db->setReadOnly(false));
    EXPECT_EQ(le::get32(reinterpret_cast<const u8*>(readBytes(folder() + "/tdx.tdx").data()) + 88), 0u);
    u8 created;
    EXPECT_TRUE(db->openThread(u"\\\\M\\P.B", true, created));
}

TEST_F(DbTest, CloseWithRemoveDeletesTheFolder) {
    auto db = openDb();
    ASSERT_TRUE(db);
    u8 created;
    writer.append(*db->openThread(u"\\\\M\\P.A", true, created), 100);
    // The flush makes sure that there are written files in the folder for the removal to deal
    // with.
    db->flush(true);
    db->close(true);
    EXPECT_FALSE(fileExists(folder()));
}

TEST_F(DbTest, AgeingNeverFreesThePageBeingWritten) {
    auto db = openDb();
    ASSERT_TRUE(db);
    RecordWriter small(5);
    Thread* a = makeTrace(*db, u"\\\\M\\P.A");
    Thread* b = makeTrace(*db, u"\\\\M\\P.B");
    ASSERT_TRUE(a && b);
    // The times make b the older trace, with 1 to 3 against 10 to 12 for a. Choosing by age alone
    // would therefore pick b's page.
    for (int i = 0; i < 3; ++i) small.append(*a, 10 + i);
    for (int i = 0; i < 3; ++i) small.append(*b, 1 + i);
    EXPECT_FALSE(db->deallocateOldestPage()) << "every trace has a single page";
    // With five records to a page, the 3 old and 5 new records of a make one full page and one
    // holding three. The full one is no longer being written and may be freed.
    for (int i = 0; i < 5; ++i) small.append(*a, 20 + i);
    ASSERT_EQ(a->metablocks().front()->pages().size(), 2u);
    EXPECT_TRUE(db->deallocateOldestPage()) << "b's page is older, but b is writing it";
    EXPECT_EQ(a->metablocks().front()->pages().size(), 1u);
    EXPECT_EQ(b->metablocks().front()->pages().size(), 1u);
    EXPECT_EQ(db->deallocateOldPages(true), 0) << "nothing left to free";
}

// Unlike a rename, this change is followed by an explicit flush. Because the session ends with
// abandon, the values found afterwards must have been written by that flush and not by a close.
TEST_F(DbTest, TraceInformationReachesTheCatalogueAtAFullFlush) {
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created;
        Thread* a = db->openThread(u"\\\\M\\P.A", true, created);
        ASSERT_TRUE(a);
        writer.append(*a, 100);
        TraceInfo info;
        info.flags = TraceInfo::LIFESPAN | TraceInfo::ATTRIBUTE;
        info.lifespan = 36000000000ull;
        info.attribute = 0x1234;
        ASSERT_EQ(a->setInfo(info), S_OK);
        db->markCatalogueDirty();
        db->flush(true);
        EXPECT_EQ(db->dirty(), 0);
        db->abandon();
    }
    auto db = openDb();
    ASSERT_TRUE(db);
    Thread* a = db->findThread(u"\\\\M\\P.A");
    ASSERT_TRUE(a);
    // The catalogue entry has flag constants of its own, so the test also covers the translation
    // from the TraceInfo flags.
    EXPECT_EQ(a->dbPoint().flags, DBPOINT_FLAG_LIFESPAN | DBPOINT_FLAG_ATTRIBUTE);
    EXPECT_EQ(a->dbPoint().lifespan, 36000000000ull);
    EXPECT_EQ(a->dbPoint().attribute, 0x1234u);
}

TEST_F(DbTest, ANewDatabaseSeedsItsTraceKeysFromTheClock) {
    const FILETIME t = 133500000000000000ull;
    wxos::SetFileTimeSourceForTesting([t] { return t; });
    auto db = openDb();
    // The real clock comes back before the first assertion, because a failing ASSERT leaves the
    // function and would pass the fixed time on to later tests.
    wxos::SetFileTimeSourceForTesting({});
    ASSERT_TRUE(db);
    // A FILETIME counts units of 100 ns, so the division gives one step every 100 seconds. Here it
    // yields 133500000, to which the constant is added before the cast to 32 bits.
    EXPECT_EQ(db->nextThreadKey(), static_cast<u32>(t / 1000000000ull + 0x56B63B40u));
}

TEST_F(DbTest, AgeingByLifespanFreesExpiredPagesOfTracesWithALifespanOnly) {
    auto db = openDb();
    ASSERT_TRUE(db);
    RecordWriter small(2);
    Thread* aged = makeTrace(*db, u"\\\\M\\P.Aged", 100);
    Thread* forever = makeTrace(*db, u"\\\\M\\P.Forever");
    ASSERT_TRUE(aged && forever);
    // Two records to a page turn eight records into four pages, and with times near 1000 they have
    // long passed the lifespan of 100.
    for (int i = 0; i < 8; ++i) small.append(*aged, 1000 + i);  // long past: 4 pages
    for (int i = 0; i < 8; ++i) small.append(*forever, 1000 + i);
    EXPECT_EQ(db->deallocateOldPages(true), 1) << "the forced pass stops at the first freed page";
    EXPECT_EQ(aged->metablocks().front()->pages().size(), 3u);
    // The forced pass above left three pages. This pass frees two more and keeps the one being
    // written, so the return value cannot be used to tell whether space was gained.
    EXPECT_EQ(db->deallocateOldPages(false), 0) << "the lifespan pass reports 0 even when it freed pages";
    EXPECT_EQ(aged->metablocks().front()->pages().size(), 1u) << "the page being written stays";
    EXPECT_EQ(forever->metablocks().front()->pages().size(), 4u);
    // One page from the forced pass and two from the lifespan pass, while the trace without a
    // lifespan kept its four.
    EXPECT_EQ(db->pageManager()->freePageCount(), 3u);
}

// The lifespan and attribute given to openThread must be in the catalogue entry and in the head of
// the first page without a later setInfo or flush. The session ends with abandon to prove it.
TEST_F(DbTest, ANewTraceCanCarryItsLifespanAndAttributeFromTheStart) {
    u32 key = 0;
    std::pair<u32, u32> first{};
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        TraceInfo info;
        info.flags = TraceInfo::LIFESPAN | TraceInfo::ATTRIBUTE;
        info.lifespan = 5000;
        info.attribute = 77;
        u8 created = 0;
        Thread* t = db->openThread(u"\\\\M\\P.A", true, created, &info);
        ASSERT_TRUE(t);
        EXPECT_EQ(created, 0xFF);
        key = t->dbPoint().key;
        writer.append(*t, 100);
        // Page number 0 asks for the first page. Its file key and offset are copied out because
        // the Page object does not outlive the session.
        Page* p = t->metablocks().front()->findPage(0);
        first = {p->fileKey(), p->offset()};
        // An existing trace is not changed by a second open.
        info.lifespan = 1;
        EXPECT_EQ(db->openThread(u"\\\\M\\P.A", true, created, &info), t);
        EXPECT_EQ(t->dbPoint().lifespan, 5000u);
        db->abandon();
    }
    auto db = openDb();
    ASSERT_TRUE(db);
    Thread* t = db->findThread(key);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->dbPoint().flags, DBPOINT_FLAG_LIFESPAN | DBPOINT_FLAG_ATTRIBUTE) << "written with the create";
    EXPECT_EQ(t->dbPoint().lifespan, 5000u);
    EXPECT_EQ(t->dbPoint().attribute, 77u);
    const std::string bytes = readBytes(folder() + "/" + pageFileName(first.first));
    // The saved offset leads to the slot inside the raw file. The flags lie at byte 54 and the
    // lifespan takes bytes 56 to 63, the last eight of the head.
    const u8* slot = reinterpret_cast<const u8*>(bytes.data()) + first.second;
    EXPECT_EQ(le::get16(slot + 54), DBPOINT_FLAG_LIFESPAN | DBPOINT_FLAG_ATTRIBUTE) << "the first page knows them";
    EXPECT_EQ(le::getI64(slot + 56), 5000);
}
