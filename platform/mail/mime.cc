// Maildir messages as MAPI messages (GMime 3).
#include "platform/mail/provider.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace mapi::provider {
namespace {

// Turns mail files into property bags and message objects by two routes. The full route parses the
// file with GMime, then fromMime fills the properties and recipients while walkPart sorts the MIME
// tree into one body and a list of attachments; the two call each other for attached messages and
// share one Budget. The light route reads just the header block and parses only the fields that
// the requested columns need. Both routes use the same class, mailbox and sent-folder rules, so a
// contents row agrees with the opened message. GMime has to be initialized before either route
// parses, which is why each begins with initMime. readItem picks the reader by the kind of folder.
template <class T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* object) : p(object) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
};

// A failed stat is reported through `ok`, because the zero FILETIME returned with it is no usable
// time.
FILETIME fileModified(const std::string& path, bool& ok) {
  struct stat st {};
  ok = ::stat(path.c_str(), &st) == 0;
  return ok ? fileTimeFromUnix(st.st_mtime) : FILETIME{};
}

// Gives the message class from the top-level content type alone, so both the parsed message and a
// bare Content-Type header can use it. No type at all counts as an ordinary note.
std::string classOfType(GMimeContentType* type) {
  if (!type) return "IPM.Note";
  if (g_mime_content_type_is_type(type, "multipart", "signed")) return "IPM.Note.SMIME.MultipartSigned";
  if (g_mime_content_type_is_type(type, "multipart", "encrypted") ||
      g_mime_content_type_is_type(type, "application", "pkcs7-mime") ||
      g_mime_content_type_is_type(type, "application", "x-pkcs7-mime"))
    return "IPM.Note.SMIME";
  // A report of another kind, or one without the report-type parameter, falls through to IPM.Note.
  if (g_mime_content_type_is_type(type, "multipart", "report")) {
    const char* report = g_mime_content_type_get_parameter(type, "report-type");
    if (report && g_ascii_strcasecmp(report, "delivery-status") == 0) return "REPORT.IPM.NOTE.NDR";
  }
  return "IPM.Note";
}

// `root` may be null, for a message without a MIME part; it then gets the class of an ordinary
// note.
std::string messageClass(GMimeObject* root) {
  return classOfType(root ? g_mime_object_get_content_type(root) : nullptr);
}

struct Mailbox {
  std::string name;
  std::string address;
};

// Appends to `out` and borrows `list`, which may be null. Groups are flattened in place, so "a@x,
// team: b@x, c@x;, d@x" gives a, b, c, d, and an empty group gives nothing.
void mailboxes(InternetAddressList* list, std::vector<Mailbox>& out) {
  const int count = list ? internet_address_list_length(list) : 0;
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
      continue;
    }
    const char* name = internet_address_get_name(address);
    // The cast holds because groups have been handled above; a group has no address of its own.
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    out.push_back({toUtf8(name ? name : ""), toUtf8(addr ? addr : "")});
  }
}

// Subject, submit time, sender and received-by, from the header.
void envelope(GMimeMessage* message, bool sentFolder, PropBag& bag) {
  const char* subject = g_mime_message_get_subject(message);
  setString(bag, PR_SUBJECT_A, toUtf8(subject ? subject : ""));
  // Without a Date header the property is left out, so a reader sees it as missing and not as a
  // zero time.
  if (GDateTime* date = g_mime_message_get_date(message))
    setTime(bag, PR_CLIENT_SUBMIT_TIME, fileTimeFromUnix(g_date_time_to_unix(date)));
  std::vector<Mailbox> from;
  mailboxes(g_mime_message_get_from(message), from);
  if (!from.empty()) {
    // The sender's name falls back to the address when the header gives none; the received-by name
    // below stays empty instead.
    setString(bag, PR_SENDER_NAME_A, from[0].name.empty() ? from[0].address : from[0].name);
    setString(bag, PR_SENDER_EMAIL_ADDRESS_A, from[0].address);
    setString(bag, PR_SENDER_ADDRTYPE_A, "SMTP");
  }
  if (!sentFolder) {
    // Mail outside the sent folder was received: by the first addressee.
    std::vector<Mailbox> to;
    // Blind or list mail may have no To addressee; the received-by properties are then still set,
    // with empty strings, which marks the message as received.
    mailboxes(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO), to);
    setString(bag, PR_RECEIVED_BY_ADDRTYPE_A, "SMTP");
    setString(bag, PR_RECEIVED_BY_EMAIL_ADDRESS_A, to.empty() ? std::string() : to[0].address);
    setString(bag, PR_RECEIVED_BY_NAME_A, to.empty() ? std::string() : to[0].name);
  }
}

// Returns the content with its transfer encoding removed; empty when the part has no content.
std::vector<BYTE> partBytes(GMimePart* part) {
  std::vector<BYTE> out;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return out;
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, stream.p);
  // The array belongs to the memory stream, so its bytes are copied out before the stream is
  // released on return.
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.p));
  if (bytes) out.assign(bytes->data, bytes->data + bytes->len);
  return out;
}

// Decodes the transfer encoding first and the charset second. A missing charset, UTF-8 and
// US-ASCII go straight to toUtf8, and so does text whose declared charset is unknown or does not
// fit its bytes.
std::string partText(GMimePart* part) {
  GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
  const char* charset = type ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
  const std::vector<BYTE> bytes = partBytes(part);
  const std::string raw(bytes.begin(), bytes.end());
  if (charset && g_ascii_strcasecmp(charset, "utf-8") != 0 && g_ascii_strcasecmp(charset, "us-ascii") != 0) {
    // Mail uses charset names that iconv may know under another spelling, so the name is mapped
    // before converting.
    const char* iconvName = g_mime_charset_iconv_name(charset);
    gsize written = 0;
    gchar* converted = g_convert(raw.data(), gssize(raw.size()), "UTF-8", iconvName, nullptr, &written, nullptr);
    if (converted) {
      // The length comes from `written` because converted text may contain zero bytes.
      std::string out(converted, written);
      g_free(converted);
      return out;
    }
  }
  return toUtf8(raw);
}

// What one message may cost, shared by everything attached to it. A hostile
// message nests attached messages as deep as the parser goes: each level is
// read once, and only the outermost attached messages keep their bytes.
constexpr int kMaxAttachedDepth = 32;
constexpr size_t kMaxAttachmentBytes = size_t(64) << 20;
// One Budget is made per message file and passed by reference through every nesting level. `bytes`
// never exceeds the limit, and `partial` is never reset once set.
struct Budget {
  size_t bytes = 0;
  bool partial = false;
  // False (and the message partial) when `size` more bytes do not fit.
  bool take(size_t size) {
    // Comparing with what remains cannot overflow, as `bytes + size` could, and cannot underflow
    // because `bytes` stays within the limit. With 60 MiB taken, a request for 5 MiB is refused
    // since only 4 remain; `bytes` stays at 60 MiB, so a later 3 MiB still fits.
    if (size > kMaxAttachmentBytes - bytes) {
      partial = true;
      return false;
    }
    bytes += size;
    return true;
  }
};

// Declared ahead because walkPart calls it for an attached message, and it calls walkPart in turn.
std::shared_ptr<MessageData> fromMime(GMimeMessage* message, bool sentFolder, int depth, Budget& budget);

// The state of walking one message. An attached message gets a Walk of its own, and so its own
// body and attachment numbers, but the same Budget. `depth` is 0 for the message in the file.
struct Walk {
  MessageData& data;
  int depth;
  Budget& budget;
  bool bodyFound = false;
};

// The decoded content of a part, or nothing (the message partial) when it
// would pass the budget; base64 and quoted-printable never grow in decoding.
std::vector<BYTE> budgetedBytes(GMimePart* part, Budget& budget) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
  const gint64 encoded = stream ? g_mime_stream_length(stream) : 0;
  // Checked on the encoded length, before anything is decoded, so that an oversized part is not
  // first expanded in memory.
  if (encoded > 0 && size_t(encoded) > kMaxAttachmentBytes - budget.bytes) {
    budget.partial = true;
    return {};
  }
  std::vector<BYTE> bytes = partBytes(part);
  if (!budget.take(bytes.size())) return {};
  return bytes;
}

// Visits the tree depth first, in document order. The first text/plain part not marked as an
// attachment becomes the body; later plain text, HTML alternatives and other leaf parts become
// attachments.
void walkPart(GMimeObject* object, Walk& walk, bool sentFolder) {
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) walkPart(g_mime_multipart_get_part(multipart, i), walk, sentFolder);
    return;
  }
  Attachment attachment;
  // The number equals the index the attachment will have in the list. A part that turns out to be
  // the body is never pushed, so it uses up no number: body, image, PDF gives the image 0 and the
  // PDF 1.
  const LONG number = LONG(walk.data.attachments.size());
  setLong(attachment.props, PR_ATTACH_NUM, number);
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (GMIME_IS_MESSAGE_PART(object)) {
    // Messages at depths 0 to 31 are read. One attached at depth 31 would be at 32, so it is left
    // out entirely, without even an attachment entry, and the message is marked partial.
    if (walk.depth + 1 >= kMaxAttachedDepth) {
      walk.budget.partial = true;
      return;
    }
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    setLong(attachment.props, PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
    gchar* mimeType = type ? g_mime_content_type_get_mime_type(type) : nullptr;
    if (mimeType) setString(attachment.props, PR_ATTACH_MIME_TAG_A, mimeType);
    g_free(mimeType);
    if (inner) {
      if (walk.depth == 0) {
        // Only a message's own attachments are saved as files.
        GObjectPtr<GMimeStream> raw(g_mime_stream_mem_new());
        g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, raw.p);
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(raw.p));
        // If the budget refuses the raw bytes, the attachment keeps empty data but the embedded
        // message is still read below, with whatever budget is left.
        if (bytes && walk.budget.take(bytes->len)) attachment.data.assign(bytes->data, bytes->data + bytes->len);
      }
      // Attached messages were received by whoever received their carrier.
      attachment.embedded = fromMime(inner, sentFolder, walk.depth + 1, walk.budget);
      // An attached message has no file name here, so its own subject serves as the display name.
      const Value* subject = lookup(attachment.embedded->props, PR_SUBJECT_A);
      setString(attachment.props, PR_DISPLAY_NAME_A, subject ? subject->s : std::string());
    }
    walk.data.attachments.push_back(std::move(attachment));
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  GMimePart* part = GMIME_PART(object);
  const char* disposition = g_mime_object_get_disposition(object);
  const bool isAttachment = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  // `bodyFound` is tested first, so one message has at most one body, however many plain text
  // parts it holds.
  if (!walk.bodyFound && !isAttachment && type && g_mime_content_type_is_type(type, "text", "plain")) {
    walk.bodyFound = true;
    setString(walk.data.props, PR_BODY_A, partText(part));
    return;
  }
  setLong(attachment.props, PR_ATTACH_METHOD, ATTACH_BY_VALUE);
  gchar* mimeType = type ? g_mime_content_type_get_mime_type(type) : nullptr;
  if (mimeType) setString(attachment.props, PR_ATTACH_MIME_TAG_A, mimeType);
  g_free(mimeType);
  const char* fileName = g_mime_part_get_filename(part);
  const std::string name = toUtf8(fileName ? fileName : "");
  if (!name.empty()) {
    setString(attachment.props, PR_ATTACH_LONG_FILENAME_A, name);
    setString(attachment.props, PR_ATTACH_FILENAME_A, name);
  }
  setString(attachment.props, PR_DISPLAY_NAME_A, name);
  // A part over the budget still gets its entry, with name and type but no data, so the numbers of
  // later attachments do not shift.
  attachment.data = budgetedBytes(part, walk.budget);
  walk.data.attachments.push_back(std::move(attachment));
}

// Builds one message at any depth. `message` is borrowed, and the result holds copies, so it
// outlives the GMime objects.
std::shared_ptr<MessageData> fromMime(GMimeMessage* message, bool sentFolder, int depth, Budget& budget) {
  auto data = std::make_shared<MessageData>();
  GMimeObject* root = g_mime_message_get_mime_part(message);
  setString(data->props, PR_MESSAGE_CLASS_A, messageClass(root));
  envelope(message, sentFolder, data->props);
  struct Kind {
    GMimeAddressType type;
    LONG recipientType;
  };
  for (const Kind kind : {Kind{GMIME_ADDRESS_TYPE_TO, LONG(MAPI_TO)}, Kind{GMIME_ADDRESS_TYPE_CC, LONG(MAPI_CC)},
                          Kind{GMIME_ADDRESS_TYPE_BCC, LONG(MAPI_BCC)}}) {
    std::vector<Mailbox> list;
    mailboxes(g_mime_message_get_addresses(message, kind.type), list);
    for (const Mailbox& m : list) {
      PropBag r;
      setLong(r, PR_RECIPIENT_TYPE, kind.recipientType);
      // Recipients are listed in the order To, Cc, Bcc, and one without a name shows its address.
      setString(r, PR_DISPLAY_NAME_A, m.name.empty() ? m.address : m.name);
      setString(r, PR_EMAIL_ADDRESS_A, m.address);
      setString(r, PR_ADDRTYPE_A, "SMTP");
      data->recipients.push_back(std::move(r));
    }
  }
  // Without a MIME part the message keeps its envelope and recipients but has neither body nor
  // attachments.
  if (root) {
    Walk walk{*data, depth, budget};
    walkPart(root, walk, sentFolder);
  }
  return data;
}

// The caller owns the returned message and must unref it; null means that the stream could not be
// parsed.
GMimeMessage* parse(GMimeStream* stream) {
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  g_mime_parser_set_format(parser.p, GMIME_FORMAT_MESSAGE);
  return g_mime_parser_construct_message(parser.p, nullptr);
}

// Folders of the public store carry a "~" prefix, so the name to compare with depends on the
// store.
bool isSentFolder(const Store& store, const std::string& folder) {
  return folder == (store.isPublic ? std::string("~") + kSent : std::string(kSent));
}

}  // namespace

// May be called from several threads and any number of times; call_once makes later callers wait
// until the first has finished.
void initMime() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_mime_init();
    // Undeclared 8-bit header text is UTF-8 when it is valid, else Windows-1252.
    static const char* fallback[] = {"UTF-8", "WINDOWS-1252", nullptr};
    // This changes GMime's process-wide default options, which also apply wherever null options
    // are passed below, so both routes decode undeclared text alike.
    g_mime_parser_options_set_fallback_charsets(g_mime_parser_options_get_default(), fallback);
  });
}

// The file's modification time serves as both creation and modification time. If the file cannot
// be examined, both are left out while the identifiers are still set.
void setItemIdentity(PropBag& bag, const Store& store, const std::string& folder, const ItemRef& item) {
  setBinary(bag, PR_ENTRYID, encodeEntryId({EntryKind::Item, store.key, folder, item.key}));
  setBinary(bag, PR_STORE_ENTRYID, encodeEntryId({EntryKind::Store, store.key, {}, {}}));
  setLong(bag, PR_OBJECT_TYPE, LONG(MAPI_MESSAGE));
  bool ok = false;
  const FILETIME modified = fileModified(item.path, ok);
  if (ok) {
    setTime(bag, PR_CREATION_TIME, modified);
    setTime(bag, PR_LAST_MODIFICATION_TIME, modified);
  }
}

// Returns null when the file cannot be opened or parsed. The partial mark goes on the outermost
// message even when the budget ran out deep inside an attached one.
std::shared_ptr<MessageData> readMailMessage(const Store& store, const std::string& folder, const ItemRef& item) {
  initMime();
  GObjectPtr<GMimeStream> stream(g_mime_stream_file_open(item.path.c_str(), "rb", nullptr));
  if (!stream.p) return nullptr;
  GObjectPtr<GMimeMessage> message(parse(stream.p));
  if (!message.p) return nullptr;
  Budget budget;
  auto data = fromMime(message.p, isSentFolder(store, folder), 0, budget);
  if (budget.partial) setBool(data->props, PR_READ_IN_PART, true);
  setItemIdentity(data->props, store, folder, item);
  return data;
}

namespace {

// The raw values of the header fields a contents row needs (the first of
// each), unfolded.
struct Header {
  std::string contentType, date, from, to, subject;
};

// False only when the file cannot be opened. A read error or an early end of file just ends the
// input, and the fields found so far are used.
bool readHeader(const std::string& path, Header& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head;
  char block[16384];
  size_t end = std::string::npos;
  // Reading stops at the blank line after the header or at about 1 MiB, so a large attachment
  // costs no more than the block where the header ends.
  while (head.size() < (1u << 20)) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n <= 0) break;
    head.append(block, size_t(n));
    if ((end = head.find("\n\n")) != std::string::npos || (end = head.find("\n\r\n")) != std::string::npos) break;
  }
  ::close(fd);
  // Keeps the line break of the last field and drops what follows it.
  if (end != std::string::npos) head.resize(end + 1);
  std::string* field = nullptr;
  for (size_t at = 0; at < head.size();) {
    size_t eol = head.find('\n', at);
    if (eol == std::string::npos) eol = head.size();
    std::string_view line(head.data() + at, eol - at);
    at = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Still needed after the cut above: with CRLF headers, the search for two bare line feeds can
    // match first inside the body, and this stops at the real end of the header.
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      // The leading blank is kept, so "Subject: one" followed by " two" unfolds to "one two".
      // Continuations of a field that is not collected are dropped, because `field` is null then.
      if (field) field->append(line);
      continue;
    }
    field = nullptr;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string* target = nullptr;
    if (g_ascii_strncasecmp(name.data(), "Content-Type", name.size()) == 0 && name.size() == 12) target = &out.contentType;
    else if (name.size() == 4 && g_ascii_strncasecmp(name.data(), "Date", 4) == 0) target = &out.date;
    else if (name.size() == 4 && g_ascii_strncasecmp(name.data(), "From", 4) == 0) target = &out.from;
    else if (name.size() == 2 && g_ascii_strncasecmp(name.data(), "To", 2) == 0) target = &out.to;
    else if (name.size() == 7 && g_ascii_strncasecmp(name.data(), "Subject", 7) == 0) target = &out.subject;
    // The first occurrence wins; a repeated field is skipped together with its continuation lines.
    if (!target || !target->empty()) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
    // An empty value is stored as one space, so that the field counts as seen and a later
    // duplicate cannot replace it.
    target->assign(value.empty() ? std::string_view(" ") : value);
    field = target;
  }
  return true;
}

// Compares property ids and ignores types, so a column asking for the subject as PT_UNICODE
// (0x0037001F) matches PR_SUBJECT_A (0x0037001E).
bool wanted(const std::vector<ULONG>& columns, std::initializer_list<ULONG> tags) {
  for (ULONG column : columns)
    for (ULONG tag : tags)
      if (PROP_ID(column) == PROP_ID(tag)) return true;
  return false;
}

std::vector<Mailbox> parseMailboxes(const std::string& raw) {
  std::vector<Mailbox> out;
  if (raw.empty()) return out;
  InternetAddressList* list = internet_address_list_parse(nullptr, raw.c_str());
  if (!list) return out;
  mailboxes(list, out);
  // This list was created by the parse call and must be released here, unlike the lists borrowed
  // from a message in envelope.
  g_object_unref(list);
  return out;
}

}  // namespace

// Adds to `bag` and returns false only when the file cannot be opened. The class and the
// identifiers are set whatever the columns are.
bool readMailEnvelope(const Store& store, const std::string& folder, const ItemRef& item, PropBag& bag,
                      const std::vector<ULONG>& columns) {
  initMime();
  Header h;
  if (!readHeader(item.path, h)) return false;
  // The same values the whole message gives, parsed from the header alone
  // and only as far as the columns ask.
  std::string messageClass = "IPM.Note";
  if (!h.contentType.empty()) {
    if (GMimeContentType* type = g_mime_content_type_parse(nullptr, h.contentType.c_str())) {
      messageClass = classOfType(type);
      g_object_unref(type);
    }
  }
  setString(bag, PR_MESSAGE_CLASS_A, messageClass);
  if (wanted(columns, {PR_SUBJECT_A})) {
    // Header text may hold RFC 2047 encoded words, which are decoded here; the returned string is
    // owned and freed below.
    char* subject = h.subject.empty() ? nullptr : g_mime_utils_header_decode_text(nullptr, h.subject.c_str());
    std::string text = subject ? toUtf8(subject) : std::string();
    g_free(subject);
    while (!text.empty() && (text.front() == ' ')) text.erase(0, 1);
    setString(bag, PR_SUBJECT_A, text);
  }
  if (!h.date.empty() && wanted(columns, {PR_CLIENT_SUBMIT_TIME})) {
    if (GDateTime* date = g_mime_utils_header_decode_date(h.date.c_str())) {
      setTime(bag, PR_CLIENT_SUBMIT_TIME, fileTimeFromUnix(g_date_time_to_unix(date)));
      // The date decoded here is a new reference, while the one in envelope belongs to its
      // message.
      g_date_time_unref(date);
    }
  }
  if (wanted(columns, {PR_SENDER_NAME_A, PR_SENDER_EMAIL_ADDRESS_A, PR_SENDER_ADDRTYPE_A})) {
    const std::vector<Mailbox> from = parseMailboxes(h.from);
    if (!from.empty()) {
      setString(bag, PR_SENDER_NAME_A, from[0].name.empty() ? from[0].address : from[0].name);
      setString(bag, PR_SENDER_EMAIL_ADDRESS_A, from[0].address);
      setString(bag, PR_SENDER_ADDRTYPE_A, "SMTP");
    }
  }
  if (!isSentFolder(store, folder) &&
      wanted(columns, {PR_RECEIVED_BY_ADDRTYPE_A, PR_RECEIVED_BY_EMAIL_ADDRESS_A, PR_RECEIVED_BY_NAME_A})) {
    const std::vector<Mailbox> to = parseMailboxes(h.to);
    setString(bag, PR_RECEIVED_BY_ADDRTYPE_A, "SMTP");
    setString(bag, PR_RECEIVED_BY_EMAIL_ADDRESS_A, to.empty() ? std::string() : to[0].address);
    setString(bag, PR_RECEIVED_BY_NAME_A, to.empty() ? std::string() : to[0].name);
  }
  // The two times need a stat of the file, so rows that do not ask for them take the branch
  // without it and get the same identifiers.
  if (wanted(columns, {PR_CREATION_TIME, PR_LAST_MODIFICATION_TIME})) {
    setItemIdentity(bag, store, folder, item);
  } else {
    setBinary(bag, PR_ENTRYID, encodeEntryId({EntryKind::Item, store.key, folder, item.key}));
    setBinary(bag, PR_STORE_ENTRYID, encodeEntryId({EntryKind::Store, store.key, {}, {}}));
    setLong(bag, PR_OBJECT_TYPE, LONG(MAPI_MESSAGE));
  }
  return true;
}

// Null means that the item could not be read or that the folder kind holds no items of its own, as
// with the public container.
std::shared_ptr<MessageData> readItem(const Store& store, const std::string& folder, const ItemRef& item) {
  switch (folderKind(store, folder)) {
    case FolderKind::MailRoot:
    case FolderKind::Mail: return readMailMessage(store, folder, item);
    case FolderKind::Contacts: return readContact(store, folder, item);
    case FolderKind::Calendar:
    case FolderKind::Tasks:
    case FolderKind::Notes: return readCalendarItem(store, folder, item);
    case FolderKind::PublicContainer: break;
  }
  return nullptr;
}

}  // namespace mapi::provider
