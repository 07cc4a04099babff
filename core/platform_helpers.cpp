#include "core/platform_helpers.h"

#include <cstring>
#include <mutex>

u32 GetPlatformId() { return VER_PLATFORM_WIN32_NT; }

namespace {

std::mutex SecurityDescriptorLock;
alignas(8) unsigned char gDescriptor[OPEN_SECURITY_DESCRIPTOR_SIZE];
bool gDescriptorReady = false;

// A recognisable revision byte and control word, the rest zero.
void BuildOpenDescriptor(unsigned char* buffer) {
    std::memset(buffer, 0, OPEN_SECURITY_DESCRIPTOR_SIZE);
    buffer[0] = 1;     // revision
    buffer[2] = 0x04;  // "access list present"
}

}  // namespace

void* GetOpenSecurityDescriptor() {
    std::lock_guard<std::mutex> lock(SecurityDescriptorLock);
    if (!gDescriptorReady) {
        BuildOpenDescriptor(gDescriptor);
        gDescriptorReady = true;
    }
    return gDescriptor;
}
