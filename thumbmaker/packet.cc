/*
 * Turns thumbnail work and control orders into XML packets and moves them over a pipe in blocks of
 * one fixed size. A packet holds an XML document, which the getters and setters work on, and a
 * byte block for the pipe. sendPacket() shortens the response message if need be, writes the XML
 * into the block as UTF-16 and sends it. receivePacket() does the reverse, then picks the packet
 * class by the type attribute and hands it the parsed document. A COM error while a document is
 * created or a template loaded leaves the packet without a document.
 */
#include "thumbmaker/packet.h"

#include "platform/win/kernel.h"
#include "runtime/exceptions.h"
#include "runtime/utf16.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// The thumbnail element starts without attributes, so a getter throws until the matching setter
// has run.
constexpr char kWorkTemplate[] =
    "<packet type='work'>\t<request>\t\t<thumbnail/>\t</request>\t"
    "<response outcome='unknown' message=''/></packet>";
constexpr char kUnknownTemplate[] =
    "<packet type='unknown'><request/><response outcome='unknown' message=''/></packet>";

// Any root element will do for these two paths, while getType() insists on one named packet.
constexpr char kThumbnail[] = "/*/request/thumbnail";
constexpr char kResponse[] = "/*/response";

// Never returns, which is why functions with a result may end in a catch block that calls this. An
// error without a description falls back to the general message for its code.
[[noreturn]] void raise(const _com_error& e) {
  std::string text = e.description();
  if (text.empty()) text = e.ErrorMessage();
  throw CLumoraException(e.Error(), text);
}

template <typename T>
T number(const std::string& text, const char* name) {
  // from_chars() takes no leading space or plus sign, and `at` must reach the end, so "12px"
  // fails. The range is that of T: as int16_t, "32767" passes and "32768" throws.
  T value{};
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || at != end)
    throw CLumoraException(E_INVALIDARG, "The thumbnail attribute \"" + std::string(name) +
                                             "\" is not a number in range: \"" + text + "\"");
  return value;
}

std::string hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", unsigned(value));
  return text;
}

// Waits for a pending operation of an overlapped handle: completion, the
// stop event or the time-out.
DWORD finishPending(HANDLE pipe, OVERLAPPED* overlapped, DWORD timeout, HANDLE stopEvent) {
  // When both are signalled the wait reports the lower index, so a finished transfer wins over the
  // stop event.
  HANDLE handles[2] = {overlapped->hEvent, stopEvent};
  const DWORD count = stopEvent ? 2 : 1;
  const DWORD result = WaitForMultipleObjects(count, handles, FALSE, timeout);
  if (result == WAIT_OBJECT_0 + 1) {
    CancelIo(pipe);
    throw CLumoraStopException();
  }
  if (result != WAIT_OBJECT_0) {
    CancelIo(pipe);
    throw CLumoraTimeoutException("Timeout sending packet.");
  }
  DWORD bytes = 0;
  // No waiting, as the event has already told of the end. DWORD(-1) marks failure and leaves the
  // error code for transfer() to fetch with GetLastError(), so no other call may come between.
  if (!GetOverlappedResult(pipe, overlapped, &bytes, FALSE)) return DWORD(-1);
  return bytes;
}

// One whole block in one direction, with the rules both directions share.
void transfer(bool write, HANDLE pipe, unsigned char* block, OVERLAPPED* overlapped,
              DWORD timeout, HANDLE stopEvent) {
  const char* failed = write ? "WriteFile failed" : "ReadFile failed";
  DWORD bytes = 0;
  const BOOL done = write ? WriteFile(pipe, block, kThumbnailPacketSize, &bytes, overlapped)
                          : ReadFile(pipe, block, kThumbnailPacketSize, &bytes, overlapped);
  // With an OVERLAPPED, ERROR_IO_PENDING only says that the transfer has begun. Without one the
  // call itself blocks, and the time-out and the stop event have no effect.
  if (!done) {
    const DWORD error = GetLastError();
    if (!overlapped || error != ERROR_IO_PENDING) throw CLumoraException(LONG(error), failed);
    bytes = finishPending(pipe, overlapped, timeout, stopEvent);
    if (bytes == DWORD(-1)) throw CLumoraException(LONG(GetLastError()), failed);
  }
  if (bytes != kThumbnailPacketSize)
    throw CLumoraException(-1, write ? "WriteFile did not write the correct number of bytes"
                                     : "ReadFile did not read the correct number of bytes");
}

}  // namespace

// ---------------------------------------------------------------- packets

CThumbnailPacket::CThumbnailPacket() { createDocument(); }

// The int only sets this apart from a copy constructor. The block is copied, but the document is
// shared: a change made through one packet shows in the other.
CThumbnailPacket::CThumbnailPacket(const CThumbnailPacket& holder, int)
    : document_(holder.document_) {
  std::memcpy(block_, holder.block_, sizeof block_);
}

CThumbnailPacket::~CThumbnailPacket() = default;

void CThumbnailPacket::createDocument() {
  try {
    document_ = MSXML2::createDOMDocument(false);
    document_->setProperty("SelectionLanguage", "XPath");
  } catch (const _com_error&) {
    document_ = nullptr;
  }
}

void CThumbnailPacket::loadTemplate() { loadTemplateText(kUnknownTemplate); }

void CThumbnailPacket::loadTemplateText(const std::string& text) {
  try {
    // A document that fails to load is dropped, so a null document_ marks a packet that could not
    // be set up.
    if (document_ && document_->loadXML(text) != VARIANT_TRUE) document_ = nullptr;
  } catch (const _com_error&) {
    document_ = nullptr;
  }
}

void CThumbnailPacket::loadText(const std::string& xml) {
  try {
    // Bad text is reported here, unlike a failed template: the exception carries the parser's
    // reason.
    if (document_->loadXML(xml) != VARIANT_TRUE)
      throw CLumoraException(E_FAIL, "The packet is no XML document: " +
                                         document_->get_parseError()->reason);
  } catch (const _com_error& e) {
    raise(e);
  }
}

std::string CThumbnailPacket::getXml() const {
  try {
    return document_->get_xml();
  } catch (const _com_error& e) {
    raise(e);
  }
}

MSXML2::IXMLDOMElementPtr CThumbnailPacket::element(const char* xpath) const {
  MSXML2::IXMLDOMElementPtr found = document_->selectSingleNode(xpath);
  if (!found) throw CLumoraException(E_FAIL, std::string("The packet has no element ") + xpath);
  return found;
}

std::string CThumbnailPacket::attribute(const char* xpath, const char* name) const {
  try {
    const _variant_t value = element(xpath)->getAttribute(name);
    // An absent attribute is an error, whereas an empty one comes back as an empty string.
    if (value.vt == VT_NULL)
      throw CLumoraException(E_FAIL, std::string("The packet has no attribute \"") + name + "\"");
    return std::string(value);
  } catch (const _com_error& e) {
    raise(e);
  }
}

void CThumbnailPacket::setAttribute(const char* xpath, const char* name,
                                    const std::string& value) {
  try {
    element(xpath)->setAttribute(name, value);
  } catch (const _com_error& e) {
    raise(e);
  }
}

std::string CThumbnailPacket::getType() const { return attribute("/packet", "type"); }

void CThumbnailPacket::setResponse(const std::string& outcome, const std::string& message) {
  setAttribute(kResponse, "outcome", outcome);
  setAttribute(kResponse, "message", message);
}

std::string CThumbnailPacket::getOutcome() const { return attribute(kResponse, "outcome"); }
std::string CThumbnailPacket::getMessage() const { return attribute(kResponse, "message"); }

CThumbnailUnknownPacket::CThumbnailUnknownPacket() { loadTemplate(); }
CThumbnailUnknownPacket::CThumbnailUnknownPacket(const CThumbnailPacket& holder)
    : CThumbnailPacket(holder, 0) {}

// Loaded here and not in the base constructor, from where a call would not reach this class's
// loadTemplate().
CThumbnailWorkPacket::CThumbnailWorkPacket() { loadTemplate(); }
CThumbnailWorkPacket::CThumbnailWorkPacket(const CThumbnailPacket& holder)
    : CThumbnailPacket(holder, 0) {}

void CThumbnailWorkPacket::loadTemplate() { loadTemplateText(kWorkTemplate); }

std::string CThumbnailWorkPacket::getSource() const { return attribute(kThumbnail, "source"); }
std::string CThumbnailWorkPacket::getDestination() const {
  return attribute(kThumbnail, "destination");
}
int16_t CThumbnailWorkPacket::getMaxWidth() const {
  return number<int16_t>(attribute(kThumbnail, "max-width"), "max-width");
}
int16_t CThumbnailWorkPacket::getMaxHeight() const {
  return number<int16_t>(attribute(kThumbnail, "max-height"), "max-height");
}
int32_t CThumbnailWorkPacket::getTimeout() const {
  return number<int32_t>(attribute(kThumbnail, "timeout"), "timeout");
}
int32_t CThumbnailWorkPacket::getPriorityClass() const {
  return number<int32_t>(attribute(kThumbnail, "priority-class"), "priority-class");
}
void CThumbnailWorkPacket::setSource(const std::string& source) {
  setAttribute(kThumbnail, "source", source);
}
void CThumbnailWorkPacket::setDestination(const std::string& destination) {
  setAttribute(kThumbnail, "destination", destination);
}
void CThumbnailWorkPacket::setMaxWidth(int16_t width) {
  setAttribute(kThumbnail, "max-width", std::to_string(width));
}
void CThumbnailWorkPacket::setMaxHeight(int16_t height) {
  setAttribute(kThumbnail, "max-height", std::to_string(height));
}
void CThumbnailWorkPacket::setTimeout(int32_t timeout) {
  setAttribute(kThumbnail, "timeout", std::to_string(timeout));
}
void CThumbnailWorkPacket::setPriorityClass(int32_t priorityClass) {
  setAttribute(kThumbnail, "priority-class", std::to_string(priorityClass));
}

// action_ has to be set before loadTemplate(), which writes it into the document.
CThumbnailControlPacket::CThumbnailControlPacket(const std::string& action) : action_(action) {
  loadTemplate();
}

CThumbnailControlPacket::CThumbnailControlPacket(const CThumbnailPacket& holder)
    : CThumbnailPacket(holder, 0) {
  // Throws when the document has no action, so receivePacket() refuses such a control packet.
  action_ = attribute("/packet", "action");
}

void CThumbnailControlPacket::loadTemplate() {
  // The action goes in as an attribute, so that no action text can change
  // the document's shape.
  loadTemplateText("<packet type='control' action=''><request/>"
                   "<response outcome='unknown' message=''/></packet>");
  // Skipped when the template did not load, as there is no document to write to.
  if (document_) setAttribute("/packet", "action", action_);
}

std::string CThumbnailControlPacket::getAction() const { return attribute("/packet", "action"); }

// ---------------------------------------------------------------- the pipe

namespace {

// The packet's text as UTF-16, shortening its response message until it
// fits the block.
std::u16string fittedText(CThumbnailPacket& packet) {
  std::u16string text = utf8ToUtf16(packet.getXml());
  // Text that fits at once leaves the packet as it was. Otherwise the search below works on the
  // packet itself, so a message that had to be cut stays cut after sending.
  if (text.size() <= kThumbnailPacketTextUnits) return text;
  const std::u16string message = utf8ToUtf16(packet.getMessage());
  const std::string outcome = packet.getOutcome();
  // The longest start of the message that fits: escapes make a unit of
  // message worth several of text, so search rather than subtract.
  auto fits = [&](size_t units) {
    // Never split a surrogate pair.
    if (units && units < message.size() && (message[units - 1] & 0xFC00) == 0xD800) --units;
    packet.setResponse(outcome, utf16ToUtf8(message.substr(0, units)));
    text = utf8ToUtf16(packet.getXml());
    return text.size() <= kThumbnailPacketTextUnits;
  };
  // With 100 units of message and room for 37, the probes are 50, 25, 37, 43, 40 and 38, and low
  // ends at 37.
  size_t low = 0, high = message.size();  // fits(low) unknown yet, fits(high) false
  if (fits(0)) {
    while (high - low > 1) {
      const size_t middle = low + (high - low) / 2;
      (fits(middle) ? low : high) = middle;
    }
    // The last probe may have been one that did not fit, 38 in that example, so the best length is
    // set once more in both packet and text.
    fits(low);
  }
  if (text.size() > kThumbnailPacketTextUnits)
    throw CLumoraException(-1, "The packet does not fit its block of " +
                                   std::to_string(kThumbnailPacketSize) +
                                   " bytes: its paths are too long");
  return text;
}

}  // namespace

void sendPacket(HANDLE pipe, CThumbnailPacket& packet, OVERLAPPED* overlapped, DWORD timeout,
                HANDLE stopEvent) {
  try {
    const std::u16string text = fittedText(packet);
    unsigned char* block = packet.block();
    // The zeros behind the text end it for receivePacket() and clear what an earlier use left in
    // the block.
    std::memset(block, 0, kThumbnailPacketSize);
    for (size_t i = 0; i < text.size(); ++i) {
      // Low byte first, whatever the machine's own order: U+20AC goes out as AC 20.
      block[2 * i] = uint8_t(text[i] & 0xFF);
      block[2 * i + 1] = uint8_t(text[i] >> 8);
    }
    transfer(true, pipe, block, overlapped, timeout, stopEvent);
  } catch (const CLumoraException&) {
    throw;
  } catch (const _com_error& e) {
    raise(e);
  } catch (...) {
    throw CLumoraException(-1, "Unexpected exception sending packet. Last error: " +
                                   hex(GetLastError()));
  }
}

std::unique_ptr<CThumbnailPacket> receivePacket(HANDLE pipe, OVERLAPPED* overlapped,
                                                DWORD timeout, HANDLE stopEvent) {
  try {
    CThumbnailUnknownPacket holder;
    unsigned char* block = holder.block();
    transfer(false, pipe, block, overlapped, timeout, stopEvent);
    std::u16string text;
    for (size_t i = 0; i + 1 < kThumbnailPacketSize; i += 2) {
      const char16_t unit = char16_t(block[i] | block[i + 1] << 8);
      // A zero unit ends the text; a text that fills the block ends with the loop.
      if (!unit) break;
      text.push_back(unit);
    }
    holder.loadText(utf16ToUtf8(text));
    const std::string type = holder.getType();
    if (type == "control") return std::make_unique<CThumbnailControlPacket>(holder);
    if (type == "work") return std::make_unique<CThumbnailWorkPacket>(holder);
    // The cast picks the constructor that takes a holder, where overload resolution would prefer
    // the copy constructor. A type other than control or work is no error, but a missing type
    // attribute makes getType() throw.
    return std::make_unique<CThumbnailUnknownPacket>(static_cast<const CThumbnailPacket&>(holder));
  } catch (const CLumoraException&) {
    throw;
  } catch (const _com_error& e) {
    raise(e);
  } catch (...) {
    throw CLumoraException(-1, "Unexpected exception receiving packet. Last error: " +
                                   hex(GetLastError()));
  }
}
