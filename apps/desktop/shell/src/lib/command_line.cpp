/*
 * Turns the argument list into a CommandLine for the caller to act on; nothing is printed here.
 * The loop only records which flags it saw, and the choice between help, version and window comes
 * after it, so the order of the flags does not matter. The first unknown argument ends the reading
 * at once, even after --help.
 */
#include "lib/command_line.hpp"

namespace velmora_desktop_lib {
namespace {

constexpr int kExitUsage = 2;

std::string usage_line(std::string_view program) { return "Usage: " + std::string(program) + " [OPTIONS]"; }

std::string help_text(std::string_view program) {
    return "Velmora desktop window\n" + usage_line(program) +
           "\n\nOptions:\n"
           "  -V,--version                Print version\n"
           "  -h,--help                   Print help\n\n"
           "A second launch brings the running window to the front and ends.\n";
}

}  // namespace

CommandLine read_command_line(const std::vector<std::string_view>& args, std::string_view program,
                              std::string_view version) {
    CommandLine line;
    bool help = false;
    bool print_version = false;
    for (const auto arg : args) {
        if (arg == "-h" || arg == "--help") {
            help = true;
        } else if (arg == "-V" || arg == "--version") {
            print_version = true;
        } else {
            // run_window keeps its default of false, so the caller prints err and ends with
            // exit_code.
            line.err = "error: unexpected argument '" + std::string(arg) + "'\n\n" + usage_line(program) +
                       "\n\nFor more information, try '--help'.\n";
            line.exit_code = kExitUsage;
            return line;
        }
    }
    if (help) {
        line.out = help_text(program);
    } else if (print_version) {
        line.out = std::string(program) + " " + std::string(version) + "\n";
    } else {
        line.run_window = true;
    }
    return line;
}

}  // namespace velmora_desktop_lib
