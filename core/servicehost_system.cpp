#include "core/servicehost_platform.h"
namespace wxsvc {
ServiceHostPlatform& SystemPlatform() { static ServiceHostPlatform* p = nullptr; return *p; }
}
