// The process's one feeds store (monitors/storefactory.h), the "jet" or
// "xml" store of the storage class "feeds".
#pragma once

#include "monitors/qorFeeds/feedsstore.h"
#include "monitors/storefactory.h"

struct CFeedsStoreTraits {
  using Store = CFeedsStore;
  using Jet = CJetFeedsStore;
  using Xml = CBasicFeedsStore;
  static constexpr const char kFactoryName[] = "CFeedsStoreFactory";
  static constexpr const char kStorageClass[] = "feeds";
};

class CFeedsStoreFactory : public CSharedStoreFactory<CFeedsStoreTraits> {};
