/*
 * Decodes the open payload into locals and copies them to out once both reads succeed, so a
 * failure leaves out at its defaults.
 */
#include "server/open_request.h"

#include "server/message_cursor.h"

namespace quorlan {

bool ParseOpenRequest(const u8* p, const u8* end, OpenRequest& out) {
    out = OpenRequest{};
    MessageCursor cursor(p, end);
    std::u16string folder;
    u8 readOnly = 0;
    if (!cursor.readPackedString(folder) || !cursor.readU8(readOnly)) return false;
    out.folder = std::move(folder);
    out.readOnly = readOnly;
    return true;
}

}  // namespace quorlan
