// The order (class `order`): an order request, an order response and a
// status. The documents are free-threaded; the object has no lock of its
// own since every field is set once or is such a document.
//
// `requestDOM` and `responseDOM` give the live document as an IDispatch
// (a document object of this program whose `xml` property reads its text
// and whose `loadXML` replaces it); in this program the waitress and the
// chefs reach the documents themselves through IOrderAdmin.
#pragma once

#include "broker/qorLumora/broker.h"

class COrder : public CComObjectRootEx<CComMultiThreadModel>,
               public CComCoClass<COrder, &CLSID_order>,
               public IDispatchImpl<IOrder>,
               public IOrderAdmin {
 public:
  DECLARE_NOT_AGGREGATABLE(COrder)

  BEGIN_COM_MAP(COrder)
  COM_INTERFACE_ENTRY(IOrder)
  COM_INTERFACE_ENTRY2(IDispatch, IOrder)
  COM_INTERFACE_ENTRY(IOrderAdmin)
  END_COM_MAP()

  HRESULT FinalConstruct();

  // IOrder
  HRESULT get_requestDOM(IDispatch** pVal) override;
  HRESULT get_request(BSTR* pVal) override;
  HRESULT put_request(BSTR newVal) override;
  HRESULT get_responseDOM(IDispatch** pVal) override;
  HRESULT get_response(BSTR* pVal) override;
  HRESULT put_response(BSTR newVal) override;
  HRESULT get_status(tagOrderStatus* pVal) override;

  // IOrderAdmin
  HRESULT setStatus(tagOrderStatus status) override;
  // Writes "<order>" + request root + response root + "</order>" to `path`;
  // S_OK also when nothing could be written.
  HRESULT save(BSTR path) override;
  MSXML2::IXMLDOMDocument2Ptr requestDocument() override { return request_; }
  MSXML2::IXMLDOMDocument2Ptr responseDocument() override { return response_; }
  qorlumora::CStageRecord* stages() override { return &stages_; }

 private:
  MSXML2::IXMLDOMDocument2Ptr request_;
  MSXML2::IXMLDOMDocument2Ptr response_;
  std::atomic<tagOrderStatus> status_{OS_NEW};
  qorlumora::CStageRecord stages_;
};

namespace qorlumora {
// The IDispatch of a live document: `xml` (get) and `loadXML(text)`.
HRESULT documentDispatch(const MSXML2::IXMLDOMDocument2Ptr& document, IDispatch** out);
// The IOrderAdmin of an order of this program; null for anything else.
CComPtr<IOrderAdmin> orderAdmin(IUnknown* order);
}  // namespace qorlumora
