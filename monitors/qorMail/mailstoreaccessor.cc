/*
 * Hands both calls to the accessor base and supplies only what is particular to mail: the function
 * that turns a stub path into a key, and the count to read.
 */
#include "monitors/qorMail/mailstoreaccessor.h"

#include "monitors/qorMail/mailmanager.h"

HRESULT CMailStoreAccessor::get(BSTR path, BSTR* pDocumentXML) {
  if (!pDocumentXML) return E_POINTER;
  log("CMailStoreAccessor::get", __FILE__, __LINE__);
  return getRecord(path, pDocumentXML, &CMailManager::keyOf);
}

HRESULT CMailStoreAccessor::getTotalMessageCount(LONG* pCount) {
  return getCount(pCount, [](CMailStore& store) { return store.getTotalMessageCount(); });
}
