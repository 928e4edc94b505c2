// A live document as an automation object: `xml` (get) reads its text and
// `loadXML(text)` replaces it, for callers that reach documents by IDispatch
// alone (page script, other programs). Defined in this header so that the
// object holds the module lock of the program or library that makes it.
#pragma once

#include "platform/com/dispatch.h"
#include "platform/com/object.h"
#include "platform/xml/msxml.h"

#include <atomic>
#include <new>
#include <strings.h>

namespace documentdispatch {

class CDocumentDispatch final : public IDispatch {
 public:
  explicit CDocumentDispatch(MSXML2::IXMLDOMDocument2Ptr document) : document_(std::move(document)) {
    com::moduleLock();
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IAgileObject) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ULONG(++refs_); }
  ULONG Release() override {
    const LONG left = --refs_;
    if (left == 0) delete this;
    return ULONG(left);
  }

  HRESULT GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID, DISPID* ids) override {
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      if (strcasecmp(names[i], "xml") == 0) {
        ids[i] = kXml;
      } else if (strcasecmp(names[i], "loadXML") == 0) {
        ids[i] = kLoadXml;
      } else {
        ids[i] = DISPID_UNKNOWN;
        hr = DISP_E_UNKNOWNNAME;
      }
    }
    return hr;
  }

  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    try {
      if (id == kXml && (flags & DISPATCH_PROPERTYGET)) {
        if (result) *result = _variant_t(document_->get_xml());
        return S_OK;
      }
      if (id == kLoadXml && (flags & DISPATCH_METHOD)) {
        if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        _variant_t text(params->rgvarg[0]);
        HRESULT hr = VariantChangeType(&text, &text, 0, VT_BSTR);
        if (FAILED(hr)) return hr;
        const VARIANT_BOOL loaded = document_->loadXML(text.bstrVal);
        if (result) *result = _variant_t(loaded == VARIANT_TRUE);
        return S_OK;
      }
      return DISP_E_MEMBERNOTFOUND;
    } catch (...) {
      return ComResultOfCurrentException();
    }
  }

 private:
  ~CDocumentDispatch() { com::moduleUnlock(); }
  static constexpr DISPID kXml = 1;
  static constexpr DISPID kLoadXml = 2;
  MSXML2::IXMLDOMDocument2Ptr document_;
  std::atomic<LONG> refs_{0};
};

// The automation object of `document`, with one reference for the caller.
inline HRESULT documentDispatch(const MSXML2::IXMLDOMDocument2Ptr& document, IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!document) return E_POINTER;
  auto* object = new (std::nothrow) CDocumentDispatch(document);
  if (!object) return E_OUTOFMEMORY;
  object->AddRef();
  *out = object;
  return S_OK;
}

}  // namespace documentdispatch
