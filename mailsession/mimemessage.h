// One RFC 822 message with MIME structure, composed and written by GMime:
// the message library of the mail session base's builder.
#pragma once

#include <string>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeMultipart GMimeMultipart;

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
  // a "text/" type, else Base64. No body when `body` is null.
  void addPart(const std::string& type, bool attachment, const std::string& fileName,
               const std::string* body);
  // The whole message.
  std::string text() const;

 private:
  GMimeMessage* message_;
  GMimeMultipart* multipart_ = nullptr;
  bool hasBody_ = false;
};
