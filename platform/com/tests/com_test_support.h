// What the COM layer's tests share: pumping the thread's loop, running
// programs, watching processes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace comtest {

// Runs the calling thread's message loop context until `done` or the time
// is up; returns done().
bool pumpUntil(const std::function<bool()>& done, int timeoutMs);
// Runs a program (no shell) and waits for it; its exit status, or -1.
int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr,
               std::string* err = nullptr);
// The path of a test program or library built beside the tests.
std::string built(const std::string& name);
// Registers a test server program ("<program> -RegServer"); true on success.
bool registerServer(const std::string& program);
// Whether process `pid` has ended within `timeoutMs`.
bool processEnds(long pid, int timeoutMs);

}  // namespace comtest
