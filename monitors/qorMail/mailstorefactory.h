// The process's one mail store (monitors/storefactory.h), the "jet" or
// "xml" store of the storage class "email".
#pragma once

#include "monitors/qorMail/mailstore.h"
#include "monitors/storefactory.h"

struct CMailStoreTraits {
  using Store = CMailStore;
  using Jet = CJetMailStore;
  using Xml = CBasicMailStore;
  static constexpr const char kFactoryName[] = "CMailStoreFactory";
  static constexpr const char kStorageClass[] = "email";
};

class CMailStoreFactory : public CSharedStoreFactory<CMailStoreTraits> {};
