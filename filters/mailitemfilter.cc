/*
 * Has the message server write the message to a temporary file, takes size and attachment data
 * from it and then hands it to the MIME filter. The results stay in members, from which
 * getPropertyValue answers for the ids that getPropertyChunk lists. A failed fetch or load removes
 * the temporary file; a successful one leaves it for the MIME filter to read.
 */
#include "filters/mailitemfilter.h"

#include "filters/properties.h"
#include "filters/proxyfilter.h"
#include "runtime/pipeclients.h"

namespace qorfilters {

HRESULT CEmailFilter::loadProxiedFilter(IPersistFile* proxied, const std::string& path, DWORD mode) {
  const std::string temp = getTempFile("qzm");
  m_logger.write("Load: fetching message\n");
  CMessageServerClient client;
  HRESULT hr = client.get(path, temp, true, 0, pipeServerReadyTimeout());
  if (FAILED(hr)) {
    m_logger.stream() << "CMessageServerClient::get failed: 0x" << std::hex << unsigned(hr) << "\n";
    m_logger.write(m_logger.stream(), nullptr, -1);
    deleteTempFile();
    return hr;
  }
  // Must follow the fetch, since writing the file would change its modification time again.
  copyFileTimes(path, temp);
  m_messageSize = getFileSize(temp);
  m_logger.write("Load: message size = " + std::to_string(m_messageSize) + "\n");
  // Parsed from the file: a message can be large, and its parts stay on disk.
  m_attachmentCount = "0";
  // Count and names are reset before parsing, so a message that cannot be parsed does not show
  // those of an earlier load. Such a failure is only logged, and the text is still filtered.
  m_attachmentNames.clear();
  if (!mailAttachments(temp, &m_attachmentCount, &m_attachmentNames))
    m_logger.write("Load: the message could not be parsed for its attachments\n");
  m_logger.write("num-attachments: " + m_attachmentCount + "\nattachment-info: " + m_attachmentNames +
                 "\n");
  hr = proxied->Load(temp.c_str(), mode);
  if (FAILED(hr)) {
    m_logger.stream() << "Load: MIME filter returned 0x" << std::hex << unsigned(hr) << "\n";
    m_logger.write(m_logger.stream(), nullptr, -1);
    deleteTempFile();
  }
  return hr;
}

HRESULT CEmailFilter::getPropertyChunk(ULONG index, STAT_CHUNK* chunk) {
  static const PROPID kIds[] = {kPropNumAttachments, kPropAttachmentInfo, kPropMessageSize};
  // Indexes 1 to 3 map to table entries 0 to 2; another index ends the enumeration.
  if (index < 1 || index > 3) return FILTER_E_END_OF_CHUNKS;
  chunk->attribute.psProperty.propid = kIds[index - 1];
  return S_OK;
}

HRESULT CEmailFilter::getPropertyValue(const STAT_CHUNK* chunk, PROPVARIANT* value) {
  switch (chunk->attribute.psProperty.propid) {
    // The count is handed out as text, unlike the message size, which is a 32-bit number.
    case kPropNumAttachments: return setString(value, m_attachmentCount);
    case kPropAttachmentInfo: return setString(value, m_attachmentNames);
    case kPropMessageSize:
      value->vt = VT_UI4;
      value->ulVal = m_messageSize;
      return S_OK;
    default: return S_OK;
  }
}

}  // namespace qorfilters
