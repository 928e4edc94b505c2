// The query parser object.
#include "tools/queryparser.h"

#include "querylang/querylang.h"

HRESULT CQueryParser::parse(BSTR query, BSTR* xml) {
  if (!xml) return E_POINTER;
  try {
    CParseStatus status;
    MSXML2::IXMLDOMDocument2Ptr tree = parseQuery(status, query);
    *xml = tree->get_xml();
    return S_OK;
  } catch (...) {
    // No exception may cross the COM boundary; the caller gets an HRESULT and *xml stays as it
    // was.
    return ComResultOfCurrentException();
  }
}
