// MimeTypes: the MIME type table of the tools library (class CMimeTypes,
// ProgID "Qortools.MimeTypes"), the system's authority on document types.
//
// Each object loads its own copy of the table when it is created: the file
// "mimetypes.xml" beside the library when it is there and well-formed, else
// the table compiled into the library; creation fails with E_FAIL when
// neither yields a document. The object is not aggregatable.
//
// Arguments are lower-cased (A to Z only; a null BSTR is the empty text);
// a leading dot is kept. A MIME type is cut at its first "/"; a type without
// one is E_INVALIDARG for the methods that read the table by type.
// Extensions and types found by the table's lookups are compared exactly;
// the text of an argument is matched as it is and can never change the
// lookup's expression. res:// addresses are "res://" + the library's path +
// "/" + the name from the table.
#pragma once

#include "platform/xml/msxml.h"
#include "tools/qortools.h"

#include <map>
#include <mutex>
#include <string>

class CMimeTypes : public CComObjectRootEx<CComSingleThreadModel>,
                   public CComCoClass<CMimeTypes, &CLSID_MimeTypes>,
                   public IDispatchImpl<IMimeTypes, &IID_IMimeTypes, &LIBID_QORTOOLSLib> {
 public:
  DECLARE_NOT_AGGREGATABLE(CMimeTypes)

  BEGIN_COM_MAP(CMimeTypes)
  COM_INTERFACE_ENTRY(IMimeTypes)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();

  HRESULT getMimeType(BSTR fileExt, BSTR* mimeType) override;
  HRESULT getFileExtension(BSTR mimeType, BSTR* fileExt) override;
  HRESULT isMimeTypeSupported(BSTR extension, VARIANT_BOOL* answer) override;
  HRESULT getGlyph(BSTR mimeType, BSTR* url) override;
  HRESULT isThumbnailEnabled(BSTR mimeType, VARIANT_BOOL* rc) override;
  HRESULT isOcrEnabled(BSTR mimeType, VARIANT_BOOL* rc) override;
  HRESULT getThumbnailMethod(BSTR mimeType, BSTR* method) override;
  HRESULT getOCRMimeTypes(BSTR* ocrList) override;
  HRESULT getThumbnailMimeTypes(BSTR* tnList) override;
  HRESULT getQueryStreams(BSTR* xml) override;
  HRESULT getQueryStreamQuery(BSTR name, BSTR* query) override;
  HRESULT getDefaultThumbnail(BSTR mimeType, BSTR* url) override;
  HRESULT isIndexingEnabled(BSTR mimeType, VARIANT_BOOL* rc) override;
  HRESULT getGlyphName(BSTR mimeType, BSTR* name) override;
  HRESULT getDefaultThumbnailName(BSTR mimeType, BSTR* tnname) override;
  HRESULT isPreviewEnabled(BSTR mimeType, VARIANT_BOOL* rc) override;

 private:
  // The first node of the "//<element>[../name = MINOR and ../../name =
  // MAJOR]" lookup, or null.
  MSXML2::IXMLDOMNodePtr typeElement(const std::string& element, const std::string& major,
                                     const std::string& minor) const;
  // The thumbnail element ("") or its method attribute ("/@method") of a type.
  MSXML2::IXMLDOMNodePtr thumbnailNode(const std::string& major, const std::string& minor,
                                       const char* step) const;
  // VARIANT_TRUE when `element` of the type says "true"; E_INVALIDARG for a
  // type without "/", otherwise S_OK even when the table lacks the type.
  HRESULT flag(const char* element, const BSTR& mimeType, VARIANT_BOOL* rc) const;
  // "major/minor, ..." of the types owning the nodes that `xpath` selects.
  std::string typeList(const char* xpath) const;
  std::string resourceUrl(const std::string& name) const;

  MSXML2::IXMLDOMDocument2Ptr document_;
  // Type -> default extension; extension -> type. The first row naming a key wins.
  std::map<std::string, std::string> defaultExtensions_;
  std::map<std::string, std::string> extensions_;
  // The answers of `flag` by element and type: the table never changes after
  // FinalConstruct, and a filter host asks for every document it filters.
  mutable std::mutex flagsLock_;
  mutable std::map<std::string, VARIANT_BOOL> flags_;
};
