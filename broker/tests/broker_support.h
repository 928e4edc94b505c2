// What the broker's tests share: a user session of the test process's own
// (HOME, the XDG folders, TMPDIR and the registry in a new temporary
// folder) with a private session bus on which qorProperties and qorLumora
// are registered, the tray program's mutex held (the broker serves only
// while it exists) and the installation marked configured; user settings
// written before the settings server starts; real content-index catalogs.
#pragma once

#include "broker/qorlumora.h"
#include "platform/com/dispatch.h"
#include "platform/com/object.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace brokertest {

class Session {
 public:
  // The process's session, made at the first call (bus not yet started).
  static Session& get();

  const std::string& root() const { return root_; }
  // $XDG_DATA_HOME/Brevimark/Lumora, with its "Debug" folder.
  std::string dataFolder() const;
  std::string debugFolder() const { return dataFolder() + "/Debug"; }
  std::string streamsFolder() const { return dataFolder() + "/streams"; }

  // Writes the user's settings document "user.xml" (before the bus starts).
  void writeUserSettings(const std::string& xml);
  // Starts the bus once; false when it does not start.
  bool startBus();
  pid_t ownerPid(const std::string& busName) const;
  int run(const std::vector<std::string>& argv, std::string* out = nullptr,
          std::string* err = nullptr, const std::vector<std::string>* env = nullptr) const;

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  Session();
  std::string root_;
  pid_t bus_ = -1;
};

// A program built in the broker's folder of the build tree.
std::string built(const std::string& name);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// Runs the thread's loop until `done` or the time is up; done().
bool waitFor(const std::function<bool()>& done, int timeoutMs);

// The user settings with these servers (the inside of "<servers>") and the
// local catalog `catalog`.
std::string userSettings(const std::string& servers, const std::string& catalog);
// A server element of protocol "ci".
std::string ciServer(const std::string& name);

// A search request on `servers` for `query` (a query tree of one term;
// empty: no query) with the standard fields, sorted by creation-time in
// `order`.
std::string searchRequest(const std::vector<std::string>& servers, const std::string& term,
                          const std::string& order = "descending");

// Receives orderStatus in the test process.
class COrderSink : public CComObjectRootEx<CComSingleThreadModel>,
                   public IDispatchImpl<_IWaitressEvents> {
 public:
  BEGIN_COM_MAP(COrderSink)
  COM_INTERFACE_ENTRY(_IWaitressEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT orderStatus(tagOrderStatus status, IDispatch* order) override;

  std::vector<tagOrderStatus> statuses;
  // The order's response text at each event.
  std::vector<std::string> responses;
  std::function<void(tagOrderStatus)> onStatus;
};

// Advises a new sink on `waitress`; the cookie in *cookie.
CComObject<COrderSink>* advise(IUnknown* waitress, DWORD* cookie);

}  // namespace brokertest
