// nuvradir: runs the service directory of this machine in the foreground until SIGINT or
// SIGTERM. Prints "ready <port>" on standard output once it listens.
#include <signal.h>

#include <cstdio>

#include "platform/msglink/directory.h"
#include "platform/msglink/nuvra.h"

int main() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Blocked before any thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);

    msglink::DirectoryServer directory;
    HRESULT hr = directory.start();
    if (FAILED(hr)) {
        std::fprintf(stderr, "nuvradir: cannot listen on the directory port (0x%08X)\n", static_cast<unsigned>(hr));
        return 1;
    }
    std::printf("ready %u\n", directory.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stops, &sig);
    directory.stop();
    msglink::WaitForThreads(5000);
    return 0;
}
