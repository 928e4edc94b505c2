// The catalog activity model of the activity console: one object per
// configured catalog that the content index has, refreshed every three
// seconds by one worker thread (`CCatalogActivityManager`), read by the
// console's window without a lock.
//
// Counts and percentages are 32-bit atomics: the worker writes each whole,
// the window may see values of two refresh rounds side by side, which the
// display accepts. The catalog list is fixed when the manager is built.
// A refresh step that fails is logged to the "CAM" log and leaves the
// values it would have written as they were.
#pragma once

#include "platform/win/types.h"
#include "platform/xml/msxml.h"
#include "runtime/daemon.h"
#include "runtime/logger.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CCatalogActivityManager;

namespace console {

// floor(min(indexed, total) / total * 100 + 0.5); 0 when total <= 0.
int32_t percentComplete(int64_t indexed, int64_t total);
// 100 when total < 1, else as percentComplete.
int32_t overallPercent(int64_t indexed, int64_t total);
// 100 when total < 1; else (total - pending) / total * 100 + 0.5 truncated,
// kept within 0..100 (a pending count above the total would go negative).
int32_t thumbnailPercent(int32_t total, int32_t pending);
// The catalog's state bits of SetCatalogState (CICAT_GET_STATE) as text.
std::string stateText(DWORD state);
// CI_STATE::eState as text: "Running" for 0, else the bits' names joined
// with ", ".
std::string statusText(DWORD state);
// The settings' paused marks of the configured catalogs by type, from one
// settings read (a catalog's own `isPaused` costs one read each). A type
// missing from the map is not marked. Throws _com_error.
std::map<std::string, bool> readPausedMarks();
// A decimal text as a 32-bit integer; throws _com_error
// (DISP_E_TYPEMISMATCH) for any other text.
int32_t toInt32(const std::string& text);

}  // namespace console

class CCatalogActivity {
 public:
  CCatalogActivity(CCatalogActivityManager* manager, std::string name, std::string description,
                   std::string type, bool pausable);
  CCatalogActivity(const CCatalogActivity&) = delete;
  CCatalogActivity& operator=(const CCatalogActivity&) = delete;
  virtual ~CCatalogActivity() = default;

  virtual int32_t percentComplete() const;
  virtual bool isEnabled();
  // The content index's own paused state; false on any error.
  virtual bool isPausedInIndexer();
  // The settings' "paused" mark of the catalog (exactly "true"); false on
  // any error.
  virtual bool isPaused();
  // Pauses or starts the catalog in the index (waiting up to 20 seconds),
  // then marks it; any error ends it silently.
  virtual void setPaused(bool pause);
  virtual void calculateTotalCount();
  void calculateThumbnailCount();
  void calculateIndexedCount();
  void calculateToIndexCount();

  // The catalog's state and status texts, asked of the index now; COM
  // errors are thrown.
  std::string getStateText() const;
  std::string getStatusText() const;

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const std::string& type() const { return type_; }
  bool isPausable() const { return pausable_; }

  int32_t total() const { return total_; }
  int32_t toThumbnail() const { return toThumbnail_; }
  int32_t indexed() const { return indexed_; }
  int32_t toIndex() const { return toIndex_; }
  int32_t deferred() const { return deferred_; }
  // For tests of the rules above.
  void setCounts(int32_t total, int32_t indexed, int32_t toIndex) {
    total_ = total;
    indexed_ = indexed;
    toIndex_ = toIndex;
  }

 protected:
  CCatalogActivityManager* manager_;
  std::string name_, description_, type_;
  bool pausable_;
  std::atomic<int32_t> total_{0}, toThumbnail_{0}, indexed_{0}, toIndex_{0}, deferred_{0};
};

class CNetworkCatalogActivity : public CCatalogActivity {
  using CCatalogActivity::CCatalogActivity;
};

class CArchiveCatalogActivity : public CCatalogActivity {
  using CCatalogActivity::CCatalogActivity;
};

// Mail and PIM: enabled as their monitor services say; while the service
// is enabled and not paused the total is the monitor store's count and
// the indexed count is kept at or below it.
class CMailCatalogActivity : public CCatalogActivity {
 public:
  using CCatalogActivity::CCatalogActivity;
  bool isEnabled() override;
  void calculateTotalCount() override;
};

class CPimCatalogActivity : public CCatalogActivity {
 public:
  using CCatalogActivity::CCatalogActivity;
  bool isEnabled() override;
  void calculateTotalCount() override;
};

class CFeedsCatalogActivity : public CCatalogActivity {
 public:
  using CCatalogActivity::CCatalogActivity;
  bool isEnabled() override;
};

class CCatalogActivityManager : public CDaemon {
 public:
  // Enumerates the configured catalogs the index has (in catalog type
  // table order); does not start the worker.
  CCatalogActivityManager();
  ~CCatalogActivityManager() override;

  // Copies of the pointers; the objects stay the manager's.
  std::vector<CCatalogActivity*> getCatalogs() const;
  // Exact comparisons; null when none.
  CCatalogActivity* findCatalogByName(const std::string& name) const;
  CCatalogActivity* findCatalogByType(const std::string& type) const;

  int32_t overallPercent() const { return overallPercent_; }
  int32_t thumbnailPercent() const { return thumbnailPercent_; }
  int32_t thumbnailTotal() const { return thumbnailTotal_; }
  int32_t thumbnailPending() const { return thumbnailPending_; }
  int32_t thumbnailComplete() const { return thumbnailComplete_; }

  // One refresh round on the calling thread (which must have COM). It
  // ends early, between steps, once `stopped` answers true.
  void refresh(const std::function<bool()>& stopped);
  // The two documents the worker loads; the catalogs read them.
  const MSXML2::IXMLDOMDocument2Ptr& thumbnailQueue() const { return thumbnailQueue_; }
  const MSXML2::IXMLDOMDocument2Ptr& catalogCounts() const { return catalogCounts_; }

  CSimpleLogger& logger() { return logger_; }
  void logError(const char* step, const _com_error& e);

  static constexpr DWORD kInterval = 3000;

 protected:
  bool initInstance() override;
  DWORD run() override;
  void exitInstance() override;

 private:
  void calculatePctComplete();
  void calculateThumbnailPctComplete();

  CSimpleLogger logger_;
  // Used by the worker only.
  MSXML2::IXMLDOMDocument2Ptr thumbnailQueue_, catalogCounts_;
  std::vector<std::unique_ptr<CCatalogActivity>> catalogs_;
  std::atomic<int32_t> overallPercent_{0}, thumbnailPercent_{0}, thumbnailTotal_{0},
      thumbnailPending_{0}, thumbnailComplete_{0};
};

// The process's manager: built and started (normal priority) by the first
// call.
CCatalogActivityManager* getCatalogActivityManager();
// Stops the worker (waiting at most 5 seconds) and forgets the manager.
void stopCatalogActivityManager();
