// The test servers' object: a calculator with a bit of everything the wire
// carries. Built into the test server programs, the in-process test
// library and the tests themselves (as a local object to pass around).
#pragma once

#include "platform/com/enumvariant.h"
#include "platform/com/module.h"
#include "platform/com/object.h"
#include "platform/com/tests/comtest.h"
#include "platform/com/wire.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

// A call-back object that answers with the text it was given.
class CPlainEcho : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<ICallback> {
 public:
  BEGIN_COM_MAP(CPlainEcho)
  COM_INTERFACE_ENTRY(ICallback)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT ping(BSTR text, BSTR* answer) override {
    *answer = text;
    return S_OK;
  }
};

// A document stand-in: its text is all there is to it.
class CTextDocument : public CComObjectRootEx<CComSingleThreadModel>, public IDispatchImpl<IText> {
 public:
  BEGIN_COM_MAP(CTextDocument)
  COM_INTERFACE_ENTRY(IText)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT get_text(BSTR* value) override {
    *value = text;
    return S_OK;
  }
  static HRESULT create(const std::string& text, REFIID iid, void** object) {
    CComObject<CTextDocument>* document = nullptr;
    HRESULT hr = CComObject<CTextDocument>::CreateInstance(&document);
    if (FAILED(hr)) return hr;
    document->text = text;
    document->AddRef();
    hr = document->QueryInterface(iid, object);
    document->Release();
    return hr;
  }
  // The by-value marshalling of these documents, as the XML layer does it
  // for DOM documents.
  static void installMarshaller() {
    com::ByValueMarshaller marshaller;
    marshaller.toText = [](IUnknown* object, std::string* text) {
      CComPtr<IText> document;
      if (FAILED(object->QueryInterface(IID_IText, reinterpret_cast<void**>(&document.p))))
        return false;
      // Proxies of documents are not documents of this process.
      if (com::objectLocation(object, nullptr, nullptr)) return false;
      return SUCCEEDED(document->get_text(text));
    };
    marshaller.fromText = [](const std::string& text, REFIID iid, void** object) -> HRESULT {
      if (iid != IID_IText && iid != IID_IDispatch && iid != IID_IUnknown) return E_NOINTERFACE;
      return create(text, iid, object);
    };
    com::setByValueMarshaller(marshaller);
  }
  std::string text;
};

template <const CLSID* pclsid, class ThreadModel = CComSingleThreadModel>
class CCalculatorT : public CComObjectRootEx<ThreadModel>,
                     public CComCoClass<CCalculatorT<pclsid, ThreadModel>, pclsid>,
                     public IConnectionPointContainerImpl<CCalculatorT<pclsid, ThreadModel>>,
                     public CProxy_ICalculatorEvents<CCalculatorT<pclsid, ThreadModel>>,
                     public IDispatchImpl<ICalculator>,
                     public IDispatchImpl<IGreeter> {
 public:
  using Self = CCalculatorT<pclsid, ThreadModel>;
  BEGIN_COM_MAP(Self)
  COM_INTERFACE_ENTRY(ICalculator)
  COM_INTERFACE_ENTRY2(IDispatch, ICalculator)
  COM_INTERFACE_ENTRY(IGreeter)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  END_COM_MAP()

  BEGIN_CONNECTION_POINT_MAP(Self)
  CONNECTION_POINT_ENTRY(DIID__ICalculatorEvents)
  END_CONNECTION_POINT_MAP()

  HRESULT add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  HRESULT describe(BSTR name, VARIANT_BOOL loud, DATE when, BSTR* text, LONG* length) override {
    *text = name + (loud ? std::string("!") : std::string(".")) + " " + std::to_string(when);
    *length = LONG(text->size());
    return S_OK;
  }
  HRESULT swap(BSTR* a, LONG* b) override {
    std::string number = std::to_string(*b);
    *b = LONG(a->size());
    *a = number;
    return S_OK;
  }
  HRESULT reverseBytes(VARIANT bytes, VARIANT* reversed) override {
    if (bytes.vt != (VT_ARRAY | VT_UI1) || !bytes.parray) return E_INVALIDARG;
    auto array = std::make_shared<SAFEARRAY>();
    array->elementType = VT_UI1;
    array->bytes.assign(bytes.parray->bytes.rbegin(), bytes.parray->bytes.rend());
    reversed->Clear();
    reversed->vt = VT_ARRAY | VT_UI1;
    reversed->parray = array;
    return S_OK;
  }
  HRESULT sumArray(VARIANT items, double* total) override {
    if (items.vt != (VT_ARRAY | VT_VARIANT) || !items.parray) return E_INVALIDARG;
    *total = 0;
    for (const VARIANT& v : items.parray->variants) {
      VARIANT number;
      if (FAILED(VariantChangeType(&number, &v, 0, VT_R8))) return DISP_E_TYPEMISMATCH;
      *total += number.dblVal;
    }
    return S_OK;
  }
  HRESULT fail(LONG code, BSTR description) override {
    return this->Error(description, IID_ICalculator, HRESULT(code));
  }
  HRESULT get_label(BSTR* value) override {
    *value = label_;
    return S_OK;
  }
  HRESULT put_label(BSTR value) override {
    label_ = value;
    return S_OK;
  }
  HRESULT makeChild(BSTR label, ICalculator** child) override {
    CComObject<Self>* object = nullptr;
    HRESULT hr = CComObject<Self>::CreateInstance(&object);
    if (FAILED(hr)) return hr;
    object->label_ = label;
    return object->QueryInterface(IID_ICalculator, reinterpret_cast<void**>(child));
  }
  HRESULT labelOf(ICalculator* other, BSTR* label) override {
    if (!other) return E_POINTER;
    return other->get_label(label);
  }
  HRESULT callBack(ICallback* callback, BSTR text, BSTR* answer) override {
    if (!callback) return E_POINTER;
    return callback->ping(text, answer);
  }
  HRESULT fireEvents(LONG count) override {
    for (LONG n = 1; n <= count; ++n) this->Fire_tick(n, "tick " + std::to_string(n));
    return this->Fire_done();
  }
  HRESULT nextShade(Shade shade, Shade* next) override {
    *next = shade == SHADE_LIGHT ? SHADE_DARK : SHADE_LIGHT;
    return S_OK;
  }
  HRESULT scaled(LONG value, LONG factor, LONG* result) override {
    *result = value * factor;
    return S_OK;
  }
  HRESULT processId(LONG* pid) override {
    *pid = LONG(getpid());
    return S_OK;
  }
  HRESULT suspendClasses() override { return CoSuspendClassObjects(); }
  HRESULT keep(IUnknown* object) override {
    kept_ = object;
    return S_OK;
  }
  HRESULT onMainThread(VARIANT_BOOL* main) override {
    *main = gettid() == getpid() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT upperText(IText* document, IText** upper) override {
    if (!document) return E_POINTER;
    // A document that arrived by value is a document of this process.
    if (com::objectLocation(document, nullptr, nullptr)) return E_UNEXPECTED;
    BSTR text;
    HRESULT hr = document->get_text(&text);
    if (FAILED(hr)) return hr;
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return CTextDocument::create(text, IID_IText, reinterpret_cast<void**>(upper));
  }
  HRESULT get__NewEnum(IUnknown** items) override {
    if (!items) return E_POINTER;
    std::vector<VARIANT> values;
    values.push_back(com::detail::toVariant<VT_BSTR>(label_));
    CComPtr<ICalculator> child;
    HRESULT hr = makeChild("child", &child.p);
    if (FAILED(hr)) return hr;
    values.push_back(com::detail::interfaceToVariant(child, VT_DISPATCH));
    for (LONG n = 0; n < enumCount_; ++n) values.push_back(com::detail::toVariant<VT_I4>(n));
    IEnumVARIANT* enumerator = nullptr;
    hr = com::createEnumVariant(std::move(values), &enumerator);
    if (FAILED(hr)) return hr;
    *items = enumerator;
    return S_OK;
  }
  HRESULT filler(LONG size, BSTR* text) override {
    if (size < 0) return E_INVALIDARG;
    *text = std::string(size_t(size), 'x');
    return S_OK;
  }
  HRESULT enumCount(LONG count) override {
    enumCount_ = count;
    return S_OK;
  }
  HRESULT greet(BSTR name, BSTR* greeting) override {
    *greeting = "Hello, " + name;
    return S_OK;
  }

  std::string label_;
  LONG enumCount_ = 3;
  CComPtr<IUnknown> kept_;
};
