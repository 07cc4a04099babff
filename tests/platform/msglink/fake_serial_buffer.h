// A stand-in message buffer for the layer's own tests, so they need nothing above the
// platform layer.
#pragma once

#include <vector>

#include "platform/os/wintypes.h"

class SerialBuffer {
public:
    std::vector<u8> bytes;
};
