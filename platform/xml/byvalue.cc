// Documents cross a process boundary by value: a document of this process
// travels as its text and arrives as a new document of the receiving
// process, so no program ever holds another's tree. Installed when the
// layer is loaded: every process that holds documents has it.
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "platform/com/wire.h"
#include "platform/xml/documentdispatch.h"
#include "platform/xml/msxml.h"

namespace {

bool documentText(IUnknown* object, std::string* text) {
  // A proxy is another process's object: asking it anything would be a
  // call over the wire.
  if (!object || com::objectLocation(object, nullptr, nullptr)) return false;
  MSXML2::IXMLDOMDocument* raw = nullptr;
  if (FAILED(object->QueryInterface(MSXML2::IID_IXMLDOMDocument, reinterpret_cast<void**>(&raw))) || !raw)
    return false;
  MSXML2::IXMLDOMDocumentPtr document(raw);
  raw->Release();
  try {
    *text = document->get_xml();
    return true;
  } catch (...) {
    return false;
  }
}

HRESULT documentOfText(const std::string& text, REFIID iid, void** object) {
  *object = nullptr;
  const bool script = iid == IID_IDispatch || iid == IID_IUnknown;
  if (!script && iid != MSXML2::IID_IXMLDOMDocument && iid != MSXML2::IID_IXMLDOMDocument2 &&
      iid != MSXML2::IID_IXMLDOMNode)
    return E_NOINTERFACE;
  try {
    MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument();
    document->setProperty("SelectionLanguage", "XPath");
    if (document->loadXML(text) != VARIANT_TRUE) return DISP_E_TYPEMISMATCH;
    // Late-bound callers reach it by name; native ones get its node
    // interfaces from the same object.
    CComPtr<IUnknown> made;
    made.p = documentdispatch::nodeDispatch(document);
    return made->QueryInterface(iid, object);
  } catch (...) {
    return ComResultOfCurrentException();
  }
}

[[gnu::constructor]] void installDocumentsByValue() {
  com::ByValueMarshaller marshaller;
  marshaller.toText = documentText;
  marshaller.fromText = documentOfText;
  com::setByValueMarshaller(marshaller);
}

}  // namespace
