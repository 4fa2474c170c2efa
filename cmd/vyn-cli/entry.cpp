/*
 * The process entry point: it passes the arguments after the program name to cmd::Run on the
 * standard streams and returns the exit code it gets.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/vyn-cli/main.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const int code = cmd::Run(args, std::cin, std::cout, std::cerr);
    std::cout.flush();
    return code;
}
