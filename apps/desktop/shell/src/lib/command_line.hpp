// The desktop program's command line: `--help` and `--version` print and end the program, as the
// daemon's do (help before version when both are given); no arguments start the window; any other
// argument is a usage error, exit status 2 like the daemon's.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velmora_desktop_lib {

// What the command line asks for: to run the window, or to print text and end with exit_code.
struct CommandLine {
    bool run_window = false;
    std::string out;  // for standard output
    std::string err;  // for standard error
    int exit_code = 0;
};

// args leaves out the program's own name. program is the name the texts use, version the one
// --version prints.
CommandLine read_command_line(const std::vector<std::string_view>& args, std::string_view program,
                              std::string_view version);

}  // namespace velmora_desktop_lib
