/*
 * Connects a test to a runner and waits for what it reports. A test makes a runner, advises a sink
 * on it, starts a request and pumps the message loop while the runner works. Each event becomes
 * one line of the sink's log, and the last line tells whether the run is over. The row helpers
 * read the XML document that stands for one row, and document() makes the entries the catalogs are
 * filled with.
 */
#include "runner_support.h"

#include "platform/win/msgloop.h"

#include <gtest/gtest.h>

namespace querytest {

namespace {
thread_local bool t_wakeUp = false;
}

bool pumpUntil(const std::function<bool()>& done, unsigned ms) {
  const DWORD start = GetTickCount();
  // GetMessageW blocks while the queue is empty. The timer puts a message there every 10 ms, so
  // the condition and the deadline are looked at even when nothing else happens.
  const UINT_PTR timer = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) { t_wakeUp = true; });
  bool met = done();
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it gives
  // 0x20, 32 ms.
  while (!met && GetTickCount() - start < ms) {
    MSG m;
    // Zero stands for WM_QUIT: the wait ends early and the answer is false.
    if (!GetMessageW(&m, nullptr, 0, 0)) break;
    DispatchMessageW(&m);
    met = done();
  }
  KillTimer(nullptr, timer);
  return met;
}

void pumpFor(unsigned ms) {
  pumpUntil([] { return false; }, ms);
}

void EventSink::note(const std::string& line, IDispatch* query) {
  log.push_back(line);
  threads.push_back(std::this_thread::get_id());
  queries.push_back(query);
  // Called last, so the callback finds its event already in the log; if it starts another run from
  // here, the lines of that run follow this one.
  if (onEvent) onEvent(line);
}

HRESULT EventSink::fetchProgress(LONG progress, LONG maxProgress, IDispatch* query) {
  note("progress " + std::to_string(progress) + "/" + std::to_string(maxProgress), query);
  return S_OK;
}

HRESULT EventSink::fetchComplete(IDispatch* query) {
  note("complete", query);
  return S_OK;
}

HRESULT EventSink::error(IDispatch* adoError, IDispatch* query) {
  std::string line = "error none";
  if (adoError) {
    CComPtr<IQueryError> e;
    if (SUCCEEDED(adoError->QueryInterface(IID_IQueryError, reinterpret_cast<void**>(&e.p))) && e) {
      LONG number = 0;
      e->get_Number(&number);
      char text[32];
      // The signed number is printed as eight hex digits: -2147467259, E_FAIL, becomes "error
      // 0x80004005".
      snprintf(text, sizeof text, "error 0x%08X", unsigned(number));
      line = text;
      BSTR description;
      e->get_Description(&description);
      errorDescription = description;
    } else {
      line = "error (not an error object)";
    }
  }
  note(line, query);
  return S_OK;
}

HRESULT EventSink::cancel(IDispatch* query) {
  note("cancel", query);
  return S_OK;
}

bool EventSink::ended() const {
  return endedWith("complete") || endedWith("error") || endedWith("cancel");
}

bool EventSink::endedWith(const std::string& prefix) const {
  return !log.empty() && log.back().rfind(prefix, 0) == 0;
}

Advised advise(ILumoraQuery* query) {
  Advised a;
  CComObject<EventSink>* sink = nullptr;
  EXPECT_EQ(CComObject<EventSink>::CreateInstance(&sink), S_OK);
  a.sink = sink;
  // A new CComObject starts with no references; the holder takes the first. The plain sink pointer
  // is valid for as long as something holds the object.
  a.holder = static_cast<IDispatch*>(sink);
  CComPtr<IConnectionPointContainer> container;
  EXPECT_EQ(query->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p)), S_OK);
  CComPtr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(DIID__ILumoraQueryEvents, &point.p), S_OK);
  EXPECT_EQ(point->Advise(a.holder, &a.cookie), S_OK);
  return a;
}

// Finds the same connection point again and gives back the cookie. The holder keeps its reference,
// so the log can still be read afterwards.
void unadvise(ILumoraQuery* query, const Advised& advised) {
  CComPtr<IConnectionPointContainer> container;
  query->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container.p));
  CComPtr<IConnectionPoint> point;
  container->FindConnectionPoint(DIID__ILumoraQueryEvents, &point.p);
  point->Unadvise(advised.cookie);
}

Runner makeRunner() {
  Runner r;
  EXPECT_EQ(CComObject<CLumoraQuery>::CreateInstance(&r.object), S_OK);
  r.query = static_cast<ILumoraQuery*>(r.object);
  return r;
}

namespace {
MSXML2::IXMLDOMElementPtr rowElement(const VARIANT& rowDocument) {
  if (rowDocument.vt != VT_UNKNOWN && rowDocument.vt != VT_DISPATCH) return nullptr;
  MSXML2::IXMLDOMDocument* doc = nullptr;
  if (!rowDocument.punkVal ||
      FAILED(rowDocument.punkVal->QueryInterface(MSXML2::IID_IXMLDOMDocument, reinterpret_cast<void**>(&doc))))
    return nullptr;
  // held takes its own reference before the one from QueryInterface is released, so the document
  // is not lost in between.
  MSXML2::IXMLDOMDocumentPtr held(doc);
  doc->Release();
  return held->get_documentElement();
}
}  // namespace

std::vector<std::string> attributeNames(const VARIANT& rowDocument) {
  std::vector<std::string> names;
  MSXML2::IXMLDOMElementPtr row = rowElement(rowDocument);
  if (!row) return {"<no row document>"};
  MSXML2::IXMLDOMNamedNodeMapPtr attributes = row->get_attributes();
  for (long i = 0; i < attributes->get_length(); ++i) names.push_back(attributes->get_item(i)->get_nodeName());
  return names;
}

std::string attribute(const VARIANT& rowDocument, const std::string& name) {
  MSXML2::IXMLDOMElementPtr row = rowElement(rowDocument);
  if (!row) return "<no row document>";
  _variant_t value = row->getAttribute(name);
  return value.vt == VT_BSTR ? value.bstrVal : "<none>";
}

msxtest::Document document(const std::string& path, int64_t ticks, const std::string& contents,
                           const std::string& subject, const std::string& from) {
  msxtest::Document d;
  d.path = path;
  d.write = ticks;
  d.contents = contents;
  d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain"), msxtest::text(msxtest::kLumoraSet, 5, subject)};
  // An empty from writes no property, so the index has null there, not an empty text.
  if (!from.empty()) d.values.push_back(msxtest::text(msxtest::kLumoraSet, 12, from));
  return d;
}

}  // namespace querytest
