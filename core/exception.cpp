#include "core/exception.h"
// The family is header-only; this unit anchors the key functions of the base class so its
// type information is emitted once.
