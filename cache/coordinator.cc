/*
 * Maps each cache key to the retriever leading it; find turns the stored plain pointer into a
 * counted reference for its caller.
 */
#include "cache/coordinator.h"

#include "cache/retriever.h"

CCacheCoordinator& CCacheCoordinator::instance() {
  // Not deleted at exit, so the lock stays usable while static objects are destroyed.
  static CCacheCoordinator* coordinator = new CCacheCoordinator;
  return *coordinator;
}

IRetriever* CCacheCoordinator::find(const std::string& key) {
  auto it = leaders_.find(key);
  if (it == leaders_.end()) return nullptr;
  // A leader being freed withdraws its entry as soon as it gets the lock.
  if (!it->second->tryAddRef()) return nullptr;
  return static_cast<IRetriever*>(it->second);
}

void CCacheCoordinator::add(const std::string& key, CRetriever* retriever) {
  leaders_[key] = retriever;
}

void CCacheCoordinator::remove(const std::string& key, CRetriever* retriever) {
  auto it = leaders_.find(key);
  // A retriever whose entry add has replaced must not erase its successor's.
  if (it != leaders_.end() && it->second == retriever) leaders_.erase(it);
}
