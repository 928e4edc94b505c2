#include "filters/mailitemfilter.h"

#include "filters/properties.h"
#include "runtime/pipeclients.h"

#include <gmime/gmime.h>

#include <mutex>
#include <sstream>

namespace qorfilters {

void readAttachmentInfo(const std::string& message, std::string* count, std::string* names) {
  *count = "0";
  names->clear();
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!parsed) return;
  GMimeObject* top = g_mime_message_get_mime_part(parsed);
  if (top && GMIME_IS_MULTIPART(top)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(top);
    const int n = g_mime_multipart_get_count(multipart);
    if (n >= 2) {
      *count = std::to_string(n - 1);
      std::ostringstream joined;
      for (int i = 1; i < n; ++i) {
        GMimeObject* part = g_mime_multipart_get_part(multipart, i);
        if (i > 1) joined << "|";
        GMimeContentDisposition* disposition =
            part ? g_mime_object_get_content_disposition(part) : nullptr;
        if (disposition) {
          const char* filename = g_mime_content_disposition_get_parameter(disposition, "filename");
          joined << (filename ? filename : "");
        } else {
          joined << "Unknown Attachment";
        }
      }
      *names = joined.str();
    }
  }
  g_object_unref(parsed);
}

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
  copyFileTimes(path, temp);
  m_messageSize = getFileSize(temp);
  m_logger.write("Load: message size = " + std::to_string(m_messageSize) + "\n");
  readAttachmentInfo(readFile(temp), &m_attachmentCount, &m_attachmentNames);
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
  if (index < 1 || index > 3) return FILTER_E_END_OF_CHUNKS;
  chunk->attribute.psProperty.propid = kIds[index - 1];
  return S_OK;
}

HRESULT CEmailFilter::getPropertyValue(const STAT_CHUNK* chunk, PROPVARIANT* value) {
  switch (chunk->attribute.psProperty.propid) {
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
