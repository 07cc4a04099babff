/*
 * Takes the instance mutex, starts the networking layer, makes the directory object and then waits
 * for the stop event while the directory serves. The service is reported as running only once the
 * directory exists; a failure before that is reported as stop pending.
 */
#include "hosts/pelvane_body.h"

#include <string>

#include "core/servicehost.h"
#include "platform/msglink/nuvra.h"
#include "platform/msglink/settings.h"

int PelvaneServiceBody(int, char**, wxos::HANDLE* stopEvent, void*) {
    if (!AcquireSingleInstanceMutex()) {
        ReportServiceStatus(wxsvc::SERVICE_STOP_PENDING, 0, 0, 0, 0);
        return 1;
    }
    StartNuvraSockets();
    IUnknown* directory = nullptr;
    const HRESULT hr = CreateNuvraPelvane(&directory);
    if (hr != 0 || directory == nullptr) {
        if (hr == NUVRA_E_LISTEN) {
            SetServiceExitReason(kServiceExitFailed, "the directory port " + std::to_string(msglink::DirectoryPort()) +
                                                         " is taken by another program"
                                                         " (NUVRA_DIRECTORY_PORT moves it)");
        }
        ReportServiceStatus(wxsvc::SERVICE_STOP_PENDING, 0, 0, 0, 0);
        ServiceMessageBox("Could not start Wendrax Pelvane", false);
        ReleaseSingleInstanceMutex();
        return 1;  // the networking layer stays started until the process ends
    }
    ReportServiceStatus(wxsvc::SERVICE_RUNNING, 0, 0, 0, 0);
    // Without a stop event there is nothing to wait for, and the shutdown follows at once.
    if (stopEvent != nullptr && *stopEvent != nullptr) wxos::WaitForSingleObject(*stopEvent, wxos::INFINITE);
    // The directory is released while the networking layer is still started.
    directory->Release();
    StopNuvraSockets();
    ReleaseSingleInstanceMutex();
    return 1;
}
