/*
 * Runs a request on the view's query object and presents the rows as a stream with a current row.
 * A run hands the request to the query and returns; the query's events then come through the sink
 * to the stream, which updates its status and raises search events for the view. Rows are not kept
 * here: counts, values and documents are asked of the query at each call. When rows are sorted by
 * descending creation time, the current row is placed at the run's start time as soon as enough
 * rows have arrived, and status events are held back until then.
 */
#include "visualview/host/querystream.h"

#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/com/ocidl.h"
#include "visualview/host/orderrequest.h"
#include "visualview/host/searchrun.h"
#include "visualview/toolkit/dirtyregion.h"

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

ILumoraQuery* g_viewQuery = nullptr;

constexpr const char* kCreationTime = "creation-time";

}  // namespace

void setViewQuery(ILumoraQuery* query) {
  // The new object is referenced before the old one is released, so setting the same object again
  // cannot destroy it. Null clears the view's query.
  if (query) query->AddRef();
  if (g_viewQuery) g_viewQuery->Release();
  g_viewQuery = query;
}

// The pointer is lent without a reference of its own; a caller that keeps it must call AddRef, as
// CResultStream does.
ILumoraQuery* viewQuery() { return g_viewQuery; }

// The query's events, handed to the stream while it lives.
class CResultStream::Sink : public CComObjectRootEx<CComSingleThreadModel>,
                            public IDispatchImpl<_ILumoraQueryEvents> {
 public:
  BEGIN_COM_MAP(Sink)
  COM_INTERFACE_ENTRY(_ILumoraQueryEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT fetchProgress(LONG, LONG, IDispatch*) override {
    if (owner) owner->onFetchProgress();
    return S_OK;
  }
  HRESULT fetchComplete(IDispatch*) override {
    if (owner) owner->onFetchComplete();
    return S_OK;
  }
  HRESULT error(IDispatch* adoError, IDispatch*) override {
    if (owner) owner->onError(adoError);
    return S_OK;
  }
  HRESULT cancel(IDispatch*) override {
    if (owner) owner->onCancel();
    return S_OK;
  }

  // A plain back pointer without a reference. The stream's destructor nulls it, so an event that
  // still reaches the sink afterwards does nothing.
  CResultStream* owner = nullptr;
};

// Raw OLE values before day 0 sort wrongly within a day. -1.25 is 06:00 and -1.75 is 18:00 of the
// same day; they become -0.75 and -0.25, so the morning comes first.
int compareOleDates(DATE a, DATE b) {
  // The moment of a date: its whole days, then its time of day forward.
  auto moment = [](DATE d) {
    if (d >= 0) return d;
    const double day = std::trunc(d);
    return day + std::fabs(d - day);
  };
  const double x = moment(a);
  const double y = moment(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

std::string queryErrorText(IDispatch* adoError) {
  if (adoError) {
    IQueryError* error = nullptr;
    if (SUCCEEDED(adoError->QueryInterface(IID_IQueryError, reinterpret_cast<void**>(&error))) && error) {
      LONG number = 0;
      BSTR description;
      const bool read = SUCCEEDED(error->get_Number(&number)) && SUCCEEDED(error->get_Description(&description));
      error->Release();
      if (read) {
        char hex[16];
        // The cast prints a negative number as its 32-bit pattern: -1 gives "ffffffff".
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(number));
        return std::string("Error [") + hex + "]: " + description;
      }
    }
  }
  return "An unknown error occured.";
}

CResultStream::CResultStream() : CResultStream(viewQuery()) {}

CResultStream::CResultStream(ILumoraQuery* query) : query_(query) {
  if (query_) query_->AddRef();
  CStatusEntryArray status(1);
  status.at(0) = {"My Computer", "In Progress", "", 0};
  setStatus(status);
}

CResultStream::~CResultStream() {
  if (sink_) {
    // The owner is cleared before unadvising, so the sink cannot call into a stream that is being
    // destroyed. The Release matches the AddRef in run.
    sink_->owner = nullptr;
    if (cookie_ && query_) AtlUnadvise(query_, DIID__ILumoraQueryEvents, cookie_);
    sink_->Release();
  }
  if (query_) query_->Release();
}

// ------------------------------------------------------------ reading

int CResultStream::rowCount() {
  LONG count = 0;
  if (!query_ || FAILED(query_->get_count(&count)) || count < 0) return 0;
  return static_cast<int>(count);
}

int CResultStream::getStreamSize() { return getCount(); }

int CResultStream::getCount() { return rowCount(); }

int CResultStream::getFollowingCount() {
  // An empty stream gives 0 - 0 - 1 = -1, which is returned as 0.
  const int following = rowCount() - currentRow_ - 1;
  return following > 0 ? following : 0;
}

int CResultStream::getPrecedingCount() { return currentRow_; }

// Positive steps lead towards row 0, negative ones towards the last row. With 5 rows and row 2
// current, 2 reaches row 0 and -2 reaches row 4, while 3 and -3 fail. Widening before the negation
// keeps the smallest int from overflowing.
bool CResultStream::hasDocument(int relative) {
  const int count = rowCount();
  if (relative > 0) return currentRow_ >= relative && rowOf(relative) < count;
  if (relative < 0) return -static_cast<long long>(relative) < count - currentRow_;
  return count > 0 && currentRow_ < count;
}

_variant_t CResultStream::getValue(int row, const std::string& column) {
  VARIANT value;
  if (!query_ || FAILED(query_->get_row(row, _variant_t(column), &value))) {
    // The VT_ERROR type is what marks a missing value; getProperty and creationDate test for it
    // before they convert.
    return _variant_t(int32_t(DISP_E_PARAMNOTFOUND), VT_ERROR);
  }
  return _variant_t(value);
}

std::string CResultStream::getProperty(int relative, const std::string& name) {
  if (!hasDocument(relative)) return {};
  _variant_t value = getValue(rowOf(relative), name);
  if (value.vt == VT_ERROR) return {};
  _variant_t text;
  if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) return {};
  return text.bstrVal;
}

CResultDocument* CResultStream::getDocument(int relative) {
  if (!hasDocument(relative)) return nullptr;
  try {
    VARIANT row;
    // With vtMissing in place of a column, the result must be an object that offers IXMLDOMNode;
    // anything else counts as no document.
    if (FAILED(query_->get_row(rowOf(relative), vtMissing, &row))) return nullptr;
    _variant_t held(row);
    if ((held.vt != VT_UNKNOWN && held.vt != VT_DISPATCH) || !held.punkVal) return nullptr;
    MSXML2::IXMLDOMNode* node = nullptr;
    if (FAILED(held.punkVal->QueryInterface(MSXML2::IID_IXMLDOMNode, reinterpret_cast<void**>(&node))) || !node) {
      return nullptr;
    }
    MSXML2::IXMLDOMNodePtr document(node);
    // The smart pointer holds its own reference, so the one from QueryInterface is given back.
    node->Release();
    return new CQueryRowDocument(document);
  } catch (const _com_error&) {
    return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Turns a row number into a relative step that rowOf turns back: with row 2 current, row 4 becomes
// -2, and 2 - (-2) is 4.
CResultDocument* CResultStream::getDocumentAt(int absolute) { return getDocument(currentRow_ - absolute); }

// The date is written only on success, so callers must test the result before they use it.
bool CResultStream::creationDate(int row, DATE* date) {
  _variant_t value = getValue(row, kCreationTime);
  _variant_t converted;
  if (value.vt == VT_ERROR || FAILED(VariantChangeType(&converted, &value, 0, VT_DATE))) return false;
  *date = converted.date;
  return true;
}

// ------------------------------------------------------------ moving

bool CResultStream::moveNext() {
  if (currentRow_ + 1 >= rowCount()) return false;
  ++currentRow_;
  return true;
}

bool CResultStream::movePrevious() {
  if (currentRow_ <= 0) return false;
  --currentRow_;
  return true;
}

bool CResultStream::goToTime(const SYSTEMTIME& time) {
  if (sortField != kCreationTime || !sortDescending || rowCount() == 0) return false;
  DATE date = 0;
  if (!SystemTimeToVariantTime(&time, &date)) return false;
  // For midnight on 3 May the limit becomes midnight on 4 May, so all rows of the 3rd qualify and,
  // in descending order, the newest of them comes first.
  _variant_t day(date + 1.0, VT_DATE);
  _variant_t text;
  if (FAILED(VariantChangeType(&text, &day, 0, VT_BSTR))) return false;
  const std::string criteria = "WRITE < #" + text.bstrVal + "#";
  auto find = [&](LONG* found) {
    // A result of -3 is accepted and stands for the last row below; other negative results make
    // the call fail.
    return SUCCEEDED(query_->findDate(criteria, 0, 1, found)) && (*found >= 0 || *found == -3);
  };
  LONG found = 0;
  if (!find(&found)) return false;
  if (found == -3) found = rowCount() - 1;
  const int previous = currentRow_;
  currentRow_ = static_cast<int>(found);
  // Success means that the current row changed. If the search lands on the same row, it is
  // repeated once and the rows are compared again.
  if (currentRow_ != previous) return true;
  if (!find(&found)) return false;
  if (found == -3) found = rowCount() - 1;
  currentRow_ = static_cast<int>(found);
  return currentRow_ != previous;
}

bool CResultStream::removeDocument(int index, bool absolute) {
  if (!query_) return false;
  // Both forms are reduced to a row number and checked against the rows present before anything is
  // deleted.
  const int row = absolute ? index : rowOf(index);
  if (row < 0 || row >= rowCount()) return false;
  if (FAILED(query_->deleteRow(row))) return false;
  // A row before the current one: the current document stays current.
  if (row < currentRow_) --currentRow_;
  const int count = rowCount();
  // Deleting the current last row steps back: with row 4 of 5 current, 4 rows remain and row 3
  // becomes current. An empty stream goes to 0.
  if (currentRow_ > count - 1) currentRow_ = count > 0 ? count - 1 : 0;
  return true;
}

bool CResultStream::hasReachedPresent() {
  // In any other order there is no present to wait for, so the first progress report places the
  // run.
  if (sortField != kCreationTime || !sortDescending) return true;
  const int count = rowCount();
  if (count == 0) return true;
  DATE last = 0;
  DATE start = 0;
  if (!creationDate(count - 1, &last) || !SystemTimeToVariantTime(&runTime, &start)) return false;
  // In descending order the last row is the oldest so far. Once it lies before the run's start,
  // the rows dated after the start have all arrived.
  return compareOleDates(last, start) < 0;
}

void CResultStream::positionAtPresent() {
  const int count = rowCount();
  if (sortField != kCreationTime || !sortDescending || count == 0) {
    currentRow_ = 0;
    return;
  }
  DATE start = 0;
  DATE date = 0;
  if (!SystemTimeToVariantTime(&runTime, &start)) return;
  if (creationDate(0, &date) && compareOleDates(date, start) <= 0) return;
  // Skips rows seen in reports that had not reached the present. If the first report has 50 rows
  // and falls short, lastFutureRow_ is 49 and the next scan begins at row 50.
  for (int row = lastFutureRow_ + 1; row < count; ++row) {
    if (creationDate(row, &date) && compareOleDates(date, start) <= 0) {
      currentRow_ = row;
      return;
    }
  }
}

// ------------------------------------------------------------ the run

void CResultStream::setFirstStatus(const std::string& status, const std::string& message, int count) {
  changeStatus([&](CStatusEntryArray& entries) {
    // An emptied list gets its one entry back, since at(0) needs it.
    if (entries.count() == 0) entries = CStatusEntryArray(1);
    CStatusEntry& first = entries.at(0);
    first.status = status;
    first.message = message;
    first.count = count;
  });
}

void CResultStream::raiseStatus() {
  raiseSearchEvent(USER_EVENT_SERVER_STATUS, this, new CStatusEntryArray(getStatus()));
}

bool CResultStream::handlesEvents() const { return !ended_ && currentQueryStream() == this; }

void CResultStream::run(const std::string& requestText) {
  // The run's state is reset and the stream made current before the query starts, because
  // handlesEvents would otherwise drop the first reports.
  lastFutureRow_ = 0;
  positioned_ = false;
  ended_ = false;
  GetSystemTime(&runTime);
  setCurrentQueryStream(this);
  raiseSearchEvent(USER_EVENT_NEW_STREAM, nullptr);
  setFirstStatus("In Progress", "", 0);
  raiseStatus();
  try {
    if (!query_) throw _com_error(E_POINTER);
    MSXML2::IXMLDOMDocument2Ptr request = MSXML2::createDOMDocument(false);
    if (request->loadXML(requestText) != VARIANT_TRUE) throw _com_error(E_INVALIDARG);
    ComCheck(query_->put_request(static_cast<IUnknown*>(request.GetInterfacePtr())));
    if (!sink_) {
      ComCheck(CComObject<Sink>::CreateInstance(&sink_));
      // CreateInstance returns an object with no references. Taking one before advising keeps the
      // sink alive whatever the connection does with its own.
      sink_->AddRef();
      sink_->owner = this;
      ComCheck(AtlAdvise(query_, sink_->GetUnknown(), DIID__ILumoraQueryEvents, &cookie_));
    }
    // The sink is connected before this call so that no early event is missed.
    ComCheck(query_->execute(VARIANT_TRUE));
    readRequest(request, *this, RequestRun::kQueryObject);
  } catch (...) {
    // The query may still report; the run has ended with its error.
    ended_ = true;
    setFirstStatus("Search Error", "Search Execution Failed", 0);
    raiseSearchEvent(USER_EVENT_STREAM_CHANGED, this);
    raiseSearchEvent(USER_EVENT_SEARCH_DONE, this);
  }
}

void CResultStream::onFetchProgress() {
  if (!handlesEvents()) return;
  if (!positioned_ && hasReachedPresent()) {
    positioned_ = true;
    positionAtPresent();
  } else {
    // Nothing is raised while the rows are still short of the present; only the place where the
    // next scan starts is noted.
    lastFutureRow_ = rowCount() - 1;
  }
  if (positioned_) {
    setFirstStatus("Retrieving", "", rowCount());
    raiseStatus();
  }
}

void CResultStream::onFetchComplete() {
  if (!handlesEvents()) return;
  // Set before the events below are raised, so later reports of the query are ignored from here
  // on.
  ended_ = true;
  // The last rows may have come without a progress report of their own.
  if (!positioned_ && hasReachedPresent()) {
    positioned_ = true;
    positionAtPresent();
  }
  // The status is updated before the events go out, so whoever reads it while handling them sees
  // the final row count.
  setFirstStatus("Complete", "", rowCount());
  raiseStatus();
  raiseSearchEvent(USER_EVENT_STREAM_CHANGED, this);
  raiseSearchEvent(USER_EVENT_SEARCH_DONE, this);
}

void CResultStream::onError(IDispatch* adoError) {
  if (!handlesEvents()) return;
  ended_ = true;
  setFirstStatus("Search Error", queryErrorText(adoError), 0);
  raiseSearchEvent(USER_EVENT_STREAM_CHANGED, this);
  raiseSearchEvent(USER_EVENT_SEARCH_DONE, this);
}

void CResultStream::onCancel() {
  if (!handlesEvents()) return;
  ended_ = true;
  // Unlike setFirstStatus, this leaves the entry's message as it was.
  changeStatus([](CStatusEntryArray& entries) {
    if (entries.count() == 0) entries = CStatusEntryArray(1);
    entries.at(0).status = "Search Canceled";
    entries.at(0).count = 0;
  });
  raiseSearchEvent(USER_EVENT_STREAM_CHANGED, this);
  raiseSearchEvent(USER_EVENT_SEARCH_DONE, this);
}
