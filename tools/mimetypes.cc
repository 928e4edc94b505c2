// The MIME type table.
#include "tools/mimetypes.h"

#include "runtime/files.h"
#include "tools/toolsmodule.h"

namespace {

// Answers questions about document types from an XML table that FinalConstruct loads and indexes.
// Lookups between extensions and types use two maps built once from the table; the other answers
// come from XPath queries on the document, for which splitType lower-cases and cuts the type and
// literal quotes the parts. FinalConstruct must have succeeded before any other method is called,
// since they use document_ and the maps without a check. After that only the cache behind flag is
// written, under its own lock. Methods that query the document do so inside guarded, so that an
// exception becomes an HRESULT.
constexpr char kOctetStream[] = "application/octet-stream";

// Cuts a lower-cased type at its first "/"; false when it has none.
bool splitType(const BSTR& mimeType, std::string* major, std::string* minor) {
  const std::string type = toLowerAscii(mimeType);
  // Later slashes stay in the minor part, and either part may be empty: "A/b/c" gives "a" and
  // "b/c", "/png" gives "" and "png".
  const size_t slash = type.find('/');
  if (slash == std::string::npos) return false;
  *major = type.substr(0, slash);
  *minor = type.substr(slash + 1);
  return true;
}

// An XPath string literal of exactly `text`: no quote character in the text
// can end the literal early.
std::string literal(const std::string& text) {
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  // XPath 1.0 has no escape inside a literal, so text with both kinds of quote is joined from
  // pieces: a"b'c becomes concat("a", '"', "b'c").
  std::string out = "concat(";
  size_t start = 0;
  for (;;) {
    size_t quote = text.find('"', start);
    // For the last piece quote is npos, and the length then reaches to the end of the text.
    out += "\"" + text.substr(start, quote - start) + "\"";
    if (quote == std::string::npos) break;
    out += ", '\"', ";
    start = quote + 1;
  }
  return out + ")";
}

template <class Body>
HRESULT guarded(Body&& body) {
  try {
    return body();
  } catch (...) {
    return ComResultOfCurrentException();
  }
}

}  // namespace

HRESULT CMimeTypes::FinalConstruct() {
  return guarded([&]() -> HRESULT {
    document_ = MSXML2::createDOMDocument(false);
    // Loading must be finished when load returns, since its result is tested and the table is read
    // right away.
    document_->put_async(VARIANT_FALSE);
    // The queries of this class rely on XPath, for instance on concat() from literal.
    document_->setProperty("SelectionLanguage", "XPath");
    const std::string file =
        makePath(getDirectoryPath(_Module.getModulePath()), "mimetypes", "xml");
    // A missing file and a malformed one both fail here and lead to the built-in table.
    if (document_->load(_variant_t(file)) != VARIANT_TRUE) {
      std::optional<std::string> text = qortools::loadResource("mimetypes.xml");
      if (!text || document_->loadXML(*text) != VARIANT_TRUE)
        return ComReportError(E_FAIL, "The MIME type table cannot be loaded");
    }
    MSXML2::IXMLDOMNodeListPtr types = document_->selectNodes("mime-types/mime-type");
    for (long t = 0; t < types->get_length(); ++t) {
      MSXML2::IXMLDOMNodePtr type = types->get_item(t);
      const std::string major = type->selectSingleNode("name")->get_text();
      MSXML2::IXMLDOMNodeListPtr minors = type->selectNodes("minor-mime");
      for (long m = 0; m < minors->get_length(); ++m) {
        MSXML2::IXMLDOMNodePtr minor = minors->get_item(m);
        // Names enter the maps as the table writes them, while the lookups lower-case their
        // argument, so a row is found only if it is written in lower case. Major "image" and minor
        // "png" give the key "image/png".
        const std::string key = major + "/" + minor->selectSingleNode("name")->get_text();
        defaultExtensions_.emplace(key,
                                   minor->selectSingleNode("default-extension")->get_text());
        MSXML2::IXMLDOMNodeListPtr extensions = minor->selectNodes("extension");
        for (long e = 0; e < extensions->get_length(); ++e)
          extensions_.emplace(extensions->get_item(e)->get_text(), key);
      }
    }
    return S_OK;
  });
}

MSXML2::IXMLDOMNodePtr CMimeTypes::typeElement(const std::string& element,
                                               const std::string& major,
                                               const std::string& minor) const {
  // Looks at any depth for the element whose parent bears the minor name and whose grandparent
  // bears the major one: "ocr" for image/png becomes //ocr[../name = "png" and ../../name =
  // "image"].
  return document_->selectSingleNode("//" + element + "[../name = " + literal(minor) +
                                     " and ../../name = " + literal(major) + "]");
}

MSXML2::IXMLDOMNodePtr CMimeTypes::thumbnailNode(const std::string& major,
                                                 const std::string& minor,
                                                 const char* step) const {
  // Unlike typeElement this follows a fixed path from the root; step is appended as it is and must
  // be empty or continue the path.
  return document_->selectSingleNode("/*/mime-type[name=" + literal(major) +
                                     "]/minor-mime[name=" + literal(minor) + "]/thumbnail" +
                                     step);
}

std::string CMimeTypes::resourceUrl(const std::string& name) const {
  return "res://" + _Module.getModulePath() + "/" + name;
}

HRESULT CMimeTypes::getMimeType(BSTR fileExt, BSTR* mimeType) {
  if (!mimeType) return E_POINTER;
  // An unknown extension still gets S_OK and the general type. As a leading dot is kept, ".pdf"
  // does not find a row for "pdf".
  auto found = extensions_.find(toLowerAscii(fileExt));
  *mimeType = found != extensions_.end() ? found->second : kOctetStream;
  return S_OK;
}

HRESULT CMimeTypes::getFileExtension(BSTR mimeType, BSTR* fileExt) {
  if (!fileExt) return E_POINTER;
  // The whole type is the key, so one without "/" is merely not found and gives "bin", not
  // E_INVALIDARG.
  auto found = defaultExtensions_.find(toLowerAscii(mimeType));
  *fileExt = found != defaultExtensions_.end() ? found->second : "bin";
  return S_OK;
}

HRESULT CMimeTypes::isMimeTypeSupported(BSTR extension, VARIANT_BOOL* answer) {
  if (!answer) return E_POINTER;
  // An extension that the table itself maps to the general type counts as unsupported, just like
  // an unknown one.
  auto found = extensions_.find(toLowerAscii(extension));
  *answer = found != extensions_.end() && found->second != kOctetStream ? VARIANT_TRUE
                                                                         : VARIANT_FALSE;
  return S_OK;
}

HRESULT CMimeTypes::getGlyph(BSTR mimeType, BSTR* url) {
  if (!url) return E_POINTER;
  std::string major, minor;
  if (!splitType(mimeType, &major, &minor)) return E_INVALIDARG;
  return guarded([&]() -> HRESULT {
    MSXML2::IXMLDOMNodePtr glyph = typeElement("type-glyph", major, minor);
    // No glyph, or an empty one, is a failure here, whereas getGlyphName falls back to a generic
    // name.
    if (!glyph) return E_FAIL;
    const std::string name = glyph->get_text();
    if (name.empty()) return E_FAIL;
    *url = resourceUrl(name);
    return S_OK;
  });
}

HRESULT CMimeTypes::isThumbnailEnabled(BSTR mimeType, VARIANT_BOOL* rc) {
  if (!rc) return E_POINTER;
  *rc = VARIANT_FALSE;
  BSTR method;
  // The result code is passed on: an empty method gives S_OK with VARIANT_FALSE, a type without
  // the attribute E_FAIL with VARIANT_FALSE.
  HRESULT hr = getThumbnailMethod(mimeType, &method);
  if (SUCCEEDED(hr) && !method.empty()) *rc = VARIANT_TRUE;
  return hr;
}

HRESULT CMimeTypes::isOcrEnabled(BSTR mimeType, VARIANT_BOOL* rc) {
  if (!rc) return E_POINTER;
  std::string major, minor;
  if (!splitType(mimeType, &major, &minor)) return E_INVALIDARG;
  return guarded([&]() -> HRESULT {
    // A type without the element yields VARIANT_FALSE together with E_FAIL; flag answers S_OK in
    // that case.
    MSXML2::IXMLDOMNodePtr ocr = typeElement("ocr", major, minor);
    *rc = ocr && ocr->get_text() == "true" ? VARIANT_TRUE : VARIANT_FALSE;
    return ocr ? S_OK : E_FAIL;
  });
}

HRESULT CMimeTypes::getThumbnailMethod(BSTR mimeType, BSTR* method) {
  if (!method) return E_POINTER;
  std::string major, minor;
  if (!splitType(mimeType, &major, &minor)) return E_INVALIDARG;
  return guarded([&]() -> HRESULT {
    MSXML2::IXMLDOMNodePtr attribute = thumbnailNode(major, minor, "/@method");
    if (!attribute) return E_FAIL;
    *method = attribute->get_text();
    return S_OK;
  });
}

std::string CMimeTypes::typeList(const char* xpath) const {
  std::string list;
  MSXML2::IXMLDOMNodeListPtr nodes = document_->selectNodes(xpath);
  for (long i = 0; i < nodes->get_length(); ++i) {
    // Climbs from the node to its minor type and on to the major one, so the XPath must select
    // direct children of a minor-mime element. Two hits read like "image/png, image/tiff".
    MSXML2::IXMLDOMNodePtr minor = nodes->get_item(i)->get_parentNode();
    MSXML2::IXMLDOMNodePtr major = minor->get_parentNode();
    if (i > 0) list += ", ";
    list += major->selectSingleNode("name")->get_text() + "/" +
            minor->selectSingleNode("name")->get_text();
  }
  return list;
}

HRESULT CMimeTypes::getOCRMimeTypes(BSTR* ocrList) {
  if (!ocrList) return E_POINTER;
  return guarded([&]() -> HRESULT {
    *ocrList = typeList("//ocr[. = 'true']");
    return S_OK;
  });
}

HRESULT CMimeTypes::getThumbnailMimeTypes(BSTR* tnList) {
  if (!tnList) return E_POINTER;
  // not(@method = '') also holds for a thumbnail element that has no method attribute, so its type
  // is listed too.
  return guarded([&]() -> HRESULT {
    *tnList = typeList("//thumbnail[not(@method = '')]");
    return S_OK;
  });
}

HRESULT CMimeTypes::getQueryStreams(BSTR* xml) {
  if (!xml) return E_POINTER;
  return guarded([&]() -> HRESULT {
    MSXML2::IXMLDOMNodePtr streams = document_->selectSingleNode("/*/query-streams");
    *xml = streams ? streams->get_xml() : "<query-streams/>";
    return S_OK;
  });
}

HRESULT CMimeTypes::getQueryStreamQuery(BSTR name, BSTR* query) {
  if (!query) return E_POINTER;
  return guarded([&]() -> HRESULT {
    // The name is not lower-cased, so its case must match the table's.
    MSXML2::IXMLDOMNodePtr stream =
        document_->selectSingleNode("/*/query-streams/stream[@name=" + literal(name) + "]");
    // An unknown stream leaves this null and gives an empty query with S_OK.
    MSXML2::IXMLDOMElementPtr element = stream;
    *query = element ? _bstr_t(element->getAttribute("query")).str() : std::string();
    return S_OK;
  });
}

HRESULT CMimeTypes::getDefaultThumbnailName(BSTR mimeType, BSTR* tnname) {
  if (!tnname) return E_POINTER;
  std::string major, minor;
  // splitType lets empty parts through; here "image/" and "/png" are refused as well.
  if (!splitType(mimeType, &major, &minor) || major.empty() || minor.empty())
    return E_INVALIDARG;
  return guarded([&]() -> HRESULT {
    // Cleared before the lookup, so that E_FAIL leaves an empty name and no earlier text.
    tnname->clear();
    MSXML2::IXMLDOMNodePtr thumbnail = thumbnailNode(major, minor, "");
    if (!thumbnail) return E_FAIL;
    std::string name = thumbnail->get_text();
    if (name.empty()) return E_FAIL;
    *tnname = std::move(name);
    return S_OK;
  });
}

HRESULT CMimeTypes::getDefaultThumbnail(BSTR mimeType, BSTR* url) {
  if (!url) return E_POINTER;
  BSTR name;
  HRESULT hr = getDefaultThumbnailName(mimeType, &name);
  // A malformed type returns before url is touched; any later failure leaves it empty.
  if (hr == E_INVALIDARG) return hr;
  url->clear();
  if (FAILED(hr)) return hr;
  *url = resourceUrl(name);
  return S_OK;
}

HRESULT CMimeTypes::flag(const char* element, const BSTR& mimeType, VARIANT_BOOL* rc) const {
  if (!rc) return E_POINTER;
  *rc = VARIANT_FALSE;
  std::string major, minor;
  if (!splitType(mimeType, &major, &minor)) return E_INVALIDARG;
  // The element is part of the key, so the "index" and "preview" answers for one type are cached
  // apart.
  const std::string key = std::string(element) + "\n" + major + "/" + minor;
  {
    // Held for the lookup alone, not during the XPath query. Two threads may then work out the
    // same answer, which does no harm: the table is fixed and emplace keeps the first entry.
    std::lock_guard<std::mutex> hold(flagsLock_);
    auto found = flags_.find(key);
    if (found != flags_.end()) {
      *rc = found->second;
      return S_OK;
    }
  }
  return guarded([&]() -> HRESULT {
    MSXML2::IXMLDOMNodePtr node = typeElement(element, major, minor);
    if (node && node->get_text() == "true") *rc = VARIANT_TRUE;
    // Reached only when the query did not throw, so a failure is never cached; a type missing from
    // the table is cached as VARIANT_FALSE.
    std::lock_guard<std::mutex> hold(flagsLock_);
    flags_.emplace(key, *rc);
    return S_OK;
  });
}

HRESULT CMimeTypes::isIndexingEnabled(BSTR mimeType, VARIANT_BOOL* rc) {
  return flag("index", mimeType, rc);
}

HRESULT CMimeTypes::isPreviewEnabled(BSTR mimeType, VARIANT_BOOL* rc) {
  return flag("preview", mimeType, rc);
}

HRESULT CMimeTypes::getGlyphName(BSTR mimeType, BSTR* name) {
  if (!name) return E_POINTER;
  std::string major, minor;
  if (!splitType(mimeType, &major, &minor)) return E_INVALIDARG;
  return guarded([&]() -> HRESULT {
    // A missing element and an empty one are treated alike, and both get the generic name.
    MSXML2::IXMLDOMNodePtr glyph = typeElement("type-glyph", major, minor);
    std::string text = glyph ? glyph->get_text() : std::string();
    *name = text.empty() ? "generic-gf.png" : text;
    return S_OK;
  });
}
