/*
 * These tests cover a growable byte buffer whose copies share one body until one of them changes,
 * and the bounds-checked little-endian cursor functions used with it. Allocation failures are
 * injected through the task allocator, which also proves that some operations allocate nothing.
 * Most checks compare contents, size and capacity, because the growth figures and the state after
 * a failure are part of what callers rely on. Any call that may grow or unshare the buffer can
 * move its storage, so pointers from Data must be fetched again afterwards. The last test drives
 * the buffer through the networking layer's functions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "core/little_endian.h"
#include "core/serial_buffer.h"
#include "core/task_alloc.h"
#include "platform/os/com_alloc.h"

namespace ex = kv::tqm::exception;

namespace {

std::vector<u8> bytesOf(const SerialBuffer& b) {
    return b.Size() ? std::vector<u8>(b.Data(), b.Data() + b.Size()) : std::vector<u8>{};
}

// Gives rising values from seed, so a byte that was moved, lost or doubled shows up in a
// comparison.
std::vector<u8> pattern(std::size_t n, u8 seed = 1) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i);
    return v;
}

void appendAll(SerialBuffer& b, const std::vector<u8>& v) { b.Append(v.data(), static_cast<u32>(v.size())); }

// Records the storage pointer and capacity as well as the bytes. A failed operation that had
// already swapped in new storage with equal contents would therefore still be caught.
struct Snapshot {
    u8* data;
    u32 size;
    u32 capacity;
    std::vector<u8> bytes;
    explicit Snapshot(const SerialBuffer& b) : data(b.Data()), size(b.Size()), capacity(b.Capacity()), bytes(bytesOf(b)) {}
    void expectSame(const SerialBuffer& b, const char* what) const {
        EXPECT_EQ(b.Data(), data) << what;
        EXPECT_EQ(b.Size(), size) << what;
        EXPECT_EQ(b.Capacity(), capacity) << what;
        EXPECT_EQ(bytesOf(b), bytes) << what;
    }
};

class SerialBufferTest : public ::testing::Test {
protected:
    // The allocator is set up before the first buffer of each test, as buffers take their storage
    // from it.
    void SetUp() override { InitTaskAllocator(); }
    // Disarms failures still pending when a test stops early, which would otherwise hit the next
    // test.
    void TearDown() override { wxos::CoTaskFailNextAllocations(0); }
};

TEST_F(SerialBufferTest, NeverWrittenBufferIsEmptyAndAppendOfNothingAllocatesNothing) {
    SerialBuffer b;
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Data(), nullptr);
    // Append of zero bytes and Reset on a buffer without storage must both return without asking
    // for memory.
    wxos::CoTaskFailNextAllocations(1);  // any allocation would throw
    u8 byte = 7;
    b.Append(&byte, 0);
    b.Reset();
    wxos::CoTaskFailNextAllocations(0);
    EXPECT_EQ(b.Data(), nullptr);
    EXPECT_EQ(b.Capacity(), 0u);
}

// When an append does not fit, the new capacity is the needed size plus the larger of 128 and a
// tenth of it. 10 bytes give 10 + 128 = 138, and 1200 + 200 = 1400 gives 1400 + 140 = 1540. At
// 1290 the tenth is 129 and first exceeds 128, giving 1419.
TEST_F(SerialBufferTest, GrowthFigures) {
    struct Row {
        const char* what;
        u32 reserve;      // reserving constructor (0: default constructor)
        u32 before;       // bytes appended first
        u32 add;          // then one append of this many
        u32 capacity;     // expected capacity afterwards
    };
    const Row rows[] = {
        {"10 bytes into an empty buffer", 0, 0, 10, 138},
        {"1 byte into a full 138-byte buffer", 138, 138, 1, 267},
        {"200 bytes onto 1200 of 1300", 1300, 1200, 200, 1540},
        {"the tenth wins from 1290 on", 1280, 1280, 10, 1419},
        {"fits: no growth", 1300, 1200, 100, 1300},
        {"reserving constructor is exact", 9, 0, 9, 9},
    };
    for (const Row& r : rows) {
        SerialBuffer b = r.reserve ? SerialBuffer(r.reserve) : SerialBuffer();
        if (r.reserve) {
            EXPECT_EQ(b.Capacity(), r.reserve) << r.what;
            EXPECT_EQ(b.Size(), 0u) << r.what;
        }
        // Different seeds make the two parts distinct, so overwriting the first part or copying it
        // wrongly on growth is visible.
        auto first = pattern(r.before, 3);
        auto second = pattern(r.add, 101);
        if (r.before) appendAll(b, first);
        appendAll(b, second);
        EXPECT_EQ(b.Capacity(), r.capacity) << r.what;
        first.insert(first.end(), second.begin(), second.end());
        EXPECT_EQ(bytesOf(b), first) << r.what;
    }
}

TEST_F(SerialBufferTest, AdvanceReservesExactlyAndCountsTheBytes) {
    SerialBuffer b;
    // Unlike Append, Advance adds no spare room. It counts the 20 bytes as contents at once, so
    // the caller has to fill them.
    b.Advance(20);
    EXPECT_EQ(b.Capacity(), 20u);
    EXPECT_EQ(b.Size(), 20u);
    std::memset(b.Data(), 0xAB, 20);
    b.Advance(5);
    EXPECT_EQ(b.Capacity(), 25u);
    EXPECT_EQ(b.Size(), 25u);
    // The old bytes were carried over when the capacity went from 20 to 25.
    EXPECT_EQ(b.Data()[19], 0xAB);

    // Serialization in place, undone when the writer runs out of room.
    SerialBuffer m;
    m.AppendLE<u32>(0x01020304);
    u32 old = m.Size();
    m.Advance(6);
    // Taken after Advance, since that call may have moved the storage. old is an offset and stays
    // valid where a pointer would not.
    u8* cursor = m.Data() + old;
    const u8* limit = m.Data() + old + 6;
    WriteLE<u32>(cursor, limit, 0xAABBCCDDu);
    // Four of the six reserved bytes are used, so a second u32 does not fit in the remaining two.
    EXPECT_THROW(WriteLE<u32>(cursor, limit, 1), ex::BufferOverflow);
    // Takes back the full amount that was advanced, not just the part written, which leaves the
    // first four bytes alone.
    m.Rewind(6);
    EXPECT_EQ(bytesOf(m), (std::vector<u8>{4, 3, 2, 1}));
}

TEST_F(SerialBufferTest, LengthPrefixIdiom) {
    SerialBuffer b;
    b.AppendLE<u8>(0x55);
    // patched placeholder
    u32 at = b.Size();
    b.AppendLE<u32>(0);
    b.Append("abc", 3);
    u32 len = 3;
    // The position is remembered as an offset (1) and not as a pointer, because the appends in
    // between may reallocate. WriteAt overwrites in place and returns the count without changing
    // the size.
    EXPECT_EQ(b.WriteAt(at, &len, 4), 4u);
    EXPECT_EQ(b.Size(), 8u);
    EXPECT_EQ(bytesOf(b), (std::vector<u8>{0x55, 3, 0, 0, 0, 'a', 'b', 'c'}));
    // placeholder followed by nothing
    b.AppendLE<u32>(0);
    b.Rewind(4);
    EXPECT_EQ(b.Size(), 8u);
    EXPECT_EQ(bytesOf(b), (std::vector<u8>{0x55, 3, 0, 0, 0, 'a', 'b', 'c'}));
    // fixed-width fields are little-endian
    SerialBuffer f;
    f.AppendLE<u16>(0x1234);
    f.AppendLE<u64>(0x0102030405060708ull);
    f.AppendLE<i32>(-2);
    EXPECT_EQ(bytesOf(f), (std::vector<u8>{0x34, 0x12, 8, 7, 6, 5, 4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST_F(SerialBufferTest, PatchAndRewindOutsideTheContentsAreRefused) {
    SerialBuffer b;
    appendAll(b, pattern(10));
    Snapshot before(b);
    u32 v = 0;
    EXPECT_THROW(b.WriteAt(8, &v, 4), std::out_of_range);
    // 0xFFFFFFFF + 2 is 1 in 32 bits, which would pass a simple comparison with the size of 10.
    EXPECT_THROW(b.WriteAt(0xFFFFFFFFu, &v, 2), std::out_of_range);  // would wrap in 32 bits
    EXPECT_THROW(b.Rewind(11), std::out_of_range);
    before.expectSame(b, "refused");
    // Writing nothing exactly at the end is allowed, and Rewind may go down to zero; only going
    // beyond the contents is refused.
    EXPECT_EQ(b.WriteAt(10, &v, 0), 0u);
    b.Rewind(10);
    EXPECT_EQ(b.Size(), 0u);
    SerialBuffer empty;
    EXPECT_THROW(empty.Rewind(1), std::out_of_range);
    EXPECT_THROW(empty.WriteAt(0, &v, 1), std::out_of_range);
}

TEST_F(SerialBufferTest, ResetKeepsPrivateStorage) {
    SerialBuffer b;
    b.Reset();
    EXPECT_EQ(b.Data(), nullptr);
    appendAll(b, pattern(50));
    // Same pointer and capacity after Reset mean that a buffer can be refilled without new
    // allocations, as long as its storage is not shared.
    u8* storage = b.Data();
    u32 cap = b.Capacity();
    b.Reset();
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Capacity(), cap);
    wxos::CoTaskFailNextAllocations(1);  // reuse must not allocate
    appendAll(b, pattern(40, 9));
    wxos::CoTaskFailNextAllocations(0);
    EXPECT_EQ(b.Data(), storage);
    EXPECT_EQ(bytesOf(b), pattern(40, 9));
}

// Each row changes a copy of the same 8 bytes. The change must first give the copy its own body,
// so a keeps its bytes and stops being shared even though the copy still exists.
TEST_F(SerialBufferTest, SharedBodiesAreCopiedOnWrite) {
    SerialBuffer a;
    appendAll(a, pattern(8));
    struct Row {
        const char* what;
        void (*change)(SerialBuffer&);
        std::vector<u8> expect;
    };
    const Row rows[] = {
        {"Append", [](SerialBuffer& b) { b.Append("z", 1); }, {1, 2, 3, 4, 5, 6, 7, 8, 'z'}},
        {"WriteAt", [](SerialBuffer& b) { b.WriteAt(1, "zz", 2); }, {1, 'z', 'z', 4, 5, 6, 7, 8}},
        {"Rewind", [](SerialBuffer& b) { b.Rewind(3); }, {1, 2, 3, 4, 5}},
        {"Advance", [](SerialBuffer& b) { b.Advance(2); b.Data()[8] = 'x'; b.Data()[9] = 'y'; },
         {1, 2, 3, 4, 5, 6, 7, 8, 'x', 'y'}},
        {"Reset", [](SerialBuffer& b) { b.Reset(); }, {}},
    };
    for (const Row& r : rows) {
        SerialBuffer b(a);
        EXPECT_TRUE(a.IsShared()) << r.what;
        EXPECT_EQ(b.Data(), a.Data()) << r.what;
        r.change(b);
        EXPECT_EQ(bytesOf(b), r.expect) << r.what;
        EXPECT_EQ(bytesOf(a), pattern(8)) << r.what;
        EXPECT_FALSE(a.IsShared()) << r.what;
    }
    // A clone is exactly the size of its contents.
    SerialBuffer c(a);
    c.Detach();
    // a itself has room for 8 + 128 = 136 bytes, but the clone takes no spare capacity along.
    EXPECT_EQ(c.Capacity(), 8u);
    EXPECT_NE(c.Data(), a.Data());
    // Assignment shares too, and the last handle frees.
    SerialBuffer d;
    d = a;
    EXPECT_TRUE(a.IsShared());
    // Replacing the handle gives up its share, leaving a as the only holder.
    d = SerialBuffer();
    EXPECT_FALSE(a.IsShared());
}

// The two deletes may run at the same moment, so the count of holders must change atomically for
// exactly one of them to free the body. There is nothing to assert; a wrong count shows as a
// double free or a leak, and the 50 rounds give different timings a chance.
TEST_F(SerialBufferTest, SharedHandlesMayBeDroppedOnDifferentThreads) {
    for (int round = 0; round < 50; ++round) {
        SerialBuffer* a = new SerialBuffer;
        a->Append("payload", 7);
        SerialBuffer* b = new SerialBuffer(*a);
        std::thread t1([a] { delete a; });
        std::thread t2([b] { delete b; });
        t1.join();
        t2.join();
    }
}

TEST_F(SerialBufferTest, AppendingItsOwnBytesSurvivesGrowth) {
    SerialBuffer b(10);
    appendAll(b, pattern(10));
    // The buffer is full, so this append must grow while its source is the old storage. Those
    // bytes have to be copied before the old block is freed.
    b.Append(b.Data(), b.Size());
    auto expect = pattern(10);
    expect.insert(expect.end(), expect.begin(), expect.end());
    EXPECT_EQ(bytesOf(b), expect);
}

// Each failure is armed directly before the call that has to fail. The new storage must be
// obtained before any member changes, so that the throw leaves pointer, size, capacity and bytes
// as they were.
TEST_F(SerialBufferTest, RefusedAllocationsLeaveTheBufferAsItWas) {
    SerialBuffer b(16);
    appendAll(b, pattern(16));
    Snapshot full(b);

    wxos::CoTaskFailNextAllocations(1);
    EXPECT_THROW(b.Append("x", 1), std::bad_alloc);
    full.expectSame(b, "failed growth of Append");
    wxos::CoTaskFailNextAllocations(1);
    EXPECT_THROW(b.Advance(1), std::bad_alloc);
    full.expectSame(b, "failed reserve of Advance");

    SerialBuffer shared(b);
    wxos::CoTaskFailNextAllocations(1);  // the private body of the copy-on-write
    EXPECT_THROW(shared.WriteAt(0, "zz", 2), std::bad_alloc);
    full.expectSame(b, "failed copy-on-write");
    // The handle whose copy failed still reads the shared body and still counts as a holder of it.
    EXPECT_EQ(bytesOf(shared), full.bytes);
    EXPECT_TRUE(shared.IsShared());

    SerialBuffer empty;
    wxos::CoTaskFailNextAllocations(1);
    EXPECT_THROW(empty.Append("x", 1), std::bad_alloc);
    EXPECT_EQ(empty.Size(), 0u);
    EXPECT_EQ(empty.Data(), nullptr);

    wxos::CoTaskFailNextAllocations(1);
    EXPECT_THROW(SerialBuffer(100), std::bad_alloc);
    wxos::CoTaskFailNextAllocations(0);
    try {
        wxos::CoTaskFailNextAllocations(1);
        SerialBuffer never(100);
    } catch (const std::bad_alloc& e) {
        // The text is checked as well as the type, because the standard leaves the wording of
        // what() to the implementation.
        EXPECT_STREQ(e.what(), "bad allocation");
    }
}

TEST(LittleEndianCursor, ChecksThrowBeforeTouchingAnyByte) {
    u8 buf[8] = {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0};
    // The limit is one short of the array, so buf + 8 further down is past the limit but still a
    // legal pointer to form.
    const u8* limit = buf + 7;
    const u8* c = buf + 3;  // 4 bytes left
    EXPECT_NO_THROW(CheckReadSpace(4, c, limit));
    try {
        CheckReadSpace(4, buf + 4, limit);  // 3 left
        ADD_FAILURE() << "no throw";
    } catch (const ex::DeserializationError& e) {
        // The file name and line are fixed values carried by the exception and differ between the
        // read and the write check.
        EXPECT_STREQ(e.file(), "little_endian");
        EXPECT_EQ(e.line(), 131);
    }
    try {
        CheckWriteSpace(4, buf + 4, limit);
        ADD_FAILURE() << "no throw";
    } catch (const ex::BufferOverflow& e) {
        EXPECT_STREQ(e.file(), "little_endian");
        EXPECT_EQ(e.line(), 118);
    }
    // A length from a hostile message must not wrap the pointer.
    EXPECT_THROW(CheckReadSpace(0xFFFFFFF0u, buf, limit), ex::DeserializationError);
    EXPECT_THROW(CheckWriteSpace(0xFFFFFFFFu, buf + 1, limit), ex::BufferOverflow);
    // A cursor already past the limit must not be taken for one with a huge amount of space left,
    // while asking for zero bytes at the limit is fine.
    EXPECT_THROW(CheckReadSpace(1, limit + 1, limit), ex::DeserializationError);
    EXPECT_NO_THROW(CheckReadSpace(0, limit, limit));

    const u8* r = buf;
    EXPECT_EQ(ReadLE<u32>(r, limit), 0x12345678u);
    EXPECT_EQ(r, buf + 4);
    EXPECT_EQ(ReadLE<u16>(r, limit), 0xBBAAu);
    // Six of the seven bytes are used, so a u16 does not fit, but the single byte left can still
    // be read afterwards.
    EXPECT_THROW(ReadLE<u16>(r, limit), ex::DeserializationError);
    EXPECT_EQ(r, buf + 6) << "cursor not advanced on a throw";
    EXPECT_EQ(ReadLE<u8>(r, limit), 0xCC);

    u8 out[6] = {};
    u8* w = out;
    WriteLE<u32>(w, out + 6, 0x12345678u);
    EXPECT_THROW(WriteLE<u32>(w, out + 6, 0xFFFFFFFFu), ex::BufferOverflow);
    // The refused write moved nothing, so the two bytes that follow fit exactly into the rest.
    EXPECT_EQ(w, out + 4);
    WriteLEBytes(w, out + 6, "ab", 2);
    EXPECT_EQ(std::vector<u8>(out, out + 6), (std::vector<u8>{0x78, 0x56, 0x34, 0x12, 'a', 'b'}));
    EXPECT_EQ(out[5], 'b');
    u8 back[2];
    const u8* rb = out + 4;
    ReadLEBytes(rb, out + 6, back, 2);
    EXPECT_EQ(back[0], 'a');
    EXPECT_THROW(ReadLEBytes(rb, out + 6, back, 1), ex::DeserializationError);
    // LoadLE takes no limit, so the caller must make sure that all eight bytes are there.
    EXPECT_EQ(LoadLE<u64>("\x01\x02\x03\x04\x05\x06\x07\x08"), 0x0807060504030201ull);
}

}  // namespace

#include "platform/msglink/nuvra_buffer.h"

namespace {

// Assigning replaces the contents instead of appending. Since kept shares the body, the second
// assignment has to move b to storage of its own, and kept stays usable after b is deleted.
TEST_F(SerialBufferTest, NetworkingLayerMovesBytesThroughItsOperations) {
    SerialBuffer* b = NuvraBufferNew();
    EXPECT_EQ(NuvraBufferData(b), nullptr);
    EXPECT_EQ(NuvraBufferSize(b), 0u);
    const u8 frame[] = {1, 2, 3};
    NuvraBufferAssign(b, frame, 3);
    EXPECT_EQ(bytesOf(*b), (std::vector<u8>{1, 2, 3}));
    SerialBuffer kept(*b);  // a holder shares the body; a new assignment must not reach it
    const u8 next[] = {9};
    NuvraBufferAssign(b, next, 1);
    EXPECT_EQ(bytesOf(*b), (std::vector<u8>{9}));
    EXPECT_EQ(bytesOf(kept), (std::vector<u8>{1, 2, 3}));
    NuvraBufferDelete(b);
}

}  // namespace
