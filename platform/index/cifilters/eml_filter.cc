/*
 * Parses a mail message with GMime and records its headers as values and its readable text as the
 * contents. CMailFilter::prepare reads the file, builds the message tree and takes subject and
 * addresses from it, then collect descends through the parts and passes suitable text parts to
 * collectText. Both append to one Walk, so the text comes out in the order the parts are visited.
 * HTML bodies go through the same htmlText that serves HTML files.
 */
#include "platform/index/cifilters/cifilters.h"
#include "platform/index/common.h"

#include <gmime/gmime.h>

#include <mutex>

namespace cifilters {

namespace {

// 64 MB. readFile stops at this size, so a longer message is parsed from its first 64 MB.
constexpr size_t kMaxMailFile = 64u << 20;

std::string addresses(InternetAddressList* list) {
  // A missing or empty list gives an empty string, which prepare takes as no value to add.
  if (!list || internet_address_list_length(list) == 0) return {};
  char* s = internet_address_list_to_string(list, nullptr, FALSE);
  std::string out = s ? s : "";
  g_free(s);
  return ci::repairUtf8(out);
}

struct Walk {
  std::string text;
  int depth = 0;
};

// The message's readable text: every text part that is not an attachment;
// of the alternatives of a multipart/alternative, the plain text one when
// there is one.
void collect(GMimeObject* part, Walk* w);

// The text from GMime is a newly allocated string, already converted to UTF-8 from the part's own
// charset, and is freed here once copied.
void collectText(GMimeTextPart* part, Walk* w) {
  GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
  char* body = g_mime_text_part_get_text(part);
  if (!body) return;
  std::string text;
  if (type && g_mime_content_type_is_type(type, "text", "html")) {
    std::string title;
    // Naming the encoding keeps a charset declared inside the HTML from being applied to text that
    // is UTF-8 by now. The title is dropped.
    htmlText(body, "UTF-8", &text, &title);
  } else {
    text = ci::repairUtf8(body);
  }
  g_free(body);
  if (text.empty()) return;
  // A blank line keeps the last word of one part from joining the first of the next.
  if (!w->text.empty()) w->text += "\n\n";
  w->text += text;
}

void collect(GMimeObject* part, Walk* w) {
  if (!part || ++w->depth > 32) return;
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (inner) collect(g_mime_message_get_mime_part(inner), w);
  } else if (GMIME_IS_MULTIPART(part)) {
    GMimeMultipart* mp = GMIME_MULTIPART(part);
    int n = g_mime_multipart_get_count(mp);
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (type && g_mime_content_type_is_type(type, "multipart", "alternative")) {
      GMimeObject* chosen = nullptr;
      for (int i = 0; i < n; ++i) {
        GMimeObject* alt = g_mime_multipart_get_part(mp, i);
        GMimeContentType* t = g_mime_object_get_content_type(alt);
        if (t && g_mime_content_type_is_type(t, "text", "plain")) chosen = alt;
      }
      // Without a plain text alternative the last one is taken, since MIME orders alternatives
      // from plainest to richest. It may itself be a multipart, which collect then enters.
      if (!chosen && n > 0) chosen = g_mime_multipart_get_part(mp, n - 1);
      collect(chosen, w);
    } else {
      for (int i = 0; i < n; ++i) collect(g_mime_multipart_get_part(mp, i), w);
    }
  } else if (GMIME_IS_TEXT_PART(part)) {
    GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
    if (!(d && g_mime_content_disposition_is_attachment(d))) collectText(GMIME_TEXT_PART(part), w);
  }
  --w->depth;
}

}  // namespace

HRESULT CMailFilter::prepare(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  std::string bytes;
  HRESULT hr = readFile(path, kMaxMailFile, &bytes);
  if (FAILED(hr)) return hr;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!message) return FILTER_E_UNKNOWNFORMAT;
  const char* subject = g_mime_message_get_subject(message);
  if (subject && *subject)
    addValue(PSGUID_MAIL_HEADERS, PID_MAIL_SUBJECT, ci::repairUtf8(subject));
  std::string from = addresses(g_mime_message_get_from(message));
  if (!from.empty()) addValue(PSGUID_MAIL_HEADERS, PID_MAIL_FROM, from);
  std::string to = addresses(g_mime_message_get_to(message));
  if (!to.empty()) addValue(PSGUID_MAIL_HEADERS, std::string("To"), to);
  std::string cc = addresses(g_mime_message_get_cc(message));
  if (!cc.empty()) addValue(PSGUID_MAIL_HEADERS, std::string("Cc"), cc);
  Walk w;
  collect(g_mime_message_get_mime_part(message), &w);
  // The parts and the subject belong to the message, so it is released only after the walk has
  // copied their text.
  g_object_unref(message);
  addContents(w.text);
  return S_OK;
}

}  // namespace cifilters
