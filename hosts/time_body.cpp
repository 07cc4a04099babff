/*
 * Settles the start arguments and then runs a time server, with a time client beside it, until the
 * stop event is set. The service directory and the instance mutex are checked before the arguments
 * are read, so a second instance does not overwrite the stored ones. Only then are the sockets
 * started, the server made and the service reported as running; the client comes after that report
 * and may fail without ending the service.
 */
#include "hosts/time_body.h"

#include <cstdlib>

#include "core/servicehost.h"
#include "platform/msglink/nuvra.h"
#include "platform/os/debug_output.h"
#include "platform/os/last_error.h"
#include "platform/os/registry.h"
#include "timesync/clockshare.h"
#include "timesync/time_arguments.h"

std::string JoinArguments(int argc, char** argv) {
    std::string out;
    // Begins at 1 to leave out the program name: "clockhost 60 srv" gives "60 srv". A null
    // argument adds no text but keeps its blank.
    for (int i = 1; i < argc; ++i) {
        if (i > 1) out += ' ';
        out += argv[i] != nullptr ? argv[i] : "";
    }
    return out;
}

std::vector<std::string> TimeServiceTokens(int argc, char** argv) {
    std::vector<std::string> tokens;
    wxos::HKEY key = nullptr;
    if (OpenSoftwareSubkey("Velmora", "Wendrax", "4.0", &key, 0x2001F) != 0) return tokens;
    // Given arguments replace the stored ones, so a later start without arguments uses them again.
    if (argc > 1) {
        SetRegistryString(key, timesync::TIME_ARGUMENTS_VALUE, JoinArguments(argc, argv).c_str());
        for (int i = 1; i < argc; ++i) tokens.emplace_back(argv[i] != nullptr ? argv[i] : "");
    } else {
        char* text = nullptr;
        if (ReadRegistryString(key, timesync::TIME_ARGUMENTS_VALUE, &text) == 1) {
            tokens = timesync::SplitArguments(text);
        } else {
            SetRegistryString(key, timesync::TIME_ARGUMENTS_VALUE, "");
        }
        // Serves both outcomes of the read, since free accepts null.
        std::free(text);
    }
    wxos::RegCloseKey(key);
    return tokens;
}

int TimeServiceBody(int argc, char** argv, wxos::HANDLE* stopEvent, void*) {
    if (!WaitForServiceDirectory()) {
        ReportServiceStatus(wxsvc::SERVICE_STOP_PENDING, 0, 0, 0, 0);
        return 1;
    }
    if (!AcquireSingleInstanceMutex()) {
        ReportServiceStatus(wxsvc::SERVICE_STOP_PENDING, 0, 0, 0, 0);
        return 1;
    }
    const timesync::TimeServiceArguments args = timesync::ParseTimeServiceArguments(TimeServiceTokens(argc, argv));
    if (args.interval <= 0) {
        ReleaseSingleInstanceMutex();
        return 1;  // stops without having run
    }
    StartNuvraSockets();
    INuvraTimeServer* server = nullptr;
    const HRESULT hr = NewNuvraTimeServer(&server);
    if (hr < 0 || server == nullptr) {
        ReportServiceStatus(wxsvc::SERVICE_STOP_PENDING, 0, 0, 0, 0);
        wxos::SetLastError(static_cast<u32>(hr));
        ServiceMessageBox("Wendrax Time Synchronization was not loaded.", true);
        ReleaseSingleInstanceMutex();
        return 1;  // the networking layer stays started until the process ends
    }
    ReportServiceStatus(wxsvc::SERVICE_RUNNING, 0, 0, 0, 0);

    // The pointers are borrowed from args.servers, which is const and lives until this function
    // returns, so they stay valid for as long as the client exists.
    std::vector<char*> names;
    for (const std::string& s : args.servers) names.push_back(const_cast<char*>(s.c_str()));
    INuvraTimeClient* client = nullptr;
    const HRESULT made = NewNuvraTimeClient(args.interval, names.data(), static_cast<int>(names.size()), 0, &client);
    if (made < 0) {
        // Without a client the service still serves time.
        wxos::OutputDebugStringA("clockhost: the time client could not be made; serving time only\n");
    }

    if (stopEvent != nullptr && *stopEvent != nullptr) wxos::WaitForSingleObject(*stopEvent, wxos::INFINITE);

    // Undone in the reverse order of making; the client may be null here because its failure was
    // let pass.
    if (client != nullptr) client->Release();
    server->Release();
    StopNuvraSockets();
    ReleaseSingleInstanceMutex();
    return 1;
}
