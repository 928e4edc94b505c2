// The proxy filter's object, its loading and the native filter (the chunk
// and value stream is in proxychunks.cc).
#include "filters/proxyfilter.h"

#include "catalog/catalogtypes.h"
#include "filters/filterlog.h"
#include "runtime/keptobject.h"
#include "filters/properties.h"
#include "filters/registration.h"
#include "filters/regutil.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/index/ciquery.h"
#include "platform/index/resolve.h"
#include "platform/win/folders.h"
#include "platform/win/registrykept.h"
#include "runtime/datetime.h"
#include "runtime/files.h"
#include "tools/qortools.h"

#include <fcntl.h>
#include <gmime/gmime.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qorfilters {

namespace {

using namespace MSXML2;

inline constexpr CLSID CLSID_SystemPropertiesClass =
    makeGuid("34389F07-2F6D-4D4B-B477-5F73A1C3A2BE");

// What the first proxy object of the process makes and every later one reads.
struct Shared {
  // Guards both pointers below. Holders copy the smart pointer out under the lock and make their
  // calls on the copy after letting go.
  std::mutex lock;
  // Null until a FinalConstruct has stored a node; while it is null, each new object tries again.
  IXMLDOMNodePtr settings;
  // Created by the first Load whose document lies in a known catalog, not at construction.
  IMimeTypesPtr mimeTypes;
};

// The object is never deleted, so no static destructor releases its COM pointers while the process
// is ending.
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

// getXPath of the installation settings, as text; asked of one settings
// object while documents come (each document reads the catalogs).
std::string systemSetting(const std::string& xpath, const _variant_t& defaultValue) {
  static auto* settings = new CKeptObject<IqorPropertiesPtr>(CLSID_SystemPropertiesClass);
  VARIANT value;
  // `value` has no initial contents, so the conversion below depends on ComCheck leaving the
  // function when getXPath fails.
  ComCheck(settings->call([&](const IqorPropertiesPtr& object) {
    return object->getXPath(xpath, defaultValue, &value);
  }));
  return _bstr_t(value).str();
}

// Per catalog kind of the catalog type table, in its order, the name that
// the kind's first "catalog" element of the catalogs setting gives (none
// without one).
using CatalogNames = std::vector<std::pair<const char*, std::optional<std::string>>>;

CatalogNames catalogNamesOf(const std::string& text) {
  IXMLDOMDocument2Ptr doc = createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  doc->loadXML(text);
  CatalogNames names;
  for (int32_t row = 0; row < CatalogTypeTableSize; ++row) {
    const char* type = CatalogTypeTable[row].type;
    // The first step is a wildcard, so the root element may have any name; of several entries of
    // one type only the first counts.
    IXMLDOMElementPtr entry =
        doc->selectSingleNode(std::string("/*/catalog[@catalog-type='") + type + "']");
    // A kind without an element gets no pair at all, so the result can be shorter than the table.
    if (!entry) continue;
    _variant_t name = entry->getAttribute("catalog-name");
    // An element without the attribute gives nullopt, which compares unequal to every string, so
    // such a kind can never match in findCatalogType.
    names.emplace_back(type, name.vt == VT_BSTR ? std::optional<std::string>(name.bstrVal)
                                                : std::nullopt);
  }
  return names;
}

// The system's catalogs (/*/CIS/catalogs), which every document reads to
// find its catalog's type: read again once `kCatalogsLife` has passed, or
// when `again` (a catalog that the kept text does not name), so that a
// catalog is never missed for its newness; a call per document cost each
// document a round trip to the indexing service. The text is parsed only
// when it changed: a parse per document cost each one a document build.
// `read` tells whether the text was read now.
constexpr std::chrono::milliseconds kCatalogsLife{1000};

// Hands out an immutable snapshot: a caller may go on looping over its list while another thread
// puts a newer one in place. The lock is held through the request, so threads that arrive together
// wait for one answer and then find it fresh.
std::shared_ptr<const CatalogNames> systemCatalogs(bool again, bool* read) {
  struct Kept {
    std::mutex lock;
    // Set only after `names` has been, so a text that is present implies a parsed list.
    std::optional<std::string> text;
    std::shared_ptr<const CatalogNames> names;
    std::chrono::steady_clock::time_point read;
  };
  static auto* kept = new Kept;
  std::lock_guard<std::mutex> hold(kept->lock);
  // Taken after the lock, so the time spent waiting for another thread's request counts too. It is
  // also taken before the request below: one that lasts 300 ms leaves its answer 700 ms of life.
  const auto now = std::chrono::steady_clock::now();
  *read = again || !kept->text || now - kept->read >= kCatalogsLife;
  if (!*read) return kept->names;
  std::string text = systemSetting("/*/CIS/catalogs", _variant_t("<catalogs/>"));
  // On the first call `names` is null, which keeps the empty `text` from being dereferenced. If
  // the parse throws, `text` and `read` keep their old values and the next call that reads parses
  // again.
  if (!kept->names || text != *kept->text)
    kept->names = std::make_shared<const CatalogNames>(catalogNamesOf(text));
  kept->text = std::move(text);
  kept->read = now;
  return kept->names;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Returns a counted copy taken under the lock, or null when no object has stored the settings yet.
IXMLDOMNodePtr proxySettings() {
  Shared& s = shared();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.settings;
}

// Joins the words of the set bits in ascending bit order, since the map is sorted by key: 33 (1 +
// 32) gives "read-only; archive". Bits outside the table are ignored, so 0 and 128 both give
// "normal".
std::string attributeWords(DWORD attributes) {
  static const std::map<DWORD, const char*> words = {
      {1, "read-only"},   {2, "hidden"},      {4, "system"},     {16, "directory"},
      {32, "archive"},    {2048, "compressed"}, {4096, "offline"}, {16384, "encrypted"},
  };
  std::string text;
  for (const auto& [bit, word] : words) {
    if ((attributes & bit) != bit) continue;
    if (!text.empty()) text += "; ";
    text += word;
  }
  return text.empty() ? "normal" : text;
}

std::string fileAttributeWords(const std::string& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  // A file whose attributes cannot be read is thus described as "normal"; the all-ones error value
  // would otherwise match every word.
  if (attributes == INVALID_FILE_ATTRIBUTES) attributes = 0;
  // For this extension the read-only bit is dropped whatever the disk says: 33 becomes 32,
  // "archive".
  if (toLowerAscii(getFileExtension(path)) == "qzarc") attributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
  return attributeWords(attributes);
}

// Works on UTF-8 bytes and replaces each control character with one space, except tab, carriage
// return and line feed. The result is never longer than the input, so the reservation suffices.
std::string cleanseXMLText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';  // a C1 control character
      // The pair C2 85 becomes a single space. Without this step the second byte would be copied
      // alone and leave invalid UTF-8. C2 A0, a no-break space, lies outside the range and is
      // kept.
      ++i;
    } else {
      out += char(c);
    }
  }
  return out;
}

// The tests run in order and the first that fits decides, so a given title beats everything else.
// Types are matched by case-sensitive substring, except text/html, which must be equal.
std::string lumoraTitle(const std::string& title, const std::string& contentType,
                        const std::string& subject, const std::string& docTitle,
                        const std::string& path) {
  const std::string longPath = getLongPath(path);
  if (!title.empty()) return title;
  if (contains(contentType, "rfc822")) return subject.empty() ? "[No Subject]" : subject;
  if (contains(contentType, "x-lumora-contact")) return "[No Name]";
  if (contains(contentType, "x-lumora-event") || contains(contentType, "x-lumora-note") ||
      contains(contentType, "x-lumora-task"))
    return "[No Subject]";
  if (contentType == "text/html" || contains(contentType, "x-tidewells-webpage") ||
      contains(contentType, "x-lumora-scratchpad"))
    return docTitle.empty() ? getFileBaseName(longPath) : docTitle;
  if (contains(contentType, "x-lumora-archive-item")) return getFileBaseName(longPath);
  return getFileName(longPath);
}

// Puts the local part and domain of each bracketed address in front of the text as separate words:
// "x <a@b>" becomes "a b ;;x <a@b>".
std::string expandEmailAddresses(const std::string& text) {
  std::vector<std::string> terms;
  // Keeps the first occurrence only, compared by case: "<a@c> <b@c>" yields the terms a, c, b.
  auto add = [&terms](const std::string& term) {
    if (!term.empty() && std::find(terms.begin(), terms.end(), term) == terms.end())
      terms.push_back(term);
  };
  size_t at = 0;
  while (true) {
    const size_t open = text.find('<', at);
    if (open == std::string::npos) break;
    size_t p = open + 1;
    // Steps over an opening quote, and the later check over a closing one, so that <"a"@b> gives a
    // and b without quotes.
    if (p < text.size() && (text[p] == '"' || text[p] == '\'')) ++p;
    const size_t local = p;
    while (p < text.size() && text[p] != '@' && text[p] != '"' && text[p] != '\'' &&
           text[p] != '>')
      ++p;
    const size_t localEnd = p;
    if (p < text.size() && (text[p] == '"' || text[p] == '\'')) ++p;
    if (p >= text.size() || text[p] != '@') {
      // No address here, as in "<b>". The search resumes just past this bracket rather than at
      // `p`, so a bracket inside the rejected stretch is still examined.
      at = open + 1;
      continue;
    }
    const size_t domain = p + 1;
    const size_t close = text.find('>', domain);
    // An address that is never closed ends the scan; terms found before it are still used.
    if (close == std::string::npos) break;
    add(text.substr(local, localEnd - local));
    add(text.substr(domain, close - domain));
    at = close + 1;
  }
  // Text without an address comes back unchanged, without the ";;" separator.
  if (terms.empty()) return text;
  std::string out;
  for (const std::string& t : terms) out += t + " ";
  return out + ";;" + text;
}

// Returns true when the file could be parsed, with or without attachments. The outputs are written
// only for a multipart with more than one part, so the caller must preset them.
bool mailAttachments(const std::string& path, std::string* count, std::string* names) {
  // GMime must be initialised before its first use; a function-local static does this once, even
  // when several threads arrive together.
  static const bool initialised [[maybe_unused]] = (g_mime_init(), true);
  GMimeStream* stream = g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, nullptr);
  if (!stream) return false;
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  // The parser holds its own reference to the stream, so ours can go now.
  g_object_unref(stream);
  // The message's top-level entity as a part: its parts are all that is
  // asked, and a message would also parse every address, date and subject
  // of its headers (the native filter reads those).
  GMimeObject* body = g_mime_parser_construct_part(parser, nullptr);
  g_object_unref(parser);
  if (!body) return false;
  if (GMIME_IS_MULTIPART(body)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(body);
    const int n = g_mime_multipart_get_count(multipart);
    // The first part is taken as the message body and the others as attachments: three parts give
    // the count "2". Parts nested deeper are not visited.
    if (n > 1) {
      *count = std::to_string(n - 1);
      names->clear();
      for (int i = 1; i < n; ++i) {
        GMimeObject* part = g_mime_multipart_get_part(multipart, i);
        GMimeContentDisposition* disposition = part ? g_mime_object_get_content_disposition(part) : nullptr;
        const char* name =
            disposition ? g_mime_content_disposition_get_parameter(disposition, "filename") : nullptr;
        // The separator depends on the index, not on what has been written, so a part without a
        // file name keeps its place: "a||c" for three attachments whose second has a disposition
        // but no name.
        if (i > 1) *names += "|";
        *names += disposition ? (name ? name : "") : "Unknown Attachment";
      }
    }
  }
  g_object_unref(body);
  return true;
}

CLumoraCISProxyFilter::CLumoraCISProxyFilter()
    : m_propertySetId(*guidFromString(kLumoraPropertySetText)), m_logger("FLT", true, true) {}

CLumoraCISProxyFilter::~CLumoraCISProxyFilter() = default;

// Obeys the switch read once in FinalConstruct. Some error paths write to m_logger directly and so
// pass it by.
void CLumoraCISProxyFilter::log(const std::string& text) {
  if (m_logOn) m_logger.write(text);
}

// The inner handlers keep trouble with the log folder or switch from failing the construction; a
// failure to get the settings does fail it.
HRESULT CLumoraCISProxyFilter::FinalConstruct() {
  try {
    m_stopWatch.start();
    // Resolved once for both of the object's logs: each resolution looks
    // the user's folders up again.
    try {
      m_logDirectory = getDefaultLogDirectory();
      m_logger.setDirectory(filterLogDirectory(m_logDirectory));
    } catch (...) {
      // FinalRelease hands this directory to the timing log as well, so it is left empty rather
      // than half set.
      m_logDirectory.clear();
    }
    try {
      m_logOn = m_logger.isOn();
    } catch (...) {
      m_logOn = true;  // each entry looks for itself, as it would anyway
    }
    Shared& s = shared();
    {
      std::lock_guard<std::mutex> hold(s.lock);
      // Fetched and parsed with the lock held, so objects constructed together make one request.
      // An exception leaves the pointer null for the next object to fill.
      if (!s.settings) {
        IXMLDOMDocument2Ptr doc = createDOMDocument(true);
        doc->setProperty("SelectionLanguage", "XPath");
        doc->loadXML(systemSetting("//CIS", vtMissing));
        s.settings = doc->selectSingleNode("CIS");
      }
    }
    log("proxy filter final construct\n");
    return S_OK;
  } catch (...) {
    return logCurrentException(m_logger, "FinalConstruct");
  }
}

// Writes one timing line per object, not per Load: the time runs from FinalConstruct, and the path
// is that of the last Load.
void CLumoraCISProxyFilter::FinalRelease() {
  try {
    log("proxy filter final release\n");
    m_stopWatch.finish();
    // Composed only when its folder is there.
    CSimpleLogger timing("indexer-performance.csv", false, false, m_logDirectory);
    if (timing.isOn()) {
      char when[32];
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      // Fills a local buffer, whereas localtime shares one among all threads.
      localtime_r(&now, &local);
      std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
      std::ostringstream& line = timing.stream();
      line << when << "," << m_filterPath << "," << m_contentType << ","
           << m_stopWatch.elapsed(0, 1) << "\n";
      timing.write(line, nullptr, -1);
    }
  } catch (...) {
    // Nothing may escape here, since the releases below must still run.
    log("FinalRelease: unknown exception");
  }
  m_fields = nullptr;
  m_nativePersistFile.Release();
  m_nativeFilter.Release();
}

HRESULT CLumoraCISProxyFilter::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_LumoraCISProxyFilter;
  return S_OK;
}

// Like GetCurFile, passes the call to the native filter, and fails until a Load has created one.
HRESULT CLumoraCISProxyFilter::Save(LPCOLESTR pszFileName, BOOL fRemember) {
  if (!m_nativePersistFile) return E_FAIL;
  return m_nativePersistFile->Save(pszFileName, fRemember);
}

HRESULT CLumoraCISProxyFilter::GetCurFile(LPOLESTR* ppszFileName) {
  if (!m_nativePersistFile) return E_FAIL;
  return m_nativePersistFile->GetCurFile(ppszFileName);
}

// Goes through the catalogs that cover the file's directory and takes the first local one the
// settings name. Without a match it changes nothing, so Load must set "unknown" and pass-through
// beforehand.
void CLumoraCISProxyFilter::findCatalogType(const std::string& path) {
  const std::string scope = getDirectoryPath(path);
  std::shared_ptr<const CatalogNames> names;  // the system's catalogs
  bool readNow = false;
  for (ULONG i = 0;; ++i) {
    char machine[256], catalog[256];
    // Each length goes in as the buffer's size and comes back as the name's length, so both are
    // set afresh in every round; otherwise a short name would shrink the next buffer.
    ULONG machineLength = sizeof machine, catalogLength = sizeof catalog;
    if (LocateCatalogsW(scope.c_str(), i, machine, &machineLength, catalog, &catalogLength) != S_OK)
      return;
    if (std::string(machine, machineLength) != ".") continue;
    const std::string name(catalog, catalogLength);
    // Fetched only once a local catalog turns up, so other documents cost no request.
    if (!names) names = systemCatalogs(false, &readNow);
    // Runs at most twice. If the list was kept from earlier, a miss reads it again and searches
    // once more; if it was read just now, a miss is final. `readNow` then stays true, so further
    // catalogs of this document cause no more reading.
    for (bool kept = !readNow;; kept = false) {
      for (const auto& [type, catalogName] : *names) {
        if (catalogName == name) {
          m_catalogType = type;
          m_passThrough = false;
          return;
        }
      }
      // A catalog the kept text does not name may be newer than it.
      if (!kept) break;
      names = systemCatalogs(true, &readNow);
    }
  }
}

// Finds the filter class saved under the handler's registry key and creates it. Every failure is
// thrown as a _com_error, which Load answers with its fallback.
void CLumoraCISProxyFilter::createNativeFilter(const std::string& handler) {
  // Asked for every document: kept while the classes are unchanged.
  static RegistryKept<std::string> saved(HKEY_CLASSES_ROOT);
  const std::string filter = saved.get(handler, [&] {
    return reg::readString(HKEY_CLASSES_ROOT, "CLSID\\" + handler + "\\" + addinSubkey(),
                           kSavedFilterValue, 256)
        .value_or("");
  });
  // Released before anything can throw, so a filter left from an earlier Load is never given the
  // new document.
  m_nativePersistFile.Release();
  m_nativeFilter.Release();
  CLSID clsid{};
  if (filter.empty() || FAILED(CLSIDFromString(filter.c_str(), &clsid)))
    _com_issue_error(E_FAIL);
  // Never the proxy itself, whatever a damaged registry says.
  if (clsid == CLSID_LumoraCISProxyFilter) _com_issue_error(E_FAIL);
  // The result is not looked at here; a failure shows as a null pointer in the checks below.
  m_nativeFilter.CoCreateInstance(clsid, nullptr, CLSCTX_ALL);
  if (m_nativeFilter)
    m_nativeFilter->QueryInterface(IID_IPersistFile,
                                   reinterpret_cast<void**>(&m_nativePersistFile.p));
  if (!m_nativeFilter || !m_nativePersistFile) _com_issue_error(E_FAIL);
}

// Classifies the document first, then creates and loads a native filter in either case:
// pass-through and unsupported types only set members here and do not stop the load.
HRESULT CLumoraCISProxyFilter::Load(LPCOLESTR pszFileName, DWORD dwMode) {
  try {
    if (!pszFileName) return E_POINTER;
    const std::string path = pszFileName;
    m_catalogType = "unknown";
    m_passThrough = true;
    m_fileName = path;
    // Drops the four-character long-path prefix, so "\\?\C:\a.txt" is looked up and logged as
    // "C:\a.txt". The native filter still gets the name as it was passed in.
    m_filterPath = path.rfind("\\\\?\\", 0) == 0 ? path.substr(4) : path;
    findCatalogType(m_filterPath);
    log("Filtering: " + m_filterPath + "\n");
    if (!m_passThrough) {
      const std::string extension = getFileExtension(m_filterPath);
      try {
        Shared& s = shared();
        IMimeTypesPtr mime;
        {
          std::lock_guard<std::mutex> hold(s.lock);
          if (!s.mimeTypes) ComCheck(s.mimeTypes.CreateInstance(CLSID_MimeTypes, nullptr, CLSCTX_ALL));
          // A copy, so that the lookups below run without holding up other documents.
          mime = s.mimeTypes;
        }
        BSTR type;
        ComCheck(mime->getMimeType(extension, &type));
        VARIANT_BOOL enabled = VARIANT_FALSE;
        ComCheck(mime->isIndexingEnabled(type, &enabled));
        // Reached only when both lookups succeeded; a COM error in either leads to the generic
        // type and no support instead of failing the Load.
        m_contentType = type;
        m_supported = enabled == VARIANT_TRUE;
      } catch (const _com_error& e) {
        std::ostringstream& line = m_logger.stream();
        line << "MimeType lookup error: " << m_filterPath << " error: " << std::hex
             << uint32_t(e.Error()) << " skipping.\n";
        m_logger.write(line, nullptr, -1);
        m_contentType = "application/octet-stream";
        m_supported = false;
      }
      log("Content Type: " + m_contentType + "\n");
      // Reset for every document in a catalog, so a mail's values do not carry over to the next
      // file.
      m_numAttachments = "0";
      m_attachmentInfo = "";
      if (toLowerAscii(extension) == "eml") {
        // The preset "0" stands for a mail that parses but has no further parts, as
        // mailAttachments then leaves both strings alone.
        std::string count = "0", names;
        if (mailAttachments(m_filterPath, &count, &names)) {
          m_numAttachments = count;
          m_attachmentInfo = names;
          log("num-attachments: " + count + " - attachment-info: " + names + "\n");
        } else {
          log("Email lookup error: " + m_filterPath + " skipping.\n");
        }
      }
    }
    std::string extension = getFileExtension(m_filterPath);
    const std::string handler = extension.empty() ? std::string() : ci::persistentHandlerOf("." + extension);
    log("Proxying an instance of " + handler + "\n");
    try {
      createNativeFilter(handler);
    } catch (const _com_error&) {
      // The null handler's filter stands in when the proper one cannot be created. If that fails
      // too, the error is swallowed and the check below returns E_INVALIDARG.
      try {
        createNativeFilter(guidToString(CLSID_NullPersistentHandler));
      } catch (const _com_error&) {
      }
    }
    HRESULT hr = E_INVALIDARG;
    // Both pointers are tested because createNativeFilter can throw with the filter created but
    // its IPersistFile missing.
    if (m_nativeFilter && m_nativePersistFile) hr = m_nativePersistFile->Load(pszFileName, dwMode);
    if (m_logOn) {
      std::ostringstream& line = m_logger.stream();
      line << "IPersistFile::Load ends with result: " << std::hex << uint32_t(hr) << "\n";
      m_logger.write(line, nullptr, -1);
    }
    return hr;
  } catch (const _com_error& e) {
    std::ostringstream& line = m_logger.stream();
    line << "IPersistFile::Load COM exception result: " << std::hex << uint32_t(e.Error()) << "\n";
    m_logger.write(line, nullptr, -1);
    return e.Error();
  } catch (...) {
    log("IPersistFile::Load unspecified exception\n");
    return E_FAIL;
  }
}

}  // namespace qorfilters
