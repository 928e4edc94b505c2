/*
 * Turns what a subclass knows of a message into the results of the session's COM methods: XML for
 * headers and parts, a completeness flag for a listing, and a MIME file on disk. These methods run
 * their work through guard, which gives back an HRESULT. A fetch collects the header map, then the
 * part list, builds the whole text in memory and writes it last. The file helpers share one way to
 * fail: errno is mapped to the Win32 last error, logged, and thrown as an HRESULT. Between calls
 * the session keeps the listing flag and the MIME type object.
 */
#include "mailsession/mailsession.h"

#include "platform/win/folders.h"
#include "platform/win/msgloop.h"
#include "platform/win/pumpuntil.h"
#include "platform/xml/msxml.h"
#include "runtime/files.h"
#include "runtime/interruption.h"
#include "runtime/locks.h"
#include "settings/qorproperties.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <utility>

using namespace MSXML2;

namespace {

// The HRESULT of the last error, which the caller has just logged.
[[noreturn]] void throwLastError() {
  // A last error of 0 would convert to S_OK and the throw would carry a success code, so E_FAIL
  // takes its place. Error 2 (file not found), for example, becomes 0x80070002. Both outcomes are
  // thrown as HRESULT, the type the handlers here catch.
  const DWORD error = GetLastError();
  throw HRESULT(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
}

// The file descriptor closed on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // After a failed open the held value is -1, and there is nothing to close.
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same number twice, the second time perhaps hitting a descriptor opened
  // since.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A single write may take fewer bytes than offered: of 100 it may take 60, and the next pass
// offers the other 40. An interrupted call is repeated, and a result of zero counts as failure so
// that the loop cannot spin. A length of zero succeeds without any write.
bool writeAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= size_t(n);
  }
  return true;
}

// The text must be well-formed with one root element, since callers go on to fetch that root and
// append to it.
IXMLDOMDocument2Ptr newDocument(const char* xml) {
  IXMLDOMDocument2Ptr doc = createDOMDocument(true);
  doc->setProperty("SelectionLanguage", "XPath");
  doc->loadXML(xml);
  return doc;
}

// Looks for the characters that a display name may not hold bare in an address header. A space is
// not among them: Ann Doe stays as it is, while Doe, Ann needs quotes because of its comma.
bool quoteNeeded(const std::string& name) {
  return name.find_first_of("\"(),.:;<>@[\\]") != std::string::npos;
}

// A quoted string with its '"' and '\' escaped as quoted pairs.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

CMailSession::CMailSession() : MailLog("qorMail.log") {}

// The COM methods pass their work in as a lambda, so that no C++ exception has to cross the COM
// boundary. pCompleted stays null for methods without such an out argument.
template <class Operation>
HRESULT CMailSession::guard(const char* method, Operation&& operation, VARIANT_BOOL* pCompleted) {
  return QOR::guardSessionCall<InterruptedException>(*this, method,
                                                   std::forward<Operation>(operation), pCompleted);
}

// ---------------------------------------------------------------- COM methods
HRESULT CMailSession::deleteMessage(BSTR messageID) {
  log("CMailSession::deleteMessage", __FILE__, __LINE__);
  return guard("CMailSession::deleteMessage", [&] { doDeleteMessage(messageID); });
}

HRESULT CMailSession::fetchRFC822(BSTR messageID, BSTR savePath, VARIANT_BOOL complete) {
  // Where the platform lets a thread rise; otherwise it runs as it is.
  QOR::ThreadPriority above(THREAD_PRIORITY_ABOVE_NORMAL);
  // Only VARIANT_TRUE, which is -1, asks for the complete message; any other value counts as
  // false.
  return guard("CMailSession::fetchRFC822",
               [&] { doFetchRFC822(messageID, savePath, complete == VARIANT_TRUE); });
}

HRESULT CMailSession::getHeaders(BSTR messageID, BSTR* pHeadersXML) {
  if (!pHeadersXML) return E_POINTER;
  return guard("CMailSession::getHeaders", [&] {
    MailHeaders headers;
    fillHeaders(messageID, headers);
    IXMLDOMDocument2Ptr doc = newDocument("<headers/>");
    IXMLDOMElementPtr root = doc->get_documentElement();
    for (const auto& [name, value] : headers) {
      IXMLDOMElementPtr header = doc->createElement("header");
      header->setAttribute("name", _variant_t(name));
      header->setAttribute("value", _variant_t(value));
      root->appendChild(header);
    }
    *pHeadersXML = doc->get_xml();
  });
}

HRESULT CMailSession::getMessageIDs(IMailStore* pMailStore, VARIANT_BOOL* pCompleted) {
  if (!pCompleted) return E_POINTER;
  IMailStorePtr store(pMailStore);
  // The walk pumps messages: a release that arrives meanwhile must not free
  // the session under it.
  CComPtr<IMailSession> self(this);
  return guard(
      "CMailSession::getMessageIDs",
      [&] {
        // The flag outlives a call, so a gap met by an earlier listing must be cleared here.
        // During the walk listingIncomplete can only lower it, so one gap anywhere is enough to
        // report false.
        listingComplete_ = true;
        fillMessageIDs(store);
        *pCompleted = listingComplete_ ? VARIANT_TRUE : VARIANT_FALSE;
      },
      pCompleted);
}

HRESULT CMailSession::getParts(BSTR messageID, VARIANT_BOOL complete, BSTR* pPartsXML) {
  if (!pPartsXML) return E_POINTER;
  return guard("CMailSession::getParts", [&] {
    MailParts parts;
    fillParts(messageID, parts, complete == VARIANT_TRUE);
    IXMLDOMDocument2Ptr doc = newDocument("<parts/>");
    IXMLDOMElementPtr root = doc->get_documentElement();
    for (const MailPart& part : parts) {
      // A part without a file has nothing to point to and is left out. The files of the others
      // stay on disk here, unlike in buildMessage, because the XML hands out their paths.
      if (part.path.empty()) continue;
      IXMLDOMElementPtr element = doc->createElement("part");
      element->setAttribute("path", _variant_t(part.path));
      if (!part.name.empty()) element->setAttribute("name", _variant_t(part.name));
      if (!part.contentType.empty())
        element->setAttribute("content-type", _variant_t(part.contentType));
      root->appendChild(element);
    }
    *pPartsXML = doc->get_xml();
  });
}

// ---------------------------------------------------------------- the message file
void CMailSession::doFetchRFC822(const std::string& messageID, const std::string& savePath,
                                 bool complete) {
  log("CMailSession::fetchRFC822: messageID: " + messageID + " savePath: " + savePath +
          (complete ? " (complete)" : ""),
      __FILE__, __LINE__);
  // What the session throws passes on as it is; anything else is logged
  // with the step it came from and becomes E_FAIL.
  auto step = [&](const char* name, auto&& call) {
    // The three rethrowing handlers keep the exception's type for guard; without them the last
    // handler would flatten everything to E_FAIL. InterruptedException passes as a std::exception.
    try {
      call();
    } catch (HRESULT) {
      throw;
    } catch (const _com_error&) {
      throw;
    } catch (const std::exception&) {
      throw;
    } catch (...) {
      log(std::string("CMailSession::fetchRFC822: unknown exception in ") + name, __FILE__,
          __LINE__);
      throw E_FAIL;
    }
  };
  MailHeaders headers;
  step("fillHeaders", [&] { fillHeaders(messageID, headers); });
  MailParts parts;
  step("fillParts", [&] { fillParts(messageID, parts, complete); });
  const MimeBytes text = buildMessage(headers, parts);
  // Nothing touches savePath until the text is complete. The part files that were read are already
  // deleted by now, so another attempt has to start again from fillParts.
  writeFile(savePath, reinterpret_cast<const char*>(text->data), text->len);
}

MimeBytes CMailSession::buildMessage(const MailHeaders& headers, const MailParts& parts) {
  CMimeMessage message;
  auto value = [&](const char* name) -> std::string {
    // The lookup is case-sensitive: a subclass must store "cc" and "bcc" in lower case but "From",
    // "To", "Subject" and "Date" capitalised, or the header is missing from the message.
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  if (std::string v = value("From"); !v.empty()) message.setHeader("From", v);
  if (std::string v = value("To"); !v.empty()) message.setHeader("To", v);
  if (std::string v = value("cc"); !v.empty()) message.setHeader("Cc", v);
  if (std::string v = value("bcc"); !v.empty()) message.setHeader("Bcc", v);
  if (std::string v = value("Subject"); !v.empty()) message.setHeader("Subject", v);
  if (std::string v = value("Date"); !v.empty()) {
    // The six fields as they stand: a UTC time never passes through local time.
    int year, month, day, hour, minute, second;
    char rest;
    // The trailing %c catches leftovers: "2004/03/05 10:20:30" converts exactly six fields, while
    // the same text followed by " x" converts seven and is refused. The format matches what
    // formatDateText produces.
    if (std::sscanf(v.c_str(), "%d/%d/%d %d:%d:%d%c", &year, &month, &day, &hour, &minute,
                    &second, &rest) == 6 &&
        CMimeMessage::validDate(year, month, day, hour, minute, second)) {
      message.setDate(year, month, day, hour, minute, second);
    } else {
      log("CMailSession::fetchRFC822: unreadable Date '" + v + "'", __FILE__, __LINE__);
    }
  }

  // With two or more parts the first is the body and the rest are attachments, so the order given
  // by fillParts matters. A single part is added as the body even when it has a name.
  const bool multipart = parts.size() > 1;
  if (multipart) message.makeMultipart();
  for (size_t i = 0; i < parts.size(); ++i) {
    const MailPart& part = parts[i];
    try {
      std::string type;
      bool attachment = multipart && i > 0;
      // A type of the part's own wins; only without one is the name's looked
      // up (each look-up makes a MimeTypes object and reads its table).
      if (!part.contentType.empty()) {
        type = part.contentType;
      } else if (attachment && !part.name.empty()) {
        // Only the last extension counts: "a.tar.gz" looks up "gz". A name without a dot, or
        // ending in one, looks up the empty string.
        const size_t dot = part.name.rfind('.');
        type = mimeTypeOf(dot == std::string::npos ? std::string() : part.name.substr(dot + 1));
      }
      MimeBytes body;
      if (!part.path.empty()) {
        // The file is deleted only after readFile has returned; if that throws, it stays.
        body = readFile(part.path);
        unlink(part.path.c_str());
      }
      message.addPart(type, attachment, part.name, std::move(body));
    } catch (HRESULT hr) {
      // A failure costs only the part it happened in: it is logged and the loop goes on to the
      // next one.
      logHResult(hr, __FILE__, __LINE__);
    } catch (const _com_error& e) {
      logComError(e, __FILE__, __LINE__);
    } catch (const std::exception& e) {
      logException(e, __FILE__, __LINE__);
    } catch (...) {
      log("CMailSession::fetchRFC822: unknown exception at part " + std::to_string(i), __FILE__,
          __LINE__);
    }
  }
  return message.text();
}

std::string CMailSession::mimeTypeOf(const std::string& extension) {
  if (!mimeTypes_) {
    // The member is assigned only after creation succeeded, so a failed attempt is repeated at the
    // next look-up.
    IMimeTypesPtr types;
    const HRESULT hr = types.CreateInstance(CLSID_MimeTypes, nullptr, CLSCTX_ALL);
    if (FAILED(hr)) _com_issue_error(hr);
    mimeTypes_ = types;
  }
  BSTR type;
  const HRESULT hr = mimeTypes_->getMimeType(extension, &type);
  if (FAILED(hr)) _com_issue_error(hr);
  return type;
}

// ---------------------------------------------------------------- helpers
std::string CMailSession::formatAddress(const std::string& displayName,
                                        const std::string& address) {
  if (displayName.empty() && !address.empty()) return address;
  std::string name = displayName;
  // Strips every layer of enclosing quotes, so that quoted does not add a second one. The size
  // check keeps a lone quote character from matching as both ends.
  while (name.size() >= 2 && name.front() == '"' && name.back() == '"')
    name = name.substr(1, name.size() - 2);
  // "Doe, Ann" with a@b gives "Doe, Ann" <a@b>, quotes included. The comparison uses the display
  // name as it was passed, before stripping.
  if (displayName != address && !address.empty())
    return (quoteNeeded(name) ? quoted(name) : name) + " <" + address + ">";
  // Reached when there is no address or the name equals it. A name with an @ after its first
  // character is taken as an address itself; anything else is quoted, so two empty arguments give
  // a pair of quotes.
  const size_t at = name.find('@');
  if (at != std::string::npos && at > 0) return name;
  return quoted(name);
}

std::string CMailSession::formatDateText(int64_t time) {
  const time_t t = time_t(time);
  struct tm fields;
  // The comparison catches a time_t too narrow for the value. Zero is a valid time and gives
  // "1970/01/01 00:00:00", not an empty text.
  if (int64_t(t) != time || !gmtime_r(&t, &fields)) return {};
  char text[128];
  if (!strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &fields)) return {};
  return text;
}

MimeBytes CMailSession::readFile(const std::string& path) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    SetLastError(win32ErrorFromErrno(errno));
    logLastError("CreateFile", __FILE__, __LINE__);
    throwLastError();
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) {
    SetLastError(win32ErrorFromErrno(errno));
    logLastError("GetFileSize", __FILE__, __LINE__);
    throwLastError();
  }
  MimeBytes bytes = newMimeBytes(size_t(info.st_size));
  g_byte_array_set_size(bytes.get(), guint(info.st_size));
  size_t done = 0;
  while (done < bytes->len) {
    const ssize_t n = read(fd.get(), bytes->data + done, bytes->len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(win32ErrorFromErrno(errno));
      logLastError("ReadFile", __FILE__, __LINE__);
      throwLastError();
    }
    // The file became shorter after fstat; the array is then cut to the bytes really read, so no
    // unfilled tail is returned.
    if (n == 0) break;
    done += size_t(n);
  }
  g_byte_array_set_size(bytes.get(), guint(done));
  return bytes;
}

void CMailSession::writeFile(const std::string& path, const char* bytes, size_t length) {
  FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    SetLastError(win32ErrorFromErrno(errno));
    logLastError("CreateFile", __FILE__, __LINE__);
    throwLastError();
  }
  if (!writeAll(fd.get(), bytes, length)) {
    SetLastError(win32ErrorFromErrno(errno ? errno : EIO));
    logLastError("WriteFile", __FILE__, __LINE__);
    throwLastError();
  }
  if (fsync(fd.get()) != 0) {
    SetLastError(win32ErrorFromErrno(errno));
    logLastError("FlushFileBuffers", __FILE__, __LINE__);
  }
}

void CMailSession::copyFile(const std::string& source, const std::string& destination) {
  // The source is opened first, so that a missing source does not truncate an existing
  // destination.
  FileDescriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    SetLastError(win32ErrorFromErrno(errno));
    logLastError("CreateFile", __FILE__, __LINE__);
    throwLastError();
  }
  FileDescriptor out(open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    SetLastError(win32ErrorFromErrno(errno));
    logLastError("CreateFile", __FILE__, __LINE__);
    throwLastError();
  }
  std::vector<char> block(65536);
  for (;;) {
    const ssize_t n = read(in.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(win32ErrorFromErrno(errno));
      logLastError("ReadFile", __FILE__, __LINE__);
      throwLastError();
    }
    if (n == 0) break;
    if (!writeAll(out.get(), block.data(), size_t(n))) {
      SetLastError(win32ErrorFromErrno(errno ? errno : EIO));
      logLastError("WriteFile", __FILE__, __LINE__);
      throwLastError();
    }
  }
  if (fsync(out.get()) != 0) {
    SetLastError(win32ErrorFromErrno(errno));
    logLastError("FlushFileBuffers", __FILE__, __LINE__);
  }
}

std::string CMailSession::getTempFile() {
  IqorPropertiesPtr system;
  HRESULT hr = system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) throw hr;
  VARIANT location;
  hr = system->getXPath("/*/repository/user/@location", _variant_t(""), &location);
  if (FAILED(hr)) throw hr;
  return newRepositoryTempFile(_bstr_t(location).str(), *this, "CMailSession");
}

std::string CMailSession::saveStream(const std::string& bytes) {
  const std::string path = getTempFile();
  FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    throw std::runtime_error("CEudoraSession::saveStream: failed to open '" + path +
                             "' for output, errno = " + std::to_string(errno));
  if (!writeAll(fd.get(), bytes.data(), bytes.size())) {
    // A cut part would pass for the whole message: nothing is given then.
    const int error = errno ? errno : EIO;
    log("_write failed, errno = " + std::to_string(error), __FILE__, __LINE__);
    unlink(path.c_str());
    // Set only after logging and unlink, either of which could disturb the error; the value was
    // saved from errno beforehand for the same reason.
    SetLastError(win32ErrorFromErrno(error));
    throwLastError();
  }
  return path;
}

// Drops the result, so a waiting quit goes unnoticed here; throwIfInterrupted is the call that
// acts on it.
void CMailSession::pumpMessages() { pumpWaitingMessages(); }

void CMailSession::throwIfInterrupted() {
  // A program asked to end stops its reading at once (the quit stays queued).
  if (!pumpWaitingMessages()) throw InterruptedException();
  if (QOR::serviceWantsInterruption<IMailMonitorPtr>(CLSID_MailService, *this, "CMailSession"))
    throw InterruptedException();
}
