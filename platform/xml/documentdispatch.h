// A live document (or node) as an automation object: `xml` (get) reads its
// text and, on a document, `loadXML(text)` replaces it, for callers that
// reach documents by IDispatch alone (page script, other programs). Defined
// in this header so that the object holds the module lock of the program or
// library that makes it.
//
// Across programs: an object that answers the document interfaces (a
// node's, below) is a document and travels as its text (byvalue.cc); the
// automation object of a live document (documentDispatch) answers no node
// interface and stays one object that its holder shares.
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
  // What other interfaces a caller gets: none, or the node's own (native
  // callers that ask for the node's interfaces get the node).
  enum class Others { kNone, kTheNodes };

  CDocumentDispatch(MSXML2::IXMLDOMNodePtr node, Others others) : node_(std::move(node)), others_(others) {
    com::moduleLock();
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || (iid == IID_IAgileObject && others_ == Others::kNone)) {
      *object = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    if (others_ == Others::kTheNodes) return node_.GetInterfacePtr()->QueryInterface(iid, object);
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
        if (result) *result = _variant_t(node_->get_xml());
        return S_OK;
      }
      MSXML2::IXMLDOMDocumentPtr document = node_;
      if (id == kLoadXml && (flags & DISPATCH_METHOD) && document) {
        if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        _variant_t text(params->rgvarg[0]);
        HRESULT hr = VariantChangeType(&text, &text, 0, VT_BSTR);
        if (FAILED(hr)) return hr;
        const VARIANT_BOOL loaded = document->loadXML(text.bstrVal);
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
  MSXML2::IXMLDOMNodePtr node_;
  const Others others_;
  std::atomic<LONG> refs_{0};
};

// The automation object of `document`, shared with whoever it is handed
// to, with one reference for the caller.
inline HRESULT documentDispatch(const MSXML2::IXMLDOMDocument2Ptr& document, IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!document) return E_POINTER;
  auto* object = new (std::nothrow) CDocumentDispatch(document, CDocumentDispatch::Others::kNone);
  if (!object) return E_OUTOFMEMORY;
  object->AddRef();
  *out = object;
  return S_OK;
}

// `node` for script beside native callers: IDispatch answers by name, every
// other interface is the node's. One reference for the caller.
inline IUnknown* nodeDispatch(const MSXML2::IXMLDOMNodePtr& node) {
  auto* object = new CDocumentDispatch(node, CDocumentDispatch::Others::kTheNodes);
  object->AddRef();
  return static_cast<IDispatch*>(object);
}

}  // namespace documentdispatch
