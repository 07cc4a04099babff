/*
 * Keeps the table of registered servers and records what each one pushes. RegisterControlEnv adds
 * an entry and hands out a receiver, which stores the pushes in order and wakes waiting threads
 * until Unregister takes the entry out. The table has one lock and each receiver its own; neither
 * is taken while the other is held. The functions in the test namespace look into the same table
 * and can force the result of registrations.
 */
#include "platform/ctrlhost/ctrlhost.h"

#include <cstdlib>
#include <cstring>
#include <map>

namespace ctrlhost {
namespace {

struct Table {
    std::mutex lock;
    std::map<std::u16string, test::Registration> entries;
    HRESULT forcedResult = S_OK;
};

Table& TheTable() {
    static Table* table = new Table;  // lives to the end of the process, past static destructors
    return *table;
}

// Read at each registration, so a test can switch it while the process runs; only the exact text
// "1" counts.
bool FailFromEnvironment() {
    const char* text = std::getenv("CTRLHOST_FAIL_REGISTER");
    return text && std::strcmp(text, "1") == 0;
}

}  // namespace

// Keeps the server as a plain pointer without AddRef, so the server must outlive its registration;
// Unregister clears the pointer.
RecordingHostReceiver::RecordingHostReceiver(std::u16string folder, std::u16string name,
                                             std::u16string version, ICERealTime* server)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      version_(std::move(version)),
      server_(server) {}

HRESULT RecordingHostReceiver::QueryInterface(const GUID& iid, void** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IHostReceiver) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IHostReceiver*>(this);
    return S_OK;
}

u32 RecordingHostReceiver::AddRef() {
    return ++refs_;
}

// Works on the value the decrement returned: once another thread may have dropped the last
// reference, refs_ must not be read again.
u32 RecordingHostReceiver::Release() {
    const u32 left = --refs_;
    if (left == 0) delete this;
    return left;
}

// Notifies after the lock is dropped, so a woken thread can take it at once. All waiters are woken
// because each may wait for a different condition.
void RecordingHostReceiver::record(Push push) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        pushes_.push_back(push);
    }
    pushed_.notify_all();
}

HRESULT RecordingHostReceiver::OnValue(u32 clientHandle, u32 count, const VarData* value, u32 a,
                                       u32 b, u32 c) {
    Push push;
    push.clientHandle = clientHandle;
    push.count = count;
    push.a = a;
    push.b = b;
    push.c = c;
    // Only the address is kept. It serves for comparison; the value may be gone after this call,
    // so its content has to be read by the callbacks below.
    push.value = value;
    std::function<double(const VarData*)> reader;
    std::function<void(const VarData*, Push&)> decoder;
    {
        // The callbacks are copied under the lock and run outside it, so they may call the
        // receiver's own locking methods and a slow one does not block readers.
        std::lock_guard<std::mutex> guard(lock_);
        reader = reader_;
        decoder = decoder_;
    }
    if (reader && value) push.number = reader(value);
    // Runs after the reader, so a number the decoder sets replaces the reader's.
    if (decoder && value) decoder(value, push);
    record(push);
    return S_OK;
}

HRESULT RecordingHostReceiver::OnAccess(u32 clientHandle, const u8 access[RT_ACCESS_SIZE]) {
    Push push;
    push.kind = Push::ACCESS;
    push.clientHandle = clientHandle;
    // A null record is still recorded as a push, with all its bytes zero.
    if (access) std::memcpy(push.access.data(), access, RT_ACCESS_SIZE);
    record(push);
    return S_OK;
}

ICERealTime* RecordingHostReceiver::Server() {
    std::lock_guard<std::mutex> guard(lock_);
    return server_;
}

// Clears the server, then takes the entry out of the table, each under its own lock. Registration
// leaves two references: the table's goes here, and the receiver lives on until the caller
// releases the other. Folder, name and version stay readable until then.
HRESULT RecordingHostReceiver::Unregister() {
    ++unregisterCalls_;
    {
        std::lock_guard<std::mutex> guard(lock_);
        server_ = nullptr;
    }
    bool dropTableReference = false;
    {
        Table& table = TheTable();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.entries.find(folder_);
        // Only this receiver's own entry goes; a second Unregister finds nothing.
        if (it != table.entries.end() && it->second.receiver == this) {
            table.entries.erase(it);
            dropTableReference = true;
        }
    }
    if (dropTableReference) Release();  // never the caller's reference: it still holds one
    return S_OK;
}

void RecordingHostReceiver::SetValueReader(std::function<double(const VarData*)> reader) {
    std::lock_guard<std::mutex> guard(lock_);
    reader_ = std::move(reader);
}

void RecordingHostReceiver::SetValueDecoder(std::function<void(const VarData*, Push&)> decoder) {
    std::lock_guard<std::mutex> guard(lock_);
    decoder_ = std::move(decoder);
}

std::vector<RecordingHostReceiver::Push> RecordingHostReceiver::Pushes() {
    std::lock_guard<std::mutex> guard(lock_);
    return pushes_;
}

// Returns at once when enough pushes are already there. The count covers everything since
// registration, values and access records together, and false means the time ran out.
bool RecordingHostReceiver::WaitForPushes(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    return pushed_.wait_for(guard, timeout, [&] { return pushes_.size() >= count; });
}

// The condition runs with lock_ held and the mutex is not recursive, so it must look only at the
// vector it is given and not call Pushes or another locking method.
bool RecordingHostReceiver::WaitUntil(const std::function<bool(const std::vector<Push>&)>& done,
                                      std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    return pushed_.wait_for(guard, timeout, [&] { return done(pushes_); });
}

namespace test {

std::optional<Registration> find(const std::u16string& folder) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.entries.find(folder);
    if (it == table.entries.end()) return std::nullopt;
    return it->second;
}

size_t count() {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.entries.size();
}

// Stays in force for all folders until it is set again; entries already in the table are not
// touched.
void setRegisterResult(HRESULT hr) {
    Table& table = TheTable();
    std::lock_guard<std::mutex> guard(table.lock);
    table.forcedResult = hr;
}

}  // namespace test
}  // namespace ctrlhost

HRESULT RegisterControlEnv(const wchar16* folder, const wchar16* name, const wchar16* version,
                           ICERealTime* server, IHostReceiver** out) {
    using namespace ctrlhost;
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // An empty folder is refused, while name and version may be empty but not null.
    if (!folder || !*folder || !name || !version || !server) return E_INVALIDARG;
    if (FailFromEnvironment()) return E_FAIL;
    Table& table = TheTable();
    // Held from the check for a duplicate to the insertion, so two threads cannot both register
    // the same folder.
    std::lock_guard<std::mutex> guard(table.lock);
    const HRESULT forced = table.forcedResult;
    // Only negative results stop here. A forced 1 registers as usual and is returned at the end in
    // place of S_OK.
    if (forced < 0) return forced;
    const std::u16string key(folder);
    if (table.entries.count(key)) return CTRLHOST_E_REGISTERED;
    // One reference for the table, one for the caller.
    auto* receiver = new RecordingHostReceiver(key, name, version, server);
    receiver->AddRef();
    table.entries[key] = test::Registration{name, version, server, receiver};
    *out = receiver;
    return forced;
}
