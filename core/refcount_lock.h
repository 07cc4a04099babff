// RefCountLock: the one process-wide lock of the reference counts of the system's COM-style
// objects, which the networking layer's threads and the server's threads share.
//
// The mutex is never destroyed, so a Release that runs while static objects are destroyed at
// exit still finds it.
#pragma once

#include <mutex>

#include "platform/os/wintypes.h"

class RefCountLock {
public:
    static std::mutex& instance();
};

// Add or subtract one under RefCountLock; return the new value.
i32 lockedIncrement(i32& count);
i32 lockedDecrement(i32& count);
long lockedIncrement(long& count);
long lockedDecrement(long& count);
