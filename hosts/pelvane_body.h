// The service body of dirhost: runs the networking layer's service directory of this
// machine for as long as the service WxPelvane runs.
#pragma once

#include "platform/os/kernel_objects.h"

// Always 1. Another running instance, or a directory that cannot be made (its port is
// taken), stops the service at once; the second with the box "Could not start Wendrax
// Pelvane".
int PelvaneServiceBody(int argc, char** argv, wxos::HANDLE* stopEvent, void* instance);
