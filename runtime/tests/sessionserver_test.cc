// The registration switch of the session servers' command line.
#include "runtime/sessionserver.h"

#include <gtest/gtest.h>

namespace {

using QOR::ServerSwitch;

// A switch counts only when nothing follows it. "-Embedding -RegServer" registers, while
// "-RegServer -Embedding" does not, since the word then runs on past "RegServer". Either "-" or
// "/" introduces it, upper and lower case are equal, and a bare "RegServer" is ignored.
TEST(SessionServerTest, TheSwitchWordRunsToTheEndOfTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    ServerSwitch expected;
  };
  const Case cases[] = {
      {{}, ServerSwitch::kNone},
      {{"-RegServer"}, ServerSwitch::kRegServer},
      {{"/regserver"}, ServerSwitch::kRegServer},
      {{"-UNREGSERVER"}, ServerSwitch::kUnregServer},
      {{"-Embedding"}, ServerSwitch::kNone},
      {{"-Embedding", "-RegServer"}, ServerSwitch::kRegServer},
      {{"-RegServer", "-Embedding"}, ServerSwitch::kNone},
      {{"-RegServer", "x"}, ServerSwitch::kNone},
      {{"-RegServerX"}, ServerSwitch::kNone},
      {{"RegServer"}, ServerSwitch::kNone},
      {{"--UnregServer"}, ServerSwitch::kUnregServer},
      {{"-Reg", "Server"}, ServerSwitch::kNone},
  };
  for (const Case& c : cases) {
    std::string line;
    // The joined line only labels a failure; the scan gets the separate arguments.
    for (const auto& a : c.arguments) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(QOR::scanServerSwitches(c.arguments), c.expected);
  }
}

}  // namespace
