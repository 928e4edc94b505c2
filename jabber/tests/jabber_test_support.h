// What the tests of the Jabber client share. Each test program runs in
// folders of its own (HOME, the XDG folders and TMPDIR in a new temporary
// folder, set before the first test), so its registry is its own.
#pragma once

#include "jabber/qorp2p.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/object.h"

#include <functional>
#include <string>
#include <vector>

namespace jabbertest {

// The library as built, and this program's temporary folder.
std::string library();
std::string root();
// Registers the library (qorregsvr) in this program's registry, once.
bool registerLibrary(bustest::Registration how = bustest::kMayReplay);

// Runs this thread's message loop until `done` holds or `ms` have passed;
// whether `done` held.
bool pumpUntil(const std::function<bool()>& done, int ms);
// Runs this thread's message loop for `ms`.
void pumpFor(int ms);

// One event as a sink heard it: its name and its arguments as text.
struct Event {
  std::string name;
  std::vector<std::string> args;
};

// A sink of _IJabberEvents that records every event and may answer it.
class JabberEvents : public CComObjectRootEx<CComSingleThreadModel>,
                     public IDispatchImpl<_IJabberEvents> {
 public:
  BEGIN_COM_MAP(JabberEvents)
  COM_INTERFACE_ENTRY(_IJabberEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT sessionStart() override;
  HRESULT sessionEnd() override;
  HRESULT authenticationResult(LONG error, BSTR description) override;
  HRESULT dataSent(BSTR data) override;
  HRESULT dataReceived(BSTR data) override;
  HRESULT elementReceived(BSTR id, BSTR xmlResponse, BSTR xmlRequest) override;
  HRESULT error(int16_t Number, BSTR description, LONG Scode, BSTR Source) override;

  size_t count(const std::string& name) const;
  // The events of one name, in order.
  std::vector<Event> named(const std::string& name) const;
  // Everything dataSent / dataReceived carried, joined.
  std::string sent() const;
  std::string received() const;

  std::vector<Event> events;
  // Called after each event is recorded.
  std::function<void(const Event&)> onEvent;

 private:
  void record(Event event);
};

// A Jabber object with a recording sink advised on it.
struct Client {
  _com_ptr_t<IJabber> jabber;
  CComObject<JabberEvents>* events = nullptr;  // held by `sink`
  CComPtr<IUnknown> sink;
  DWORD cookie = 0;

  // Advises a new sink on `object`.
  void attach(IJabber* object);
  // Unadvises and lets go of the object.
  void release();
};

}  // namespace jabbertest
