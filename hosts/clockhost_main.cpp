// clockhost: the service WxTimeSync, this machine's time server and time client.
#include <signal.h>

#include <string>

#include "core/servicehost.h"
#include "hosts/time_body.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a peer that goes away must not end the service
    const std::string line = JoinProgramArguments(argc, argv);
    return ServiceHostMain(nullptr, nullptr, line.c_str(), 0, kTimeSyncServiceName,
                           ServiceKernelObjectName(kTimeSync).c_str(), kTimeSyncDisplayName, nullptr,
                           TimeServiceBody);
}
