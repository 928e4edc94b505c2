// The thumbnail packets: one small XML document per request and answer
// between the thumbnail service's agents and the thumbnail maker, carried
// in a fixed block of 2048 bytes (UTF-16LE text, zeros after it) over the
// agent's named pipe. Compiled into both programs.
#pragma once

#include "platform/win/pipe.h"
#include "platform/xml/msxml.h"

#include <cstdint>
#include <memory>
#include <string>

// The block every packet travels in, and the most UTF-16 units of text it
// holds (one zero unit always ends it).
constexpr size_t kThumbnailPacketSize = 2048;
constexpr size_t kThumbnailPacketTextUnits = kThumbnailPacketSize / 2 - 1;

// The prefix of an agent's pipe name; a GUID follows.
inline constexpr const char kThumbnailAgentPipePrefix[] =
    "\\\\.\\pipe\\Brevimark\\Lumora\\QORTMonitor\\Agent\\";

// The base is the unknown packet. Every operation throws CLumoraException
// (with the COM error's description and HRESULT); a packet whose document
// could not be made fails every operation with E_POINTER.
class CThumbnailPacket {
 public:
  CThumbnailPacket();
  virtual ~CThumbnailPacket();
  CThumbnailPacket(const CThumbnailPacket&) = delete;
  CThumbnailPacket& operator=(const CThumbnailPacket&) = delete;

  std::string getType() const;
  void setResponse(const std::string& outcome, const std::string& message);
  std::string getOutcome() const;
  std::string getMessage() const;

  // The document's text; `loadText` replaces the document with one read
  // from text (a text that does not parse throws).
  std::string getXml() const;
  void loadText(const std::string& xml);

  // The block as last sent or received.
  const unsigned char* block() const { return block_; }
  unsigned char* block() { return block_; }

 protected:
  // Shares the other packet's document and copies its block.
  explicit CThumbnailPacket(const CThumbnailPacket& holder, int);
  // Loads the class's template; the constructors of derived classes call
  // it once their own state is set.
  virtual void loadTemplate();
  void loadTemplateText(const std::string& text);
  // Starts the document (no template yet).
  void createDocument();
  MSXML2::IXMLDOMElementPtr element(const char* xpath) const;
  std::string attribute(const char* xpath, const char* name) const;
  void setAttribute(const char* xpath, const char* name, const std::string& value);

  MSXML2::IXMLDOMDocument2Ptr document_;
  unsigned char block_[kThumbnailPacketSize] = {};
};

class CThumbnailUnknownPacket : public CThumbnailPacket {
 public:
  CThumbnailUnknownPacket();
  // Takes over the document of a received packet.
  explicit CThumbnailUnknownPacket(const CThumbnailPacket& holder);
};

class CThumbnailWorkPacket : public CThumbnailPacket {
 public:
  CThumbnailWorkPacket();
  explicit CThumbnailWorkPacket(const CThumbnailPacket& holder);

  // Numbers are decimal text; a missing attribute, a text that is no
  // number, or a number out of the getter's range throws.
  std::string getSource() const;
  std::string getDestination() const;
  int16_t getMaxWidth() const;
  int16_t getMaxHeight() const;
  int32_t getTimeout() const;
  int32_t getPriorityClass() const;
  void setSource(const std::string& source);
  void setDestination(const std::string& destination);
  void setMaxWidth(int16_t width);
  void setMaxHeight(int16_t height);
  void setTimeout(int32_t timeout);
  void setPriorityClass(int32_t priorityClass);

 protected:
  void loadTemplate() override;
};

class CThumbnailControlPacket : public CThumbnailPacket {
 public:
  explicit CThumbnailControlPacket(const std::string& action);
  // Reads the action of a received packet.
  explicit CThumbnailControlPacket(const CThumbnailPacket& holder);
  std::string getAction() const;

 protected:
  void loadTemplate() override;

 private:
  std::string action_;
};

// Writes one packet. A text too long for the block first loses the end of
// its response message; a text that does not fit even without one (its
// paths are too long) is refused with CLumoraException before anything is
// written. Without `overlapped` the write blocks; with it the wait ends
// after `timeout` ms (CLumoraTimeoutException "Timeout sending packet.")
// or when `stopEvent` is set (CLumoraStopException).
void sendPacket(HANDLE pipe, CThumbnailPacket& packet, OVERLAPPED* overlapped, DWORD timeout,
                HANDLE stopEvent);

// Reads one packet: a work packet for type "work", a control packet for
// "control", an unknown packet (keeping its type) for any other. Same
// waiting rules as `sendPacket`.
std::unique_ptr<CThumbnailPacket> receivePacket(HANDLE pipe, OVERLAPPED* overlapped,
                                                DWORD timeout, HANDLE stopEvent);
