/*
 * Hands the arguments after the program's name to launch_app.
 */
#include <string_view>
#include <vector>

#include "launch.hpp"

int main(int argc, char** argv) { return velmora_desktop_lib::launch_app({argv + 1, argv + argc}); }
