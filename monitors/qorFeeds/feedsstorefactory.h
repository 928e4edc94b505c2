// The process's one feeds store, shared by everyone that holds a factory
// object: the first factory object makes it (the "jet" or "xml" store, as
// the system settings select; "jet" when none is selected, none for any
// other type), each holds one reference, and the last one releases it.
// Making and releasing are serialised on the mutex "Local\hell bug mutex",
// which the mail and PIM store factories share.
#pragma once

#include "monitors/qorFeeds/feedsstore.h"

class CFeedsStoreFactory {
 public:
  CFeedsStoreFactory();
  CFeedsStoreFactory(const CFeedsStoreFactory&) = delete;
  CFeedsStoreFactory& operator=(const CFeedsStoreFactory&) = delete;
  virtual ~CFeedsStoreFactory();

  // The shared store, without a reference of its own; null when none could
  // be made.
  static CFeedsStore* getStore();

  static constexpr const char kMutexName[] = "hell bug mutex";

 private:
  static CFeedsStore* createStore();
  static CFeedsStore* store_;
};
