/*
 * Makes thumbnails on request, either one named on the command line or a series asked for over a
 * named pipe. thumbnailMain joins the arguments with tabs, and parseCommandLine has to succeed
 * before run, because it fills the fields that select the way and hold the request. In a
 * conversation each packet received is given its answer and sent back on the same pipe, until a
 * disconnect or a CLumoraException ends the loop. Both ways leave the actual work to the strategy
 * that chooseStrategy returns. The viewer library is loaded by the one-shot way or by a connect,
 * and thumbnailMain frees it at the end.
 */
#include "thumbmaker/thumbnailprogram.h"

#include "platform/win/kernel.h"
#include "platform/win/pipe.h"
#include "runtime/exceptions.h"
#include "runtime/identifiers.h"
#include "runtime/locks.h"
#include "runtime/logger.h"
#include "thumbmaker/packet.h"
#include "thumbmaker/strategy.h"

#include <strings.h>

#include <charconv>
#include <cstdio>
#include <vector>

namespace {

void log(const std::string& text) { thumbnailLog().write(text + "\n"); }

// Empty fields are kept, so positions stay meaningful: "a\t\tb" gives "a", "" and "b". An empty
// text gives one empty part, never an empty list.
std::vector<std::string> splitAtTabs(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t tab = text.find('\t', start);
    // For the last part tab is npos, and the huge length that results is cut by substr to the rest
    // of the text.
    parts.push_back(text.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return parts;
}

// The argument without its first and last characters (its quotes).
std::string unquote(const std::string& text) {
  // The two characters are dropped without a look at what they are, so callers must pass quoted
  // text. Text too short to hold both quotes becomes empty, which parseCommandLine then reports as
  // an empty path.
  return text.size() < 2 ? std::string() : text.substr(1, text.size() - 2);
}

// A decimal number, or `fallback` for text that is none.
int numberOr(const std::string& text, int fallback) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  // The whole text must be a number: "12px" stops at the "p", so `at` is not the end and the
  // fallback is returned. A value too large for an int sets `error` and does the same.
  if (text.empty() || error != std::errc() || at != end) return fallback;
  return value;
}

// Sources on other machines need a share connection, which this system
// never makes: network folders are mounted paths.
bool onNetworkShare(const std::string& source) { return source.rfind("\\\\", 0) == 0; }

}  // namespace

// Has to run before onNetworkShare, which recognises only the form with two leading backslashes.
std::string rewriteUncSource(const std::string& source) {
  // "UNC\server\share" is "\\server\share": the letters become the first
  // backslash.
  if (source.rfind("UNC", 0) == 0) return "\\" + source.substr(3);
  return source;
}

CThumbnailProgram::CThumbnailProgram() = default;

bool CThumbnailProgram::parseCommandLine(const std::string& text) {
  log("\n\nCommand line: " + text);
  const std::vector<std::string> arguments = splitAtTabs(text);
  if (arguments.size() < 2) {
    log("Not enough command-line parameters");
    return false;
  }
  // The flag counts only with exactly two arguments, the second being the quoted pipe name. With
  // more, the first argument is taken as a source path.
  if (arguments.size() == 2 && strcasecmp(arguments[0].c_str(), "multiple_use") == 0) {
    pipeName_ = unquote(arguments[1]);
    log("multiple_use flag specified. pipe: " + pipeName_);
    multipleUse_ = true;
    return true;
  }
  source_ = rewriteUncSource(unquote(arguments[0]));
  destination_ = unquote(arguments[1]);
  if (arguments.size() > 2) {
    maxWidth_ = numberOr(arguments[2], 0);
    // Zero marks both "0" and text that is no number, and either one becomes 200. If the argument
    // is absent, the field keeps the value it already had.
    if (maxWidth_ == 0) maxWidth_ = 200;
  }
  if (arguments.size() > 3) {
    maxHeight_ = numberOr(arguments[3], 0);
    if (maxHeight_ == 0) maxHeight_ = 200;
  }
  if (arguments.size() > 4) {
    timeout_ = numberOr(arguments[4], 0);
    // Unlike the sizes, a negative timeout is replaced as well, so the value stored from here is
    // at least 1.
    if (timeout_ < 1) timeout_ = 120;
  }
  if (source_.empty() || destination_.empty()) {
    log("Empty path specified");
    return false;
  }
  log("Parsed parameters: source: " + source_ + " dest: " + destination_ +
      " max width: " + std::to_string(maxWidth_) + " max height: " +
      std::to_string(maxHeight_) + " timeout: " + std::to_string(timeout_));
  return true;
}

// A one-shot run returns whether the thumbnail was made. A conversation returns false however it
// went, so the process then ends with code 1; its results are in the answers sent over the pipe.
bool CThumbnailProgram::run() {
  if (!multipleUse_) return runOneShot();
  runConversation();
  return false;
}

bool CThumbnailProgram::runOneShot() {
  loadViewerLibrary();
  if (onNetworkShare(source_)) {
    log("Network share sources are not supported: " + source_);
    return false;
  }
  std::unique_ptr<ThumbnailStrategy> strategy =
      chooseStrategy(source_, destination_, maxWidth_, maxHeight_);
  return strategy && strategy->createThumbnail();
}

void CThumbnailProgram::runConversation() {
  // The program is the client: OPEN_EXISTING fails unless the other side has already created the
  // pipe.
  HANDLE pipe = CreateFileW(pipeName_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    char error[16];
    std::snprintf(error, sizeof error, "%x", unsigned(GetLastError()));
    log(std::string("Error: ") + error + " opening pipe: " + pipeName_);
    return;
  }
  log("Connected to pipe: " + pipeName_);
  connected_ = false;
  bool going = true;
  while (going) {
    std::unique_ptr<CThumbnailPacket> packet;
    try {
      packet = receivePacket(pipe, nullptr, kThumbnailPacketTimeout, nullptr);
      log("received packet type=" + packet->getType());
      // The result is only kept here and tested after the answer has gone out, so a disconnect is
      // still answered before the loop ends.
      going = handlePacket(*packet);
      log("Sending response packet...");
      // The received packet itself goes back, now carrying the response that handlePacket put into
      // it.
      sendPacket(pipe, *packet, nullptr, kThumbnailPacketTimeout, nullptr);
      log("...Response packet sent");
    } catch (const CLumoraException& e) {
      log("Error: " + std::to_string(e.getCode()) + " " + e.getMessage() +
          " reading from pipe: " + pipeName_);
      // After a failed receive or send there is no telling where the next packet would begin, so
      // the conversation ends and the pipe is closed below.
      break;
    }
  }
  CloseHandle(pipe);
}

void CThumbnailProgram::answer(CThumbnailPacket& packet, const std::string& outcome,
                               const std::string& message) {
  log(message);
  packet.setResponse(outcome, message);
}

// Fills in the packet's response and returns whether the conversation goes on. A protocol error
// normally does not end it, but a disconnect does, even when nothing was connected.
bool CThumbnailProgram::handlePacket(CThumbnailPacket& packet) {
  const std::string type = packet.getType();
  if (type == "control") {
    // The static_cast is not checked at run time, so the type text must match the packet's real
    // class. The same holds for "work" packets in handleWork.
    const std::string action = static_cast<CThumbnailControlPacket&>(packet).getAction();
    if (action == "connect") {
      if (connected_) {
        answer(packet, "error", "Protocol error, connect received when already connected.");
        return true;
      }
      answer(packet, "ok",
             "Connected: process " + std::to_string(GetCurrentProcessId()) + " on pipe " +
                 pipeName_);
      // The answer set above is not sent until this method returns, so the other side hears of the
      // connection only after the load has been tried.
      loadViewerLibrary();
      connected_ = true;
      return true;
    }
    if (action == "disconnect") {
      if (connected_) {
        answer(packet, "ok", "disconnected");
        connected_ = false;
      } else {
        answer(packet, "error", "Protocol error, disconnect received when not connected.\n");
      }
      return false;
    }
    answer(packet, "error",
           "Protocol error. Unknown control packet action: " + action + " ignored.");
    return true;
  }
  if (type == "work") {
    if (!connected_)
      answer(packet, "error", "Protocol error, work packet received when not connected.\n");
    handleWork(packet);
    return true;
  }
  answer(packet, "error", "Protocol error. Unknown packet type: " + type + " ignored.");
  return true;
}

void CThumbnailProgram::handleWork(CThumbnailPacket& packet) {
  auto& work = static_cast<CThumbnailWorkPacket&>(packet);
  std::string source;
  try {
    log("Work Packet received.");
    source = rewriteUncSource(work.getSource());
    const std::string destination = work.getDestination();
    const int maxWidth = work.getMaxWidth();
    const int maxHeight = work.getMaxHeight();
    const int timeout = work.getTimeout();
    const int priorityClass = work.getPriorityClass();
    log("Parsed parameters: \n source: " + source + "\n dest: " + destination +
        "\n max width: " + std::to_string(maxWidth) + "\n max height: " +
        std::to_string(maxHeight) + "\n timeout: " + std::to_string(timeout) +
        "\n priority-class: " + std::to_string(priorityClass) +
        "\n process id: " + std::to_string(GetCurrentProcessId()));
    // Stays false for a network share, so such a source is answered as a failed document and the
    // conversation continues.
    bool made = false;
    if (onNetworkShare(source)) {
      log("Network share sources are not supported: " + source);
    } else {
      const DWORD current = GetPriorityClass(GetCurrentProcess());
      // A priority class of 0 in the packet means the current one is kept. The object lives to the
      // end of this block, so it spans both the choice of the strategy and the making of the
      // thumbnail.
      QOR::PriorityClass priority(priorityClass ? DWORD(priorityClass) : current);
      std::unique_ptr<ThumbnailStrategy> strategy =
          chooseStrategy(source, destination, maxWidth, maxHeight);
      // Null when a renderers' library cannot be loaded: that document fails.
      made = strategy && strategy->createThumbnail();
    }
    if (made)
      answer(packet, "ok", "Thumbnail generation succeeded. Document: " + source);
    else
      answer(packet, "error", "Thumbnail generation failed. Document: " + source);
  } catch (const CLumoraException& e) {
    // A request the packet cannot give (a missing or non-numeric
    // attribute): answered, and the conversation goes on.
    answer(packet, "error", e.getMessage());
  } catch (const std::exception& e) {
    answer(packet, "error", e.what());
  }
}

int thumbnailMain(int argc, char** argv) {
  // Marks that a program of the system runs; held until the process ends.
  CreateEventW(nullptr, TRUE, FALSE, "Global\\QOR_Lumora_Running");
  static const char* const kSwitches[] = {"RegServer", "UnregServer", "Automation", "Embedding"};
  for (int i = 1; i < argc; ++i) {
    // Only arguments that begin with "-" or "/" can be switches. A quoted path begins with its
    // quote and is passed over.
    if (argv[i][0] != '-' && argv[i][0] != '/') continue;
    for (const char* name : kSwitches) {
      // The program serves no class: there is nothing to register, and a
      // server start has no object to serve.
      if (strcasecmp(argv[i] + 1, name) == 0) return 0;
    }
  }
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    // Tabs are what splitAtTabs looks for, so an argument that contains spaces stays in one piece.
    if (i > 1) commandLine += '\t';
    commandLine += argv[i];
  }
  CStopWatch watch;
  watch.start();
  CThumbnailProgram program;
  int code = 1;
  if (!program.parseCommandLine(commandLine)) {
    // Sets a command line that could not be used apart from a run that returned false, which gives
    // 1.
    code = -1;
  } else {
    code = program.run() ? 0 : 1;
  }
  // The strategies are local to the methods that used them and are gone by now, so nothing still
  // needs the library.
  freeViewerLibrary();
  // Taken after the library is freed, so the time recorded covers parsing, the run and the
  // unloading.
  const DWORD elapsed = watch.finish();
  CSimpleLogger timing("thumbnail-performance.csv", false, false);
  // A conversation has no single source, so its row begins with an empty field.
  timing.write(csvField(program.multipleUse() ? std::string() : program.source()) + "," +
               std::to_string(elapsed) + "\n");
  return code;
}
