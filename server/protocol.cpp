/*
 * Builds reply frames by appending fields in wire order; the error path turns the request's own
 * buffer into its reply.
 */
#include "server/protocol.h"

#include "core/serial_buffer.h"
#include "server/quorlan_receiver.h"

namespace quorlan {

void StartReply(SerialBuffer& reply, u32 messageId, u8 requestCode, u8 status) {
    reply.AppendLE<u32>(messageId);
    reply.AppendLE<u8>(static_cast<u8>(requestCode + 1));
    reply.AppendLE<u8>(status);
}

void SendErrorReply(SerialBuffer& request, QuorlanSocketReceiver* receiver, HRESULT result) {
    if (request.Size() < REQUEST_HEADER_SIZE) return;
    // Both values are copied out before Reset, because the reply is then written over the same
    // buffer.
    const u32 id = ReadU32(request.Data() + REQUEST_ID_OFFSET);
    const u8 code = request.Data()[REQUEST_CODE_OFFSET];
    request.Reset();
    StartReply(request, id, code, STATUS_FAILURE);
    request.AppendLE<u32>(static_cast<u32>(result));
    if (receiver) receiver->Send(&request);
}

}  // namespace quorlan
