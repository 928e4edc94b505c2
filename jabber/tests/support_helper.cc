// What the Jabber client tests share.
#include "jabber_test_support.h"

#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/msgloop.h"

#include <gtest/gtest.h>

#include <chrono>

namespace jabbertest {

namespace {

// Initialising a namespace-scope variable registers the environment before main runs the tests, as
// GoogleTest requires. GoogleTest owns the object and deletes it, so nothing here may.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(
    new bustest::SessionEnvironment("jabber-test"));

}  // namespace

std::string library() { return std::string(LUMORA_TEST_BINARY_DIR) + "/libqorp2p.so"; }

std::string root() { return bustest::SessionEnvironment::root(); }

// Only success is remembered: after a failure the next call tries again, and after a success a
// different `how` has no effect. A failure is recorded as non-fatal, so callers must look at the
// result.
bool registerLibrary(bustest::Registration how) {
  static bool registered = false;
  if (registered) return true;
  std::string err;
  registered = bustest::registerLibrary(library(), false, &err, how);
  if (!registered) ADD_FAILURE() << "qorregsvr: " << err;
  return registered;
}

// Tests the condition before waiting, so one that already holds returns at once. `done` runs on
// the calling thread, between batches of that thread's messages.
bool pumpUntil(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Time is up, but the messages just dispatched may have met the condition, so it gets a last
    // look.
    if (left.count() <= 0) return done();
    // Waits are cut to 50 ms because a condition changed by another thread posts no message here.
    // With 120 ms left and no messages, the waits are about 50, 50 and 20 ms.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(std::min<long>(left.count(), 50)),
                              QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
}

void pumpFor(int ms) {
  pumpUntil([] { return false; }, ms);
}

// The event is stored before the handler runs, so a handler that pumps messages and causes further
// events keeps them in order. It is handed this local copy, not an element of the vector, which
// may reallocate meanwhile.
void JabberEvents::record(Event event) {
  events.push_back(event);
  if (onEvent) onEvent(event);
}

HRESULT JabberEvents::sessionStart() {
  record({"sessionStart", {}});
  return S_OK;
}

HRESULT JabberEvents::sessionEnd() {
  record({"sessionEnd", {}});
  return S_OK;
}

HRESULT JabberEvents::authenticationResult(LONG error, BSTR description) {
  record({"authenticationResult", {std::to_string(error), description}});
  return S_OK;
}

HRESULT JabberEvents::dataSent(BSTR data) {
  record({"dataSent", {data}});
  return S_OK;
}

HRESULT JabberEvents::dataReceived(BSTR data) {
  record({"dataReceived", {data}});
  return S_OK;
}

HRESULT JabberEvents::elementReceived(BSTR id, BSTR xmlResponse, BSTR xmlRequest) {
  record({"elementReceived", {id, xmlResponse, xmlRequest}});
  return S_OK;
}

HRESULT JabberEvents::error(int16_t Number, BSTR description, LONG Scode, BSTR Source) {
  record({"error", {std::to_string(Number), description, std::to_string(Scode), Source}});
  return S_OK;
}

size_t JabberEvents::count(const std::string& name) const { return named(name).size(); }

// Returns copies, which stay valid when later events arrive or the list is cleared.
std::vector<Event> JabberEvents::named(const std::string& name) const {
  std::vector<Event> out;
  for (const Event& e : events)
    if (e.name == name) out.push_back(e);
  return out;
}

// Joins the pieces in order, so a search does not depend on how the text was divided among events.
std::string JabberEvents::sent() const {
  std::string all;
  for (const Event& e : named("dataSent")) all += e.args[0];
  return all;
}

std::string JabberEvents::received() const {
  std::string all;
  for (const Event& e : named("dataReceived")) all += e.args[0];
  return all;
}

// CreateInstance hands out objects with no reference yet, so `jabber` and `sink` take the first
// ones. A failed ASSERT only leaves this function; the caller carries on.
void Client::attach(IJabber* object) {
  jabber = object;
  CComObject<JabberEvents>* created = nullptr;
  ASSERT_EQ(CComObject<JabberEvents>::CreateInstance(&created), S_OK);
  events = created;
  sink = created->GetUnknown();
  CComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(object->QueryInterface(IID_IConnectionPointContainer,
                                   reinterpret_cast<void**>(&container.p)),
            S_OK);
  CComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(DIID__IJabberEvents, &point.p), S_OK);
  ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
}

// The sink is disconnected while the object is still held, and only then are the references
// dropped. Clearing the cookie makes a second call harmless.
void Client::release() {
  if (jabber && cookie) {
    CComPtr<IConnectionPointContainer> container;
    if (SUCCEEDED(jabber->QueryInterface(IID_IConnectionPointContainer,
                                         reinterpret_cast<void**>(&container.p)))) {
      CComPtr<IConnectionPoint> point;
      if (SUCCEEDED(container->FindConnectionPoint(DIID__IJabberEvents, &point.p)))
        point->Unadvise(cookie);
    }
  }
  cookie = 0;
  jabber = nullptr;
  sink.Release();
  events = nullptr;
}

}  // namespace jabbertest
