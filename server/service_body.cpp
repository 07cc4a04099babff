/*
 * Runs the database server as one blocking call that brings its resources up in order, waits for
 * the stop event and takes them down again. The host given to the publisher carries a callback
 * that sets the release event, and shutdown waits on that same event, so the end of the host lets
 * the stop finish before the time limit. A replacement maker takes effect only if it is set before
 * the body builds its host.
 */
#include "server/service_body.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/servicehost.h"
#include "platform/msglink/nuvra.h"
#include "platform/valuekit/vdt_format.h"
#include "server/quorlan_receiver.h"
#include "server/server_registry.h"

namespace {

std::mutex gMakerLock;
DatabaseHostMaker gMaker;

// The maker runs with gMakerLock held, so it must not call SetDatabaseHostMaker itself.
std::unique_ptr<DatabaseHost> MakeHost() {
    auto release = [] { wxos::SetEvent(ServerReleaseEvent()); };
    std::lock_guard<std::mutex> g(gMakerLock);
    if (gMaker) return gMaker(release);
    return std::make_unique<ServerRegistry>(release);
}

void StopPending(u32 serviceSpecificCode) {
    ReportServiceStatus(wxsvc::SERVICE_STOP_PENDING, 0, serviceSpecificCode, 0, 0);
}

}  // namespace

wxos::HANDLE ServerReleaseEvent() {
    // Auto-reset keeps a signal until one wait takes it, so a host destroyed before the wait
    // begins is still noticed.
    static wxos::HANDLE event = wxos::CreateEventA(nullptr, false, false, nullptr);
    return event;
}

void SetDatabaseHostMaker(DatabaseHostMaker maker) {
    std::lock_guard<std::mutex> g(gMakerLock);
    gMaker = std::move(maker);
}

u32 QuorlanShutdownWaitMs() {
    const char* text = std::getenv("QUORLAN_SHUTDOWN_WAIT_MS");
    if (text == nullptr || *text == 0) return QUORLAN_SHUTDOWN_WAIT_MS;
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    // "5000" gives 5000; "5000ms", "0" and an overflowing number give the default. INFINITE is
    // refused so that shutdown stays bounded.
    if (errno != 0 || *end != 0 || v == 0 || v >= wxos::INFINITE) return QUORLAN_SHUTDOWN_WAIT_MS;
    return static_cast<u32>(v);
}

int QuorlanServiceBody(int, char**, wxos::HANDLE* stopEvent, void*) {
    if (!WaitForServiceDirectory()) {
        StopPending(0);
        return 1;
    }
    if (!AcquireSingleInstanceMutex()) {
        StopPending(0);
        return 1;
    }
    ServerReleaseEvent();  // made before any connection can exist
    VDTRegisterQuorlanFormats();
    StartNuvraSockets();

    auto* publisher = new QuorlanPublisher(MakeHost());
    // The body's own reference, given back on the failure path and at stop.
    publisher->AddRef();
    IUnknown* advertisement = nullptr;
    HRESULT hr = AdvertiseNuvraService(u"Quorlan", u"QUORLAN", u"Wendrax", u"2.00.00", 0, 0, publisher,
                                       &advertisement);
    if (hr != 0) {
        StopPending(1);
        ServiceMessageBox("Wendrax Quorlan Server was not loaded.", false);
        // Nothing was advertised, so nobody else holds the publisher.
        publisher->Release();
        StopNuvraSockets();
        ReleaseSingleInstanceMutex();
        VDTUnregisterQuorlanFormats();
        return 1;
    }

    ReportServiceStatus(wxsvc::SERVICE_RUNNING, 0, 0, 0, 0);
    // Without a stop event the body goes straight on to shutdown.
    if (stopEvent != nullptr && *stopEvent != nullptr) wxos::WaitForSingleObject(*stopEvent, wxos::INFINITE);

    if (advertisement != nullptr) advertisement->Release();  // withdraws the service
    // Must come before the wait: while the body holds its reference, the host's destructor cannot
    // set the event.
    publisher->Release();
    // Connections that outlive the wait are cut off by stopping the layer.
    wxos::WaitForSingleObject(ServerReleaseEvent(), QuorlanShutdownWaitMs());
    StopNuvraSockets();
    ReleaseSingleInstanceMutex();
    VDTUnregisterQuorlanFormats();
    return 1;
}
