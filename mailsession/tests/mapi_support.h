// What the tests of the two MAPI sessions share: the mail layer's profile
// over Maildirs written here, and small readers of what the sessions give.
#pragma once

#include "platform/mail/mapi.h"
#include "session_support.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mailtest {

// The layer's library and the test client libraries, as the build made them.
std::string mailLibrary();
std::string fakeClientLibrary();
std::string fakeClientLibraryWithoutSend();

// A default store: an inbox of every kind of message the sessions tell
// apart, sent, deleted, outgoing and nested folders, and a public store
// with a root and a subfolder. Written below a new folder of the session,
// with the profile that names them; removed again at the end.
class MailProfile {
 public:
  MailProfile();
  ~MailProfile();
  MailProfile(const MailProfile&) = delete;
  MailProfile& operator=(const MailProfile&) = delete;

  std::string mail() const { return root_ + "/Mail"; }
  std::string publicRoot() const { return root_ + "/Public"; }
  mapi::Profile& profile() { return profile_; }
  void save();
  // Writes a message file (its folders made) whose time is `mtime` when
  // not 0 (seconds since 1970).
  static void write(const std::string& path, const std::string& text, int64_t mtime = 0);

 private:
  std::string root_;
  mapi::Profile profile_;
};

// Ways a mail store is spoilt during a listing, each undone by its restore
// (the profile's files as before): every one must end the listing
// incomplete. `needsPermissions` rows mean nothing to root; `inbox` rows
// hide messages of the inbox itself.
struct SpoiltStore {
  const char* name;
  bool needsPermissions;
  bool inbox;
  std::function<void(const MailProfile&)> spoil;
  std::function<void(const MailProfile&)> restore;
};
std::vector<SpoiltStore> spoiltStores();

// The modification time the message without a Date header carries:
// 2026-01-15 12:00:00 UTC.
constexpr int64_t kUndatedTime = 1768478400;

// A message holding a message holding ... `depth` levels of attached
// messages, each body "Level <n>.".
std::string nestedMessage(int depth);

// The attributes of each element of an XML text, in order ("header" or "part").
std::vector<std::map<std::string, std::string>> elements(const std::string& xml, const std::string& name);
// The headers XML as a map from name to value.
std::map<std::string, std::string> headerMap(const std::string& xml);

// The lines of the sessions' log written after `offset`.
std::vector<std::string> logLinesSince(size_t offset);
// Whether some log line after `offset` contains `text`.
bool loggedSince(size_t offset, const std::string& text);

// Sets an attribute of the user's settings ("email", "public-folders").
void setUserSetting(const std::string& xpath, const std::string& attribute, const std::string& value);
// Sets the text of an element of the user's settings ("email/body").
void setUserElement(const std::string& xpath, const std::string& value);

}  // namespace mailtest
