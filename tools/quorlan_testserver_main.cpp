// quorlan_testserver: the client-connection layer of the database server on its own, for
// trying the protocol before the database registry exists. Advertises "Quorlan" of type
// "QUORLAN" and answers PING, OPENDATABASE (no folder can be opened yet), CLOSEDATABASE
// and the error replies of requests to unopened databases. Runs in the foreground until
// SIGINT or SIGTERM; prints "ready" once advertised. Exit status 1 when the advertisement
// is refused.
#include <signal.h>

#include <cstdio>
#include <memory>

#include "core/service_event.h"
#include "server/quorlan_receiver.h"

int main() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);

    static ServiceEvent released;  // outlives connections that linger past the stop
    StartNuvraSockets();
    auto* publisher = new QuorlanPublisher(std::make_unique<NoDatabaseHost>([&] { released.Set(); }));
    publisher->AddRef();
    IUnknown* advertisement = nullptr;
    HRESULT hr = AdvertiseNuvraService(u"Quorlan", u"QUORLAN", u"Wendrax", u"2.00.00", 0, 0, publisher, &advertisement);
    if (FAILED(hr)) {
        std::fprintf(stderr, "quorlan_testserver: advertisement refused (0x%08X)\n", static_cast<unsigned>(hr));
        publisher->Release();
        StopNuvraSockets();
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stops, &sig);
    advertisement->Release();
    publisher->Release();
    // Connections still open hold the publisher; give them a moment to go.
    released.Wait(5000);
    StopNuvraSockets();
    return 0;
}
