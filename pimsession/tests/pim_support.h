// What the PIM session's bus tests share. A test program that uses it adds
// the session with `pimtest::addSession()`: HOME, the XDG folders and
// TMPDIR in a new temporary folder, local time in Europe/Berlin, a private
// session bus with qorPimSession, the user settings server and the mail
// layer registered, and a PIM profile of the mail layer written for the
// tests (see `Profile`).
#pragma once

#include "monitors/qormonitor.h"
#include "pimsession/mapiutilities.h"
#include "platform/win/kernel.h"

#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pimtest {

// Registers the session with GoogleTest; call at static initialisation.
bool addSession();

std::string built(const std::string& relativePath);
std::string readFile(const std::string& path);
int run(const std::vector<std::string>& argv);
bool processEnds(pid_t pid, int timeoutMs);
// The process that serves an object of another process.
pid_t serverPid(IUnknown* object);

// The items of the test profile, written below the session folder.
// The weekly series runs without end on yesterday's weekday at 09:30 from
// five weeks and a day ago: its second date is excluded, its third moved
// to the next day at 14:00, so no occurrence ever falls on today.
struct Profile {
  static std::string root();
  // Writes the profile (the collection files and the mail layer's profile
  // key), replacing whatever an earlier test left or deleted.
  static void write();
  // The series' first start as a local automation date.
  static DATE seriesStart();
};

// A user setting of the "pim" section, saved.
void setPimSetting(const std::string& attribute, const std::string& value);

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

// A PIM store that records what it is given.
class CTestPimStore : public CComObjectRootEx<CComMultiThreadModel>,
                      public IDispatchImpl<IPimStore, &IID_IPimStore, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CTestPimStore)
  COM_INTERFACE_ENTRY(IPimStore)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  struct Insert {
    std::string id;
    long type;
    DATE date;
    std::string version;
  };

  HRESULT insert(BSTR itemID, LONG itemType, DATE itemDate, BSTR itemVersion) override;
  HRESULT open() override { return S_OK; }
  std::vector<Insert> inserts();
  // The inserts by item type.
  std::map<long, std::vector<Insert>> byType();

 private:
  std::mutex lock_;
  std::vector<Insert> inserts_;
};

IPimStorePtr newStore(CComObject<CTestPimStore>** store);

// "YYYY-MM-DD hh:mm" of a DATE.
std::string dateText(DATE date);
// A local automation date.
DATE localDate(int year, int month, int day, int hour = 0, int minute = 0);

// The PIM log from the point the cursor was made.
class LogCursor {
 public:
  LogCursor();
  std::string text() const;
  // Waits up to `timeoutMs` for `needle` to appear after the cursor.
  bool waitFor(const std::string& needle, int timeoutMs) const;

 private:
  std::string path_;
  size_t offset_;
};

}  // namespace pimtest
