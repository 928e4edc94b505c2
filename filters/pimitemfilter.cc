/*
 * Fetches the item's XML into a temporary file, reads the item's properties from it, then lets the
 * proxied filter load the same file. The property chunks are answered later from the members
 * filled during that load, so loadProxiedFilter has to succeed first.
 */
#include "filters/pimitemfilter.h"

#include "filters/properties.h"
#include "platform/xml/msxml.h"
#include "runtime/pipeclients.h"

#include <iterator>

namespace qorfilters {

HRESULT CPimFilter::loadProxiedFilter(IPersistFile* proxied, const std::string& path, DWORD mode) {
  const std::string temp = getTempFile("pim");
  m_logger.write("Load: fetching XML\n");
  CPimServerClient client;
  HRESULT hr = client.get(path, temp, true, 0, pipeServerReadyTimeout());
  if (FAILED(hr)) {
    m_logger.stream() << "CPimServerClient::get failed: 0x" << std::hex << unsigned(hr) << "\n";
    m_logger.write(m_logger.stream(), nullptr, -1);
    // Both failure paths delete the temporary file. After a successful load it stays, since the
    // proxied filter was given its path.
    deleteTempFile();
    return hr;
  }
  copyFileTimes(path, temp);
  m_fileSize = getFileSize(temp);
  m_logger.write("Load: file size = " + std::to_string(m_fileSize) + "\n");
  readItemProperties(temp);
  hr = proxied->Load(temp.c_str(), mode);
  if (FAILED(hr)) {
    m_logger.stream() << "Load: XML filter returned 0x" << std::hex << unsigned(hr) << "\n";
    m_logger.write(m_logger.stream(), nullptr, -1);
    deleteTempFile();
  }
  return hr;
}

void CPimFilter::readItemProperties(const std::string& path) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  doc->load(_variant_t(path));
  // A missing element or a failing query gives empty text, so one absent property does not stop
  // the others from being read.
  auto text = [&](const char* xpath) -> std::string {
    try {
      MSXML2::IXMLDOMNodePtr node = doc->selectSingleNode(xpath);
      return node ? std::string(node->get_nodeValue()) : std::string();
    } catch (...) {
      return {};
    }
  };
  m_status = text("/*/status/text()");
  try {
    m_summary = doc->get_xml();
  } catch (...) {
    m_summary = "<item/>";
  }
  m_title = text("/*/title/text()");
}

HRESULT CPimFilter::getPropertyChunk(ULONG index, STAT_CHUNK* chunk) {
  // The item's size also as its message size: the stub is empty, and the
  // views read an item's size from that property.
  static const PROPID kIds[] = {kPropFileSize, kPropStatus, kPropSummary, kPropTitle, kPropMessageSize};
  // The index counts from 1: 1 is the file size, 5 the message size, and 0 or 6 ends the list.
  // Only propid is written; the caller's other chunk fields stay as they are.
  if (index < 1 || index > std::size(kIds)) return FILTER_E_END_OF_CHUNKS;
  chunk->attribute.psProperty.propid = kIds[index - 1];
  return S_OK;
}

HRESULT CPimFilter::getPropertyValue(const STAT_CHUNK* chunk, PROPVARIANT* value) {
  switch (chunk->attribute.psProperty.propid) {
    case kPropFileSize:
    case kPropMessageSize:
      value->vt = VT_UI4;
      value->ulVal = m_fileSize;
      return S_OK;
    case kPropStatus: return setString(value, m_status);
    case kPropSummary: return setString(value, m_summary);
    case kPropTitle: return setString(value, m_title);
    // An id not handled above leaves the value as the caller set it up and still reports success.
    default: return S_OK;
  }
}

}  // namespace qorfilters
