// The document request and the persistent request queue.
//
// A request is what the filter hook learned about one filtered file: its
// path (also the document's key in the store), the identifier the hook gave
// it, the filter's force-thumbnail flag and the catalog kind as text. Its
// XML form is the element
//   <document-request filename="..." catalog-type="..." force="true|false" id="..."/>
//
// The queue document is "<document-monitor><queue/></document-monitor>" with
// the requests as children of "queue", oldest first. It is kept in a file
// (the service's "DocumentQueue.xml") so that requests survive a restart:
//  - every change is written to the file within the save interval: at once
//    when the last save is older than that, otherwise one interval after the
//    last save, by a saver thread of the queue, so a busy caller never waits
//    for the disk;
//  - a save writes a new file and renames it over the old one, so the file
//    always holds one whole queue; a failed save is logged and tried again
//    one interval later;
//  - a file that is missing or not well-formed loads as the empty queue.
// Between two saves each change is also appended, as one line, to the
// file's journal (the file's path with "-journal"), before the change's
// caller goes on: `recover` replays it over the file, so a process that is
// killed loses no request that it had taken. The journal names the file
// that it continues (its inode and size); a journal that does not name the
// file there now (a save was cut short after its rename) is ignored, since
// that file already holds its changes. Lines: "queue INODE SIZE" first, then
// "+" and a request element's XML, or "-" and the number of the request
// taken out (the file's requests are numbered from 0 in order, then those
// the journal adds).
//
// The document is the queue's stored form and its order; beside it the
// queue keeps its requests in order and by file name, so that finding a
// file's request, taking a request out and counting them cost the same
// however long the queue is (a first indexing queues every file of a disk).
//
// Threads: every operation holds the queue's lock; `lock()` gives it to a
// caller who needs several operations (and work of its own) as one step.
#pragma once

#include "platform/xml/msxml.h"
#include "runtime/locks.h"
#include "runtime/logger.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class CDocumentRequest {
 public:
  CDocumentRequest(std::string filename, std::string id, bool force, std::string catalogType);
  // The four attributes of a "document-request" element; a missing one reads
  // as empty text, "force" is true only when it is exactly "true".
  explicit CDocumentRequest(const MSXML2::IXMLDOMNodePtr& element);
  virtual ~CDocumentRequest() = default;

  // A new "document-request" element of `document` (not yet in its tree)
  // with "filename", "catalog-type", "force" and "id" in that order.
  MSXML2::IXMLDOMElementPtr toElement(const MSXML2::IXMLDOMDocumentPtr& document) const;

  std::string filename;
  std::string id;
  bool force = false;
  std::string catalogType;
};

class CDocumentQueue {
 public:
  static constexpr std::chrono::milliseconds kSaveInterval{1000};

  // The empty queue, kept in the file at `path`; `log` receives the save
  // failures and must outlive the queue.
  CDocumentQueue(std::string path, CSimpleLogger& log,
                 std::chrono::milliseconds saveInterval = kSaveInterval);
  CDocumentQueue(const CDocumentQueue&) = delete;
  CDocumentQueue& operator=(const CDocumentQueue&) = delete;
  // Writes changes not yet saved, then ends the saver thread.
  ~CDocumentQueue();

  // Replaces the queue by the file's; false (and the empty queue) when the
  // file is missing or not well-formed.
  bool load();
  // As load, then the changes that the journal holds since the file's last
  // save; the queue then goes on writing that journal. Returns whether the
  // file loaded. A file that is there but cannot be read is moved aside
  // with its journal (and logged), never saved over.
  bool recover();
  // Whether the document has its "queue" element.
  bool hasQueue() const;

  // Appends the request's element as the newest request.
  void append(const CDocumentRequest& request);
  // The request elements, oldest first, as they are now.
  std::vector<MSXML2::IXMLDOMNodePtr> requests() const;
  // The identifier of the oldest request for `filename`; nothing when no
  // request for it is queued.
  std::optional<std::string> queuedId(const std::string& filename) const;
  // Takes a request element out of the queue (nothing when it is no longer
  // there).
  void remove(const MSXML2::IXMLDOMNodePtr& element);
  size_t size() const;
  // The queue document's text.
  std::string xml() const;

  // Writes the file now. Throws _com_error when it cannot be written.
  void save();

  QOR::CriticalSection& lock() { return lock_; }

 private:
  struct Request {
    MSXML2::IXMLDOMNodePtr element;
    std::string filename;
    // Its number in the journal.
    uint64_t number = 0;
  };
  using Requests = std::list<Request>;

  void reset();
  // Takes the request elements of the document now held into the index,
  // numbered from 0.
  void indexRequests();
  Requests::iterator add(const MSXML2::IXMLDOMNodePtr& element, std::string filename);
  void take(Requests::iterator request);
  // Replays the journal's lines over the file just loaded; the number of
  // changes replayed, or nothing when the journal does not continue it.
  std::optional<size_t> replayJournal();
  // Moves a queue file that failed to load, and its journal, to names of
  // their own beside it; nothing when there is no file.
  void keepUnreadableFile();
  // Appends one line to the journal; a queue without a journal first saves
  // the whole queue (which starts one), and then needs no line. Lock held.
  void journal(const std::string& line);
  // Writes the file, then starts a new journal that continues it. Lock held.
  // Throws _com_error when the file cannot be written.
  void saveLocked();
  void closeJournal();
  // A change that the saver thread is to write.
  void changed();
  void saverLoop();
  void saveNow();

  const std::string path_;
  CSimpleLogger& log_;
  const std::chrono::milliseconds interval_;

  mutable QOR::CriticalSection lock_;
  MSXML2::IXMLDOMDocument2Ptr document_;
  MSXML2::IXMLDOMNodePtr queue_;
  // The request elements of "queue" in the document's order, and per file
  // name its requests, oldest first. Kept in step with the document.
  Requests requests_;
  std::unordered_map<std::string, std::vector<Requests::iterator>> byFilename_;
  uint64_t nextNumber_ = 0;
  // The journal's descriptor, -1 while the queue has none (then the next
  // change saves the whole queue first).
  int journal_ = -1;
  bool journalFailing_ = false;

  std::mutex saverLock_;
  std::condition_variable saverWake_;
  bool dirty_ = false;
  bool stopping_ = false;
  bool failing_ = false;
  // Nothing while the queue has never been saved: its first change is due at
  // once, however recently the machine started.
  std::optional<std::chrono::steady_clock::time_point> lastSave_;
  std::thread saver_;
};
