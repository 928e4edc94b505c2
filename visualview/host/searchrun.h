// Search runs: an order of the request broker run through the waitress on
// a data stream thread of its own, filling one XML result stream, with its
// progress raised as user events 0 to 3:
//   0  a run starts (no payload)
//   1  the per-server status changed: payload the stream (one reference),
//      value2 a new CStatusEntryArray copy
//   2  the stream's documents changed: payload the stream (one reference)
//   3  the run ended (complete, cancelled or failed): the same
// The receiver releases the stream reference and deletes the status copy
// (`releaseSearchEvent`). A newer run of the same kind takes over: an older
// run goes on to its end but raises nothing more.
#pragma once

#include "broker/qorlumora.h"
#include "runtime/daemon.h"
#include "visualview/host/resultstream.h"

#include <string>

union SDL_Event;

// Frees what a user event 1, 2 or 3 of a run carries; other events are
// left alone. Called by the receiver after handling.
void releaseSearchEvent(const SDL_Event& event);

// The stream of the last XML run started, and of the last query run, as
// identities only (never read through: they may be gone).
const CDocumentStream* currentXmlStream();
const CDocumentStream* currentQueryStream();
void setCurrentQueryStream(const CDocumentStream* stream);

// Raises user event `code` for `stream` (null for event 0) with a reference
// of its own, and with `status` (taken over) for event 1. A refused event
// frees both.
void raiseSearchEvent(int code, CDocumentStream* stream, CStatusEntryArray* status = nullptr);

// Runs `order` through `waitress` to its end on the calling thread (an STA
// whose messages the waitress's events arrive through), filling `stream`.
// A run that fails keeps its stream, marks every server "Search Error" and
// still raises event 3.
void runOrder(CXmlResultStream& stream, IWaitress* waitress, IOrder* order);

// "DataStreamThread": takes the waitress and the order as references for
// its own thread, raises event 0, runs the order and deletes itself.
class CDataStreamThread : public CDaemon {
 public:
  // Either null: the thread builds a search for `queryText` and runs it
  // through `waitress` (which must then be set).
  CDataStreamThread(IWaitress* waitress, IOrder* order, std::string queryText = {});
  ~CDataStreamThread() override;

 protected:
  DWORD run() override;

 private:
  IUnknown* waitressRef_ = nullptr;
  IUnknown* orderRef_ = nullptr;
  std::string queryText_;
};

// A search of its own for a query text: an `order` object holding the
// request of `buildSearchRequest`, run through `waitress` as above. Returns
// the stream (one reference for the caller), or null when the order cannot
// be made.
CXmlResultStream* createSearchStream(const std::string& queryText, IWaitress* waitress);
