/*
 * Backs the buffer functions with a byte vector: an empty buffer answers a null data pointer, and
 * a buffer from NuvraBufferNew is freed with NuvraBufferDelete.
 */
#include "tests/platform/msglink/fake_serial_buffer.h"

#include "platform/msglink/nuvra_buffer.h"

const u8* NuvraBufferData(const SerialBuffer* b) { return b->bytes.empty() ? nullptr : b->bytes.data(); }
u32 NuvraBufferSize(const SerialBuffer* b) { return static_cast<u32>(b->bytes.size()); }
void NuvraBufferAssign(SerialBuffer* b, const u8* p, u32 n) { b->bytes.assign(p, p + n); }
SerialBuffer* NuvraBufferNew() { return new SerialBuffer; }
void NuvraBufferDelete(SerialBuffer* b) { delete b; }
