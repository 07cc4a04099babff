// The two small administration tools over the state root: "wxreg" reads and changes the
// registry store, "wxsvc" lists the services installed in the service manager layer.
// Both work on the state root of $WENDRAX_ROOT, as every program of the installation does.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace admintools {

// wxreg get KEY NAME | set KEY NAME VALUE [--dword|--sz|--expand|--multi] | list KEY |
//       delete KEY [NAME]
// KEY is a full path: HKEY_LOCAL_MACHINE\... (or HKLM\...) or HKEY_CURRENT_USER\... (HKCU\...).
// Exit 0 done, 1 no such key or value (or the store failed), 2 a bad command line.
int RunRegistryTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// wxsvc [NAME]: each installed service (or the one named) with its state, process id,
// start type and last exit code. Exit 0, 1 when the named service is not installed, 2 for
// a bad command line.
int RunServiceList(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace admintools
