// What the layer needs of the message buffer that crosses it (SerialBuffer of the library
// above). The buffer's owner defines these operations; the layer only moves bytes.
#pragma once

#include "platform/os/wintypes.h"

class SerialBuffer;

// Bytes and size of a buffer's contents (null and 0 for an empty buffer).
const u8* NuvraBufferData(const SerialBuffer* buffer);
u32 NuvraBufferSize(const SerialBuffer* buffer);
// Replaces the contents with n bytes; throws std::bad_alloc when storage is refused.
void NuvraBufferAssign(SerialBuffer* buffer, const u8* data, u32 n);
// A new empty buffer for delivering received messages, and its end.
SerialBuffer* NuvraBufferNew();
void NuvraBufferDelete(SerialBuffer* buffer);
