// A private world for the activity console's tests, made on first use:
// the XDG folders in a new temporary folder, a session bus of its own,
// and the build tree's content index, indexing service, settings server,
// source monitors and thumbnail service registered in it.
#pragma once

#include <functional>
#include <string>

namespace constest {

// Sets the world up (once per program), holds the tray program's running
// mutex as the tray program would (unless `trayRunning` is false), and
// joins the calling thread to a single-threaded apartment.
void useSession(bool trayRunning = true);
const std::string& root();
// A new empty folder below root().
std::string newFolder(const std::string& name);
void writeFile(const std::string& path, const std::string& bytes);
std::string readText(const std::string& path);
// Replaces the installation settings document.
void setSystemXml(const std::string& xml);
// "<properties>" with the document stores, `thumbnail` and `inside` after
// them.
std::string systemXml(const std::string& inside, const std::string& thumbnail = "<thumbnail enabled='true'/>");
std::string systemXmlFile();
// Every log file, one after the other.
std::string logs();
// Registers the tools and filter libraries of the build tree, so that the
// content index filters through the system's filters (once per program).
void registerFilters();
// Polls `done` for up to `timeoutMs`, serving the thread's messages.
bool waitFor(const std::function<bool()>& done, int timeoutMs);

}  // namespace constest
