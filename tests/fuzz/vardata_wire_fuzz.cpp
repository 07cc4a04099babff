// Fuzz entry point of the VarData wire-record reader.
//
// Input: one byte choosing the form (bit 0 set: compact), then the record. A record that
// reads must serialise to exactly its SerializedSize and read back to an equal value;
// a damaged one must be refused with DeserializationErrorException. Anything else (a crash,
// another exception, a broken invariant) is a finding.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/vardata_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool compact = (data[0] & 1) != 0;
    const u8* record = data + 1;
    const u32 length = static_cast<u32>(size - 1);
    u32 consumed = 0;
    VarData value;
    try {
        value = DeserializeVarData(record, length, consumed, compact);
    } catch (const DeserializationErrorException&) {
        if (consumed != 0) std::abort();
        return 0;
    }
    if (consumed == 0 || consumed > length) std::abort();
    const u64 n = value.SerializedSize(compact);
    if (n > 64u * 1024 * 1024) std::abort();  // bounded by the input: never more than 4x
    std::vector<u8> out(n);
    u8* cursor = out.data();
    value.Serialize(cursor, out.data() + out.size(), compact);
    if (cursor != out.data() + out.size()) std::abort();
    u32 again = 0;
    const VarData back = DeserializeVarData(out.data(), static_cast<u32>(out.size()), again, compact);
    if (again != out.size() || back.Compare(value) != 0) std::abort();
    return 0;
}
