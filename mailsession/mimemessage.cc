/*
 * Builds one mail message with GMime and writes it out as bytes with CR LF line ends. Callers set
 * headers, call makeMultipart if they want several parts, add the parts, then ask for the text.
 * Each part with a body raises a size estimate, from which the output buffer is reserved. The
 * message holds its own references to what is attached, so local ones are dropped straight away.
 */
#include "mailsession/mimemessage.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <mutex>

namespace {

void initialise() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

bool plainText(const GByteArray& bytes) {
  for (const guint8* c = bytes.data; c != bytes.data + bytes.len; ++c)
    if (!(*c == 9 || *c == 10 || *c == 13 || (*c >= 32 && *c <= 126))) return false;
  return true;
}

}  // namespace

// Clamped because GLib counts array sizes in guint. The size is reserved room; the length starts
// at zero.
MimeBytes newMimeBytes(size_t size) {
  return MimeBytes(g_byte_array_sized_new(guint(std::min<size_t>(size, G_MAXUINT))));
}

CMimeMessage::CMimeMessage() {
  initialise();
  message_ = g_mime_message_new(FALSE);
}

CMimeMessage::~CMimeMessage() { g_object_unref(message_); }

void CMimeMessage::setHeader(const char* name, const std::string& value) {
  g_mime_object_append_header(GMIME_OBJECT(message_), name, value.c_str(), "UTF-8");
}

bool CMimeMessage::validDate(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  // Month and year are checked before this because GLib's lookup needs valid ones. 2023-02-29
  // fails, as that month has 28 days; 2024-02-29 passes.
  if (day > g_date_get_days_in_month(GDateMonth(month), GDateYear(year))) return false;
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

void CMimeMessage::setDate(int year, int month, int day, int hour, int minute, int second) {
  GTimeZone* utc = g_time_zone_new_utc();
  GDateTime* date = g_date_time_new(utc, year, month, day, hour, minute, second);
  g_time_zone_unref(utc);
  // An impossible date gives null, and the Date header stays as it was.
  if (!date) return;
  g_mime_message_set_date(message_, date);
  g_date_time_unref(date);
}

// Must come before addPart, as it replaces a body already set. multipart_ is a borrowed pointer,
// kept alive by the message's own reference.
void CMimeMessage::makeMultipart() {
  multipart_ = g_mime_multipart_new_with_subtype("mixed");
  g_mime_multipart_set_boundary(multipart_, nullptr);
  g_mime_message_set_mime_part(message_, GMIME_OBJECT(multipart_));
  g_object_unref(multipart_);
}

void CMimeMessage::addPart(const std::string& type, bool attachment, const std::string& fileName,
                           MimeBytes body) {
  const size_t slash = type.find('/');
  GMimePart* part = slash == std::string::npos
                        ? g_mime_part_new()
                        : g_mime_part_new_with_type(type.substr(0, slash).c_str(),
                                                    type.substr(slash + 1).c_str());
  // g_mime_part_new gives the part a default type, which is removed because none was asked for.
  if (slash == std::string::npos)
    g_mime_header_list_remove(g_mime_object_get_header_list(GMIME_OBJECT(part)), "Content-Type");
  if (attachment) {
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
    if (!fileName.empty()) {
      GMimeContentDisposition* disposition =
          g_mime_object_get_content_disposition(GMIME_OBJECT(part));
      g_mime_content_disposition_set_parameter(disposition, "filename", fileName.c_str());
    }
  }
  if (body) {
    if (!plainText(*body))
      g_mime_part_set_content_encoding(part, type.rfind("text/", 0) == 0
                                                 ? GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE
                                                 : GMIME_CONTENT_ENCODING_BASE64);
    // Base64 and its line ends take 4/3 and a little; quoted-printable of
    // text mostly less, and a part that takes more only moves the message once.
    sizeHint_ += 512 + size_t(body->len) + size_t(body->len) / 2;
    // The stream takes over the array here, so its length had to be read before. A body of 3000
    // bytes has added 512 + 3000 + 1500 = 5012 to the hint, enough for its 4000 Base64 characters
    // and their line ends.
    GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(body.release());
    GMimeDataWrapper* content =
        g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, content);
    g_object_unref(content);
    g_object_unref(stream);
  }
  // Without a multipart the first part becomes the body and a later one is dropped.
  if (multipart_) {
    g_mime_multipart_add(multipart_, GMIME_OBJECT(part));
  } else if (!hasBody_) {
    g_mime_message_set_mime_part(message_, GMIME_OBJECT(part));
    hasBody_ = true;
  }
  g_object_unref(part);
}

MimeBytes CMimeMessage::text() const {
  // RFC 822's own line ends; text bodies keep their CR LF pairs.
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  MimeBytes bytes = newMimeBytes(sizeHint_);
  GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(bytes.get());
  // The stream would otherwise free the array along with itself, and the caller is to get that
  // array.
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
  g_mime_object_write_to_stream(GMIME_OBJECT(message_), options, stream);
  g_mime_format_options_free(options);
  g_object_unref(stream);
  return bytes;
}
