// The launcher's log: every message goes to standard error (the debugger
// output); while the repository's "Debug" folder exists it is also appended
// to "qorLaunch.log" there. The folder is looked up for every message, so
// creating or removing it switches the file on or off as the launcher runs.
// A file line reads "MM/DD/YY HH:MM:SS base, line N: message".
#pragma once

#include <string>

class CExeModule {
 public:
  static void log(const std::string& message, const char* file = nullptr, int line = 0);
  // "<operation> failed, error = <GetLastError in decimal>".
  static void logLastError(const char* operation, const char* file = nullptr, int line = 0);
};
