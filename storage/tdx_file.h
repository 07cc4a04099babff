// "tdx.tdx": the page index of a database folder, written when the database closes.
//
// Little-endian, packed:
//
//   offset size field
//        0   16 ChunkHeader {0xEABADABA, tag ctTdxHeader 0x201, length 0x60, 0}
//       16    2 fileVersion 3
//       18   32 fileVersionString "3.00", zero padded
//       50    2 earliestVersion 2
//       52   32 earliestVersionString "2.00", zero padded
//       84    4 TDXFILE_MAGIC_NUMBER 0x30786474 ("tdx0")
//       88    4 dbStamp: stamp of the page files when the index was written
//       92    4 threadCount
//       96    . threadCount trace entries in ascending trace key order:
//                 u32 trace key, u32 metablock count, then per metablock (first time
//                 ascending, ties by key) a MetablockHeader and its PageRecords
//        .    . free records, 8 bytes each, to the end of the file
//
//   MetablockHeader (40): i32 metablockKey, i32 pageCount, i64 firstTime, i64 lastTime,
//                         16-byte GUID of the metablock's identity
//   PageRecord (32):      u32 fileKey, u32 offset, i64 first, u32 pageNumber,
//                         u16 firstTie, i64 last, u16 usedLength  (ascending page number)
//   free record (8):      u32 fileKey (0 for a free page without a file), u32 offset,
//                         in (fileKey, offset) order
//
// A reader trusts the index only when the tag, length, versions and magic are right, the
// stamp is not 0 and equals the stamp of the page files now, and the trace count is the
// catalogue's. The chunk magic is not compared. A writable open stores stamp 0 at offset
// 88 before its first page write, so an index left behind by a crash is never trusted.
//
// This file holds the byte layout only; the catalogue maps its traces to and from it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/os/wintypes.h"
#include "storage/chunk.h"

namespace quorlan {

constexpr u32 ctTdxHeader = 0x201;
constexpr u32 TDX_HEADER_LENGTH = 0x60;
constexpr u32 TDXFILE_MAGIC_NUMBER = 0x30786474;
constexpr u16 TDX_FILE_VERSION = 3;
constexpr u16 TDX_EARLIEST_VERSION = 2;
constexpr std::size_t TDX_STAMP_OFFSET = 88;
constexpr std::size_t TDX_METABLOCK_HEADER_SIZE = 40;
constexpr std::size_t TDX_PAGE_RECORD_SIZE = 32;
constexpr std::size_t TDX_FREE_RECORD_SIZE = 8;

struct TdxPageRecord {
    u32 fileKey = 0;
    u32 offset = 0;
    i64 first = 0;
    u32 pageNumber = 0;
    u16 firstTie = 0;
    i64 last = 0;
    u16 usedLength = 0;
};

struct TdxMetablock {
    i32 metablockKey = 0;
    i64 firstTime = 0;
    i64 lastTime = 0;
    u8 guid[16] = {};
    std::vector<TdxPageRecord> pages;
};

struct TdxTrace {
    u32 key = 0;
    std::vector<TdxMetablock> metablocks;
};

struct TdxFreeRecord {
    u32 fileKey = 0;
    u32 offset = 0;
};

struct TdxImage {
    u32 dbStamp = 0;
    std::vector<TdxTrace> traces;
    std::vector<TdxFreeRecord> freeList;
};

constexpr std::size_t TDX_HEADER_SIZE = 96;

// The first 96 bytes: the header chunk and the 80-byte block.
void encodeTdxHeader(u32 dbStamp, u32 threadCount, std::vector<u8>& out);
// Reads and checks the first 96 bytes (tag, length, versions, magic, in this order). False
// with the reason in why when this version may not read the index.
bool decodeTdxHeader(const u8* data, std::size_t size, u32& dbStamp, u32& threadCount, std::string& why);

// The bytes of the file.
std::vector<u8> encodeTdx(const TdxImage& image);

// Reads the bytes of the file into image. False with the reason in why when the header
// is not that of an index this version may read, or a record is cut short. The stamp and
// the trace count are only read here; the caller compares them.
bool decodeTdx(const u8* data, std::size_t size, TdxImage& image, std::string& why);

}  // namespace quorlan
