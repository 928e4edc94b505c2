// HashStorage: a class of the tools library whose every method answers
// E_NOTIMPL and writes nothing (class CHashStorage, ProgID
// "Qortools.HashStorage", threading model "Both": free-threaded).
#pragma once

#include "tools/qortools.h"

class CHashStorage : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CHashStorage, &CLSID_HashStorage>,
                     public IDispatchImpl<IHashStorage, &IID_IHashStorage, &LIBID_QORTOOLSLib> {
 public:
  BEGIN_COM_MAP(CHashStorage)
  COM_INTERFACE_ENTRY(IHashStorage)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT open(BSTR path, int16_t mode, LONG* res) override { return E_NOTIMPL; }
  HRESULT put(BSTR key, BSTR value, LONG* res) override { return E_NOTIMPL; }
  HRESULT get(BSTR key, BSTR* value) override { return E_NOTIMPL; }
  HRESULT iterator(IUnknown** ppUnk) override { return E_NOTIMPL; }
  HRESULT hasNext(LONG* res) override { return E_NOTIMPL; }
  HRESULT next(BSTR* key) override { return E_NOTIMPL; }
};
