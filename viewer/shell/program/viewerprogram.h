// The viewer program from its entry to its end: the switch, the start
// checks, the registration of its classes, and the mode it runs in.
#pragma once

#include <string>
#include <vector>

// The process's exit code.
int runViewer(const std::vector<std::string>& argv, int showCommand);
