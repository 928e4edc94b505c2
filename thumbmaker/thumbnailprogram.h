// The thumbnail maker program: its command line, the one-shot order and
// the conversation with a thumbnail agent over the agent's pipe.
//
//   qorThumbnail multiple_use "<pipe name>"
//   qorThumbnail "<source>" "<destination>" [max width [max height [time-out]]]
//
// The arguments are joined with TAB into one command line and read from
// that: only TAB separates arguments, and of the pipe name, the source and
// the destination the first and last characters (the quotes) are dropped.
#pragma once

#include "platform/win/types.h"

#include <string>

class CThumbnailPacket;

// How long one packet may take in either direction.
constexpr DWORD kThumbnailPacketTimeout = 120000;

class CThumbnailProgram {
 public:
  CThumbnailProgram();

  // False (after logging why) when the line cannot be used.
  bool parseCommandLine(const std::string& text);

  // Runs the one-shot order or the whole conversation; true only when a
  // one-shot picture was made.
  bool run();

  // Answers one packet in place; false once the conversation is over.
  bool handlePacket(CThumbnailPacket& packet);

  bool multipleUse() const { return multipleUse_; }
  const std::string& pipeName() const { return pipeName_; }
  const std::string& source() const { return source_; }
  const std::string& destination() const { return destination_; }
  int maxWidth() const { return maxWidth_; }
  int maxHeight() const { return maxHeight_; }
  int timeout() const { return timeout_; }

 private:
  bool runOneShot();
  void runConversation();
  void handleWork(CThumbnailPacket& packet);
  void answer(CThumbnailPacket& packet, const std::string& outcome, const std::string& message);

  bool multipleUse_ = false;
  bool connected_ = false;
  std::string pipeName_;
  std::string source_;
  std::string destination_;
  int maxWidth_ = 200;
  int maxHeight_ = 200;
  int timeout_ = 120;
};

// A source written "UNC\server\share\..." names "\\server\share\...".
std::string rewriteUncSource(const std::string& source);

// The program's entry: the exit code.
int thumbnailMain(int argc, char** argv);
