// How the networking layer reaches the bytes of the message buffers that cross it.
#include "core/serial_buffer.h"
#include "platform/msglink/nuvra_buffer.h"

const u8* NuvraBufferData(const SerialBuffer* buffer) { return buffer->Data(); }

u32 NuvraBufferSize(const SerialBuffer* buffer) { return buffer->Size(); }

void NuvraBufferAssign(SerialBuffer* buffer, const u8* data, u32 n) {
    // Reset keeps a private body's storage, so a connection's receive buffer is reused.
    buffer->Reset();
    buffer->Append(data, n);
}

SerialBuffer* NuvraBufferNew() { return new SerialBuffer; }

void NuvraBufferDelete(SerialBuffer* buffer) { delete buffer; }
