// The coordinator through which running retrievals find each other: the
// cache key of each running retrieval and the retriever that leads it.
// One per process (`CCacheCoordinator::instance`). Callers hold the lock
// around find, add and remove; the lock is re-entrant for its owner.
#pragma once

#include "cache/qorcache.h"

#include <map>
#include <mutex>
#include <string>

class CRetriever;

class CCacheCoordinator {
 public:
  static CCacheCoordinator& instance();

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // The leader registered under key, with a reference of its own; null
  // when there is none.
  IRetriever* find(const std::string& key);
  // Registers `retriever` under key, replacing any entry.
  void add(const std::string& key, CRetriever* retriever);
  // Erases the entry of key when `retriever` holds it.
  void remove(const std::string& key, CRetriever* retriever);

 private:
  std::recursive_mutex mutex_;
  // No references: a retriever withdraws its entry before it is freed.
  std::map<std::string, CRetriever*> leaders_;
};

// Holds the coordinator's lock for a scope.
class CCoordinatorLock {
 public:
  CCoordinatorLock() { CCacheCoordinator::instance().lock(); }
  ~CCoordinatorLock() { CCacheCoordinator::instance().unlock(); }
  CCoordinatorLock(const CCoordinatorLock&) = delete;
  CCoordinatorLock& operator=(const CCoordinatorLock&) = delete;
};
