// Run (metablock) keys of a trace are never handed out twice: not when the counter in the
// catalogue lags behind the runs found in the pages, and not after the open that raised it.
#include <gtest/gtest.h>

#include "db_fixture.h"

using namespace quorlan;
using namespace storagetest;

namespace {

TEST(RunKeys, ANewRunSkipsTheKeysOfExistingRuns) {
    wxtest::TempDir dir;
    FakeCatalogue cat;
    PageManager pm(dir.path(), &cat, false);
    ASSERT_TRUE(pm.open());
    auto point = std::make_unique<DBPoint>();
    point->name = u"\\\\M\\P.T";
    point->key = 5;
    point->nextMetablockKey = 2;  // a counter that lags behind
    Thread t(&cat, &pm, std::move(point));
    for (i32 key : {2, 3}) {
        MetablockIdentity id;
        id.assign(newGuid(), 0, 0);
        t.addMetablock(std::make_unique<Metablock>(&pm, key, id));
    }
    MetablockIdentity id;
    id.assign(newGuid(), 0, 0);
    EXPECT_EQ(t.newMetablock(id), 4u);
    EXPECT_EQ(t.dbPoint().nextMetablockKey, 5u);
}

class RunKeyDbTest : public DbTest {};

// The process dies after the first record of a new trace reached the page file but before
// the catalogue took the trace's raised run counter. The open that recovers the run must
// keep its key taken for good, also through the page index written at the next close.
TEST_F(RunKeyDbTest, ARunFoundOnlyInThePagesKeepsItsKeyAfterTheNextClose) {
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        u8 created = 0;
        Thread* t = db->openThread(u"\\\\M\\P\\A", true, created);
        ASSERT_TRUE(t);
        writer.append(*t, 100);
        ASSERT_TRUE(db->syncPages());
        db->abandon();
    }
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        EXPECT_TRUE(db->openReport().fromPages);
        db->close(false);
    }
    {
        auto db = openDb();
        ASSERT_TRUE(db);
        EXPECT_TRUE(db->openReport().fromIndex) << db->openReport().indexRefused;
        Thread* t = db->findThread(u"\\\\M\\P\\A");
        ASSERT_TRUE(t);
        MetablockIdentity id;
        id.assign(newGuid(), 0, 0);
        EXPECT_EQ(t->newMetablock(id), 2u);
        writer.append(*t, 200);
        ASSERT_TRUE(db->syncPages());
        db->abandon();
    }
    auto db = openDb();
    ASSERT_TRUE(db);
    Thread* t = db->findThread(u"\\\\M\\P\\A");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->metablockCount(), 2u) << dumpDatabase(*db);
    EXPECT_EQ(t->firstTime(), 100);
    EXPECT_EQ(t->lastTime(), 200);
}

}  // namespace
