// dirhost: the service WxPelvane, the networking layer's service directory of this machine.
#include <signal.h>

#include <string>

#include "core/servicehost.h"
#include "hosts/pelvane_body.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a peer that goes away must not end the directory
    const std::string line = JoinProgramArguments(argc, argv);
    return ServiceHostMain(nullptr, nullptr, line.c_str(), 0, kPelvaneServiceName,
                           ServiceKernelObjectName(kPelvane).c_str(), kPelvaneDisplayName, nullptr,
                           PelvaneServiceBody);
}
