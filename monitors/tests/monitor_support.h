// What the monitor server tests share. Each test program is a user session
// of its own, set up before the first test: HOME, the XDG folders and
// TMPDIR in a new temporary folder, the time zone America/New_York (so that
// local time differs from UTC), and a private session bus whose activation
// folder is that session's, with qorMonitor registered. Servers the bus
// starts inherit the session.
#pragma once

#include "monitors/qormonitor.h"
#include "platform/win/kernel.h"

#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace montest {

// A program of the build.
std::string built(const std::string& relativePath);
// A file of tests/feeds.
std::string feedFile(const std::string& name);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// A file of tests/golden; with LUMORA_UPDATE_GOLDEN set in the environment
// `actual` is written there instead and returned.
std::string golden(const std::string& name, const std::string& actual);

int run(const std::vector<std::string>& argv, std::string* err = nullptr);
pid_t ownerPid(const std::string& busName);
bool processEnds(pid_t pid, int timeoutMs);

// The tray program's mutex, held for the object's lifetime: qorMonitor
// serves only while it exists.
class TrayMutex {
 public:
  TrayMutex();
  ~TrayMutex();
  TrayMutex(const TrayMutex&) = delete;
  TrayMutex& operator=(const TrayMutex&) = delete;

 private:
  HANDLE mutex_;
};

// "YYYY-MM-DD hh:mm:ss" of a DATE.
std::string dateText(DATE date);

// A feeds store that records what it is given.
class CTestFeedsStore : public CComObjectRootEx<CComMultiThreadModel>,
                        public IDispatchImpl<IFeedsStore, &IID_IFeedsStore, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CTestFeedsStore)
  COM_INTERFACE_ENTRY(IFeedsStore)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  struct Insert {
    std::string key;
    DATE date;
    std::string version;
    std::string xml;
  };

  HRESULT insert(BSTR itemKey, DATE itemDate, BSTR itemVersion, BSTR itemXML) override;
  HRESULT open() override { return S_OK; }
  std::vector<Insert> inserts();

 private:
  std::mutex lock_;
  std::vector<Insert> inserts_;
};

// Registers the settings servers (qorProperties, qorLumoraSvc) into the
// session, once, and replaces the system settings with `systemXml`. Test
// programs that call it see the user and system settings; the others keep
// running without them.
void useSettingsServers(const std::string& systemXml);
// The system settings with the two feeds storage rows, `selected` the type
// of the selected one ("" for none), and `more` inside the root.
std::string systemSettings(const std::string& selected, const std::string& more = {});
// The user's feeds folder as the settings server names it.
std::string feedsFolder();

// A new store, held by the pointer.
IFeedsStorePtr newStore(CComObject<CTestFeedsStore>** store);

}  // namespace montest
