#include "launch.hpp"

int main() { return velmora_desktop_lib::launch_app(); }
