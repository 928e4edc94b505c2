// What the mail session tests share. Each test program is a user session of
// its own, set up before the first test: HOME, the XDG folders and TMPDIR
// in a new temporary folder, the time zone America/New_York (so that local
// time differs from UTC), a private session bus with qorMailSession, the
// scriptable tools and the system settings registered, and a repository
// folder named by the system settings.
#pragma once

#include "mailsession/qormailsession.h"
#include "monitors/qormonitor.h"
#include "platform/win/kernel.h"

#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace mailtest {

std::string built(const std::string& relativePath);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
int run(const std::vector<std::string>& argv, std::string* err = nullptr);
bool processEnds(pid_t pid, int timeoutMs);
// The user's repository folder of the system settings.
std::string repository();
// The sessions' log, "qorMail.log", as it stands (empty before the first entry).
std::string mailLog();
size_t mailLogSize();
// The files of a folder, names only, sorted.
std::vector<std::string> filesOf(const std::string& folder);

// The tray program's mutex, held for the object's lifetime.
class TrayMutex {
 public:
  TrayMutex();
  ~TrayMutex();
  TrayMutex(const TrayMutex&) = delete;
  TrayMutex& operator=(const TrayMutex&) = delete;

 private:
  HANDLE mutex_;
};

// A mail store that records what it is given.
class CTestMailStore : public CComObjectRootEx<CComMultiThreadModel>,
                       public IDispatchImpl<IMailStore, &IID_IMailStore, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CTestMailStore)
  COM_INTERFACE_ENTRY(IMailStore)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  struct Insert {
    std::string id;
    DATE date;
    VARIANT_BOOL sent;
  };

  HRESULT insert(BSTR messageID, DATE messageDate, VARIANT_BOOL sent) override;
  HRESULT open() override { return S_OK; }
  std::vector<Insert> inserts();

 private:
  std::mutex lock_;
  std::vector<Insert> inserts_;
};

IMailStorePtr newStore(CComObject<CTestMailStore>** store);

// "YYYY-MM-DD hh:mm:ss" of a DATE.
std::string dateText(DATE date);

// The process that serves an object of another process.
pid_t serverPid(IUnknown* object);

}  // namespace mailtest
