// Thread-handle registration of the dynamic-value library: a thread's creator registers its
// handle and unregisters it when the thread object lets go. Results are not relied on.
#pragma once

#include "platform/os/wintypes.h"

// 0 on success, E_INVALIDARG for a null handle or one registered already.
HRESULT RegisterThreadHandle(void* handle);
// 0 when the handle was registered (it is then forgotten), E_INVALIDARG otherwise.
HRESULT UnregisterThreadHandle(void* handle, u32 threadId);
// Number of handles registered now (for tests).
u32 RegisteredThreadHandleCount();
