// wxreg: reads and changes the registry store of the state root.
#include <iostream>
#include <string>
#include <vector>

#include "tools/admin_tools.h"

int main(int argc, char** argv) {
    return admintools::RunRegistryTool(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
