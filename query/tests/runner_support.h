// What the runner tests share: the calling thread's loop, an event sink that
// writes down every event of a LumoraQuery object, runners made directly
// from the library's classes, and real catalogs of the content index.
#pragma once

#include "msidxs_fixture.h"
#include "query/lumoraquery.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace querytest {

// Runs the calling thread's message loop until `done` answers true (asked
// after every message and every 10 ms) or `ms` have passed; false on time-out.
bool pumpUntil(const std::function<bool()>& done, unsigned ms);
// Runs the loop for `ms`.
void pumpFor(unsigned ms);

// Writes down every event as a line: "progress <p>/<max>", "complete",
// "error <hex number>" or "error none", "cancel"; with the thread it came on.
class EventSink : public CComObjectRootEx<CComSingleThreadModel>,
                  public IDispatchImpl<_ILumoraQueryEvents> {
 public:
  BEGIN_COM_MAP(EventSink)
  COM_INTERFACE_ENTRY(_ILumoraQueryEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT fetchProgress(LONG progress, LONG maxProgress, IDispatch* query) override;
  HRESULT fetchComplete(IDispatch* query) override;
  HRESULT error(IDispatch* adoError, IDispatch* query) override;
  HRESULT cancel(IDispatch* query) override;

  // "complete", "error ..." or "cancel" last.
  bool ended() const;
  bool endedWith(const std::string& prefix) const;

  std::vector<std::string> log;
  std::vector<std::thread::id> threads;
  std::vector<IDispatch*> queries;
  std::string errorDescription;
  std::function<void(const std::string&)> onEvent;

 private:
  void note(const std::string& line, IDispatch* query);
};

// A sink advised on the runner, and its cookie.
struct Advised {
  CComPtr<IUnknown> holder;
  EventSink* sink = nullptr;
  DWORD cookie = 0;
};
Advised advise(ILumoraQuery* query);
void unadvise(ILumoraQuery* query, const Advised& advised);

// A runner of this program (not through the library's class factory).
struct Runner {
  CComObject<CLumoraQuery>* object = nullptr;
  CComPtr<ILumoraQuery> query;
};
Runner makeRunner();

// The attribute names of a row document in their order, and a value.
std::vector<std::string> attributeNames(const VARIANT& rowDocument);
std::string attribute(const VARIANT& rowDocument, const std::string& name);

// The system's document properties as the filters write them.
msxtest::Document document(const std::string& path, int64_t ticks, const std::string& contents,
                           const std::string& subject, const std::string& from = {});

}  // namespace querytest
