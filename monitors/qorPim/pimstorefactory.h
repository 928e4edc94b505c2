// The process's one PIM store (monitors/storefactory.h), the "jet" or
// "xml" store of the storage class "pim".
#pragma once

#include "monitors/qorPim/pimstore.h"
#include "monitors/storefactory.h"

struct CPimStoreTraits {
  using Store = CPimStore;
  using Jet = CJetPimStore;
  using Xml = CBasicPimStore;
  static constexpr const char kFactoryName[] = "CPimStoreFactory";
  static constexpr const char kStorageClass[] = "pim";
};

class CPimStoreFactory : public CSharedStoreFactory<CPimStoreTraits> {};
