// QueryParser: the query text a user typed as the query tree XML of the
// query language, so that pages build order requests as the programs do
// (class CQueryParser, ProgID "qortools.QueryParser").
#pragma once

#include "tools/qortools.h"

class CQueryParser : public CComObjectRootEx<CComSingleThreadModel>,
                     public CComCoClass<CQueryParser, &CLSID_QueryParser>,
                     public IDispatchImpl<IQueryParser, &IID_IQueryParser, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CQueryParser)
  COM_INTERFACE_ENTRY(IQueryParser)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // The XML text of the tree parseQuery builds (a null text counts as
  // empty, which gives the XML of an empty document). The tree is returned
  // whether or not the whole text parsed, as parseQuery returns it.
  HRESULT parse(BSTR query, BSTR* xml) override;
};
