// LumoraStorageAccessor: the service's document store for other programs.
// Each method forwards to one operation of the store (runtime/store.h);
// records cross as the document record's XML text.
//
// Results: a record not found (getDocument, removeDocument) E_INVALIDARG; a
// storage failure E_FAIL; a COM error its code; all with a description in
// the error info. Creating the object makes and starts the store when
// there is none; a store that cannot start fails the creation.
//
// LumoraDocumentAccessor is registered with the service's classes and has
// no members of its own.
#pragma once

#include "indexsvc/qorLumoraSvc/service.h"
#include "runtime/store.h"

#include <memory>

class CLumoraStorageAccessor
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CLumoraStorageAccessor, &CLSID_LumoraStorageAccessor>,
      public IDispatchImpl<ILumoraStorageAccessor> {
 public:
  DECLARE_NOT_AGGREGATABLE(CLumoraStorageAccessor)

  BEGIN_COM_MAP(CLumoraStorageAccessor)
  COM_INTERFACE_ENTRY(ILumoraStorageAccessor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();

  HRESULT clearStorage() override;
  HRESULT insertDocument(BSTR docXML) override;
  HRESULT updateDocument(BSTR docXML) override;
  HRESULT removeDocument(BSTR key) override;
  HRESULT getDocument(BSTR key, BSTR* docXML) override;
  // The store's aggregate counts over "CatalogType".
  HRESULT getCatalogCounts(BSTR* catalogCountsXML) override;
  HRESULT getDocumentCount(BSTR constraint, LONG* count) override;
  HRESULT getAggregateCounts(BSTR column, BSTR constraint, BSTR* xml) override;
  HRESULT toXML(BSTR constraint, LONG count, BSTR* xml) override;
  // The document monitor's syncDeletions on the caller's thread (the
  // monitor is made and started when there is none); always S_OK.
  HRESULT syncDeletions() override;

 private:
  template <class Body>
  HRESULT forward(Body&& body);

  std::shared_ptr<CStore> store_;
};

class CLumoraDocumentAccessor
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CLumoraDocumentAccessor, &CLSID_LumoraDocumentAccessor>,
      public IDispatchImpl<ILumoraObject> {
 public:
  DECLARE_NOT_AGGREGATABLE(CLumoraDocumentAccessor)

  BEGIN_COM_MAP(CLumoraDocumentAccessor)
  COM_INTERFACE_ENTRY(ILumoraObject)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
};
