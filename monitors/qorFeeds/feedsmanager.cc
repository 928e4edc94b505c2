/*
 * Translates between an item's key and its stub file, and carries out the operations on single
 * items. Both directions go through the store: a key finds the document whose local id gives the
 * path, and a path's base name is the local id that finds the document and its key. Preservation
 * is kept only in the file's read-only attribute, so it needs no store. Work that can throw runs
 * inside managerGuarded, which logs the failure and returns an HRESULT.
 */
#include "monitors/qorFeeds/feedsmanager.h"

#include "monitors/managerguard.h"
#include "monitors/roadsupport.h"
#include "monitors/qorFeeds/feedsstorefactory.h"
#include "platform/win/folders.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace {

// Changes one bit and keeps the others: 0x20 becomes 0x21 and goes back to 0x20. A missing file is
// passed over silently, so preserving an absent stub still returns S_OK.
void setReadOnly(const std::string& path, bool readOnly) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  SetFileAttributesW(path.c_str(), readOnly ? attributes | FILE_ATTRIBUTE_READONLY
                                            : attributes & ~FILE_ATTRIBUTE_READONLY);
}

}  // namespace

std::string CFeedsManager::getFeedsFolder() {
  IPropertiesPtr user;
  ComCheck(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  BSTR folder;
  ComCheck(user->getUserFeedsPath(&folder));
  return folder;
}

std::string CFeedsManager::stubPath(CStore& store, const std::string& feedsFolder,
                                    const std::string& key) {
  // Local id 1234 gives "34/1234.qzitem" below the feeds folder, and 7 gives "07/7.qzitem".
  return localIdStubPath(feedsFolder, store.getDocument(key).getProperty("local-id"), "qzitem");
}

std::string CFeedsManager::keyOf(CStore& store, const std::string& stub) {
  // The number selects the lookup by local id, where stubPath looks up by key. The folder part of
  // the path plays no role.
  return store.getDocument(numberOf(getFileBaseName(stub))).getProperty("key");
}

// A stub that is not there keeps nothing: its item must be free to go, and
// to come back when its feed is checked again.
bool CFeedsManager::isPreserved(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would pass
  // as read-only.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool CFeedsManager::isStubPath(const std::string& feedsFolder, const std::string& path) {
  return isRoadStub(feedsFolder, path, "qzitem");
}

HRESULT CFeedsManager::deleteItem(BSTR path) {
  log("CFeedsManager::deleteItem", __FILE__, __LINE__);
  return managerGuarded(*this, "CFeedsManager::deleteItem", [&] {
    // Declared first because the store reference comes from it and is used to the end of the
    // operation.
    CFeedsStoreFactory factory;
    CFeedsStore& store = factory.require("CFeedsManager::deleteItem");
    const std::string folder = getFeedsFolder();
    // The item is picked by the path's base name: any other path would
    // delete an item the caller never named.
    requireRoadStub(folder, path, "qzitem");
    const std::string key = keyOf(store, path);
    const std::string stub = stubPath(store, folder, key);
    // The stub goes before the document: if deleteStub throws, the document is still there to lead
    // to the stub, and the deletion can be asked for again.
    deleteStub(stub, path, folder, "qzitem");
    store.removeDocument(key);
  });
}

HRESULT CFeedsManager::openFeed(BSTR feedXML, IFeed** ppFeed) {
  log("CFeedsManager::openFeed", __FILE__, __LINE__);
  if (!ppFeed) return E_POINTER;
  return managerGuarded(*this, "CFeedsManager::openFeed", [&] {
    *ppFeed = nullptr;
    // Owns the new feed until Detach hands the reference to the caller, so a throw in between
    // releases it and leaves *ppFeed null.
    IFeedPtr feed;
    const HRESULT hr = feed.CreateInstance("QORMonitor.RSSFeed", nullptr, CLSCTX_ALL);
    if (FAILED(hr)) {
      // The real cause is logged here because E_FAIL replaces it on the next line, and the guard
      // sees only that.
      logHResult(hr, __FILE__, __LINE__);
      throw HRESULT(E_FAIL);
    }
    feed->connect(feedXML);
    *ppFeed = feed.Detach();
  });
}

HRESULT CFeedsManager::key2stub(BSTR key, BSTR* pStub) {
  if (!pStub) return E_POINTER;
  return managerGuarded(*this, "CFeedsManager::key2stub", [&] {
    // More than a lookup: stubPath also makes the item's two-digit folder.
    const std::string folder = getFeedsFolder();
    CFeedsStoreFactory factory;
    *pStub = stubPath(factory.require("CFeedsManager::key2stub"), folder, key);
  });
}

HRESULT CFeedsManager::stub2key(BSTR stub, BSTR* pKey) {
  if (!pKey) return E_POINTER;
  return managerGuarded(*this, "CFeedsManager::stub2key", [&] {
    CFeedsStoreFactory factory;
    *pKey = keyOf(factory.require("CFeedsManager::stub2key"), stub);
  });
}

// Only a stub of the feeds folder is marked: any other file of the user's
// is none of this road's business.
HRESULT CFeedsManager::preserveItem(BSTR path) {
  return managerGuarded(*this, "CFeedsManager::preserveItem", [&] {
    // Throws for a path that is no stub before any attribute is touched.
    requireRoadStub(getFeedsFolder(), path, "qzitem");
    setReadOnly(path, true);
  });
}

HRESULT CFeedsManager::unpreserveItem(BSTR path) {
  return managerGuarded(*this, "CFeedsManager::unpreserveItem", [&] {
    requireRoadStub(getFeedsFolder(), path, "qzitem");
    setReadOnly(path, false);
  });
}

// Does without the guard and the log, as it only reads file attributes. A path with no file behind
// it gives VARIANT_FALSE and S_OK, not an error.
HRESULT CFeedsManager::isPreservedItem(BSTR path, VARIANT_BOOL* preserved) {
  if (!preserved) return E_POINTER;
  *preserved = isPreserved(path) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
