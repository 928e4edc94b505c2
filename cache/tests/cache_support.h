// What the cache's tests share: a session of their own with a private bus
// on which the broker, the settings server, the tools library and qorCache
// are registered; a user settings document naming one SOAP server,
// "Remote", answered by a test HTTP server on 127.0.0.1 whose answers each
// test chooses; shuttle answers in the forms a remote server gives; zip
// archives; a sink for the retriever's events.
#pragma once

#include "broker/qorlumora.h"
#include "cache/qorcache.h"
#include "platform/xml/msxml.h"
#include "runtime/testing/httpserver.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace cachetest {

// The test HTTP server; its handler answers "/shuttle" with shuttle(),
// anything else with files().
httptest::HttpServer& http();
// The shuttle answer for a request (its body): the test's choice.
void setShuttle(std::function<httptest::HttpAnswer(const httptest::HttpRequest&)> answer);
// Other paths: the test's choice (404 by default).
void setFiles(std::function<httptest::HttpAnswer(const httptest::HttpRequest&)> answer);
// The shuttle requests received so far, parsed; clearShuttleRequests
// forgets them.
std::vector<MSXML2::IXMLDOMDocument2Ptr> shuttleRequests();
void clearShuttleRequests();

// A SOAP answer around `command` (the inside of <command return-code=...>)
// with the return codes and the command set's session id.
std::string shuttleAnswer(const std::string& command, const std::string& sessionId = "S1",
                          int returnCode = 0);
// Base64 `q` elements of `bytes` cut into `pieces`, and their checksum.
std::string qElements(const std::string& bytes, int pieces = 1);
int checksumOf(const std::string& qElementsText);
// A zip archive of (name, content) entries; a name ending in "@link"
// becomes a symbolic link (without the mark) to the content.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries);

// The cache folder of server "Remote" (its kitchen's unique id).
std::string serverFolder();
std::string readFile(const std::string& path);
bool exists(const std::string& path);

// Runs the thread's loop until `done` or the time is up; done().
bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000);

// Receives _IRetrieverEvents in the test process.
class CEventsSink : public CComObjectRootEx<CComSingleThreadModel>,
                    public IDispatchImpl<_IRetrieverEvents> {
 public:
  BEGIN_COM_MAP(CEventsSink)
  COM_INTERFACE_ENTRY(_IRetrieverEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT stateChange(tagRequestState state) override;
  HRESULT onProgress(LONG progress, LONG progressMax) override;

  std::vector<tagRequestState> states;
  std::vector<std::pair<LONG, LONG>> progress;
};

// A retriever of the qorCache server with a sink connected.
struct Retrieval {
  Retrieval();
  ~Retrieval();
  IRetrieverPtr retriever;
  CComObject<CEventsSink>* sink = nullptr;
  DWORD cookie = 0;
  tagRequestState state();
  std::string path();
  // Waits for `count` stateChange events.
  bool waitForEvents(size_t count = 1, int timeoutMs = 30000);
};

}  // namespace cachetest
