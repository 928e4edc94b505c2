// A profile of local stores for tests: a Maildir++ store with an inbox of
// every kind of message the layer tells apart, sent, deleted and outgoing
// mail, a public folders root, contacts, appointments (a single one and a
// weekly series with a deleted and a moved occurrence), tasks and notes.
#pragma once

#include "platform/mail/mapi.h"

#include <string>

namespace mailtest {

// The layer's library as the build made it.
std::string libraryPath();

class ProfileFixture {
 public:
  // Writes the stores below a new temporary folder and the profile that
  // names them; the zone of local time is Europe/Berlin from then on. The
  // first fixture of a process gives the process a registry of its own
  // (XDG_CONFIG_HOME), so it must come before the first registry access.
  ProfileFixture();
  ~ProfileFixture();
  ProfileFixture(const ProfileFixture&) = delete;
  ProfileFixture& operator=(const ProfileFixture&) = delete;

  const std::string& root() const { return root_; }
  std::string maildir() const { return root_ + "/Mail"; }
  std::string publicRoot() const { return root_ + "/Public"; }
  mapi::Profile& profile() { return profile_; }
  // Writes the profile again (after a change of `profile()`).
  void save();
  // Writes a file, creating its folders.
  static void write(const std::string& path, const std::string& text);

 private:
  std::string root_;
  mapi::Profile profile_;
};

// The head of the tests' iCalendar files, up to their first component.
inline constexpr char kCalendarHead[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brevimark//Lumora tests//EN\r\n";

// Writes the profile of the local stores below `base`: the Maildir "Mail"
// and the folders "Contacts", "Calendar", "Tasks" and "Notes", composing
// with "true". The folders are not made.
HRESULT writeStoresProfile(const std::string& base);

// Writes the task "File taxes" into `base`/Tasks and the note "Call the
// plumber" into `base`/Notes.
void writeTaskAndNote(const std::string& base);

// Writes `count` plain messages into the `new` folder of a Maildir,
// creating it.
void generateMaildir(const std::string& maildir, int count);

}  // namespace mailtest
