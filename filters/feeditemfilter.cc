/*
 * Loads two kinds of document through a proxied filter and adds properties of its own. In both
 * classes loadProxiedFilter fills the members first; getPropertyChunk then turns an index that
 * starts at 1 into a property id, and getPropertyValue answers from the members for that id, so
 * values asked for before a load are the initial ones. The feed item filter passes the original
 * path on, while the web page filter passes a temporary copy that must outlive a successful load.
 */
#include "filters/feeditemfilter.h"

#include "filters/properties.h"
#include "platform/xml/msxml.h"

#include <fcntl.h>
#include <unistd.h>

namespace qorfilters {

namespace {

// The UTF-8 characters of a text, each as its bytes.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    // Bytes of the form 10xxxxxx continue the character before them. Starting at 1 makes the walk
    // advance even when a text begins with such a byte.
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string join(const std::vector<std::string>& chars, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < chars.size(); ++i) out += chars[i];
  return out;
}

}  // namespace

std::string shortenText(const std::string& text, size_t limit) {
  std::vector<std::string> chars = characters(text);
  if (chars.size() <= limit) return text;
  // The blank itself is kept: with limit 10, "hello world foo" has its last usable blank at index
  // 5 and becomes "hello ...".
  for (size_t i = limit; i-- > 0;)
    if (chars[i] == " ") return join(chars, i + 1) + "...";
  // Without a blank the dots replace the last three characters, so 100 letters with limit 80 give
  // 77 letters and "...". A limit below 3 leaves the dots alone.
  return join(chars, limit >= 3 ? limit - 3 : 0) + "...";
}

std::string summaryOfDescription(const std::string& description) {
  std::vector<std::string> chars = characters(description);
  std::vector<std::string> out;
  // The bound lets one character more than 320 through, so that shortenText can tell a longer
  // description from one that just fits and adds the dots.
  for (size_t i = 0; i < chars.size() && out.size() <= 320;) {
    const std::string& c = chars[i];
    // A line break leaves no blank behind: "a\nb" becomes "ab".
    if (c == "\r" || c == "\n") {
      ++i;
    } else if (c == " ") {
      out.push_back(c);
      while (i < chars.size() && chars[i] == " ") ++i;
    } else if (c == "<") {
      while (i < chars.size() && chars[i] != ">") ++i;
      // Steps over the closing ">". A "<" that is not closed swallows the rest of the description.
      if (i < chars.size()) ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return shortenText(join(out, out.size()), 320);
}

// ---------------------------------------------------------------- feed items

HRESULT CFeedItemFilter::loadProxiedFilter(IPersistFile* proxied, const std::string& path,
                                           DWORD mode) {
  m_fileSize = getFileSize(path);
  m_logger.write("Load: file size = " + std::to_string(m_fileSize) + "\n");
  // The properties are read by a separate parse of the same file, before the XML filter gets it.
  readItemProperties(path);
  HRESULT hr = proxied->Load(path.c_str(), mode);
  if (FAILED(hr)) {
    m_logger.stream() << "Load: XML filter returned 0x" << std::hex << unsigned(hr) << "\n";
    m_logger.write(m_logger.stream(), nullptr, -1);
  }
  return hr;
}

void CFeedItemFilter::readItemProperties(const std::string& given) {
  std::string path = given;
  // Turns a long-path name into the plain form for the XML parser: "\\?\C:\a" becomes "C:\a", and
  // "\\?\UNC\server\a" becomes "\\server\a".
  if (path.rfind("\\\\?\\", 0) == 0) {
    path.erase(0, 4);
    if (path.rfind("UNC\\", 0) == 0) path = "\\\\" + path.substr(4);
  }
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  doc->load(_variant_t(path));
  // Reports whether the node was there. A missing node or an exception leaves the target as it
  // was, so one bad element does not stop the others from being read.
  auto read = [&](const char* xpath, std::string* into) -> bool {
    try {
      MSXML2::IXMLDOMNodePtr node = doc->selectSingleNode(xpath);
      if (!node) return false;
      *into = std::string(node->get_nodeValue());
      return true;
    } catch (...) {
      return false;
    }
  };
  read("/*/feed-name/text()", &m_feedName);
  read("/*/feed-url/text()", &m_feedUrl);
  read("/*/title/text()", &m_title);
  std::string description;
  if (read("/*/description/text()", &description)) m_summary = summaryOfDescription(description);
  // The title falls back to the start of the summary and then to the feed name, which is why both
  // must be read before this point.
  if (m_title.empty()) m_title = shortenText(m_summary, 80);
  if (m_title.empty()) m_title = m_feedName;
}

HRESULT CFeedItemFilter::getPropertyChunk(ULONG index, STAT_CHUNK* chunk) {
  static const PROPID kIds[] = {kPropFeedName, kPropFeedUrl, kPropFileSize,
                                kPropFrom,     kPropSummary, kPropTitle};
  // The index starts at 1, the table at 0: index 3 gives kPropFileSize. The first index past the
  // table ends the enumeration.
  if (index < 1 || index > 6) return FILTER_E_END_OF_CHUNKS;
  chunk->attribute.psProperty.propid = kIds[index - 1];
  return S_OK;
}

HRESULT CFeedItemFilter::getPropertyValue(const STAT_CHUNK* chunk, PROPVARIANT* value) {
  switch (chunk->attribute.psProperty.propid) {
    case kPropFeedName:
    case kPropFrom: return setString(value, m_feedName);
    case kPropFeedUrl: return setString(value, m_feedUrl);
    case kPropFileSize:
      value->vt = VT_UI4;
      value->ulVal = m_fileSize;
      return S_OK;
    case kPropSummary: return setString(value, m_summary);
    case kPropTitle: return setString(value, m_title);
    default: return S_OK;
  }
}

// ---------------------------------------------------------------- web pages

HRESULT CHttpItemFilter::loadProxiedFilter(IPersistFile* proxied, const std::string& path,
                                           DWORD mode) {
  const std::string temp = getTempFile("htp");
  m_logger.write("Load: fetching HTML\n");
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // There is no O_CREAT, so the file must exist already from getTempFile; O_NOFOLLOW makes the
  // open fail if its name is a symbolic link.
  int out = open(temp.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  bool ok = in >= 0 && out >= 0;
  char buffer[65536];
  while (ok) {
    ssize_t n = read(in, buffer, sizeof buffer);
    // A negative count is an error and 0 is the end of the file; only the first clears ok, though
    // both leave the loop.
    if (n < 0) ok = false;
    if (n <= 0) break;
    // A short write counts as a failure, so the HTML filter does not get a truncated page.
    if (write(out, buffer, size_t(n)) != n) ok = false;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  if (!ok) {
    m_logger.write("CopyFile failed\n");
    deleteTempFile();
    // Only a source that did not open is reported as not found; a failed target, read or write
    // gives access denied.
    return HRESULT_FROM_WIN32(in < 0 ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
  }
  m_fileSize = getFileSize(temp);
  m_logger.write("Load: file size = " + std::to_string(m_fileSize) + "\n");
  HRESULT hr = proxied->Load(temp.c_str(), mode);
  if (FAILED(hr)) {
    m_logger.stream() << "Load: HTML filter returned 0x" << std::hex << unsigned(hr) << "\n";
    m_logger.write(m_logger.stream(), nullptr, -1);
    // Deleted here only on failure: after a successful load the HTML filter still has the copy's
    // name.
    deleteTempFile();
  }
  return hr;
}

HRESULT CHttpItemFilter::getPropertyChunk(ULONG index, STAT_CHUNK* chunk) {
  if (index != 1) return FILTER_E_END_OF_CHUNKS;
  chunk->attribute.psProperty.propid = kPropFileSize;
  return S_OK;
}

HRESULT CHttpItemFilter::getPropertyValue(const STAT_CHUNK* chunk, PROPVARIANT* value) {
  if (chunk->attribute.psProperty.propid == kPropFileSize) {
    value->vt = VT_UI4;
    value->ulVal = m_fileSize;
  }
  return S_OK;
}

}  // namespace qorfilters
