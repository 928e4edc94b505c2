/*
 * Obtains one document or thumbnail at a time by one of three routes: a thumbnail already in the
 * cache folder, the events of another retriever leading the same key, or orders of its own through
 * a waitress. fetch() picks the route; from then on events carry the work, with orderStatus()
 * checking each answer and storing it, which leads to another order, a download or the end.
 * Incoming data gathers in one temp file in the server's folder, which is then unpacked or renamed
 * into place. A leading fetch finishes in end(), a follower in detachFromLeader(). put_server()
 * must have succeeded first, because the folder it sets is the base of the key and the paths.
 */
#include "cache/retriever.h"

#include "cache/cachefiles.h"
#include "cache/coordinator.h"
#include "cache/download.h"
#include "platform/win/folders.h"
#include "runtime/files.h"
#include "runtime/logger.h"
#include "tools/qortools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr char kResourceModule[] = "qorCache";
constexpr int RT_HTML = 23;

// Created on first use and not deleted, so a message written while the process shuts down still
// finds its logger.
CSimpleLogger& cacheLogger() {
  static CSimpleLogger* logger = new CSimpleLogger("Cache", true, true);
  return *logger;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An absent attribute and one set to an empty text both give an empty string; callers that must
// tell them apart ask hasAttribute().
std::string attribute(const MSXML2::IXMLDOMNodePtr& node, const std::string& name) {
  MSXML2::IXMLDOMElementPtr element = node;
  if (!element) return {};
  _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? std::string(value.bstrVal) : std::string();
}

bool hasAttribute(const MSXML2::IXMLDOMNodePtr& node, const std::string& name) {
  MSXML2::IXMLDOMElementPtr element = node;
  return element && element->getAttribute(name).vt == VT_BSTR;
}

// An extension from a remote server; empty when it cannot be a file name's.
std::string safeExtension(const std::string& ext) {
  // An unusable extension is dropped, not treated as an error, so the fetch goes on with an empty
  // one.
  return qorcache::isSafeName(ext, qorcache::kMaxExtensionBytes) ? ext : std::string();
}

// The bytes of a `q` text in the single-byte form of the checksum.
std::string qBytes(const MSXML2::IXMLDOMNodePtr& q) { return q->get_text(); }

// Parses a fresh copy for each order, so values set for one packet cannot linger in the next.
// Failures are thrown and caught in fetch() or orderStatus().
MSXML2::IXMLDOMDocument2Ptr loadTemplate(const char* name) {
  const std::string text = loadResourceText(kResourceModule, RT_HTML, name);
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument();
  if (text.empty() || doc->loadXML(text) != VARIANT_TRUE)
    ComThrow(ComReportError(E_FAIL, std::string("The request template ") + name + " cannot be read"));
  return doc;
}

// Setting values through the DOM leaves the escaping of ids and names to the XML library. A
// template without the element throws, so no incomplete order is sent.
void setAttribute(const MSXML2::IXMLDOMDocument2Ptr& doc, const std::string& xpath,
                  const std::string& name, const std::string& value) {
  MSXML2::IXMLDOMElementPtr element = doc->selectSingleNode(xpath);
  if (!element) ComThrow(ComReportError(E_FAIL, "The request template lacks " + xpath));
  element->setAttribute(name, _variant_t(value.c_str()));
}

void setText(const MSXML2::IXMLDOMDocument2Ptr& doc, const std::string& xpath,
             const std::string& text) {
  MSXML2::IXMLDOMNodePtr node = doc->selectSingleNode(xpath);
  if (!node) ComThrow(ComReportError(E_FAIL, "The request template lacks " + xpath));
  node->put_text(text);
}

}  // namespace

// ---------------------------------------------------------------- life

HRESULT CRetriever::FinalConstruct() {
  try {
    // Shared with the three sinks, so events and calls take turns on one lock. It is recursive
    // because events are raised while it is held, and a client's handler may call fetch() or
    // abort() on the same thread.
    mutex_ = std::make_shared<std::recursive_mutex>();
  } catch (...) {
    return E_FAIL;
  }
  // CreateInstance returns an object with a count of zero, hence the AddRef after each success.
  // The first failure skips the remaining steps and leaves later pointers null, which
  // FinalRelease() allows for.
  HRESULT hr = CComObject<CWaitressSink>::CreateInstance(&waitressSink_);
  if (SUCCEEDED(hr)) {
    waitressSink_->AddRef();
    waitressSink_->setMutex(mutex_);
    hr = CComObject<CRetrieverSink>::CreateInstance(&retrieverSink_);
  }
  if (SUCCEEDED(hr)) {
    retrieverSink_->AddRef();
    retrieverSink_->setMutex(mutex_);
    hr = CComObject<CDownloadSink>::CreateInstance(&downloadSink_);
  }
  if (SUCCEEDED(hr)) {
    downloadSink_->AddRef();
    downloadSink_->setMutex(mutex_);
  }
  return hr;
}

void CRetriever::FinalRelease() {
  // The mutex is made before the sinks, so without it there is nothing to undo.
  if (!mutex_) return;
  std::lock_guard<std::recursive_mutex> serialised(*mutex_);
  try {
    // All listeners are cleared before any disconnect, so an event arriving in between has no
    // retriever to call.
    if (waitressSink_) waitressSink_->setListener(nullptr);
    if (retrieverSink_) retrieverSink_->setListener(nullptr);
    if (downloadSink_) downloadSink_->setListener(nullptr);
    if (waitressSink_) waitressSink_->disconnect();
    if (retrieverSink_) retrieverSink_->disconnect();
    if (downloadSink_) downloadSink_->disconnect();
    leader_ = nullptr;
    if (download_) {
      // A transfer still running stops at its next data report.
      download_->put_abort(VARIANT_TRUE);
      download_ = nullptr;
    }
    closeTempFile(true);
    {
      // fetch() searches for leaders under this same lock, so no lookup can run while the key is
      // being withdrawn.
      CCoordinatorLock coordinator;
      if (waitress_) {
        waitress_->abort(std::string());
        waitress_ = nullptr;
      }
      // Followers hold their leader: none is left to tell.
      if (!registeredKey_.empty()) {
        CCacheCoordinator::instance().remove(registeredKey_, this);
        registeredKey_.clear();
      }
    }
  } catch (...) {
  }
  // The cast by way of IDispatch picks one IUnknown base for each sink. The references go last
  // because the steps above still use the sinks.
  for (IUnknown* sink : {static_cast<IUnknown*>(static_cast<IDispatch*>(waitressSink_)),
                         static_cast<IUnknown*>(static_cast<IDispatch*>(retrieverSink_)),
                         static_cast<IUnknown*>(static_cast<IDispatch*>(downloadSink_))})
    if (sink) sink->Release();
  waitressSink_ = nullptr;
  retrieverSink_ = nullptr;
  downloadSink_ = nullptr;
}

// Raises the count only from a positive value, since a plain increment could revive an object
// already on its way out. If the count drops from 1 to 0 during the exchange, the exchange fails,
// reloads n as 0 and the answer is false.
bool CRetriever::tryAddRef() {
  LONG n = m_dwRef.load();
  while (n > 0)
    if (m_dwRef.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

// ---------------------------------------------------------------- properties

HRESULT CRetriever::get_docId(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  // Clients and event handlers may run on different threads, so properties are read under the
  // object's critical section.
  ObjectLock lock(this);
  *pVal = docId_;
  return S_OK;
}

// Takes any text; fetch() checks its own copy, so a change made during a fetch affects only the
// next one.
HRESULT CRetriever::put_docId(BSTR newVal) {
  ObjectLock lock(this);
  docId_ = newVal;
  return S_OK;
}

HRESULT CRetriever::get_server(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  ObjectLock lock(this);
  *pVal = server_;
  return S_OK;
}

// Looks the name up in the roster and derives the folder from the kitchen's unique id, not from
// the name given. Both fields are assigned only after the lookup has succeeded, so a refused name
// leaves the previous server in force.
HRESULT CRetriever::put_server(BSTR newVal) {
  ObjectLock lock(this);
  std::string folder;
  try {
    IRosterPtr roster;
    ComCheck(roster.CreateInstance(CLSID_Roster, nullptr, CLSCTX_ALL));
    IKitchenPtr kitchen;
    ComCheck(roster->Item(_variant_t(newVal.c_str()), &kitchen));
    BSTR id;
    if (kitchen) ComCheck(kitchen->get_uniqueId(&id));
    // The id becomes a folder name.
    if (kitchen && qorcache::isSafeName(id)) {
      const std::string root = qorcache::cacheRoot(true);
      if (!root.empty()) folder = makePath(root, id, "");
    }
  } catch (const _com_error&) {
    folder.clear();
  }
  if (folder.empty()) return E_INVALIDARG;
  serverFolder_ = folder;
  server_ = newVal;
  // The server folder itself comes first, because mkdir makes a single level. Results are ignored,
  // as the folders normally exist already from earlier use.
  for (const char* sub : {"", "thumbnails", "parts", "meta-info"})
    mkdir(makePath(folder, sub, "").c_str(), 0700);
  return S_OK;
}

HRESULT CRetriever::get_async(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  ObjectLock lock(this);
  *pVal = async_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CRetriever::put_async(VARIANT_BOOL newVal) {
  ObjectLock lock(this);
  // Only VARIANT_TRUE, which is -1, counts as true; another non-zero value such as 1 reads as
  // false. The other flags follow the same rule.
  async_ = newVal == VARIANT_TRUE;
  return S_OK;
}

HRESULT CRetriever::get_packetSize(LONG* pVal) {
  if (!pVal) return E_POINTER;
  ObjectLock lock(this);
  *pVal = packetSize_;
  return S_OK;
}

HRESULT CRetriever::put_packetSize(LONG newVal) {
  ObjectLock lock(this);
  // Each order of a fetch states the packet size beside the packet number, so the size has to stay
  // the same from the first packet to the last.
  if (state_ == RS_PENDING) return E_FAIL;
  if (newVal <= 0) return E_INVALIDARG;
  packetSize_ = newVal;
  return S_OK;
}

HRESULT CRetriever::get_state(tagRequestState* pVal) {
  if (!pVal) return E_POINTER;
  ObjectLock lock(this);
  *pVal = state_;
  return S_OK;
}

HRESULT CRetriever::get_path(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  ObjectLock lock(this);
  *pVal = path_;
  return S_OK;
}

HRESULT CRetriever::get_thumbnail(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  ObjectLock lock(this);
  *pVal = thumbnail_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CRetriever::put_thumbnail(VARIANT_BOOL newVal) {
  ObjectLock lock(this);
  thumbnail_ = newVal == VARIANT_TRUE;
  return S_OK;
}

HRESULT CRetriever::get_thumbnailVersion(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  ObjectLock lock(this);
  *pVal = thumbnailVersion_;
  return S_OK;
}

HRESULT CRetriever::put_thumbnailVersion(BSTR newVal) {
  ObjectLock lock(this);
  thumbnailVersion_ = newVal;
  return S_OK;
}

HRESULT CRetriever::get_stockThumbnail(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  ObjectLock lock(this);
  *pVal = stockThumbnail_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CRetriever::put_stockThumbnail(VARIANT_BOOL newVal) {
  ObjectLock lock(this);
  stockThumbnail_ = newVal == VARIANT_TRUE;
  return S_OK;
}

void CRetriever::setState(tagRequestState s) {
  ObjectLock lock(this);
  state_ = s;
}

tagRequestState CRetriever::currentState() {
  ObjectLock lock(this);
  return state_;
}

// ---------------------------------------------------------------- fetch

std::string CRetriever::cacheKey() const {
  std::string key = serverFolder_ + ":" + fetchDocId_;
  if (fetchThumbnail_ && !fetchStock_) key += ".tn:" + thumbnailVersion_;
  return key;
}

// Call with the object's lock held, since it writes path_. It may leave a path there even when the
// answer is false; fetch() clears it before leading. Stock images carry no version, so the file's
// presence is enough for them.
bool CRetriever::thumbnailCached() {
  const std::string thumbnails = makePath(serverFolder_, "thumbnails", "");
  if (fetchStock_) {
    path_ = makePath(thumbnails, fetchDocId_, "");
    return fileExists(path_);
  }
  MSXML2::IXMLDOMDocument2Ptr meta = MSXML2::createDOMDocument();
  meta->put_async(VARIANT_FALSE);
  const std::string metaFile = makePath(makePath(serverFolder_, "meta-info", ""),
                                        fetchDocId_ + ".tn", "xml");
  if (meta->load(_variant_t(metaFile.c_str())) != VARIANT_TRUE) return false;
  MSXML2::IXMLDOMElementPtr root = meta->get_documentElement();
  if (!root) return false;
  path_ = makePath(thumbnails, fetchDocId_ + ".tn", safeExtension(attribute(root, "ext")));
  // The presence test matters when no version was set: a missing id reads as empty and would
  // otherwise equal the empty thumbnailVersion_.
  return hasAttribute(root, "id") && attribute(root, "id") == thumbnailVersion_ &&
         fileExists(path_);
}

HRESULT CRetriever::fetch() {
  std::lock_guard<std::recursive_mutex> serialised(*mutex_);
  tagRequestState before;
  {
    ObjectLock lock(this);
    // A cancelled retrieval still waiting for its download to stop counts
    // as running.
    if (state_ == RS_PENDING || !registeredKey_.empty()) return E_FAIL;
    before = state_;
    // The running fetch works from these copies, so setting the properties meanwhile does not
    // change its key or file names.
    fetchDocId_ = docId_;
    fetchThumbnail_ = thumbnail_;
    fetchStock_ = stockThumbnail_;
  }
  // The id becomes file names.
  if (!qorcache::isSafeName(fetchDocId_, qorcache::kMaxDocIdBytes)) return E_INVALIDARG;
  if (serverFolder_.empty()) return E_FAIL;

  bool cached = false;
  {
    // Held from the search for a leader until this retriever is registered; otherwise two fetches
    // of one key could both find no leader and both start.
    CCoordinatorLock coordinator;
    try {
      if (fetchThumbnail_) {
        ObjectLock lock(this);
        cached = thumbnailCached();
      }
      if (cached) {
        setState(RS_COMPLETE);
      } else {
        const std::string key = cacheKey();
        IRetrieverPtr leader;
        // find() hands over a reference of its own, so Attach takes it without adding another.
        leader.Attach(CCacheCoordinator::instance().find(key));
        if (leader) {
          // The listener is set before connecting, so that an event raised straight after the
          // connection is not lost. If the connection fails, the retriever goes on to lead a fetch
          // itself.
          retrieverSink_->setListener(this);
          if (retrieverSink_->connect(leader, DIID__IRetrieverEvents,
                                      static_cast<IDispatch*>(retrieverSink_))) {
            leader_ = leader;
            setState(RS_PENDING);
            return S_OK;
          }
          retrieverSink_->setListener(nullptr);
        }
        CCacheCoordinator::instance().add(key, this);
        registeredKey_ = key;
        {
          // Empties what the cache check or an earlier fetch left, because an empty path at
          // RS_COMPLETE is how a refusal is told.
          ObjectLock lock(this);
          path_.clear();
        }
        if (!openTempFile()) ComThrow(E_FAIL);
        numPackets_ = 0;
        packetNum_ = 0;
        resourceId_.clear();
        checksumFailures_ = 0;
        // Must precede the order: orderStatus() drops reports that arrive in a state other than
        // pending or cancelled.
        setState(RS_PENDING);
        sendOrder();
        return S_OK;
      }
    } catch (...) {
      // Takes back everything a half-started fetch set up. A key left registered would make every
      // later fetch() on this object fail.
      closeTempFile(true);
      waitressSink_->setListener(nullptr);
      waitressSink_->disconnect();
      waitress_ = nullptr;
      if (!registeredKey_.empty()) {
        CCacheCoordinator::instance().remove(registeredKey_, this);
        registeredKey_.clear();
      }
      setState(before);
      return E_FAIL;
    }
  }
  // Reached only for a cached thumbnail, as the other routes return above. By now the
  // coordinator's lock is released, so the client's handler does not run under it.
  Fire_stateChange(RS_COMPLETE);
  return S_OK;
}

HRESULT CRetriever::abort() {
  std::lock_guard<std::recursive_mutex> serialised(*mutex_);
  try {
    tagRequestState before;
    {
      ObjectLock lock(this);
      before = state_;
      state_ = RS_CANCELED;
    }
    // An idle retriever only changes its state; no event is raised. A second abort during a
    // cancelled download also ends here.
    if (before != RS_PENDING) return S_OK;
    // A follower leaves alone: it takes the leader's current path, tells its own clients and
    // detaches, while the leader's fetch runs on.
    if (leader_) {
      BSTR path;
      if (SUCCEEDED(leader_->get_path(&path))) {
        ObjectLock lock(this);
        path_ = path;
      }
      Fire_stateChange(RS_CANCELED);
      detachFromLeader();
      return S_OK;
    }
    // A running out-of-band download ends the retrieval when it stops.
    if (downloadSink_->connected()) return S_OK;
    end(RS_CANCELED);
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

void CRetriever::detachFromLeader() {
  retrieverSink_->setListener(nullptr);
  retrieverSink_->disconnect();
  leader_ = nullptr;
}

void CRetriever::end(tagRequestState s) {
  // Covers the last event and the withdrawal of the key together. Without it a new fetch could
  // join after the event had been raised and wait for an end that never comes.
  CCoordinatorLock coordinator;
  setState(s);
  finish(s);
  if (!registeredKey_.empty()) {
    CCacheCoordinator::instance().remove(registeredKey_, this);
    registeredKey_.clear();
  }
}

// path_ must hold the final result before this runs, because followers read it back through
// get_path() while the event is raised.
void CRetriever::finish(tagRequestState s) {
  Fire_stateChange(s);
  waitressSink_->setListener(nullptr);
  waitressSink_->disconnect();
  if (waitress_) {
    // Only a cancelled fetch may have an order still under way; in the other cases the order has
    // already reported its end.
    if (s == RS_CANCELED) {
      try {
        waitress_->abort(std::string());
      } catch (...) {
      }
    }
    waitress_ = nullptr;
  }
  // Deletes the archive or a partial file. A thumbnail already moved into the cache is not
  // touched, since storeThumbnail() cleared the temp name.
  closeTempFile(true);
}

// ---------------------------------------------------------------- leader events

void CRetriever::leaderStateChange(tagRequestState s) {
  // Null once detached, so a late event of the former leader is ignored.
  if (!leader_) return;
  BSTR path;
  if (FAILED(leader_->get_path(&path))) return;
  {
    ObjectLock lock(this);
    state_ = s;
    path_ = path;
  }
  Fire_stateChange(s);
  // Other states keep the connection, as the leader has more to report.
  if (s == RS_COMPLETE || s == RS_CANCELED) detachFromLeader();
}

void CRetriever::leaderProgress(LONG progress, LONG progressMax) {
  Fire_onProgress(progress, progressMax);
}

// ---------------------------------------------------------------- files

bool CRetriever::openTempFile() {
  std::string name;
  // With 0 as the number, the call picks a unique name and creates the file. It lies in the
  // server's folder so that the later rename stays within one file system.
  if (GetTempFileNameW(serverFolder_.c_str(), fetchThumbnail_ ? "tn" : "zip", 0, name) == 0)
    return false;
  // Recorded before opening, so that closeTempFile(true) can delete the file even if fopen fails.
  tempFileName_ = name;
  inlineBytes_ = 0;
  tempStream_ = std::fopen(name.c_str(), "wb");
  return tempStream_ != nullptr;
}

// With remove false the stream is closed but file and name stay, for a download, unpacking or a
// rename to use. Both halves check their own state, so repeated calls do no harm.
void CRetriever::closeTempFile(bool remove) {
  if (tempStream_) {
    std::fclose(tempStream_);
    tempStream_ = nullptr;
  }
  if (remove && !tempFileName_.empty()) {
    unlink(tempFileName_.c_str());
    tempFileName_.clear();
  }
}

// ---------------------------------------------------------------- orders

std::string CRetriever::buildGetDocumentRequest() {
  MSXML2::IXMLDOMDocument2Ptr request = loadTemplate("GETDOCTEMPLATE.XML");
  // Each call moves on by one packet. In a fetch of three, packet 1 asks by document id, and
  // packets 2 and 3 ask by the resource id that the first answer gave.
  ++packetNum_;
  if (packetNum_ == 1) {
    setAttribute(request, "/request/command/parameters", "get-thumbnails", "false");
    setAttribute(request, "/request/command/parameters", "get-parts", "true");
    setAttribute(request, "/request/command/parameters", "get-meta-data", "true");
    setText(request, "/request/command/documents/document/id", fetchDocId_);
  } else {
    setAttribute(request, "/request/command/parameters", "resource-id", resourceId_);
  }
  setAttribute(request, "/request/command/flow-control", "packet-size", std::to_string(packetSize_));
  setAttribute(request, "/request/command/flow-control", "packet-num", std::to_string(packetNum_));
  setText(request, "/request/servers/name", server_);
  // Empty until a stored document packet has brought a session id.
  if (!sessionId_.empty())
    setAttribute(request, "/request/servers/name", "session-id", sessionId_);
  return request->get_xml();
}

std::string CRetriever::buildGetThumbnailRequest() {
  MSXML2::IXMLDOMDocument2Ptr request = loadTemplate("GETTHUMBNAIL.XML");
  setAttribute(request, "/request/command/parameters", "doc-id", fetchDocId_);
  setText(request, "/request/servers/name", server_);
  if (!sessionId_.empty())
    setAttribute(request, "/request/servers/name", "session-id", sessionId_);
  return request->get_xml();
}

void CRetriever::sendOrder() {
  // One waitress serves all packets and retries of a fetch. waitress_ is assigned only once its
  // events are connected, so a failed connection leaves it null.
  if (!waitress_) {
    IWaitressPtr waitress;
    ComCheck(waitress.CreateInstance(CLSID_Waitress, nullptr, CLSCTX_ALL));
    waitressSink_->setListener(this);
    if (!waitressSink_->connect(waitress, DIID__IWaitressEvents,
                                static_cast<IDispatch*>(waitressSink_)))
      ComThrow(CONNECT_E_CANNOTCONNECT);
    waitress_ = waitress;
  }
  IOrderPtr order;
  ComCheck(order.CreateInstance(CLSID_order, nullptr, CLSCTX_ALL));
  ComCheck(order->put_request(fetchThumbnail_ ? buildGetThumbnailRequest()
                                              : buildGetDocumentRequest()));
  ComCheck(waitress_->order(order, VARIANT_TRUE));
}

// ---------------------------------------------------------------- answers

void CRetriever::orderStatus(tagOrderStatus status, IDispatch* order) {
  const tagRequestState state = currentState();
  // Drops reports meant for a fetch that has ended or for a follower. A cancelled state still
  // passes, so that the fetch can be closed as RS_CANCELED below.
  if (!waitress_ || leader_ || (state != RS_PENDING && state != RS_CANCELED)) return;
  try {
    if (status != OS_COMPLETE) {
      // A failed order gets no answer: it ends as a refusal does.
      if (status == OS_ERROR) end(state == RS_CANCELED ? RS_CANCELED : RS_COMPLETE);
      return;
    }
    if (state == RS_CANCELED) {
      end(RS_CANCELED);
      return;
    }
    IOrderPtr answered;
    if (order) order->QueryInterface(IID_IOrder, reinterpret_cast<void**>(&answered));
    if (!answered) ComThrow(E_NOINTERFACE);
    BSTR text;
    ComCheck(answered->get_response(&text));
    MSXML2::IXMLDOMDocument2Ptr response = MSXML2::createDOMDocument();
    response->setProperty("SelectionLanguage", "XPath");
    // Authorization, command set and command must each report 0. Otherwise the fetch ends as
    // RS_COMPLETE with the path still empty from its start.
    if (response->loadXML(text) != VARIANT_TRUE ||
        !response->selectSingleNode("//authorization[@return-code = '0']") ||
        !response->selectSingleNode("//command-set[@return-code = '0']") ||
        !response->selectSingleNode("//command[@return-code = '0']")) {
      end(RS_COMPLETE);
      return;
    }
    if (fetchThumbnail_)
      storeThumbnail(response);
    else
      storeDocumentPacket(response);
  } catch (...) {
    // An answer that cannot be stored ends as a refusal.
    {
      ObjectLock lock(this);
      path_.clear();
    }
    closeTempFile(true);
    end(RS_COMPLETE);
  }
}

// Sums the text as received, before any Base64 decoding. A single q holding QUI= gives 81 + 85 +
// 73 + 61 = 300, so the attribute must read 300.
bool CRetriever::verifyChecksum(const MSXML2::IXMLDOMNodePtr& data) {
  const std::string text = attribute(data, "checksum");
  char* endOfNumber = nullptr;
  const long long wanted = std::strtoll(text.c_str(), &endOfNumber, 10);
  // Refuses a missing number and one with trailing characters, such as 300x.
  if (text.empty() || *endOfNumber) return false;
  // Unsigned, so that a long sum wraps in a defined way. Bytes count as signed, 0xFF being -1, and
  // only the low 32 bits are compared: both -1 and 4294967295 match that byte alone.
  uint32_t sum = 0;
  MSXML2::IXMLDOMNodeListPtr qs = data->selectNodes("q");
  for (long i = 0; i < qs->get_length(); ++i)
    for (char c : qBytes(qs->get_item(i))) sum += uint32_t(int32_t(static_cast<signed char>(c)));
  return int32_t(sum) == int32_t(wanted);
}

bool CRetriever::appendChunks(const MSXML2::IXMLDOMNodePtr& data) {
  IBase64Ptr base64;
  ComCheck(base64.CreateInstance(CLSID_Base64, nullptr, CLSCTX_ALL));
  MSXML2::IXMLDOMNodeListPtr qs = data->selectNodes("q");
  // Each q is decoded on its own and written in document order. DecodeByteArray replaces the input
  // with its result in the same variant, hence the type check after it.
  for (long i = 0; i < qs->get_length(); ++i) {
    const std::string bytes = qBytes(qs->get_item(i));
    VARIANT array;
    array.vt = VT_ARRAY | VT_UI1;
    array.parray = std::make_shared<SAFEARRAY>();
    array.parray->elementType = VT_UI1;
    array.parray->bytes.assign(bytes.begin(), bytes.end());
    ComCheck(base64->DecodeByteArray(&array));
    if (array.vt != (VT_ARRAY | VT_UI1) || !array.parray) ComThrow(DISP_E_TYPEMISMATCH);
    // inlineBytes_ never exceeds the bound, so the subtraction below cannot wrap. With 30 MiB
    // already written, a chunk of 2 MiB still fits and one byte more is refused.
    const std::vector<uint8_t>& decoded = array.parray->bytes;
    // The server states how many packets follow: what they may bring in all
    // is ours to bound.
    if (decoded.size() > kMaxInlineBytes - inlineBytes_) {
      cacheLogger().write("The inline answer for " + fetchDocId_ + " passes " +
                          std::to_string(kMaxInlineBytes) + " bytes: refused");
      return false;
    }
    if (!tempStream_ || std::fwrite(decoded.data(), 1, decoded.size(), tempStream_) != decoded.size())
      return false;
    inlineBytes_ += decoded.size();
  }
  return true;
}

// Three mismatches in a row lead to a new order and the fourth ends the fetch with an empty path.
// A good document packet resets the count, so the allowance applies to each packet.
void CRetriever::checksumMismatch(bool document) {
  ++checksumFailures_;
  cacheLogger().write("Checksum error in the answer for " + fetchDocId_ + " (" +
                      std::to_string(checksumFailures_) + ")");
  if (checksumFailures_ > kChecksumRetries) {
    closeTempFile(true);
    end(RS_COMPLETE);
    return;
  }
  // Building the request raises the number again: a bad packet 3 is set back to 2 and asked for as
  // 3. Thumbnail orders have no packet number.
  if (document) --packetNum_;
  sendOrder();
}

void CRetriever::storeDocumentPacket(const MSXML2::IXMLDOMDocument2Ptr& response) {
  MSXML2::IXMLDOMNodePtr url = response->selectSingleNode("//out-of-band/@url");
  if (url) {
    // Gives up the stream but keeps the file, which the download then fills under the same name.
    closeTempFile(false);
    if (!download_) {
      CComObject<CDownload>* download = nullptr;
      ComCheck(CComObject<CDownload>::CreateInstance(&download));
      download_ = static_cast<IDownload*>(download);
    }
    downloadSink_->setListener(this);
    downloadSink_->connect(download_, DIID__IDownloadEvents, static_cast<IDispatch*>(downloadSink_));
    ComCheck(download_->put_async(VARIANT_TRUE));
    ComCheck(download_->put_path(tempFileName_));
    // The order's part is done; the download ends the retrieval.
    waitressSink_->setListener(nullptr);
    waitressSink_->disconnect();
    waitress_ = nullptr;
    // Starts the transfer, so sink, mode and path have to be in place first; reports may arrive
    // from its thread at once.
    const HRESULT hr = download_->put_url(url->get_text());
    if (FAILED(hr)) {
      // While the sink is connected, abort() leaves the ending to downloadStopped(), which a
      // transfer that never started would not bring.
      downloadSink_->disconnect();
      ComThrow(hr);
    }
    return;
  }
  MSXML2::IXMLDOMNodePtr data = response->selectSingleNode("//zip-data");
  if (!data) ComThrow(E_FAIL);
  // Checked before anything is written, so a retry finds the file ending exactly after the last
  // good packet.
  if (!verifyChecksum(data)) {
    checksumMismatch(true);
    return;
  }
  checksumFailures_ = 0;
  if (!appendChunks(data)) ComThrow(E_FAIL);
  MSXML2::IXMLDOMNodePtr commandSet = response->selectSingleNode("//command-set[@return-code = '0']");
  MSXML2::IXMLDOMNodePtr results = response->selectSingleNode("//results");
  if (!hasAttribute(commandSet, "session-id") || !results || !hasAttribute(results, "num-packets") ||
      !hasAttribute(results, "resource-id"))
    ComThrow(E_FAIL);
  sessionId_ = attribute(commandSet, "session-id");
  // The count and the resource id are taken from the first answer and kept, whatever later ones
  // say.
  if (numPackets_ == 0) numPackets_ = LONG(std::strtol(attribute(results, "num-packets").c_str(), nullptr, 10));
  if (resourceId_.empty()) resourceId_ = attribute(results, "resource-id");
  // With a count of 3, packets 1 and 2 send another order and packet 3 goes on to unpacking. A
  // count that is not a number reads as 0 and ends after the first packet.
  if (packetNum_ < numPackets_) {
    sendOrder();
    return;
  }
  closeTempFile(false);
  unpackDocument();
}

void CRetriever::downloadProgress(LONG progress, LONG progressMax) {
  // This is where abort() reaches a running document download: it only sets the state, and the
  // next progress report passes the stop on.
  if (currentState() == RS_CANCELED) {
    if (download_) download_->put_abort(VARIANT_TRUE);
    return;
  }
  Fire_onProgress(progress, progressMax);
}

void CRetriever::downloadStopped(LONG result, const BSTR& error) {
  downloadSink_->disconnect();
  // No key means the fetch has already ended, so there is nothing left to close.
  if (registeredKey_.empty()) return;
  try {
    if (currentState() == RS_CANCELED) {
      // The file passes to startCleanup(). Its name is cleared first, so that end() does not
      // delete the file as well.
      const std::string name = tempFileName_;
      tempFileName_.clear();
      if (!name.empty()) qorcache::startCleanup(name);
      end(RS_CANCELED);
      return;
    }
    if (FAILED(HRESULT(result))) {
      cacheLogger().write("The download of " + fetchDocId_ + " failed: " + error);
      end(RS_COMPLETE);
      return;
    }
    unpackDocument();
  } catch (...) {
    {
      ObjectLock lock(this);
      path_.clear();
    }
    end(RS_COMPLETE);
  }
}

// Unpacks the archive over the server's folder, then gives the first part the extension its
// metadata names: for id 42 and pdf, the part 42_p0 changes from prt to pdf. A failed unpacking or
// rename leaves the path empty, which tells clients of a failure.
void CRetriever::unpackDocument() {
  // Keeps other fetches out while cached files are replaced. end() takes the same lock again on
  // this thread, so the lock has to allow re-entry.
  CCoordinatorLock coordinator;
  const std::string parts = makePath(serverFolder_, "parts", "");
  const std::string unpacked = makePath(parts, fetchDocId_ + "_p0", "prt");
  std::string path;
  if (qorcache::unpackArchive(tempFileName_, serverFolder_)) {
    MSXML2::IXMLDOMDocument2Ptr meta = MSXML2::createDOMDocument();
    meta->put_async(VARIANT_FALSE);
    meta->setProperty("SelectionLanguage", "XPath");
    std::string ext;
    const std::string metaFile = makePath(makePath(serverFolder_, "meta-info", ""), fetchDocId_, "xml");
    if (meta->load(_variant_t(metaFile.c_str())) == VARIANT_TRUE) {
      MSXML2::IXMLDOMNodePtr value = meta->selectSingleNode(
          "/document/parts/part[position() = 1]/meta-data/attributes/"
          "attribute[name='file-extension']/value");
      if (value) ext = safeExtension(value->get_text());
    }
    const std::string target = makePath(parts, fetchDocId_ + "_p0", ext);
    unlink(target.c_str());
    if (std::rename(unpacked.c_str(), target.c_str()) == 0) path = target;
  }
  {
    ObjectLock lock(this);
    path_ = path;
  }
  end(RS_COMPLETE);
}

void CRetriever::storeThumbnail(const MSXML2::IXMLDOMDocument2Ptr& response) {
  MSXML2::IXMLDOMNodePtr url = response->selectSingleNode("//out-of-band/@url");
  if (url) {
    closeTempFile(false);
    CComObject<CDownload>* object = nullptr;
    ComCheck(CComObject<CDownload>::CreateInstance(&object));
    IDownloadPtr download = static_cast<IDownload*>(object);
    // Unlike a document's, this transfer is waited for: put_url() returns its result, so a failure
    // throws here and no download sink is needed.
    ComCheck(download->put_async(VARIANT_FALSE));
    ComCheck(download->put_path(tempFileName_));
    ComCheck(download->put_url(url->get_text()));
  } else {
    MSXML2::IXMLDOMNodePtr data = response->selectSingleNode("//tn-data");
    if (!data) ComThrow(E_FAIL);
    if (!verifyChecksum(data)) {
      checksumMismatch(false);
      return;
    }
    if (!appendChunks(data)) ComThrow(E_FAIL);
    closeTempFile(false);
  }
  // Taken only after the transfer, so that others need not wait for the network. It spans the new
  // image and its metadata, because thumbnailCached() reads both under this lock and must not see
  // one without the other.
  CCoordinatorLock coordinator;
  MSXML2::IXMLDOMNodePtr attributes = response->selectSingleNode("//tn-attributes");
  if (!attributes || !hasAttribute(attributes, "ext")) ComThrow(E_FAIL);
  const std::string ext = safeExtension(attribute(attributes, "ext"));
  const std::string thumbnails = makePath(serverFolder_, "thumbnails", "");
  const std::string target = fetchStock_ ? makePath(thumbnails, fetchDocId_, "")
                                         : makePath(thumbnails, fetchDocId_ + ".tn", ext);
  unlink(target.c_str());
  std::string path;
  if (std::rename(tempFileName_.c_str(), target.c_str()) == 0) {
    path = target;
    // The file now belongs to the cache, so no temp name may remain for finish() to delete.
    tempFileName_.clear();
  }
  // The saved attributes supply the id and extension that thumbnailCached() compares later; stock
  // images are found by name alone. A failed save does not fail the fetch, as the path still names
  // the new image.
  if (!path.empty() && !fetchStock_) {
    MSXML2::IXMLDOMDocument2Ptr meta = MSXML2::createDOMDocument();
    if (meta->loadXML(attributes->get_xml()) == VARIANT_TRUE) {
      try {
        meta->save(_variant_t(
            makePath(makePath(serverFolder_, "meta-info", ""), fetchDocId_ + ".tn", "xml").c_str()));
      } catch (const _com_error&) {
      }
    }
  }
  {
    ObjectLock lock(this);
    path_ = path;
  }
  end(RS_COMPLETE);
}
