// qorThumbnail as the thumbnail service runs it: a real program on a real
// agent pipe, the test playing the agent; and its one-shot command line.
#include "thumbmaker/packet.h"
#include "thumbmaker/thumbnailprogram.h"

#include "pictures.h"
#include "platform/win/kernel.h"
#include "runtime/exceptions.h"
#include "runtime/utf16.h"
#include "thumbtest.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

const std::string kMaker = std::string(LUMORA_TEST_BINARY_DIR) + "/qorThumbnail";
// Milliseconds, so one minute for each single wait: a maker that hangs fails its test instead of
// stopping the whole run.
constexpr DWORD kBound = 60000;

// A fresh identifier for each call keeps tests that run at the same time off each other's pipes.
// The identifier's text is 36 characters and a closing zero, which fits the 40 bytes.
std::string newPipeName() {
  uuid_t id;
  uuid_generate(id);
  char text[40];
  uuid_unparse_upper(id, text);
  return std::string(kThumbnailAgentPipePrefix) + "{" + text + "}";
}

// Runs the maker with `arguments` (and `extraEnv`); its exit code, or -1000
// when it did not end within the bound.
int runMaker(const std::vector<std::string>& arguments,
             const std::vector<std::string>& extraEnv = {}) {
  ProcessStart start;
  start.extraEnv = extraEnv;
  start.argv.push_back(kMaker);
  start.argv.insert(start.argv.end(), arguments.begin(), arguments.end());
  HANDLE process = CreateProcessArgv(start, nullptr);
  // -2000 means that the maker did not start at all, which a failing check can then tell from the
  // -1000 of a run that took too long.
  if (!process) return -2000;
  int code = -1000;
  if (WaitForSingleObject(process, kBound) == WAIT_OBJECT_0) {
    DWORD exit = 0;
    GetExitCodeProcess(process, &exit);
    // A process hands back only the low 8 bits of its exit code, so a maker that returns -1 is
    // seen as 255. Reading that byte as signed gives -1 again, while 0 and 1 stay as they are.
    code = int(int8_t(exit & 0xFF));
  } else {
    // Without this a maker that hangs would outlive the test that started it.
    TerminateProcess(process, 9);
  }
  CloseHandle(process);
  return code;
}

// The agent's end: the pipe, the maker started on it, one exchange at a
// time, every wait bounded.
class Agent {
 public:
  explicit Agent(const std::vector<std::string>& extraEnv = {}) : name_(newPipeName()) {
    // The pipe is created before the maker is started, so that the maker finds it there. Message
    // mode keeps each packet whole, and the overlapped flag is what lets the waits below be
    // bounded.
    pipe_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                             kThumbnailPacketSize, kThumbnailPacketSize, 0, nullptr);
    // A manual-reset event, not set at the start. The one event and its structure serve
    // connecting, sending and receiving in turn, so no two operations may be under way at once.
    overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ProcessStart start;
    start.extraEnv = extraEnv;
    // The quotes are part of the argument: the command line's parser takes the first and the last
    // character off, as the row that reads multiple_use as "ultiple_us" shows.
    start.argv = {kMaker, "multiple_use", "\"" + name_ + "\""};
    process_ = CreateProcessArgv(start, nullptr);
    // An overlapped connect reports FALSE even when things go well. ERROR_IO_PENDING means that
    // the maker has yet to come and is worth a wait; if it was quicker and is connected already,
    // the error is another one and there is nothing to wait for. After a wait that ran out,
    // CancelIo withdraws the request, which would otherwise still be using `overlapped_`.
    if (!ConnectNamedPipe(pipe_, &overlapped_)) {
      const DWORD error = GetLastError();
      if (error == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped_.hEvent, kBound) != WAIT_OBJECT_0) CancelIo(pipe_);
      }
    }
  }
  ~Agent() {
    if (process_) {
      // A wait of 0 only asks whether the maker has ended. One that still runs, for instance after
      // a failed ASSERT, is stopped here so that it does not stay behind.
      if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 9);
      CloseHandle(process_);
    }
    CloseHandle(overlapped_.hEvent);
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }

  // Sends one request and waits for its one answer. Tests in which the maker might stay silent
  // check the returned pointer before they use it.
  std::unique_ptr<CThumbnailPacket> exchange(CThumbnailPacket& request) {
    sendPacket(pipe_, request, &overlapped_, kBound, nullptr);
    return receivePacket(pipe_, &overlapped_, kBound, nullptr);
  }
  // A block of the given text, written as it is.
  std::unique_ptr<CThumbnailPacket> exchangeText(const std::string& text) {
    // Goes round the packet classes, so that requests they would not build, such as a width of
    // "wide", can reach the maker. The block has the full packet size and is zero beyond the text.
    // Each UTF-16 unit goes in low byte first, so "<" becomes 3C 00. The text must not exceed half
    // of `kThumbnailPacketSize` in units, as the loop does not check it.
    std::string block(kThumbnailPacketSize, '\0');
    const std::u16string units = utf8ToUtf16(text);
    for (size_t i = 0; i < units.size(); ++i) {
      block[2 * i] = char(units[i] & 0xFF);
      block[2 * i + 1] = char(units[i] >> 8);
    }
    DWORD written = 0;
    // A pending write still reads from `block`, so the wait must come before the function goes on
    // and the same `overlapped_` is used for the answer.
    if (!WriteFile(pipe_, block.data(), DWORD(block.size()), &written, &overlapped_) &&
        GetLastError() == ERROR_IO_PENDING)
      WaitForSingleObject(overlapped_.hEvent, kBound);
    return receivePacket(pipe_, &overlapped_, kBound, nullptr);
  }
  std::unique_ptr<CThumbnailPacket> control(const std::string& action) {
    CThumbnailControlPacket packet(action);
    return exchange(packet);
  }
  std::unique_ptr<CThumbnailPacket> work(const std::string& source,
                                         const std::string& destination) {
    CThumbnailWorkPacket packet;
    packet.setSource(source);
    packet.setDestination(destination);
    packet.setMaxWidth(200);
    packet.setMaxHeight(200);
    packet.setTimeout(60000);
    packet.setPriorityClass(0);
    return exchange(packet);
  }
  // The maker's exit code once it ended by itself.
  int exitCode() {
    // Waits for the maker to end and never stops it, so a test must first do something that ends
    // the run, such as a disconnect or `hangUp`. The code is returned as read, without the sign
    // step in `runMaker`.
    if (WaitForSingleObject(process_, kBound) != WAIT_OBJECT_0) return -1000;
    DWORD exit = 0;
    GetExitCodeProcess(process_, &exit);
    return int(exit);
  }
  void hangUp() {
    CloseHandle(pipe_);
    // Marks the pipe as closed, so that the destructor does not close the handle a second time. No
    // exchange is possible afterwards.
    pipe_ = INVALID_HANDLE_VALUE;
  }

 private:
  std::string name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE process_ = nullptr;
  OVERLAPPED overlapped_;
};

struct Answer {
  std::string outcome;
  std::string message;
};

// Reads through the pointer without a check, so a caller that cannot count on an answer has to
// assert the packet first.
Answer answerOf(const std::unique_ptr<CThumbnailPacket>& packet) {
  return {packet->getOutcome(), packet->getMessage()};
}

}  // namespace

// All rows share one maker and one connection, so their order matters: the second connect is an
// error only because of the first, and the disconnect has to stay last because it ends the run.
// The rows between them show that an error does not end the conversation.
TEST(ThumbnailMaker, TheConversationAndItsProtocolErrors) {
  thumbtest::PrivateHome home;
  ASSERT_TRUE(thumbtest::makeBmp(home / "photo.bmp", 600, 400));
  // The length 11 keeps the zero byte and what follows it; without it the string would stop after
  // "no".
  thumbtest::writeFile(home / "data.bin", std::string("no\0document", 11));
  Agent agent;
  auto connected = agent.control("connect");
  EXPECT_EQ(connected->getOutcome(), "ok");
  EXPECT_FALSE(connected->getMessage().empty());

  const struct {
    // A function and not an answer, so that each exchange takes place when its row is reached and
    // not while the table is being built.
    std::function<std::unique_ptr<CThumbnailPacket>()> send;
    const char* outcome;
    std::string message;
  } rows[] = {
      {[&] { return agent.control("connect"); }, "error",
       "Protocol error, connect received when already connected."},
      {[&] { return agent.control("pause"); }, "error",
       "Protocol error. Unknown control packet action: pause ignored."},
      {[&] {
         return agent.exchangeText("<packet type='status'><request/>"
                                   "<response outcome='unknown' message=''/></packet>");
       },
       "error", "Protocol error. Unknown packet type: status ignored."},
      {[&] { return agent.work(home / "photo.bmp", home / "photo.jpg"); }, "ok",
       "Thumbnail generation succeeded. Document: " + (home / "photo.bmp")},
      {[&] { return agent.work(home / "data.bin", home / "data.jpg"); }, "error",
       "Thumbnail generation failed. Document: " + (home / "data.bin")},
      // A request without a number still gets its answer.
      {[&] {
         return agent.exchangeText(
             "<packet type='work'><request><thumbnail source='/a.bmp' destination='/b.jpg' "
             "max-width='wide' max-height='200' timeout='1' priority-class='0'/></request>"
             "<response outcome='unknown' message=''/></packet>");
       },
       "error", "The thumbnail attribute \"max-width\" is not a number in range: \"wide\""},
      {[&] { return agent.control("disconnect"); }, "ok", "disconnected"},
  };
  for (const auto& row : rows) {
    const Answer answer = answerOf(row.send());
    EXPECT_EQ(answer.outcome, row.outcome) << row.message;
    EXPECT_EQ(answer.message, row.message);
  }
  EXPECT_EQ(thumbtest::readJpeg(home / "photo.jpg").width, 200);
  // A multiple-use run ends with 1 even here, where a picture was made and the disconnect was
  // answered with "ok".
  EXPECT_EQ(agent.exitCode(), 1);
}

TEST(ThumbnailMaker, ADisconnectBeforeConnectEndsTheRun) {
  thumbtest::PrivateHome home;
  Agent agent;
  const Answer answer = answerOf(agent.control("disconnect"));
  EXPECT_EQ(answer.outcome, "error");
  // The line break at the end belongs to this message; the other protocol errors checked here have
  // none.
  EXPECT_EQ(answer.message, "Protocol error, disconnect received when not connected.\n");
  EXPECT_EQ(agent.exitCode(), 1);
}

TEST(ThumbnailMaker, WorkBeforeConnectIsAnsweredAndHandled) {
  thumbtest::PrivateHome home;
  ASSERT_TRUE(thumbtest::makePng(home / "a.png", 300, 300));
  Agent agent;
  const Answer answer = answerOf(agent.work(home / "a.png", home / "a.jpg"));
  EXPECT_EQ(answer.outcome, "ok");
  EXPECT_EQ(answer.message, "Thumbnail generation succeeded. Document: " + (home / "a.png"));
  EXPECT_EQ(thumbtest::readJpeg(home / "a.jpg").width, 200);
  // This connect is accepted as the first one, so the work before it did not count as connecting;
  // otherwise the answer would be the "already connected" error.
  EXPECT_EQ(answerOf(agent.control("connect")).outcome, "ok");
  EXPECT_EQ(answerOf(agent.control("disconnect")).outcome, "ok");
  EXPECT_EQ(agent.exitCode(), 1);
}

// No disconnect is sent: the closed pipe alone has to end the maker, which would otherwise be left
// behind when its agent goes away.
TEST(ThumbnailMaker, AnAgentThatHangsUpEndsTheRun) {
  thumbtest::PrivateHome home;
  Agent agent;
  EXPECT_EQ(answerOf(agent.control("connect")).outcome, "ok");
  agent.hangUp();
  EXPECT_EQ(agent.exitCode(), 1);
}

// Three results are told apart: 0 for a picture written, 1 for a run that made none, and -1 for a
// command line that cannot be used, here one without a destination and one with an empty source.
TEST(ThumbnailMaker, OneShotExitCodes) {
  thumbtest::PrivateHome home;
  ASSERT_TRUE(thumbtest::makeJpeg(home / "p.jpg", 400, 600));
  thumbtest::writeFile(home / "x.bin", std::string("\0nothing", 8));
  auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
  EXPECT_EQ(runMaker({quoted(home / "p.jpg"), quoted(home / "t.jpg")}), 0);
  EXPECT_EQ(thumbtest::readJpeg(home / "t.jpg").height, 200);
  // The zeros do not cause the failure, since they stand for the default sizes and time; the
  // document itself, which no strategy can draw, does.
  EXPECT_EQ(runMaker({quoted(home / "x.bin"), quoted(home / "u.jpg"), "0", "0", "0"}), 1);
  EXPECT_EQ(runMaker({quoted(home / "p.jpg")}), -1);
  EXPECT_EQ(runMaker({"\"\"", quoted(home / "v.jpg")}), -1);
  // "multiple_use" with a third argument is a one-shot line.
  EXPECT_EQ(runMaker({"multiple_use", quoted(newPipeName()), "200"}), 1);
  // Every run that makes no picture, a multiple-use one too, exits 1.
  EXPECT_EQ(runMaker({"multiple_use", quoted(newPipeName())}), 1);
}

// A maker loads the document viewer and the browser engine only for a
// document that needs them: a picture's one-shot maker starts without
// either, a PDF's without the browser engine (the dynamic loader's own list
// of the files it loaded tells).
TEST(ThumbnailMaker, OnlyDocumentsThatNeedThemLoadTheRenderers) {
  thumbtest::PrivateHome home;
  ASSERT_TRUE(thumbtest::makeJpeg(home / "p.jpg", 400, 600));
  ASSERT_TRUE(thumbtest::makePdf(home / "d.pdf", 637.5, 825));
  thumbtest::writeFile(home / "t.txt", "Plain text\nof two lines\n");
  // `firstPage` and `browser` say which of the two groups of libraries the document may load. The
  // picture needs neither.
  const struct {
    const char* source;
    bool firstPage, browser;
  } rows[] = {{"p.jpg", false, false}, {"d.pdf", true, false}, {"t.txt", false, true}};
  for (const auto& row : rows) {
    // Each row has a trace name of its own, so that the files of one run are not counted for the
    // next.
    const std::string trace = home / (std::string(row.source) + ".loaded");
    const std::string destination = home / (std::string(row.source) + ".jpg");
    EXPECT_EQ(runMaker({"\"" + (home / row.source) + "\"", "\"" + destination + "\""},
                       {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + trace}),
              0)
        << row.source;
    const auto made = thumbtest::readJpeg(destination);
    EXPECT_GT(made.width, 0) << row.source;
    EXPECT_LE(std::max(made.width, made.height), 200) << row.source;
    // The loader writes "<output>.<pid>".
    std::string loaded;
    // Every process writes its own file, and those started by the maker inherit the setting, so
    // the files of all of them are joined. The dot after the trace name keeps other files out.
    for (const auto& entry : std::filesystem::directory_iterator(home.path()))
      if (entry.path().string().rfind(trace + ".", 0) == 0) loaded += thumbtest::readFile(entry.path());
    // Proves that the loader's list was written at all. With an empty list every "not loaded"
    // check below would pass for no reason.
    ASSERT_NE(loaded.find("liblumora_thumbmaker.so"), std::string::npos) << row.source;
    const struct {
      const char* file;
      bool expected;
    } files[] = {{"liblumora_thumbfirstpage.so", row.firstPage},
                 {"liblumora_docview.so", row.firstPage},
                 {"liblumora_thumbrenderers.so", row.browser},
                 {"liblumora_html.so", row.browser},
                 {"libwebkit2gtk", row.browser}};
    for (const auto& file : files)
      EXPECT_EQ(loaded.find(file.file) != std::string::npos, file.expected)
          << row.source << " " << file.file;
  }
}

// A maker whose renderers' library cannot be loaded fails those documents
// and goes on with the next.
TEST(ThumbnailMaker, WithoutItsRenderersTheMakerFailsTheirDocumentsAndGoesOn) {
  thumbtest::PrivateHome home;
  ASSERT_TRUE(thumbtest::makePdf(home / "d.pdf", 637.5, 825));
  ASSERT_TRUE(thumbtest::makeBmp(home / "photo.bmp", 600, 400));
  // The maker's library in a build tree of its own without the renderers,
  // which are looked for beside it; every other folder is the build's.
  namespace fs = std::filesystem;
  const fs::path built(LUMORA_TEST_BINARY_DIR);
  const std::string alone = home / "tree/thumbmaker";
  fs::create_directories(alone);
  // Links the neighbouring build folders into the new tree and leaves out the maker's own, which
  // is put together by hand just below without the renderers.
  for (const auto& entry : fs::directory_iterator(built.parent_path()))
    if (entry.path().filename() != built.filename())
      fs::create_directory_symlink(entry.path(), home / ("tree/" + entry.path().filename().string()));
  // A copy and not a link: the renderers are looked for beside this library, and a link could lead
  // back to the build folder where they do exist. The packet library has no such search to
  // mislead, so a link will do.
  fs::copy_file(built / "liblumora_thumbmaker.so", alone + "/liblumora_thumbmaker.so");
  fs::create_symlink(built / "liblumora_thumbpacket.so", alone + "/liblumora_thumbpacket.so");
  // Makes the loader take the maker's library from the new tree instead of the build's.
  Agent agent({"LD_LIBRARY_PATH=" + alone});
  ASSERT_EQ(answerOf(agent.control("connect")).outcome, "ok");
  for (const char* name : {"d.pdf", "t.txt"}) {
    auto answer = agent.work(home / name, home / (std::string(name) + ".jpg"));
    ASSERT_TRUE(answer) << name << ": the maker did not answer";
    EXPECT_EQ(answerOf(answer).outcome, "error") << name;
  }
  // The same maker, after its failures, still draws a picture, which needs neither of the missing
  // libraries.
  auto picture = agent.work(home / "photo.bmp", home / "photo.jpg");
  ASSERT_TRUE(picture);
  EXPECT_EQ(answerOf(picture).outcome, "ok");
  EXPECT_EQ(answerOf(agent.control("disconnect")).outcome, "ok");
}

// The peak resident size in kB of the largest child this process has
// waited for.
long childrenPeakKb() {
  // This is a high-water mark over all children waited for so far and never goes down, so one run
  // can only be judged against the value from before it.
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss;
}

// A JPEG under a name the picture strategy does not take goes to the
// first-page viewer, which checks no size before decoding: a few hundred
// bytes claiming 16,000 by 16,000 pixels made the maker take gigabytes.
// It fails within the maker's bound of address space, and the maker goes on
// with a picture and a page once the bound is lifted.
TEST(ThumbnailMaker, APictureClaimingGigabytesFailsWithinTheBoundAndTheMakerGoesOn) {
  thumbtest::PrivateHome home;
  ASSERT_TRUE(thumbtest::makeJpegClaiming(home / "claim.jfif", 16000, 16000, true));
  ASSERT_TRUE(thumbtest::makeBmp(home / "photo.bmp", 600, 400));
  thumbtest::writeFile(home / "t.txt", "Plain text\nof two lines\n");
  const long before = childrenPeakKb();
  EXPECT_EQ(runMaker({"\"" + (home / "claim.jfif") + "\"", "\"" + (home / "one.jpg") + "\""}), 1);
  // Earlier children may have passed 512 MB already, and then the mark must merely not rise.
  // Otherwise the limit is 512 * 1024 = 524,288 kB. The claimed picture would need 16,000 * 16,000
  // * 3 = 768,000,000 bytes at 24 bits, so decoding it in full could not stay below that.
  EXPECT_LE(childrenPeakKb(), std::max(before, 512L * 1024)) << "kB";
  EXPECT_FALSE(std::filesystem::exists(home / "one.jpg"));

  Agent agent;
  ASSERT_EQ(answerOf(agent.control("connect")).outcome, "ok");
  // The order is the point: the document that runs into the bound comes first, then a picture,
  // then a text for the browser engine, which must not start under a bound left over from the
  // others.
  const struct {
    const char* source;
    const char* outcome;
  } rows[] = {{"claim.jfif", "error"}, {"photo.bmp", "ok"}, {"t.txt", "ok"}};
  for (const auto& row : rows) {
    const std::string destination = home / (std::string(row.source) + ".jpg");
    auto answer = agent.work(home / row.source, destination);
    ASSERT_TRUE(answer) << row.source << ": the maker did not answer";
    EXPECT_EQ(answerOf(answer).outcome, row.outcome) << row.source;
    // A file must exist exactly when the answer was "ok", so a failure may not leave a partial
    // JPEG behind.
    EXPECT_EQ(std::filesystem::exists(destination), std::string(row.outcome) == "ok") << row.source;
  }
  EXPECT_EQ(answerOf(agent.control("disconnect")).outcome, "ok");
}

// The timing log's source field cannot break or forge its lines.
TEST(ThumbnailMaker, TheTimingLogQuotesTheSource) {
  thumbtest::PrivateHome home;
  const std::string logs = home.enableLogs();
  // The name holds a comma and a line break, the two characters that would start a new field or a
  // new row if it were written without quotes.
  const std::string source = home / "a,b\n9999,forged.bmp";
  ASSERT_TRUE(thumbtest::makeBmp(source, 60, 40));
  EXPECT_EQ(runMaker({"\"" + source + "\"", "\"" + (home / "t.jpg") + "\""}), 0);
  const std::string log = thumbtest::readFile(logs + "/thumbnail-performance.csv");
  EXPECT_EQ(log.rfind("\"" + source + "\",", 0), 0u) << log;
  // One line break is the one inside the quoted name and the other ends the row, so the run wrote
  // a single record and no heading.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST(ThumbnailCommandLine, Forms) {
  thumbtest::PrivateHome home;
  // Arguments are parted by tabs; a line with a space between them is not usable. Sizes and time
  // fall back to 200, 200 and 120 when they are missing, zero, negative or no number. The first
  // word means multiple use, in any case of letters, only with exactly one argument after it. With
  // a second one it is read as a source and loses its first and last character like a quoted path,
  // which gives "ultiple_us". A source that begins with "UNC\" gets the two leading backslashes of
  // a share.
  const struct {
    const char* line;
    bool usable, multipleUse;
    const char* pipeOrSource;
    const char* destination;
    int width, height, timeout;
  } cases[] = {
      {"multiple_use\t\"\\\\.\\pipe\\x\"", true, true, "\\\\.\\pipe\\x", "", 200, 200, 120},
      {"MULTIPLE_USE\t\"p\"", true, true, "p", "", 200, 200, 120},
      {"multiple_use\t\"p\"\t100", true, false, "ultiple_us", "p", 100, 200, 120},
      {"\"/a b.pdf\"\t\"/t.jpg\"", true, false, "/a b.pdf", "/t.jpg", 200, 200, 120},
      {"\"/a.pdf\"\t\"/t.jpg\"\t0\t50\t0", true, false, "/a.pdf", "/t.jpg", 200, 50, 120},
      {"\"/a.pdf\"\t\"/t.jpg\"\tx\t0\t-5", true, false, "/a.pdf", "/t.jpg", 200, 200, 120},
      {"\"/a.pdf\"\t\"/t.jpg\"\t80\t60\t30", true, false, "/a.pdf", "/t.jpg", 80, 60, 30},
      {"\"UNC\\srv\\share\\a.doc\"\t\"/t.jpg\"", true, false, "\\\\srv\\share\\a.doc",
       "/t.jpg", 200, 200, 120},
      {"\"/a.pdf\" \"/t.jpg\"", false, false, "", "", 200, 200, 120},
      {"\"/a.pdf\"\t\"\"", false, false, "/a.pdf", "", 200, 200, 120},
  };
  for (const auto& c : cases) {
    CThumbnailProgram program;
    EXPECT_EQ(program.parseCommandLine(c.line), c.usable) << c.line;
    // For a line that cannot be used only the refusal counts; the other columns of such a row are
    // not compared.
    if (!c.usable) continue;
    EXPECT_EQ(program.multipleUse(), c.multipleUse) << c.line;
    EXPECT_EQ(c.multipleUse ? program.pipeName() : program.source(), c.pipeOrSource) << c.line;
    // A multiple-use line carries just the pipe's name, so the destination, sizes and time in its
    // row are not compared either.
    if (c.multipleUse) continue;
    EXPECT_EQ(program.destination(), c.destination) << c.line;
    EXPECT_EQ(program.maxWidth(), c.width) << c.line;
    EXPECT_EQ(program.maxHeight(), c.height) << c.line;
    EXPECT_EQ(program.timeout(), c.timeout) << c.line;
  }
}
