// One client of one database through the real networking layer: open, create or open a
// trace, write records as its writer, read its pages back.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/wait_until.h"
#include "tools/quorlan_client.h"

namespace wxtest {

constexpr i64 kFirstRecordTime = 133000000000000000;  // FILETIME of record 0; records are a second apart

class DbClient {
public:
    bool connect() {
        return WaitUntil([&] { return SUCCEEDED(client_.Connect("")); }, 20000);
    }
    bool open(const std::string& folder) {
        using namespace quorlan_client;
        std::u16string f(folder.begin(), folder.end());
        Bytes r;
        if (FAILED(client_.Exchange(OpenDatabaseRequest(client_.NextId(), f, false), r))) return false;
        ReplyHeader h;
        return ParseReplyHeader(r, h) && h.status == 0 && ReplyWord(r, server_);
    }
    // 0 on success, else the result code of the error reply (or 1 without a reply).
    u32 newTrace(const std::u16string& name, bool writer) {
        using namespace quorlan_client;
        Bytes r;
        if (FAILED(client_.Exchange(NewTraceRequest(client_.NextId(), server_, name, writer), r))) return 1;
        created_ = 0;
        if (ParseNewTraceReply(r, trace_, created_)) return 0;
        u32 word = 1;
        ReplyWord(r, word);
        return word;
    }
    bool startWriting() {
        using namespace quorlan_client;
        Bytes r;
        if (FAILED(client_.Exchange(TraceRequest(client_.NextId(), 31, server_, trace_), r))) return false;
        InitialPage page;
        if (!ParseInitialPage(r, page)) return false;
        writer_.Start(page);
        return true;
    }
    // Records (kFirstRecordTime + i seconds, value i) for i in [from, from + count).
    bool write(u32 from, u32 count) {
        using namespace quorlan_client;
        std::vector<std::pair<i64, double>> records;
        for (u32 i = from; i < from + count; ++i) records.emplace_back(kFirstRecordTime + i64(i) * 10000000, double(i));
        Bytes r;
        if (FAILED(client_.Exchange(TraceRequest(client_.NextId(), 27, server_, trace_, writer_.Append(records)), r)))
            return false;
        return r.size() == 6 && r[5] == 0;
    }
    // Every page of every metablock, in order; false on any failure.
    bool readAll(std::vector<quorlan_client::Bytes>& pages) {
        using namespace quorlan_client;
        pages.clear();
        Bytes r;
        if (FAILED(client_.Exchange(TraceRequest(client_.NextId(), 21, server_, trace_), r))) return false;
        std::vector<MetablockInfo> list;
        if (!ParseMetablocks(r, list)) return false;
        for (const auto& m : list)
            for (const auto& p : m.pages) {
                if (FAILED(client_.Exchange(GetPageByIndexRequest(client_.NextId(), server_, trace_, m.key, p.number), r)))
                    return false;
                Bytes page;
                if (!ParsePage(r, page)) return false;
                pages.push_back(std::move(page));
            }
        return true;
    }
    // The record bytes of every page in use (records start at offset 64); 0 on any failure.
    size_t recordBytes() {
        std::vector<quorlan_client::Bytes> pages;
        if (!readAll(pages)) return 0;
        size_t total = 0;
        for (const auto& page : pages) {
            if (page.size() < 64) return 0;
            total += page.size() - 64;
        }
        return total;
    }
    bool ping() {
        using namespace quorlan_client;
        Bytes r;
        return SUCCEEDED(client_.Exchange(PingRequest(client_.NextId()), r)) && r.size() == 7;
    }
    u32 server() const { return server_; }
    // The created flag of the last NEWTRACE reply: 0xFF when it made the trace.
    u8 created() const { return created_; }

private:
    quorlan_client::Client client_;
    u32 server_ = 0;
    u32 trace_ = 0;
    u8 created_ = 0;
    quorlan_client::PageWriter writer_;
};

}  // namespace wxtest
