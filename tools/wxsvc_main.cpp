// wxsvc: lists the services installed in the state root, with their state.
#include <iostream>
#include <string>
#include <vector>

#include "tools/admin_tools.h"

int main(int argc, char** argv) {
    return admintools::RunServiceList(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
