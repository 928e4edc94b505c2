/*
 * Wraps the operations of a PIM session, which a derived class carries out, in shared failure
 * handling. The interface methods hand their work to `guard`, which turns an exception into a log
 * line and an HRESULT, so it does not cross the COM boundary. A fetch gets the item's document
 * from the derived class and saves it here. The tracing setting is read once, in the constructor,
 * while the client name is kept from one call to the next.
 */
#include "pimsession/pimsession.h"

#include "runtime/interruption.h"
#include "runtime/locks.h"
#include "settings/qorproperties.h"

#include <cctype>

std::string readPimSetting(const char* attribute) {
  IPropertiesPtr properties;
  HRESULT hr = properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL);
  // E_NOINTERFACE passes here with an empty pointer, whose first use below raises E_POINTER as a
  // _com_error, so the caller still sees a failure.
  if (FAILED(hr) && hr != E_NOINTERFACE) _com_issue_error(hr);
  BSTR value;
  hr = properties->getAttributeByPath("pim", attribute, &value);
  if (FAILED(hr)) _com_issue_error(hr);
  // `tolower` is undefined for a negative `char`, which a non-ASCII byte can be, hence the cast.
  for (char& c : value) c = char(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

CPimSession::CPimSession() { tracing_ = isTracing(); }

// Runs inside the constructor, so a setting that cannot be read is logged and counts as off
// instead of stopping the session from being made.
bool CPimSession::isTracing() {
  try {
    if (readPimSetting("tracing") != "true") return false;
    log("CPimSession::isTracing: true", __FILE__, __LINE__);
    return true;
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
  } catch (...) {
    log("CPimSession::isTracing: unknown exception", __FILE__, __LINE__);
  }
  return false;
}

// An HRESULT thrown as a value is a plain integer, so without a handler of its own its code would
// be lost as E_FAIL.
template <class Operation>
HRESULT CPimSession::guard(const char* method, Operation&& operation) {
  try {
    operation();
    return S_OK;
  } catch (HRESULT hr) {
    logHResult(hr, __FILE__, __LINE__);
    return hr;
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
    return e.Error();
  } catch (const std::exception& e) {
    logException(e, __FILE__, __LINE__);
    return E_FAIL;
  } catch (...) {
    log(std::string(method) + ": unknown exception", __FILE__, __LINE__);
    return E_FAIL;
  }
}

HRESULT CPimSession::deleteItem(BSTR itemID, LONG itemType) {
  return guard("CPimSession::deleteItem", [&] { doDeleteItem(itemID, itemType); });
}

HRESULT CPimSession::fetchItem(BSTR itemID, LONG itemType, BSTR savePath) {
  // Declared before `above` and so destroyed after it: the object outlives both the fetch and the
  // priority change.
  CComPtr<IPimSession> self(this);
  // Where the platform lets a thread rise; otherwise it runs as it is.
  QOR::ThreadPriority above(THREAD_PRIORITY_ABOVE_NORMAL);
  return guard("CPimSession::fetchItem", [&] {
    doFetchItem(itemID, itemType, savePath);
  });
}

HRESULT CPimSession::getClientName(BSTR* pClientName) {
  if (!pClientName) return E_POINTER;
  return guard("CPimSession::getClientName", [&] { *pClientName = clientName_; });
}

HRESULT CPimSession::getItemIDs(IPimStore* pPimStore, LONG itemTypeMask,
                                VARIANT_BOOL* pCompleted) {
  if (!pCompleted) return E_POINTER;
  IPimStorePtr store(pPimStore);
  // The walk pumps messages: a release that arrives meanwhile must not free
  // the session under it.
  CComPtr<IPimSession> self(this);
  return guard("CPimSession::getItemIDs", [&] {
    *pCompleted = doGetItemIDs(store, itemTypeMask) ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

HRESULT CPimSession::setClientName(BSTR clientName) {
  return guard("CPimSession::setClientName", [&] { clientName_ = clientName; });
}

void CPimSession::doFetchItem(const std::string& itemID, LONG itemType,
                              const std::string& savePath) {
  log("CPimSession::fetchItem: itemID: " + itemID + " savePath: " + savePath, __FILE__, __LINE__);
  MSXML2::IXMLDOMDocument2Ptr doc = fetchItemDocument(itemID, itemType);
  doc->save(_variant_t(savePath));
}

std::string CPimSession::getTempFile() {
  IqorPropertiesPtr system;
  HRESULT hr = system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) throw hr;
  VARIANT location;
  hr = system->getXPath("/*/repository/user/@location", vtMissing, &location);
  if (FAILED(hr)) throw hr;
  return newRepositoryTempFile(_bstr_t(location).str(), *this, "CPimSession");
}

bool CPimSession::interrupted() {
  return QOR::serviceWantsInterruption<IPimMonitorPtr>(CLSID_PimService, *this, "CPimSession");
}
