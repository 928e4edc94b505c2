#include "monitors/qorFeeds/feedsmonitor.h"

#include "monitors/qorFeeds/feedsmanager.h"
#include "monitors/qorFeeds/feedsstorefactory.h"
#include "monitors/qorFeeds/rssparser.h"
#include "monitors/qorFeeds/stubfile.h"
#include "monitors/roadsupport.h"
#include "platform/win/msgloop.h"
#include "platform/xml/msxml.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"
#include "settings/qorproperties.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>
#include <stdexcept>
#include <system_error>
#include <thread>

using namespace MSXML2;

namespace {

const CSourceMonitorNames kNames{"CFeedsMonitor", "FDM", "feeds", "feeds", CATTYPE_FEEDS, "feeds",
                                 CFeedsMonitor::kBeaconName, CFeedsMonitor::kWakeupEventName, ""};

IXMLDOMDocument2Ptr loadDocument(const std::string& xml) {
  IXMLDOMDocument2Ptr doc = createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  doc->loadXML(xml);
  return doc;
}

std::string attributeOf(const IXMLDOMNodePtr& node, const char* name) {
  IXMLDOMElementPtr element = node;
  if (!element) return {};
  const _variant_t value = element->getAttribute(name);
  return value.vt == VT_BSTR ? value.bstrVal : std::string();
}

bool hasAttribute(const IXMLDOMNodePtr& node, const char* name) {
  IXMLDOMElementPtr element = node;
  return element && element->getAttributeNode(name) != nullptr;
}

// A local-time DATE as seconds since 1970 (UTC).
time_t utcSeconds(DATE localDate) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(localDate, &st)) throw std::runtime_error("bad item date");
  struct tm local {};
  local.tm_year = st.wYear - 1900;
  local.tm_mon = st.wMonth - 1;
  local.tm_mday = st.wDay;
  local.tm_hour = st.wHour;
  local.tm_min = st.wMinute;
  local.tm_sec = st.wSecond;
  local.tm_isdst = -1;
  return mktime(&local);
}

// Flushes the file system that holds the stubs on a thread of its own while
// the monitor writes the next ones, so that the closing flush finds little
// left to write.
class CStubFlush {
 public:
  explicit CStubFlush(const std::string& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), error_(fd_ < 0 ? errno : 0) {}
  CStubFlush(const CStubFlush&) = delete;
  CStubFlush& operator=(const CStubFlush&) = delete;
  ~CStubFlush() {
    collect();
    if (fd_ >= 0) ::close(fd_);
  }

  // Starts a flush unless one still runs.
  void start() {
    if (fd_ < 0) return;
    if (running_.valid()) {
      if (running_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
      collect();
    }
    try {
      running_ = std::async(std::launch::async, [fd = fd_] { return ::syncfs(fd) == 0 ? 0 : errno; });
    } catch (const std::system_error&) {
      // No thread: the closing flush does it all.
    }
  }

  // Every stub written before the call is durable: 0, or the first error
  // met by this flush or an earlier one (a file system reports a write-back
  // error only once).
  int finish() {
    collect();
    if (fd_ >= 0 && ::syncfs(fd_) != 0 && !error_) error_ = errno;
    return error_;
  }

 private:
  void collect() {
    if (!running_.valid()) return;
    const int error = running_.get();
    if (!error_) error_ = error;
  }

  int fd_;
  int error_;
  std::future<int> running_;
};

// Gives a written stub the item's date; a failure is logged only.
void dateStub(CSimpleLogger& logger, const std::string& path, time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) logger.logLastError("SetFileTime", __FILE__, __LINE__);
}

// Writes one stub of direct bytes, dated `when`; false, logged, when it
// could not be written.
bool writeStub(CSimpleLogger& logger, const std::string& path, const std::string& bytes,
               bool replacing, const std::optional<time_t>& when) {
  bool dated = false;
  try {
    dated = stubfile::write(path, bytes, replacing, when);
  } catch (const _com_error& e) {
    logger.write(e, __FILE__, __LINE__);
    return false;
  } catch (...) {
    logger.write("createStub: unknown exception writing file\n", __FILE__, __LINE__);
    return false;
  }
  if (when && !dated) dateStub(logger, path, *when);
  return true;
}

}  // namespace

// Writes stubs on a thread of its own while the monitor stores the next
// records, so that the file system's work runs beside the store's.
class CStubWriter {
 public:
  explicit CStubWriter(CSimpleLogger& logger) : logger_(logger) {}
  CStubWriter(const CStubWriter&) = delete;
  CStubWriter& operator=(const CStubWriter&) = delete;
  ~CStubWriter() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // False when no thread can be had: the caller writes the stub itself.
  bool queue(const std::string& key, const std::string& path, std::string bytes, bool replacing,
             const std::optional<time_t>& when) {
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    bool wake = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      jobs_.push_back({key, path, std::move(bytes), replacing, when});
      // The thread is woken for a run of stubs, not for each: a wake-up
      // cost the monitor as much as a record.
      wake = jobs_.size() >= kWakeAfter;
    }
    if (wake) wake_.notify_one();
    return true;
  }

  // Waits until every queued stub is written; the keys of those that could
  // not be.
  std::vector<std::string> settle() {
    std::unique_lock<std::mutex> hold(lock_);
    if (!jobs_.empty()) wake_.notify_one();
    done_.wait(hold, [this] { return jobs_.empty() && !busy_; });
    return std::exchange(failed_, {});
  }

 private:
  struct Job {
    std::string key, path, bytes;
    bool replacing;
    std::optional<time_t> when;
  };

  void run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      hold.unlock();
      const bool written = writeStub(logger_, job.path, job.bytes, job.replacing, job.when);
      hold.lock();
      busy_ = false;
      if (!written) failed_.push_back(std::move(job.key));
      if (jobs_.empty()) done_.notify_all();
    }
  }

  static constexpr size_t kWakeAfter = 32;
  CSimpleLogger& logger_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::vector<std::string> failed_;
  std::thread thread_;
};

namespace {

std::string nowText() {
  _variant_t now(localVariantTimeFromUnix(time(nullptr)), VT_DATE);
  return std::string(now);
}

// Takes back the record of a stub that could not be written. A failed
// rewrite keeps the old stub whole, so a stored item gets its old record
// back: its stub keeps a record to be found and deleted by, and the version
// it holds makes the next cycle try again. A new item has no record.
void undoRecord(CFeedsStore& store, const std::string& key,
                const std::map<std::string, std::pair<std::string, std::string>>& previous) {
  const auto found = previous.find(key);
  if (found == previous.end()) {
    store.removeDocument(key);
    return;
  }
  CLumoraDocument document = store.getDocument(key);
  document.setProperty("feed-url", found->second.first);
  document.setProperty("item-version", found->second.second);
  store.updateDocument(document);
}

}  // namespace

namespace {

// The feed object of a feed element; none when the manager cannot open it.
IFeedPtr openFeedObject(const std::string& feedXML) {
  CComObject<CFeedsManager>* manager = nullptr;
  ComCheck(CComObject<CFeedsManager>::CreateInstance(&manager));
  IFeedsManagerPtr hold(static_cast<IFeedsManager*>(manager));
  IFeedPtr feed;
  if (FAILED(hold->openFeed(feedXML, &feed))) return nullptr;
  return feed;
}

}  // namespace

CFeedsMonitor::CFeedsMonitor() : CSourceMonitor(kNames) {}

CFeedsMonitor::~CFeedsMonitor() = default;

std::string CFeedsMonitor::userFolder() { return CFeedsManager::getFeedsFolder(); }

void CFeedsMonitor::readFlags() { turboExpiration_ = flag("turbo-expiration"); }

DWORD CFeedsMonitor::readCheckInterval() {
  const std::string text = attribute("check-interval");
  size_t used = 0;
  long minutes = 0;
  try {
    minutes = std::stol(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw std::runtime_error("check-interval is not a number");
  minutes = std::clamp(minutes, 1L, 1000000L);
  DWORD interval = DWORD(minutes) * 60000;
  if (turbo_) interval /= 1000;
  return interval;
}

DWORD CFeedsMonitor::prepareWait() { return readCheckInterval(); }

bool CFeedsMonitor::runCycle() {
  CFeedsStoreFactory factory;
  CFeedsStore* store = factory.store();
  if (!store) {
    write("run: CFeedsStoreFactory::getStore failed");
    return false;
  }
  if (!getFeedItems(*store)) return true;
  if (isInterrupted(0)) return true;
  write("Synchronize deletions...");
  const int changes = syncDeletions(*store, false) + syncDeletions(*store, true);
  write("... done synchronizing deletions.");
  if (isInterrupted(0)) {
    // The deletions done so far, whose stubs are gone already, must not
    // come back after a crash as records without stubs.
    store->endCycle();
    return true;
  }
  write("Check current items...");
  const int created = scanItems(*store);
  write("... done checking current items.");
  // Whatever this cycle changed survives a crash of the process.
  store->endCycle();
  if (isInterrupted(0)) return true;
  if (created || changes) requestRescan();
  write("... cycle ends.");
  return true;
}

bool CFeedsMonitor::getFeedItems(CFeedsStore& store) {
  CStopWatch watch;
  watch.start();
  store.openItems();
  IXMLDOMDocument2Ptr feeds = loadDocument(userXPath("/properties/feeds/feeds-list", ""));
  bool completed = true;
  IXMLDOMNodeListPtr nodes = feeds->selectNodes("//feed");
  std::vector<IXMLDOMNodePtr> enabled;
  for (LONG i = 0; nodes && i < nodes->get_length(); ++i) {
    IXMLDOMNodePtr node = nodes->get_item(i);
    if (hasAttribute(node, "enabled") && attributeOf(node, "enabled") != "true") continue;
    enabled.push_back(node);
  }
  // The next feed downloads while this one is read and stored.
  struct DropPrefetch {
    ~DropPrefetch() { CRSSParser::dropPrefetch(); }
  } dropPrefetch;
  // The next feed's object is opened on a thread of its own while this one
  // is read: a feed object reads the user settings when it is made.
  std::future<IFeedPtr> next;
  auto openNext = [&](size_t i) {
    next = {};
    if (i >= enabled.size()) return;
    const std::string xml = enabled[i]->get_xml();
    try {
      next = std::async(std::launch::async, [xml] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        struct Uninitialize {
          ~Uninitialize() { CoUninitialize(); }
        } uninitialize;
        return openFeedObject(xml);
      });
    } catch (const std::system_error&) {
      // No thread: the feed is opened in its turn.
    }
  };
  openNext(0);
  for (size_t i = 0; i < enabled.size(); ++i) {
    const IXMLDOMNodePtr& node = enabled[i];
    if (i + 1 < enabled.size()) CRSSParser::prefetch(attributeOf(enabled[i + 1], "url"));
    // One feed that cannot be reached or read is that feed's loss only.
    try {
      IFeedPtr feed;
      {
        std::future<IFeedPtr> opening = std::move(next);
        openNext(i + 1);
        feed = opening.valid() ? opening.get() : openFeedObject(node->get_xml());
      }
      if (!feed) {
        write("getFeedItems: IFeedsManager::openFeed failed");
        continue;
      }
      VARIANT_BOOL done = VARIANT_FALSE;
      {
        // One commit for the feed's items, however its pass ends.
        struct Batch {
          CFeedsStore& store;
          explicit Batch(CFeedsStore& s) : store(s) { store.beginItemBatch(); }
          ~Batch() { store.endItemBatch(); }
        } batch(store);
        ComCheck(feed->getFeedItems(static_cast<IFeedsStore*>(&store), &done));
      }
      if (done != VARIANT_TRUE) {
        write("getFeedItems: Incomplete.");
        completed = false;
        break;
      }
    } catch (const _com_error& e) {
      logger_.write(e, __FILE__, __LINE__);
      write("getFeedItems: skipped " + CRSSParser::loggedAddress(attributeOf(node, "url")));
    }
  }
  const LONG count = store.getItemCount();
  if (completed) store.putTotalItemCount(count);
  std::ostringstream line;
  line << "getFeedItems: elapsed: " << watch.lap("getFeedItems") << " millis scanned: " << count;
  write(line.str());
  return completed;
}

int CFeedsMonitor::syncDeletions(CFeedsStore& store, bool expire) {
  CStopWatch watch;
  watch.start();
  int scanned = 0;
  int handled = 0;
  try {
    std::vector<std::string> keys;
    IXMLDOMDocument2Ptr feeds = loadDocument(userXPath("/*/feeds/feeds-list", "<feeds-list/>"));
    if (!expire) {
      // A feed without "enabled" is read, so it counts as enabled here too.
      std::set<std::string> enabled;
      IXMLDOMNodeListPtr nodes = feeds->selectNodes("/*/feed[@enabled='true' or not(@enabled)]");
      for (LONG i = 0; nodes && i < nodes->get_length(); ++i)
        enabled.insert(attributeOf(nodes->get_item(i), "url"));
      store.getDisabledKeys(enabled, keys);
    } else {
      const time_t now = time(nullptr);
      std::map<std::string, DATE> cutoffs;
      IXMLDOMNodeListPtr nodes = feeds->selectNodes("/*/feed[@expire='true']");
      for (LONG i = 0; nodes && i < nodes->get_length(); ++i) {
        IXMLDOMNodePtr node = nodes->get_item(i);
        try {
          const long interval = std::stol(attributeOf(node, "expire-interval"));
          const time_t cutoff = now - time_t(interval) * (turboExpiration_ ? 60 : 3600);
          cutoffs[attributeOf(node, "url")] = localVariantTimeFromUnix(cutoff);
        } catch (const std::exception& e) {
          logger_.write(e, __FILE__, __LINE__);
        }
      }
      store.getExpiredKeys(cutoffs, keys);
    }
    for (const std::string& key : keys) {
      if (isInterrupted(0)) break;
      ++scanned;
      if (tracing_) write("syncDeletions: deleting " + key);
      try {
        if (!removeStub(CFeedsManager::stubPath(store, folder_, key))) continue;
        ++handled;
        if (!expire) {
          store.removeDocument(key);
        } else {
          CLumoraDocument document = store.getDocument(key);
          document.setProperty("item-expired", "true");
          store.updateDocument(document);
        }
      } catch (const CLumoraException& e) {
        logger_.write(e, __FILE__, __LINE__);
      } catch (const _com_error& e) {
        logger_.write(e, __FILE__, __LINE__);
      }
    }
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("syncDeletions: unknown exception");
  }
  std::ostringstream line;
  line << "syncDeletions: elapsed: " << watch.lap("syncDeletions") << " millis scanned: " << scanned
       << (expire ? " expired: " : " deleted: ") << handled;
  write(line.str());
  return handled;
}

int CFeedsMonitor::scanItems(CFeedsStore& store) {
  CStopWatch watch;
  watch.start();
  int scanned = 0;
  int created = 0;
  try {
    std::vector<std::string> keys;
    std::vector<bool> unstored;
    store.getNewItemKeys(keys, unstored, 0);
    // The records of a run of stubs commit together, once their stubs are
    // written; a crash meanwhile leaves those items new for the next cycle.
    struct Batch {
      CFeedsStore& store;
      bool open = true;
      explicit Batch(CFeedsStore& s) : store(s) { store.beginDocumentBatch(); }
      ~Batch() {
        if (open) store.endDocumentBatch();
      }
      bool end() {
        open = false;
        return store.endDocumentBatch();
      }
    };
    constexpr size_t kStubsPerBatch = 500;
    CStubFlush flush(folder_);
    CStubWriter writer(logger_);
    CScan scan;
    auto settle = [&] {
      for (const std::string& key : writer.settle()) {
        undoRecord(store, key, scan.previous);
        --created;
      }
      scan.previous.clear();
    };
    for (size_t first = 0; first < keys.size() && !isInterrupted(0); first += kStubsPerBatch) {
      {
        const int before = created;
        scan.insertedStubs.clear();
        Batch batch(store);
        auto endRun = [&] {
          settle();
          if (batch.end()) return;
          // The run's records were rolled back: its items are new again
          // and wait for the next cycle, as after a crash, and a stub of a
          // record that is gone would name none.
          write("scanItems: the records of " + std::to_string(created - before) +
                " stubs were not committed; they wait for the next cycle");
          for (const std::string& stub : scan.insertedStubs)
            if (::unlink(stub.c_str()) != 0 && errno != ENOENT)
              logger_.logLastError("DeleteFile", __FILE__, __LINE__);
          created = before;
        };
        const size_t end = std::min(keys.size(), first + kStubsPerBatch);
        // The items of the run in one read.
        const std::vector<std::optional<CFeedsStore::CItemFields>> fields = store.getItemFields(
            std::vector<std::string>(keys.begin() + first, keys.begin() + end));
        try {
          for (size_t i = first; i < end; ++i) {
            if (isInterrupted(0)) break;
            ++scanned;
            if (tracing_) write("scanItems: creating " + keys[i]);
            if (!fields[i - first]) throw CLumoraDocumentNotFoundException(keys[i]);
            if (createStub(store, keys[i], *fields[i - first], unstored[i], writer, scan))
              ++created;
          }
        } catch (...) {
          endRun();
          throw;
        }
        endRun();
      }
      if (created) flush.start();
    }
    // One flush of the file system for all the stubs of the cycle, in place
    // of one for each stub.
    if (created) {
      if (const int error = flush.finish())
        write(std::string("scanItems: syncfs: ") + std::strerror(error));
    }
    store.putNewItemCount(created);
  } catch (const CLumoraException& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("scanItems: unknown exception");
  }
  std::ostringstream line;
  line << "scanItems: elapsed: " << watch.lap("scanItems") << " millis scanned: " << scanned
       << " created: " << created;
  write(line.str());
  return created;
}

bool CFeedsMonitor::createStub(CFeedsStore& store, const std::string& key,
                               const CFeedsStore::CItemFields& fields, bool unstored,
                               CStubWriter& writer, CScan& scan) {
  const std::string& version = fields.version;
  // The stub's bytes straight from the item XML; a document only for XML
  // whose saved form is not known without one.
  std::string bytes;
  std::string feedUrl;
  IXMLDOMDocument2Ptr item;
  if (!stubfile::directBytes(fields.xml, bytes, feedUrl)) {
    item = loadDocument(fields.xml);
    try {
      IXMLDOMNodePtr url = item->selectSingleNode("/*/feed-url/text()");
      if (url) feedUrl = url->get_text();
    } catch (...) {
    }
  }
  // A feed of many thousand items fills the folder and the index over many
  // cycles rather than in one.
  if (++scan.perFeed[feedUrl] > kNewItemsPerFeed) {
    if (scan.perFeed[feedUrl] == kNewItemsPerFeed + 1)
      write("scanItems: more new items than " + std::to_string(kNewItemsPerFeed) + " in " +
            CRSSParser::loggedAddress(feedUrl) + "; the rest waits");
    return false;
  }
  auto& previous = scan.previous;
  std::string localId;
  // The new-items look-up already told of an item without a document.
  const bool stored = !unstored && store.containsKey(key);
  if (stored) {
    // The stored record keeps its local id (so the same stub) and its age.
    CLumoraDocument document = store.getDocument(key);
    previous.insert_or_assign(
        key, std::make_pair(document.getProperty("feed-url"), document.getProperty("item-version")));
    document.setProperty("feed-url", feedUrl);
    document.setProperty("item-version", version);
    store.updateDocument(document);
    localId = document.getProperty("local-id");
  } else {
    CLumoraDocument document(
        key, {{"feed-url", feedUrl}, {"item-version", version}, {"item-birthdate", nowText()}});
    // Gives the document its local id.
    store.insertDocument(document);
    localId = document.getProperty("local-id");
  }
  const std::string stub = localIdStubPath(folder_, localId, "qzitem");
  if (!stored) scan.insertedStubs.push_back(stub);
  std::optional<time_t> when;
  try {
    when = utcSeconds(fields.date);
  } catch (const std::exception& e) {
    logger_.write(e, __FILE__, __LINE__);
  }
  if (!item) {
    // The writer removes the record again should the stub fail.
    if (writer.queue(key, stub, std::move(bytes), stored, when)) return true;
    if (writeStub(logger_, stub, bytes, stored, when)) return true;
    undoRecord(store, key, previous);
    return false;
  }
  bool saved = false;
  try {
    // scanItems flushes the cycle's stubs together.
    item->setProperty("SyncOnSave", false);
    item->save(_variant_t(stub));
    saved = true;
  } catch (const _com_error& e) {
    logger_.write(e, __FILE__, __LINE__);
  } catch (...) {
    write("createStub: unknown exception writing file");
  }
  if (!saved) {
    undoRecord(store, key, previous);
    return false;
  }
  if (when) dateStub(logger_, stub, *when);
  return true;
}
