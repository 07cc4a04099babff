/*
 * Checks a table that keeps its contents in one nested array value. Element 0 of the outer array
 * is the header, with the table name in slot 0 and the column names after it; later elements are
 * rows with a label in slot 0 and cells after it. Data row r, column c is therefore element (r +
 * 1, c + 1). The tests write by name and inspect the raw value, or build a table from a raw or
 * received value and look cells up by name, which exercises the name-to-column map in both
 * directions.
 */
#include "core/vardata_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/serial_buffer.h"
#include "core/vardata_wire.h"
#include "platform/valuekit/vdt_format.h"

namespace {

std::string Text(const VarData& v) {
    const char* t = nullptr;
    // The marker text makes a value of the wrong type fail a comparison readably, and keeps a null
    // pointer out of std::string.
    return v.GetAnsi(t) ? t : "<not ansi>";
}

class VarDataTableTest : public ::testing::Test {
protected:
    void SetUp() override { live_ = VkLiveGutsCount(); }
    // The test body's locals are already destroyed here, so any payload count above the starting
    // one is a leak. Comparing with the starting count tolerates payloads held elsewhere.
    void TearDown() override { EXPECT_EQ(VkLiveGutsCount(), live_); }
    long live_ = 0;
};

TEST_F(VarDataTableTest, NamedTableHasOnlyItsName) {
    VarDataTable t(AString("Stats"));
    EXPECT_EQ(t.RowCount(), 0u);
    const VarData data = t.GetData();
    // The header row exists even without data, so RowCount() is the outer length minus one.
    ASSERT_EQ(data.Length(), 1u);
    EXPECT_EQ(data.GetElement(0).Length(), 1u);
    EXPECT_EQ(Text(data.GetElement2D(0, 0)), "Stats");
    EXPECT_STREQ(t.GetName().c_str(), "Stats");
}

TEST_F(VarDataTableTest, ColumnsAreAddedOnce) {
    VarDataTable t(AString("T"));
    EXPECT_EQ(t.AddColumn("A"), 0);
    EXPECT_EQ(t.AddColumn("B"), 1);
    // Adding a known name returns its existing index. The header then has 3 slots: the table name,
    // A and B.
    EXPECT_EQ(t.AddColumn("A"), 0);
    EXPECT_EQ(t.GetData().GetElement(0).Length(), 3u);
    EXPECT_EQ(Text(t.GetData().GetElement2D(0, 2)), "B");
}

TEST_F(VarDataTableTest, RowsGrowOnDemand) {
    VarDataTable t(AString("T"));
    // Writing to row 2 of an empty table adds the column and extends the outer array to 4
    // elements. The skipped rows 0 and 1 stay null values rather than arrays, as the checks on
    // elements 1 and 2 show.
    t.SetValueByName(2, "Count", VarData(5.0));
    t.SetRowLabel(2, VarData("third"));
    EXPECT_EQ(t.RowCount(), 3u);
    EXPECT_EQ(t.GetData().GetElement(1).TypeWord(), VD_NULL);
    EXPECT_EQ(t.GetData().GetElement(2).TypeWord(), VD_NULL);
    EXPECT_EQ(t.GetValueByName(2, "Count").ToDouble(), 5.0);
    EXPECT_EQ(t.GetValue(2, 0).ToDouble(), 5.0);
    EXPECT_EQ(Text(t.GetRowLabel(2)), "third");
    // An unknown name reads as null and changes nothing.
    const VarData before = t.GetData();
    EXPECT_EQ(t.GetValueByName(2, "Missing").TypeWord(), VD_NULL);
    EXPECT_EQ(t.GetData().Compare(before), 0);
    // The copy in before shares the payload, so any write, even one of an equal value that cloned
    // the array, would show as a different pointer.
    EXPECT_EQ(t.GetData().Guts(), before.Guts());
}

TEST_F(VarDataTableTest, RebuiltFromAReceivedValue) {
    VarData data;
    data.SetElement2D(0, 0, VarData("RenameTraces"));
    data.SetElement2D(0, 1, VarData("Search"));
    data.SetElement2D(0, 2, VarData(u"Wide"));  // not ANSI: no map entry
    data.SetElement2D(0, 3, VarData(""));       // empty: no map entry
    data.SetElement2D(0, 4, VarData("Replace"));
    data.SetElement2D(1, 1, VarData("a*"));
    data.SetElement2D(1, 4, VarData("b*"));
    VarDataTable t(data);
    EXPECT_EQ(t.RowCount(), 1u);
    EXPECT_EQ(Text(t.GetValueByName(0, "Search")), "a*");
    EXPECT_EQ(Text(t.GetValueByName(0, "Replace")), "b*");
    EXPECT_EQ(t.GetValueByName(0, "Wide").TypeWord(), VD_NULL);
    // Columns left out of the map still occupy their place: "Replace" sits in header slot 4, so
    // its index is 3, although only two names were mapped.
    EXPECT_EQ(t.AddColumn("Replace"), 3);
    // Anything but an array gives an empty table.
    VarDataTable e(VarData(1.0));
    EXPECT_EQ(e.RowCount(), 0u);
    EXPECT_EQ(e.GetData().TypeWord(), VD_NULL);
    EXPECT_EQ(e.GetValueByName(0, "Search").TypeWord(), VD_NULL);
}

// A received table that names two columns alike: the name means the later column, and
// adding the name again finds that column instead of appending a third.
TEST_F(VarDataTableTest, DuplicateColumnNameMeansTheLaterColumn) {
    // AddColumn cannot produce such a header because it returns the existing column for a known
    // name, so the table arrives as bytes.
    const std::vector<u8> wire = {
        0x07, 0x30, 0, 0, 2, 0, 0, 0,                 // table: 2 rows
        0x07, 0x30, 0, 0, 3, 0, 0, 0,                 // row 0: name, c, c
        0x05, 0x10, 0, 0, 1, 0, 0, 0, 'T',            //
        0x05, 0x10, 0, 0, 1, 0, 0, 0, 'c',            //
        0x05, 0x10, 0, 0, 1, 0, 0, 0, 'c',            //
        0x07, 0x30, 0, 0, 3, 0, 0, 0,                 // row 1: label, 1.0, 2.0
        0x05, 0x10, 0, 0, 1, 0, 0, 0, 'r',            //
        0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,  // 1.0
        0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x40,  // 2.0
    };
    u32 consumed = 0;
    VarDataTable t(DeserializeVarData(wire.data(), static_cast<u32>(wire.size()), consumed, false));
    ASSERT_EQ(consumed, wire.size());
    ASSERT_EQ(t.RowCount(), 1u);
    // Column 0 holds 1.0 and column 1 holds 2.0, so reading 2.0 by name proves that the later
    // entry won in the map.
    EXPECT_EQ(t.GetValueByName(0, "c").ToDouble(), 2.0);
    EXPECT_EQ(t.GetValue(0, 0).ToDouble(), 1.0);
    EXPECT_EQ(t.AddColumn("c"), 1);
    EXPECT_EQ(t.GetData().GetElement(0).Length(), 3u);
    t.SetValueByName(0, "c", VarData(5.0));
    EXPECT_EQ(t.GetValue(0, 1).ToDouble(), 5.0);
    EXPECT_EQ(t.GetValue(0, 0).ToDouble(), 1.0);
    // Copies carry the same resolution.
    VarDataTable copy(t);
    EXPECT_EQ(copy.GetValueByName(0, "c").ToDouble(), 5.0);
}

TEST_F(VarDataTableTest, CopiesAreIndependent) {
    VarDataTable a(AString("T"));
    a.SetValueByName(0, "X", VarData(1.0));
    VarDataTable b(a);
    // The row is nested inside the table's array, so both levels must be detached before the write
    // or a would see 2.0.
    b.SetValueByName(0, "X", VarData(2.0));
    b.SetValueByName(0, "Y", VarData(3.0));
    EXPECT_EQ(a.GetValueByName(0, "X").ToDouble(), 1.0);
    EXPECT_EQ(a.GetValueByName(0, "Y").TypeWord(), VD_NULL);
    VarDataTable c;
    c = b;
    c = c;
    // Changing b after the assignment shows that c holds its own state: its Y keeps the 3.0 it was
    // given.
    b.SetValueByName(0, "Y", VarData(4.0));
    EXPECT_EQ(c.GetValueByName(0, "Y").ToDouble(), 3.0);
    // A default table adds columns behind the empty name slot.
    VarDataTable d;
    // Slot 0 stays reserved for the table name even when there is none, so the first column still
    // lands in slot 1.
    EXPECT_EQ(d.AddColumn("First"), 0);
    EXPECT_EQ(d.GetData().GetElement2D(0, 0).TypeWord(), VD_NULL);
    EXPECT_EQ(Text(d.GetData().GetElement2D(0, 1)), "First");
}

// A small reply table as it travels: row 0 of names, one row with a label and two cells.
TEST_F(VarDataTableTest, ReplyTableWireBytes) {
    VarDataTable t(AString("R"));
    // Both columns are created by these writes, in call order, which fixes their order on the
    // wire. With the label set too, no slot is left to travel as a null record.
    t.SetValueByName(0, "A", VarData(1.0));
    t.SetValueByName(0, "B", VarData("x"));
    t.SetRowLabel(0, VarData("r"));
    SerialBuffer buffer;
    ASSERT_TRUE(t.GetData().SerializeToBuffer(buffer, false));
    const std::vector<u8> expected = {
        0x07, 0x30, 0, 0, 2, 0, 0, 0,                                  // table: 2 rows
        0x07, 0x30, 0, 0, 3, 0, 0, 0,                                  // row 0: 3 names
        0x05, 0x10, 0, 0, 1, 0, 0, 0, 'R',                             //
        0x05, 0x10, 0, 0, 1, 0, 0, 0, 'A',                             //
        0x05, 0x10, 0, 0, 1, 0, 0, 0, 'B',                             //
        0x07, 0x30, 0, 0, 3, 0, 0, 0,                                  // row 1: label, A, B
        0x05, 0x10, 0, 0, 1, 0, 0, 0, 'r',                             //
        0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,                   // 1.0
        0x05, 0x10, 0, 0, 1, 0, 0, 0, 'x',                             //
    };
    ASSERT_EQ(std::vector<u8>(buffer.Data(), buffer.Data() + buffer.Size()), expected);
    u32 consumed = 0;
    VarDataTable back(DeserializeVarData(buffer.Data(), buffer.Size(), consumed, false));
    EXPECT_EQ(Text(back.GetValueByName(0, "B")), "x");
    EXPECT_EQ(back.GetValueByName(0, "A").ToDouble(), 1.0);
}

TEST_F(VarDataTableTest, FormatsSeeNameAndColumns) {
    VDTRegisterQuorlanFormats();
    VarDataTable t(AString("RenameTraces"));
    t.AddColumn("Replace");
    // The check looks at the table as it is at the time of the call: with "Search" absent it gives
    // 0, and once the column is added it gives a nonzero result. The next format name still gives
    // 0, so having the columns is not enough without a matching name.
    EXPECT_EQ(VDTCheckFormat("RenameTraces", &t), 0);
    t.AddColumn("Search");
    EXPECT_NE(VDTCheckFormat("RenameTraces", &t), 0);
    EXPECT_EQ(VDTCheckFormat("Archive", &t), 0);
    VDTUnregisterQuorlanFormats();
}

}  // namespace
