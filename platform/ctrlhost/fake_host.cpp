/*
 * Plays the host for one registration: the constructor looks the folder up and takes references on
 * its receiver and server, and Subscribe goes to the server. The answers come back as pushes in
 * the receiver, which the query methods copy and search and the wait methods watch. Without a
 * registration the object stays empty and its methods answer with failure or nothing.
 */
#include "platform/ctrlhost/fake_host.h"

namespace ctrlhost {
namespace {

// Searches from the newest push backwards, so the first match is the latest one.
std::optional<RecordingHostReceiver::Push> lastOf(const std::vector<RecordingHostReceiver::Push>& pushes,
                                                  RecordingHostReceiver::Push::Kind kind, u32 clientHandle) {
    for (auto it = pushes.rbegin(); it != pushes.rend(); ++it)
        if (it->kind == kind && it->clientHandle == clientHandle) return *it;
    return std::nullopt;
}

}  // namespace

FakeHost::FakeHost(const std::u16string& folder, Decoder decoder) {
    auto found = test::find(folder);
    if (!found || !found->receiver || !found->server) return;
    receiver_ = found->receiver;
    receiver_->AddRef();
    // Replaces a decoder set earlier on the same receiver. Pushes already recorded are not decoded
    // again, and the decoder stays after this host is gone, so what it captures must live as long
    // as pushes can come.
    receiver_->SetValueDecoder(std::move(decoder));
    server_ = found->server;
    server_->AddRef();
}

FakeHost::~FakeHost() {
    if (server_) server_->Release();
    if (receiver_) receiver_->Release();
}

// A negative result gives 0 even if the server filled in a point. When not attached, the result is
// E_FAIL.
RTPointHandle FakeHost::Subscribe(const std::u16string& item, u32 clientHandle, u16 options, HRESULT* result) {
    RTPointHandle point = 0;
    const RTOptions record{1, options};
    const HRESULT hr = server_ ? server_->Subscribe(item.c_str(), clientHandle, &record, &point) : E_FAIL;
    if (result) *result = hr;
    return hr < 0 ? 0 : point;
}

std::vector<FakeHost::Push> FakeHost::Pushes() const {
    return receiver_ ? receiver_->Pushes() : std::vector<Push>{};
}

std::vector<FakeHost::Push> FakeHost::ValuesOf(u32 clientHandle) const {
    std::vector<Push> out;
    for (auto& p : Pushes())
        if (p.kind == Push::VALUE && p.clientHandle == clientHandle) out.push_back(p);
    return out;
}

std::optional<FakeHost::Push> FakeHost::LastValue(u32 clientHandle) const {
    return lastOf(Pushes(), Push::VALUE, clientHandle);
}

std::optional<FakeHost::Push> FakeHost::AccessOf(u32 clientHandle) const {
    return lastOf(Pushes(), Push::ACCESS, clientHandle);
}

// Compares exactly, and only with the latest value: if 5 and then 6 arrive before the check runs,
// a wait for 5 goes on.
bool FakeHost::WaitForNumber(u32 clientHandle, double number, std::chrono::milliseconds timeout) const {
    if (!receiver_) return false;
    return receiver_->WaitUntil(
        [&](const std::vector<Push>& pushes) {
            // Uses the vector passed in and not LastValue, which would take the receiver's lock a
            // second time and block.
            auto last = lastOf(pushes, Push::VALUE, clientHandle);
            return last && last->number == number;
        },
        timeout);
}

bool FakeHost::WaitForText(u32 clientHandle, const std::u16string& text, std::chrono::milliseconds timeout) const {
    if (!receiver_) return false;
    return receiver_->WaitUntil(
        [&](const std::vector<Push>& pushes) {
            auto last = lastOf(pushes, Push::VALUE, clientHandle);
            return last && last->text == text;
        },
        timeout);
}

}  // namespace ctrlhost
