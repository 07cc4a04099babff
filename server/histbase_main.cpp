// histbase: the Quorlan database server, service WxQuorlanServer.
#include <signal.h>

#include <string>

#include "core/servicehost.h"
#include "server/service_body.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the server
    const std::string line = JoinProgramArguments(argc, argv);
    return ServiceHostMain(nullptr, nullptr, line.c_str(), 0, kQuorlanServiceName,
                           ServiceKernelObjectName(kQuorlan).c_str(), kQuorlanDisplayName, nullptr,
                           QuorlanServiceBody);
}
