// A private world for the catalog library's tests, made on first use: the
// XDG folders and TMPDIR in a new temporary folder (logging on), a session
// bus of its own, and the build tree's content index (ciservice,
// libindexadmin.so) and indexing service (qorLumoraSvc, serving
// "system.xml" and IndexerAccessor) registered in it. Ended when the test
// program ends.
#pragma once

#include <functional>
#include <string>

namespace cattest {

// Sets the world up (once per program) and joins the calling thread to the
// multithreaded apartment.
void useSession();
const std::string& root();
// A new empty folder below root().
std::string newFolder(const std::string& name);
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Replaces the whole installation settings document (through the service,
// which saves "system.xml").
void setSystemXml(const std::string& xml);
// "<properties>" with the document stores the service needs and `cis`
// inside "CIS".
std::string systemXml(const std::string& cis);
// The installation settings file as the service saved it.
std::string systemXmlFile();

// Every log file of the "Debug" folder, one after the other.
std::string logs();
// Removes the log files.
void clearLogs();

// Values of HKEY_LOCAL_MACHINE: a REG_SZ ("<none>" when missing) or a
// REG_DWORD (-1 when missing).
std::string registryText(const std::string& key, const std::string& value);
long long registryDword(const std::string& key, const std::string& value);
bool registryKeyExists(const std::string& key);

// Polls `done` every 20 ms for up to `timeoutMs`; done().
bool waitFor(const std::function<bool()>& done, int timeoutMs);

}  // namespace cattest
