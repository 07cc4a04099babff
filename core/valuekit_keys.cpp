// How the dynamic-value library reads the AString keys of its string-to-index maps.
#include "core/astring.h"
#include "platform/valuekit/simap.h"

std::string_view ValuekitKeyText(const AString* key) { return key->view(); }
