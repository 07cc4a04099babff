// The message-buffer operations the networking layer needs (platform/msglink/nuvra_buffer.h):
// the layer moves bytes into and out of SerialBuffer objects without knowing their type.
#include "platform/msglink/nuvra_buffer.h"

#include "core/serial_buffer.h"

const u8* NuvraBufferData(const SerialBuffer* buffer) { return buffer->Data(); }

u32 NuvraBufferSize(const SerialBuffer* buffer) { return buffer->Size(); }

void NuvraBufferAssign(SerialBuffer* buffer, const u8* data, u32 n) {
    buffer->Reset();
    buffer->Append(data, n);
}

SerialBuffer* NuvraBufferNew() { return new SerialBuffer; }

void NuvraBufferDelete(SerialBuffer* buffer) { delete buffer; }
