// The thumbnail packets and their block on a real named pipe.
#include "thumbmaker/packet.h"

#include "platform/win/kernel.h"
#include "runtime/exceptions.h"
#include "runtime/utf16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Short, as an agent's GUID is: a socket path has little room.
std::string pipeName() {
  // The hash of the running test's name makes every call within one test give the same name, so
  // the two ends of a pair meet, while another test gets its own.
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return std::string(kThumbnailAgentPipePrefix) + std::to_string(std::hash<std::string>()(test));
}

// A connected pair: the agent's server end and the maker's client end.
struct PipePair {
  // The server end must come first, since OPEN_EXISTING only finds a pipe that is already there.
  // serverFlags reaches the server end alone; the client is always opened synchronous.
  explicit PipePair(DWORD serverFlags = 0) {
    // Only one instance of the name may exist, so a second pair in the same test needs the first
    // one closed. The buffers take a whole packet because the tests write a block and then read it
    // on the same thread.
    server = CreateNamedPipeW(pipeName().c_str(), PIPE_ACCESS_DUPLEX | serverFlags,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                              kThumbnailPacketSize, kThumbnailPacketSize, 0, nullptr);
    client = CreateFileW(pipeName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  }
  ~PipePair() {
    // Both create calls report failure as INVALID_HANDLE_VALUE, not null. A test that closes an
    // end early must put that value in the field, or the handle is closed twice here.
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    if (server != INVALID_HANDLE_VALUE) CloseHandle(server);
  }
  HANDLE server = INVALID_HANDLE_VALUE;
  HANDLE client = INVALID_HANDLE_VALUE;
};

// Expects a full block of kThumbnailPacketSize bytes and returns the text before the first zero
// unit, or the whole block if there is none.
std::string blockText(const unsigned char* block) {
  std::u16string text;
  for (size_t i = 0; i < kThumbnailPacketSize; i += 2) {
    // The low byte comes first: 0x3C, 0x00 gives 0x003C, which is '<'.
    const char16_t unit = char16_t(block[i] | block[i + 1] << 8);
    if (!unit) break;
    text.push_back(unit);
  }
  return utf16ToUtf8(text);
}

// Goes round sendPacket, so a test can send text no packet object would produce, or a block of the
// wrong size. Text that does not fit is cut off without an error.
void writeRaw(HANDLE pipe, const std::string& text, size_t size = kThumbnailPacketSize) {
  std::string block(size, '\0');
  const std::u16string units = utf8ToUtf16(text);
  // Both bytes of a unit must fit: with a size of 100 the last unit is i = 49, at bytes 98 and 99.
  for (size_t i = 0; i < units.size() && 2 * i + 1 < size; ++i) {
    block[2 * i] = char(units[i] & 0xFF);
    block[2 * i + 1] = char(units[i] >> 8);
  }
  DWORD written = 0;
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper; the
  // calling test goes on.
  ASSERT_TRUE(WriteFile(pipe, block.data(), DWORD(size), &written, nullptr));
}

// Turns the outcome of a receive into text to compare. A packet that arrives gives "no error",
// which matches none of the expected messages; exceptions of an unrelated type pass through and
// fail the test.
std::string receiveError(HANDLE pipe, OVERLAPPED* overlapped = nullptr, DWORD timeout = 5000) {
  try {
    receivePacket(pipe, overlapped, timeout, nullptr);
  } catch (const CLumoraException& e) {
    return e.getMessage();
  }
  return "no error";
}

}  // namespace

TEST(ThumbnailPacket, NewPacketsHoldTheirTemplates) {
  CThumbnailWorkPacket work;
  EXPECT_EQ(work.getType(), "work");
  EXPECT_EQ(work.getOutcome(), "unknown");
  EXPECT_EQ(work.getMessage(), "");
  CThumbnailControlPacket connect("connect");
  EXPECT_EQ(connect.getType(), "control");
  EXPECT_EQ(connect.getAction(), "connect");
  CThumbnailUnknownPacket unknown;
  EXPECT_EQ(unknown.getType(), "unknown");
  EXPECT_EQ(unknown.getOutcome(), "unknown");

  // The block carries the document's own text, in UTF-16LE, then zeros.
  PipePair pipes;
  // The block is read back with plain ReadFile, because receivePacket would hand over a parsed
  // packet and hide the encoding and the padding.
  sendPacket(pipes.server, work, nullptr, 5000, nullptr);
  unsigned char block[kThumbnailPacketSize];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(pipes.client, block, sizeof block, &read, nullptr));
  // Fatal, since blockText and the loop below go through the whole array, which is only filled if
  // the read was complete.
  ASSERT_EQ(read, kThumbnailPacketSize);
  const std::string text = blockText(block);
  EXPECT_EQ(text, work.getXml());
  EXPECT_EQ(text.find("<?xml"), std::string::npos);
  // The padding starts after two bytes for each UTF-16 unit, so the UTF-8 text is converted back
  // before it is counted.
  for (size_t i = utf8ToUtf16(text).size() * 2; i < kThumbnailPacketSize; ++i)
    ASSERT_EQ(block[i], 0) << "byte " << i;
}

TEST(ThumbnailPacket, TheTemplatesAsTheServiceWritesThem) {
  // The exact template texts, read as the maker reads a block.
  const struct {
    const char* text;
    const char* type;
  } cases[] = {
      {"<packet type='work'>\t<request>\t\t<thumbnail/>\t</request>\t"
       "<response outcome='unknown' message=''/></packet>",
       "work"},
      {"<packet type='control' action='disconnect'><request/>"
       "<response outcome='unknown' message=''/></packet>",
       "control"},
      {"<packet type='unknown'><request/><response outcome='unknown' message=''/></packet>",
       "unknown"},
  };
  PipePair pipes;
  for (const auto& c : cases) {
    writeRaw(pipes.server, c.text);
    auto packet = receivePacket(pipes.client, nullptr, 5000, nullptr);
    EXPECT_EQ(packet->getType(), c.type);
    EXPECT_EQ(packet->getOutcome(), "unknown");
    // Compared as std::string, because == on two char pointers would compare addresses. Only the
    // control template carries an action.
    if (std::string(c.type) == "control") {
      // The cast to a reference throws if the packet is of another class, so this checks the class
      // as well as the action.
      EXPECT_EQ(dynamic_cast<CThumbnailControlPacket&>(*packet).getAction(), "disconnect");
    }
  }
}

TEST(ThumbnailPacket, WorkAttributesTravelBothWays) {
  PipePair pipes;
  CThumbnailWorkPacket work;
  // The &, < and > must be escaped in the document and come back unchanged. Likewise -3 checks
  // that the sign survives, and 90000 that a time-out may be larger than 16 bits hold.
  work.setSource("/home/u/Docs/a & b <1>.pdf");
  work.setDestination("/tmp/t/abc.jpg");
  work.setMaxWidth(200);
  work.setMaxHeight(-3);
  work.setTimeout(90000);
  work.setPriorityClass(64);
  sendPacket(pipes.server, work, nullptr, 5000, nullptr);
  auto received = receivePacket(pipes.client, nullptr, 5000, nullptr);
  auto& copy = dynamic_cast<CThumbnailWorkPacket&>(*received);
  EXPECT_EQ(copy.getSource(), "/home/u/Docs/a & b <1>.pdf");
  EXPECT_EQ(copy.getDestination(), "/tmp/t/abc.jpg");
  EXPECT_EQ(copy.getMaxWidth(), 200);
  EXPECT_EQ(copy.getMaxHeight(), -3);
  EXPECT_EQ(copy.getTimeout(), 90000);
  EXPECT_EQ(copy.getPriorityClass(), 64);
  // The answer goes back in the same document, the request unchanged.
  copy.setResponse("ok", "done");
  sendPacket(pipes.client, copy, nullptr, 5000, nullptr);
  auto answer = receivePacket(pipes.server, nullptr, 5000, nullptr);
  EXPECT_EQ(answer->getOutcome(), "ok");
  EXPECT_EQ(answer->getMessage(), "done");
  EXPECT_EQ(dynamic_cast<CThumbnailWorkPacket&>(*answer).getSource(),
            "/home/u/Docs/a & b <1>.pdf");
}

TEST(ThumbnailPacket, AnOtherTypeIsUnknownAndKeepsIt) {
  PipePair pipes;
  writeRaw(pipes.server,
           "<packet type='status'><request/><response outcome='unknown' message=''/></packet>");
  auto packet = receivePacket(pipes.client, nullptr, 5000, nullptr);
  // The fallback class does not overwrite the type attribute: the object is a
  // CThumbnailUnknownPacket, yet getType still says "status".
  EXPECT_NE(dynamic_cast<CThumbnailUnknownPacket*>(packet.get()), nullptr);
  EXPECT_EQ(packet->getType(), "status");
}

// The three texts have a width that is no number, one that is too large and none at all. Receiving
// them succeeds; the error is only raised when getMaxWidth is asked, and getSource still works.
TEST(ThumbnailPacket, BadNumbersAndMissingAttributesThrow) {
  const char* cases[] = {
      "<packet type='work'><request><thumbnail source='a' destination='b' max-width='x' "
      "max-height='1' timeout='1' priority-class='0'/></request><response/></packet>",
      "<packet type='work'><request><thumbnail source='a' destination='b' max-width='40000' "
      "max-height='1' timeout='1' priority-class='0'/></request><response/></packet>",
      "<packet type='work'><request><thumbnail source='a' destination='b' "
      "max-height='1' timeout='1' priority-class='0'/></request><response/></packet>",
  };
  PipePair pipes;
  for (const char* text : cases) {
    writeRaw(pipes.server, text);
    auto packet = receivePacket(pipes.client, nullptr, 5000, nullptr);
    auto& work = dynamic_cast<CThumbnailWorkPacket&>(*packet);
    EXPECT_EQ(work.getSource(), "a");
    EXPECT_THROW(work.getMaxWidth(), CLumoraException) << text;
  }
}

// Each case has its own scope, so that its pair is closed before the next one creates a pipe of
// the same name.
TEST(ThumbnailPacket, ReadFailures) {
  {
    PipePair pipes;
    // The text is 21 units, or 42 bytes, so it fits in the 100; it is the block's size that is
    // refused, not its content.
    writeRaw(pipes.server, "<packet type='work'/>", 100);
    EXPECT_EQ(receiveError(pipes.client), "ReadFile did not read the correct number of bytes");
  }
  {
    PipePair pipes;
    CloseHandle(pipes.server);
    // Keeps the destructor from closing the handle a second time.
    pipes.server = INVALID_HANDLE_VALUE;
    EXPECT_EQ(receiveError(pipes.client), "ReadFile failed");
  }
  {
    PipePair pipes;
    // A block of the right size whose tag never ends: the read succeeds and the parsing fails.
    writeRaw(pipes.server, "<packet type='work'");
    EXPECT_NE(receiveError(pipes.client).find("no XML document"), std::string::npos);
  }
}

TEST(ThumbnailPacket, NoDataWithinTheTimeOutOnAnOverlappedHandle) {
  PipePair pipes(FILE_FLAG_OVERLAPPED);
  OVERLAPPED overlapped;
  // A manual-reset event, not signalled at first. The same OVERLAPPED serves the three receives,
  // one after the other.
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  try {
    receivePacket(pipes.server, &overlapped, 300, nullptr);
    ADD_FAILURE() << "no time-out";
  } catch (const CLumoraTimeoutException& e) {
    EXPECT_EQ(e.getMessage(), "Timeout sending packet.");
  }
  // The stop event ends the wait as well.
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // The stop event is created signalled, so this ends at once despite the 60 seconds.
  EXPECT_THROW(receivePacket(pipes.server, &overlapped, 60000, stop), CLumoraStopException);
  // A packet that does come is read.
  writeRaw(pipes.client,
           "<packet type='unknown'><request/><response outcome='ok' message=''/></packet>");
  // The two receives given up above must leave no read pending that could swallow this block.
  auto packet = receivePacket(pipes.server, &overlapped, 60000, nullptr);
  EXPECT_EQ(packet->getOutcome(), "ok");
  CloseHandle(stop);
  CloseHandle(overlapped.hEvent);
}

TEST(ThumbnailPacket, ALongMessageIsShortenedToFitTheBlock) {
  PipePair pipes;
  CThumbnailWorkPacket work;
  work.setSource("/" + std::string(300, 's'));
  work.setDestination("/" + std::string(300, 'd'));
  // Each turn of the filler is 8 bytes of UTF-8 but 5 UTF-16 units, and 12 once & and < are
  // written as &amp; and &lt;. A cut by bytes or by unescaped length would therefore miss the
  // limit or split a character.
  std::string message = "Thumbnail generation failed. Document: ";
  while (message.size() < 1500) message += "&<\xC3\xA9\xF0\x9F\x98\x80";
  work.setResponse("error", message);
  sendPacket(pipes.server, work, nullptr, 5000, nullptr);
  auto received = receivePacket(pipes.client, nullptr, 5000, nullptr);
  EXPECT_LE(utf8ToUtf16(received->getXml()).size(), kThumbnailPacketTextUnits);
  EXPECT_EQ(received->getOutcome(), "error");
  const std::string shortened = received->getMessage();
  // The fixed opening is 39 bytes, so more than 40 means that some of the filler was kept too.
  EXPECT_GT(shortened.size(), 40u);
  // What is left must be an exact beginning of the message, with no mark added at the cut.
  EXPECT_EQ(message.compare(0, shortened.size(), shortened), 0);
  EXPECT_EQ(dynamic_cast<CThumbnailWorkPacket&>(*received).getSource(), "/" + std::string(300, 's'));
}

TEST(ThumbnailPacket, PathsTooLongForTheBlockAreRefused) {
  PipePair pipes;
  CThumbnailWorkPacket work;
  // The two paths come to 1202 units. The setters accept them; the refusal comes from sendPacket,
  // as paths are not shortened the way a message is.
  work.setSource("/" + std::string(600, 's'));
  work.setDestination("/" + std::string(600, 'd'));
  EXPECT_THROW(sendPacket(pipes.server, work, nullptr, 5000, nullptr), CLumoraException);
  // Nothing was written: the next block to arrive is a good one.
  CThumbnailControlPacket disconnect("disconnect");
  sendPacket(pipes.server, disconnect, nullptr, 5000, nullptr);
  EXPECT_EQ(receivePacket(pipes.client, nullptr, 5000, nullptr)->getType(), "control");
}
