// Read-only examination of the alarms-and-events files of a database folder, for the
// administrator's tool "aleadmin" and for tests. The store is opened read-only: nothing in
// the folder is written, created or moved, and an index that does not match the record
// files is rebuilt in memory only.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace aleadmin {

// aleadmin FOLDER records|alarms|areas|check. Exit status: 0 done (check: clean), 1 check
// found damage, 2 the folder cannot be read or the arguments are wrong.
int runAleAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace aleadmin
