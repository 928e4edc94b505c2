// A program that other programs hand documents to, for the tests of
// documents crossing between programs.
//   xmlEditorServer -RegServer | -UnregServer | -Embedding
#include "platform/com/module.h"
#include "platform/com/object.h"
#include "platform/com/wire.h"
#include "platform/win/msgloop.h"
#include "platform/xml/msxml.h"
#include "platform/xml/tests/xmltest.h"

#include <strings.h>

#include <cstdio>

class CDocumentEditor : public CComObjectRootEx<CComSingleThreadModel>,
                        public CComCoClass<CDocumentEditor, &CLSID_DocumentEditor>,
                        public IDispatchImpl<IDocumentEditor> {
 public:
  BEGIN_COM_MAP(CDocumentEditor)
  COM_INTERFACE_ENTRY(IDocumentEditor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT stamp(IUnknown* document, BSTR mark, IUnknown** stamped) override {
    if (!document) return E_POINTER;
    // What arrived must be this program's own document, not a proxy of the
    // caller's.
    if (com::objectLocation(document, nullptr, nullptr))
      return Error("The document is another program's", IID_IDocumentEditor, E_UNEXPECTED);
    MSXML2::IXMLDOMDocument2* raw = nullptr;
    if (FAILED(document->QueryInterface(MSXML2::IID_IXMLDOMDocument2, reinterpret_cast<void**>(&raw))) || !raw)
      return E_NOINTERFACE;
    kept_ = MSXML2::IXMLDOMDocument2Ptr(raw);
    raw->Release();
    try {
      kept_->get_documentElement()->setAttribute("mark", _variant_t(mark));
    } catch (...) {
      return ComResultOfCurrentException();
    }
    *stamped = document;
    document->AddRef();
    return S_OK;
  }
  HRESULT keptText(BSTR* text) override {
    if (!kept_) return E_UNEXPECTED;
    *text = kept_->get_xml();
    return S_OK;
  }

 private:
  MSXML2::IXMLDOMDocument2Ptr kept_;
};

CServerAppModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_DocumentEditor, CDocumentEditor)
END_OBJECT_MAP()

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  _Module.Init(ObjectMap, nullptr, &LIBID_XmlTestLib);
  _Module.m_dwTimeOut = 1000;
  _Module.m_dwPause = 200;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' && arg[0] != '/') continue;
    const bool unregister = strcasecmp(arg + 1, "UnregServer") == 0;
    if (unregister || strcasecmp(arg + 1, "RegServer") == 0) {
      const HRESULT hr = unregister ? _Module.UnregisterServer(TRUE) : _Module.RegisterServer(TRUE);
      if (hr != S_OK) fprintf(stderr, "%s: 0x%08x\n", arg + 1, unsigned(hr));
      return hr == S_OK ? 0 : 1;
    }
  }
  _Module.StartMonitor();
  _Module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED);
  CoResumeClassObjects();
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
  _Module.RevokeClassObjects();
  Sleep(_Module.m_dwPause);
  _Module.StopMonitor();
  _Module.Term();
  CoUninitialize();
  return 0;
}
