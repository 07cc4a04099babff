// tdbadmin: lists and checks a database folder without changing it.
#include <iostream>
#include <string>
#include <vector>

#include "tools/db_survey.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return dbadmin::runAdmin(args, std::cout, std::cerr);
}
