// aleadmin: lists and checks the alarms and events of a database folder without changing it.
#include <iostream>
#include <string>
#include <vector>

#include "tools/ale_survey.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return aleadmin::runAleAdmin(args, std::cout, std::cerr);
}
