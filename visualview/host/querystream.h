// The result stream of a bare request text: the rows of the view's query
// object, run on the view thread. Its documents are rows read on demand;
// the stream keeps the current row and the per-server status of its one
// server, "My Computer".
//
// Threads: everything happens on the view thread, where the query object
// was created and where its events arrive while the thread pumps messages;
// the last reference to a stream is dropped there too (its destructor
// unadvises from the query object).
//
// Runs: `run` starts the query and raises events 0 and 1; the query's
// events then raise 1 while rows arrive (once the run is placed at the
// present), and 1, 2 and 3 at completion, or 2 and 3 when the query fails
// or is cancelled (see searchrun.h for the payloads). One query object
// serves every run of the view: a stream that is no longer the current
// query stream, or whose run has ended, ignores the query's events, since
// they belong to a newer run.
#pragma once

#include "platform/com/object.h"
#include "query/qorquery.h"
#include "visualview/host/resultstream.h"

#include <string>

// The view's query object, created on the view thread at start-up.
void setViewQuery(ILumoraQuery* query);
ILumoraQuery* viewQuery();

class CResultStream : public CDocumentStream {
 public:
  // On the view's query object (`viewQuery`), or on `query`.
  CResultStream();
  explicit CResultStream(ILumoraQuery* query);
  static CResultStream* create() { return new CResultStream(); }

  int getStreamSize() override;
  int getCount() override;
  int getFollowingCount() override;
  int getPrecedingCount() override;
  bool isValid() override { return true; }
  bool hasDocument(int relative) override;
  std::string getProperty(int relative, const std::string& name) override;
  CResultDocument* getDocument(int relative) override;
  CResultDocument* getDocumentAt(int absolute) override;
  bool moveNext() override;
  bool movePrevious() override;
  // Lands on the first row written before the end of the given day (UTC);
  // false for a stream not sorted by descending creation time.
  bool goToTime(const SYSTEMTIME& time) override;
  bool removeDocument(int index, bool absolute) override;

  // Whether the rows fetched so far reach back to the run's start.
  bool hasReachedPresent();
  // The value of a column of an absolute row; a missing value on failure.
  _variant_t getValue(int row, const std::string& column);
  // Makes the newest row not after the run's start current.
  void positionAtPresent();

  // Starts the query for the request text; returns once it is started.
  void run(const std::string& requestText);

  int currentRow() const { return currentRow_; }
  // The run's start, universal time; set by `run`, or by a test.
  SYSTEMTIME runTime{};

 protected:
  ~CResultStream() override;

 private:
  class Sink;
  friend class Sink;

  void onFetchProgress();
  void onFetchComplete();
  void onError(IDispatch* adoError);
  void onCancel();
  bool handlesEvents() const;
  void setFirstStatus(const std::string& status, const std::string& message, int count);
  void raiseStatus();
  int rowCount();
  int rowOf(int relative) const { return currentRow_ - relative; }
  // The creation time of an absolute row as an OLE date; false when unread.
  bool creationDate(int row, DATE* date);

  ILumoraQuery* query_ = nullptr;
  CComObject<Sink>* sink_ = nullptr;
  DWORD cookie_ = 0;
  int currentRow_ = 0;
  int lastFutureRow_ = 0;
  bool positioned_ = false;
  bool ended_ = false;
};

// The message of a failed query: "Error [<number in lower-case hex>]: " and
// the description of the ADO error, or "An unknown error occured." when the
// error cannot be read.
std::string queryErrorText(IDispatch* adoError);

// Orders OLE dates as moments: before 1899-12-30 the fraction still counts
// forward from midnight. Negative, zero or positive as a is before, at or
// after b.
int compareOleDates(DATE a, DATE b);
