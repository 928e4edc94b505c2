/*
 * Passes each COM call on a feed through one guard, which runs the operation supplied by the
 * derived class and turns whatever it throws into an HRESULT. Null out-pointers are refused before
 * the guard, and results are assigned only after the operation has returned. Derived classes also
 * get a temporary file, a message pump and throwIfInterrupted, which a long reading calls to end
 * itself by exception.
 */
#include "monitors/qorFeeds/feed.h"

#include "platform/win/folders.h"
#include "platform/win/msgloop.h"
#include "platform/win/pumpuntil.h"
#include "runtime/files.h"
#include "runtime/interruption.h"
#include "settings/qorproperties.h"

#include <algorithm>
#include <cctype>
#include <utility>

// The setting is read once per object, so a change reaches only feeds created later. isTracing
// handles its own failures, which leave tracing off.
CFeed::CFeed() { tracing = isTracing(); }

template <class Operation>
HRESULT CFeed::guard(const char* method, Operation&& operation, VARIANT_BOOL* pCompleted) {
  return QOR::guardSessionCall<InterruptedException>(*this, method,
                                                   std::forward<Operation>(operation), pCompleted);
}

HRESULT CFeed::connect(BSTR feedXML) {
  // The bool from doConnect goes no further: a derived class has to throw to make connect fail.
  return guard("CFeed::connect", [&] { doConnect(feedXML); });
}

HRESULT CFeed::deleteItem(BSTR itemKey) {
  log("CFeed::deleteItem", __FILE__, __LINE__);
  return guard("CFeed::deleteItem", [&] { doDeleteItem(itemKey); });
}

HRESULT CFeed::feed2xml(BSTR* pXML) {
  if (!pXML) return E_POINTER;
  return guard("CFeed::feed2xml", [&] { *pXML = doFeed2xml(); });
}

HRESULT CFeed::fetchItem(BSTR itemKey, BSTR* pSavePath) {
  if (!pSavePath) return E_POINTER;
  return guard("CFeed::fetchItem", [&] { *pSavePath = doFetchItem(itemKey); });
}

HRESULT CFeed::getFeedItems(IFeedsStore* pFeedsStore, VARIANT_BOOL* pCompleted) {
  if (!pCompleted) return E_POINTER;
  return guard(
      "CFeed::getFeedItems",
      [&] {
        // The smart pointer keeps its own reference to the store during the reading. The flag is
        // set only once the reading has returned, so an interrupted one never reports completion.
        doGetFeedItems(IFeedsStorePtr(pFeedsStore));
        *pCompleted = VARIANT_TRUE;
      },
      pCompleted);
}

HRESULT CFeed::item2html(BSTR itemXML, BSTR* pHTML) {
  if (!pHTML) return E_POINTER;
  return guard("CFeed::item2html", [&] { *pHTML = doItem2html(itemXML); });
}

bool CFeed::isTracing() {
  bool on = false;
  // Builds up to 426 trace whatever the settings say; from 427 on the attribute decides.
  if (getBuildNumber() <= 426) {
    on = true;
  } else {
    try {
      IPropertiesPtr settings;
      HRESULT hr = settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL);
      if (FAILED(hr)) _com_issue_error(hr);
      BSTR value;
      hr = settings->getAttributeByPath("feeds", "tracing", &value);
      if (FAILED(hr)) _com_issue_error(hr);
      // Lower-casing lets "True" and "TRUE" count as well; other values, such as "1", leave
      // tracing off.
      std::transform(value.begin(), value.end(), value.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      on = value == "true";
    } catch (const _com_error& e) {
      logComError(e, __FILE__, __LINE__);
    } catch (...) {
      log("CFeed::isTracing: unknown exception", __FILE__, __LINE__);
    }
  }
  if (on) log("CFeed::isTracing: true", __FILE__, __LINE__);
  return on;
}

std::string CFeed::getTempFile() {
  IqorPropertiesPtr system;
  HRESULT hr = system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) throw hr;
  VARIANT location;
  hr = system->getXPath("/*/repository/user/@location", _variant_t(""), &location);
  if (FAILED(hr)) throw hr;
  const std::string base = _bstr_t(location).str();
  std::string folder = makePath(base, "temp", "");
  if (!createDirectories(folder)) {
    log("CFeed::getTempFile: Could not create temp directory.", __FILE__, __LINE__);
    folder = base;
  }
  std::string path;
  // With a unique number of 0 the call creates the file as well as choosing its name, so the name
  // is taken on return. Deleting the file is up to the caller.
  if (!GetTempFileNameW(folder.c_str(), "qor", 0, path)) {
    logLastError("GetTempFileName", __FILE__, __LINE__);
    const DWORD error = GetLastError();
    // An error code of 0 would convert to S_OK, so E_FAIL stands in. The cast makes the thrown
    // type exactly HRESULT, as a handler for that type needs.
    throw HRESULT(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
  }
  return path;
}

// Drops the pump's answer, so a quit met here does not interrupt the caller; throwIfInterrupted is
// the one that tests it.
void CFeed::pumpMessages() { pumpWaitingMessages(); }

void CFeed::throwIfInterrupted() {
  // A program asked to end stops its reading at once (the quit stays queued).
  if (!pumpWaitingMessages()) throw InterruptedException();
  if (QOR::serviceWantsInterruption<IFeedsMonitorPtr>(CLSID_FeedsService, *this, "CFeed"))
    throw InterruptedException();
}
