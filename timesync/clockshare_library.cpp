// libclockshare.so: the exported functions live in clockshare_exports.cpp,
// nuvra_time_client.cpp and time_server.cpp, pulled whole into this library.
#include "timesync/clockshare.h"
