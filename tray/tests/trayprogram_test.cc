// The tray program's command line, the second user's message and the
// notification interval.
#include "tray/trayprogram.h"
#include "tray/trayui.h"

#include <gtest/gtest.h>

namespace {

using trayprogram::Option;

// A token must match an option name in full, so "/quietly" gives None. Text before the first
// separator is a token too, so plain "quiet" is recognised.
TEST(CommandLine, TheFirstRecognisedTokenDecides) {
  const struct {
    const char* line;
    Option option;
  } cases[] = {
      {"", Option::None},
      {"/quiet", Option::Quiet},
      {"-QUIET", Option::Quiet},
      {"/quiet/viewer", Option::Quiet},
      {"/quiet /viewer", Option::Quiet},
      {"/viewer/quiet", Option::Viewer},
      {"/unknown/Install", Option::Install},
      {"-RegServer", Option::RegServer},
      {"/regserver/quiet", Option::RegServer},
      {"/UnregServer", Option::UnregServer},
      {"/quietly", Option::None},
      {"quiet", Option::Quiet},
  };
  for (const auto& c : cases) EXPECT_EQ(trayprogram::parseCommandLine(c.line), c.option) << c.line;
}

// The user is written as domain\name only when both parts are present. An empty name gives
// "Another user" even with a domain set.
TEST(OtherUser, NamesTheConfiguredUser) {
  const std::string head = "Currently Brevimark Lumora can only be used by one user on this computer.\n";
  const struct {
    const char *name, *domain, *user;
  } cases[] = {
      {"anna", "WORK", "WORK\\anna"},
      {"anna", "", "anna"},
      {"", "WORK", "Another user"},
      {"", "", "Another user"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trayprogram::otherUserMessage(c.name, c.domain),
              head + c.user + " has already configured Lumora.");
}

// Read as 32 bits: 40000 and 86400 seconds, which the settings page
// accepts, no longer fail as a 16-bit reading did.
TEST(NotificationInterval, SecondsBecomeMilliseconds) {
  const struct {
    const char* seconds;
    LONG milliseconds;
  } cases[] = {{"10", 10000}, {"1", 1000}, {"32767", 32767000}, {"40000", 40000000},
               {"86400", 86400000}, {"0", 0}};
  // The largest case, 86400 seconds, becomes 86400000, which still fits the 32 bits of LONG.
  for (const auto& c : cases) EXPECT_EQ(trayui::intervalMilliseconds(c.seconds), c.milliseconds) << c.seconds;
  // The empty text and "ten" hold no number, and "10s" has a tail left over. 3000000 seconds would
  // be 3000000000 milliseconds, above the 32-bit limit of 2147483647, and the negative value falls
  // below the lower limit.
  for (const char* bad : {"", "ten", "10s", "3000000", "-3000000"})
    EXPECT_THROW(trayui::intervalMilliseconds(bad), _com_error) << bad;
}

}  // namespace
