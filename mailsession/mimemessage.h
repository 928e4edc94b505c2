// One RFC 822 message with MIME structure, composed and written by GMime:
// the message library of the mail session base's builder.
#pragma once

#include <glib.h>

#include <cstddef>
#include <memory>
#include <string>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeMultipart GMimeMultipart;

// Bytes in a GLib byte array: GMime's memory streams take it as it is, so a
// part's body and the finished message are never copied whole.
struct MimeBytesFree {
  void operator()(GByteArray* bytes) const { g_byte_array_unref(bytes); }
};
using MimeBytes = std::unique_ptr<GByteArray, MimeBytesFree>;
// An empty array with room for `size` bytes.
MimeBytes newMimeBytes(size_t size);

class CMimeMessage {
 public:
  CMimeMessage();
  ~CMimeMessage();
  CMimeMessage(const CMimeMessage&) = delete;
  CMimeMessage& operator=(const CMimeMessage&) = delete;

  // A header whose text becomes the field body ("From", "To", "Cc", "Bcc",
  // "Subject"); headers come out in the order they are set.
  void setHeader(const char* name, const std::string& value);
  // The Date header of a UTC time, with the offset +0000.
  void setDate(int year, int month, int day, int hour, int minute, int second);
  static bool validDate(int year, int month, int day, int hour, int minute, int second);
  // multipart/mixed with a boundary of its own; parts added later go inside.
  void makeMultipart();
  // The message's one body, or (after makeMultipart) a new body part. `type`
  // "type/subtype", or without a slash no content type. An attachment gets
  // the disposition "attachment", with `fileName` as its filename when not
  // empty. Bytes outside TAB, LF, CR and 32 to 126 are quoted-printable for
  // a "text/" type, else Base64. No body when `body` is null; the part
  // takes the bytes.
  void addPart(const std::string& type, bool attachment, const std::string& fileName,
               MimeBytes body);
  // The whole message.
  MimeBytes text() const;

 private:
  GMimeMessage* message_;
  GMimeMultipart* multipart_ = nullptr;
  bool hasBody_ = false;
  // Room for the whole message, so that writing it never moves what is
  // written: the headers and each part's body grown by its encoding.
  size_t sizeHint_ = 4096;
};
