// What the thumbnail service tests share. Each test program is a user
// session of its own, set up before the first test: HOME, the XDG folders
// and TMPDIR in a new temporary folder, and a private session bus whose
// activation folder is that session's, with the tools library and
// qorTMonitor registered. Servers the bus starts inherit the session.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace thumbtest {

// A program or library of the build.
std::string built(const std::string& relativePath);
// Runs a program (no shell) in the session and waits: its exit status, or -1.
int run(const std::vector<std::string>& argv, std::string* err = nullptr);
// The process that owns `busName` on the session's bus, 0 when none does.
pid_t ownerPid(const std::string& busName);
// Whether process `pid` (a child of the bus or of this program) has ended
// within `timeoutMs`.
bool processEnds(pid_t pid, int timeoutMs);
// The session's machine-wide application-data folder
// ($XDG_STATE_HOME/Brevimark/Lumora), created.
std::string stateFolder();
// Creates HKEY_CLASSES_ROOT\<key> and, when `value` is given, sets that
// REG_SZ value (empty text); true on success.
bool createClassesKey(const std::string& key, const char* value = nullptr);
// Names `maker` as the thumbnail maker of files of `extension` (no dot);
// true on success.
bool registerMaker(const std::string& extension, const std::string& maker);

}  // namespace thumbtest

namespace thumbtest {

// Registers what a test of the queue and the agents needs beside
// qorTMonitor: the indexing service (its document store, over a
// "system.xml" written here with the Jet store selected), the user
// settings, the launcher and, in place of the indexing service's settings
// class, thumbTestSettings (which names the build's thumbnail maker folder
// as the executable folder). Fails the test on an error.
void registerStoreServers();

// Writes the machine's "system.xml": the Jet document store selected, then
// `rest` (thumbnail settings and the like).
void writeSystemSettings(const std::string& rest);

// Writes a file with `text` and gives it a last-write time `age` seconds
// in the past.
void writeFileAged(const std::string& path, const std::string& text, int age);

// A record for the store: "key" `key`, "thumbnail-flag" `flag`,
// "catalog-type" `catalogType` and, when given, "content-type".
std::string recordXml(const std::string& key, int flag, const std::string& catalogType,
                      const std::string& contentType = {});

// A property of the stored record of `key`; "<missing>" without a record.
std::string storedProperty(const std::string& key, const std::string& name);

}  // namespace thumbtest
