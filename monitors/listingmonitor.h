// The cycle of the mail and PIM monitors (monitors/sourcemonitor.h for the
// thread): the road's session lists every item into the store's listing,
// and the monitor brings the stubs in step with it. One cycle:
//   1. skips itself (asking for a rescan) while more than half a check
//      size of stubs wait to be filtered;
//   2. lists the items; a listing that could not read everything skips
//      step 3, so nothing is deleted on a partial view, yet the items it
//      did list are stubbed: one unreadable message must not hold back
//      every new one. A road whose listing goes part by part (the PIM
//      kinds) still has step 3 for the parts read whole;
//   3. deletes the stubs and records of items no longer listed; a stub
//      that cannot be deleted keeps its record, so a later cycle deletes it;
//   4. writes empty stubs, dated with the item's date, for at most a check
//      size of new (or changed) items, newest first (the check size is the
//      road's rate, or a twentieth of the listing rounded to 50 when that
//      is more);
//   5. asks the indexer to rescan the road's folder when anything changed.
//
// `Road` names the road:
//   Store, Factory, kFactoryName ("CMailStoreFactory")
//   kRateAttribute  ("message-rate"), kUnits ("messages"), kListingName
//   ("getMessageIDs"), kScanName ("scanMessages")
//   static LONG listedCount(Store&), putTotalCount(Store&, LONG),
//   newKeys(Store&, keys, maxCount), std::string listedID(Store&, key),
//   DATE listedDate(Store&, key),
//   void record(Store&, key, id)        writes the item's record
//   std::string stubPath(Store&, folder, key)
#pragma once

#include "monitors/roadsupport.h"
#include "monitors/sourcemonitor.h"
#include "runtime/datetime.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"


#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

// The pure rules of the cycle.
struct CListingRules {
  // The check size after a listing of `count` items.
  static LONG checkSizeFor(LONG rate, LONG count) {
    const LONG t = count / 20;
    // A twentieth below 25 rounds to 0, which would take every new item.
    if (rate < t) return std::max(((t + 25) / 50) * 50, rate);
    return rate;
  }
  // Whether a cycle waits for the filters: `checkSize` 0 before the first
  // listing, when the rate stands in.
  static bool backlogged(LONG unfiltered, LONG checkSize, LONG rate) {
    const LONG limit = (checkSize > 0 ? checkSize : rate) / 2;
    return unfiltered > limit;
  }
};

template <class Road>
class CListingMonitor : public CSourceMonitor, public CListingRules {
 public:
  using Store = typename Road::Store;

  using CSourceMonitor::CSourceMonitor;

  // Milliseconds of the parts of the last cycle.
  struct CycleTimes {
    DWORD listing = 0;
    DWORD deletions = 0;
    DWORD stubs = 0;
  };

  // Steps 1 to 5 above over the store; `checkSize` carries from cycle to
  // cycle. False when the cycle ended early.
  bool cycle(Store& store, LONG& checkSize) {
    times_ = {};
    const LONG unfiltered = store.getFilteredCount(false);
    if (backlogged(unfiltered, checkSize, rate_)) {
      write(std::to_string(unfiltered) + " unfiltered " + Road::kUnits + "... skipping cycle.");
      requestRescan();
      return false;
    }
    const Listed listed = getIDs(store);
    if (listed == Listed::kNothing) return false;
    if (isInterrupted(0)) return false;
    int deleted = 0;
    if (listed == Listed::kAll || listed == Listed::kWholeParts) {
      write("Synchronize deletions...");
      deleted = syncDeletions(store, listed == Listed::kAll);
      write("... done synchronizing deletions.");
      if (isInterrupted(0)) {
        store.endCycle();
        return false;
      }
    }
    checkSize = checkSizeFor(rate_, Road::listedCount(store));
    write(std::string("Check current ") + Road::kUnits + "...");
    const int created = scanItems(store, checkSize);
    write(std::string("... done checking current ") + Road::kUnits + ".");
    // Whatever this cycle changed survives a crash of the process.
    store.endCycle();
    if (isInterrupted(0)) return false;
    if (created > 0 || deleted > 0) requestRescan();
    write("... cycle ends.");
    return listed == Listed::kAll;
  }

  // Reads the settings of the next wait.
  void setPerformance() {
    const bool idleMode = lowered(attribute("idle-mode")) == "true";
    rate_ = number(Road::kRateAttribute);
    backgroundWait_ = DWORD(number("check-interval")) * 60000;
    idleWait_ = DWORD(number("idle-trigger")) * 60000;
    if (turbo_) {
      backgroundWait_ /= 1000;
      idleWait_ /= 1000;
    }
    setIdleMode(idleMode, idleWait_, names_.threadName);
  }
  CycleTimes lastCycle() const { return times_; }

 protected:
  // kWholeParts: some parts could not be read whole, the others were;
  // wasReadWhole says which part an item's record lies in.
  enum class Listing { kNoSession, kIncomplete, kWholeParts, kComplete };
  // Opens the road's session and has it list the items into the store;
  // kNoSession (logged) when none opens. Throws what the session throws.
  virtual Listing listItems(Store& store) = 0;
  // After a kWholeParts listing: whether the record `key` lies in a part
  // that was read whole, so that its item, not listed, is gone.
  virtual bool wasReadWhole(Store&, const std::string&) { return false; }

  DWORD prepareWait() override {
    setPerformance();
    return inIdleMode() ? idleWait_ : backgroundWait_;
  }
  bool runCycle() override {
    typename Road::Factory factory;
    Store* store = factory.store();
    if (!store) {
      write(std::string("run: ") + Road::kFactoryName + "::getStore failed");
      return false;
    }
    cycle(*store, checkSize_);
    return true;
  }

 private:
  // What a listing gave: nothing to go on (no session, or it threw), the
  // items it could read, those and every item of some parts, or every item.
  enum class Listed { kNothing, kPart, kWholeParts, kAll };
  Listed getIDs(Store& store) {
    const std::string name = Road::kListingName;
    CStopWatch watch;
    watch.start();
    LONG count = 0;
    Listed listed = Listed::kNothing;
    try {
      const Listing listing = listItems(store);
      if (listing != Listing::kNoSession) {
        const bool complete = listing == Listing::kComplete;
        if (!complete) write(name + ": Incomplete.");
        count = Road::listedCount(store);
        if (complete) Road::putTotalCount(store, count);
        listed = complete                              ? Listed::kAll
                 : listing == Listing::kWholeParts ? Listed::kWholeParts
                                                   : Listed::kPart;
      }
    } catch (const CLumoraStorageException& e) {
      logger_.write(e, __FILE__, __LINE__);
    } catch (const _com_error& e) {
      logger_.write(e, __FILE__, __LINE__);
    } catch (const std::exception& e) {
      logger_.write(e, __FILE__, __LINE__);
    } catch (...) {
      write(name + ": unknown exception");
    }
    times_.listing = watch.finish();
    std::ostringstream line;
    line << name << ": elapsed: " << times_.listing << " millis scanned: " << count;
    write(line.str());
    return listed;
  }

  // `all`: every part was read whole; otherwise only the records of parts
  // read whole go.
  int syncDeletions(Store& store, bool all) {
    CStopWatch watch;
    watch.start();
    int scanned = 0;
    int deleted = 0;
    try {
      std::vector<std::string> keys;
      store.getDeletedKeys(keys);
      for (const std::string& key : keys) {
        if (isInterrupted(0)) break;
        if (!all && !wasReadWhole(store, key)) continue;
        ++scanned;
        if (tracing_) write("syncDeletions: deleting " + key);
        try {
          if (!removeStub(Road::stubPath(store, folder_, key))) continue;
          ++deleted;
          store.removeDocument(key);
        } catch (const CLumoraException& e) {
          logger_.write(e, __FILE__, __LINE__);
        } catch (const _com_error& e) {
          logger_.write(e, __FILE__, __LINE__);
        } catch (HRESULT) {
          // A key that names no stub: its record goes all the same.
          logger_.write("syncDeletions: no stub for " + key + "\n", __FILE__, __LINE__);
          store.removeDocument(key);
        }
      }
    } catch (const CLumoraException& e) {
      logger_.write(e, __FILE__, __LINE__);
    } catch (const _com_error& e) {
      logger_.write(e, __FILE__, __LINE__);
    } catch (const std::exception& e) {
      logger_.write(e, __FILE__, __LINE__);
    } catch (...) {
      write("syncDeletions: unknown exception");
    }
    times_.deletions = watch.finish();
    std::ostringstream line;
    line << "syncDeletions: elapsed: " << times_.deletions << " millis scanned: " << scanned
         << " deleted: " << deleted;
    write(line.str());
    return deleted;
  }

  int scanItems(Store& store, LONG checkSize) {
    const std::string name = Road::kScanName;
    CStopWatch watch;
    watch.start();
    int scanned = 0;
    int created = 0;
    try {
      std::vector<std::string> keys;
      Road::newKeys(store, keys, checkSize);
      for (const std::string& key : keys) {
        if (isInterrupted(0)) break;
        ++scanned;
        const std::string id = Road::listedID(store, key);
        if (tracing_) write(name + ": creating " + key);
        if (createStub(store, key, id)) ++created;
      }
    } catch (const CLumoraException& e) {
      logger_.write(e, __FILE__, __LINE__);
    } catch (const _com_error& e) {
      logger_.write(e, __FILE__, __LINE__);
    } catch (const std::exception& e) {
      logger_.write(e, __FILE__, __LINE__);
    } catch (...) {
      write(name + ": unknown exception");
    }
    times_.stubs = watch.finish();
    std::ostringstream line;
    line << name << ": elapsed: " << times_.stubs << " millis scanned: " << scanned
         << " created: " << created;
    write(line.str());
    return created;
  }

  bool createStub(Store& store, const std::string& key, const std::string& id) {
    try {
      // A changed item keeps its record, so its stub path, until its stub
      // is written again: a stub that cannot be (the failed open truncates
      // nothing) stays with the record it can be found and deleted by, and
      // the next cycle tries again. A new item needs its record first, for
      // its local id.
      if (store.containsKey(key)) {
        if (!writeEmptyStub(Road::stubPath(store, folder_, key), Road::listedDate(store, key)))
          return false;
        Road::record(store, key, id);
        return true;
      }
      Road::record(store, key, id);
      const std::string stub = Road::stubPath(store, folder_, key);
      if (!writeEmptyStub(stub, Road::listedDate(store, key))) {
        store.removeDocument(key);
        return false;
      }
      return true;
    } catch (const CLumoraException& e) {
      logger_.write(e, __FILE__, __LINE__);
    } catch (const _com_error& e) {
      logger_.write(e, __FILE__, __LINE__);
    } catch (const std::exception& e) {
      logger_.write(e, __FILE__, __LINE__);
    } catch (...) {
      write("createStub: unknown exception");
    }
    return false;
  }

  LONG rate_ = 400;
  DWORD backgroundWait_ = INFINITE;
  DWORD idleWait_ = 60000;
  CycleTimes times_;
  // Carries from cycle to cycle of the thread.
  LONG checkSize_ = 0;
};
