#include "broker/qorLumora/order.h"

#include "platform/com/dispatch.h"

#include <strings.h>

namespace qorlumora {

namespace {

// A document as an automation object of this program.
class CDocumentDispatch final : public IDispatch {
 public:
  explicit CDocumentDispatch(MSXML2::IXMLDOMDocument2Ptr document)
      : document_(std::move(document)) {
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

  HRESULT GetIDsOfNames(REFIID, const char* const* names, UINT count, LCID,
                        DISPID* ids) override {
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

  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, UINT*) override {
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
      return resultOfCurrentException();
    }
  }

 private:
  ~CDocumentDispatch() { com::moduleUnlock(); }
  static constexpr DISPID kXml = 1;
  static constexpr DISPID kLoadXml = 2;
  MSXML2::IXMLDOMDocument2Ptr document_;
  std::atomic<LONG> refs_{0};
};

}  // namespace

HRESULT documentDispatch(const MSXML2::IXMLDOMDocument2Ptr& document, IDispatch** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!document) return E_POINTER;
  auto* object = new (std::nothrow) CDocumentDispatch(document);
  if (!object) return E_OUTOFMEMORY;
  object->AddRef();
  *out = object;
  return S_OK;
}

CComPtr<IOrderAdmin> orderAdmin(IUnknown* order) {
  CComPtr<IOrderAdmin> admin;
  if (order) order->QueryInterface(IID_IOrderAdmin, reinterpret_cast<void**>(&admin.p));
  return admin;
}

}  // namespace qorlumora

HRESULT COrder::FinalConstruct() {
  try {
    request_ = MSXML2::createDOMDocument(true);
    response_ = MSXML2::createDOMDocument(true);
    request_->setProperty("SelectionLanguage", "XPath");
    response_->setProperty("SelectionLanguage", "XPath");
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

HRESULT COrder::get_requestDOM(IDispatch** pVal) { return qorlumora::documentDispatch(request_, pVal); }

HRESULT COrder::get_responseDOM(IDispatch** pVal) {
  return qorlumora::documentDispatch(response_, pVal);
}

namespace {

HRESULT documentText(const MSXML2::IXMLDOMDocument2Ptr& document, BSTR* pVal) {
  if (!pVal) return E_POINTER;
  try {
    *pVal = document->get_documentElement() ? document->get_xml() : std::string();
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

HRESULT loadText(const MSXML2::IXMLDOMDocument2Ptr& document, const BSTR& text) {
  try {
    return document->loadXML(text) == VARIANT_TRUE ? S_OK : S_FALSE;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

}  // namespace

HRESULT COrder::get_request(BSTR* pVal) { return documentText(request_, pVal); }
HRESULT COrder::put_request(BSTR newVal) { return loadText(request_, newVal); }
HRESULT COrder::get_response(BSTR* pVal) {
  qorlumora::CStageTimer timer(&stages_, "order.responseText");
  HRESULT hr = documentText(response_, pVal);
  timer.stop();
  // A line of its own: the order's line was written when it completed.
  if (qorlumora::CStageRecord::enabled()) stages_.flush();
  return hr;
}
HRESULT COrder::put_response(BSTR newVal) { return loadText(response_, newVal); }

HRESULT COrder::get_status(tagOrderStatus* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = status_.load();
  return S_OK;
}

HRESULT COrder::setStatus(tagOrderStatus status) {
  status_ = status;
  return S_OK;
}

HRESULT COrder::save(BSTR path) {
  try {
    MSXML2::IXMLDOMElementPtr request = request_->get_documentElement();
    MSXML2::IXMLDOMElementPtr response = response_->get_documentElement();
    if (!request || !response) return S_OK;
    MSXML2::IXMLDOMDocument2Ptr file = MSXML2::createDOMDocument(true);
    if (file->loadXML("<order>" + request->get_xml() + response->get_xml() + "</order>") !=
        VARIANT_TRUE)
      return S_OK;
    file->save(_variant_t(path));
  } catch (...) {
    // The order file is a debugging aid: its failure is not the caller's.
  }
  return S_OK;
}
