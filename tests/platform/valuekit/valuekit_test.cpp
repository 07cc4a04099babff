// The library's maps, formats and thread registry, with stand-ins for the core library's
// string and table types.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/valuekit/simap.h"
#include "platform/valuekit/thread_registry.h"
#include "platform/valuekit/vdt_format.h"

class AString {
public:
    explicit AString(std::string s) : text(std::move(s)) {}
    std::string text;
};
// The view points into the key's own string, so it holds only while the key lives unchanged. A map
// that keeps a key must copy the bytes.
std::string_view ValuekitKeyText(const AString* key) { return key->text; }

class VarDataTable {
public:
    bool hasRow0 = true;
    std::string name;
    std::vector<std::string> columns;
};
bool ValuekitTableShape(const VarDataTable* t, std::string* name, std::vector<std::string>* columns) {
    // Without a row 0 there is no shape to report, and both outputs stay untouched.
    if (!t->hasRow0) return false;
    *name = t->name;
    *columns = t->columns;
    return true;
}

namespace {

TEST(SIMap, FindInsertCopyDestroy) {
    SIMapHandle m = SIMapCreate();
    // The length 3 is given because a plain literal would end at the zero byte and make c equal to
    // d.
    AString a("Traces"), b("traces"), c(std::string("a\0b", 3)), d("a");
    // A missing key gives -1, since 0 is a valid stored value, as the next insert shows.
    EXPECT_EQ(SIMapFind(m, &a), -1);
    SIMapInsert(m, &a, 0);
    SIMapInsert(m, &c, 7);
    EXPECT_EQ(SIMapFind(m, &a), 0);
    EXPECT_EQ(SIMapFind(m, &b), -1) << "keys compare byte for byte";
    EXPECT_EQ(SIMapFind(m, &c), 7);
    EXPECT_EQ(SIMapFind(m, &d), -1) << "the whole key, also past a zero byte";
    // The map keeps its own copy of the key.
    a.text = "Other";
    AString again("Traces");
    EXPECT_EQ(SIMapFind(m, &again), 0);

    SIMapHandle copy = SIMapCopy(m);
    // Inserting a key that is already there replaces its value, here 0 by 5 in the copy alone.
    SIMapInsert(copy, &again, 5);
    EXPECT_EQ(SIMapFind(copy, &again), 5);
    EXPECT_EQ(SIMapFind(m, &again), 0) << "copies are independent";
    // The original goes first, so a copy that shared its storage would fail the next lookup.
    SIMapDestroy(m);
    EXPECT_EQ(SIMapFind(copy, &c), 7);
    SIMapDestroy(copy);
    EXPECT_EQ(SIMapFind(nullptr, &c), -1);
    SIMapDestroy(nullptr);
}

TEST(VDTFormat, ChecksNameAndColumnsOfRegisteredFormats) {
    VarDataTable archive{true, "Archive", {"Traces", "StartTime", "EndTime", "Destination", "Destructive", "MaxPages"}};
    EXPECT_EQ(VDTCheckFormat("Archive", &archive), 0) << "nothing registered yet";
    VDTRegisterQuorlanFormats();
    // A table fits when its name equals the format's exactly, letter case included, and the
    // required columns are all present. Their order is free and extra ones are allowed: Replace,
    // Search, Extra fits RenameTraces, while Search alone does not.
    struct Case {
        const char* format;
        VarDataTable table;
        u8 fits;
    } cases[] = {
        {"Archive", archive, 1},
        {"RenameTraces", {true, "RenameTraces", {"Replace", "Search", "Extra"}}, 1},
        {"RenameTraces", {true, "RenameTraces", {"Search"}}, 0},
        {"RenameTraces", {true, "renametraces", {"Search", "Replace"}}, 0},
        {"DeleteTracesByURL", {true, "DeleteTracesByURL", {"URLs"}}, 1},
        {"DeleteTracesByURL", {true, "RenameTraces", {"URLs"}}, 0},
        {"TraceStatisticsRequest", {true, "TraceStatisticsRequest", {"Traces"}}, 1},
        {"ArchiveContinue", {true, "ArchiveContinue", {"ArchiveHandle"}}, 1},
        {"ArchiveStop", {true, "ArchiveStop", {""}}, 0},
        {"ArchiveStop", {false, "ArchiveStop", {"ArchiveHandle"}}, 0},
        {"NoSuchFormat", {true, "NoSuchFormat", {}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(VDTCheckFormat(c.format, &c.table), c.fits) << c.format << " " << c.table.name;
    EXPECT_EQ(VDTCheckFormat(nullptr, &archive), 0);
    EXPECT_EQ(VDTCheckFormat("Archive", nullptr), 0);
    // Formats are registered for the whole process, so they are removed again, and the next check
    // proves that Archive is unknown once more.
    VDTUnregisterQuorlanFormats();
    EXPECT_EQ(VDTCheckFormat("Archive", &archive), 0);
}

TEST(ThreadRegistry, RegisterAndUnregister) {
    int a, b;
    // The registry is shared by the process and may already hold entries, so the test compares
    // against this starting count.
    u32 before = RegisteredThreadHandleCount();
    EXPECT_EQ(RegisterThreadHandle(&a), S_OK);
    // A handle can be registered once. The refused call adds nothing, which the count of before +
    // 2 confirms.
    EXPECT_EQ(RegisterThreadHandle(&a), E_INVALIDARG);
    EXPECT_EQ(RegisterThreadHandle(&b), S_OK);
    EXPECT_EQ(RegisterThreadHandle(nullptr), E_INVALIDARG);
    EXPECT_EQ(RegisteredThreadHandleCount(), before + 2);
    EXPECT_EQ(UnregisterThreadHandle(&a, 1), S_OK);
    EXPECT_EQ(UnregisterThreadHandle(&a, 1), E_INVALIDARG);
    EXPECT_EQ(UnregisterThreadHandle(&b, 2), S_OK);
    EXPECT_EQ(RegisteredThreadHandleCount(), before);
}

}  // namespace
