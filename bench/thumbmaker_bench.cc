// The thumbnail maker in multiple-use mode over its agent pipe, beside the
// desktop's own thumbnailers run one process per file on the same inputs:
//   gdk-pixbuf-thumbnailer -s 200 (pictures)
//   pdftoppm -jpeg -singlefile -scale-to 200 (PDF files)
// Prints thumbnails per second per kind, the maker's rate over the outside
// tool's, and the maker's peak memory. Needs a display for the text files
// (run under Xvfb). A missing baseline is skipped with how to install it:
//   apt-get install libgdk-pixbuf2.0-bin poppler-utils
//
//   build/bench/thumbmaker_bench [pictures [pdfs [texts]]]   (500 100 100)
// Goals: pictures and PDFs at least at the outside tools' rates; text at
// least 5 per second.
#include "platform/win/kernel.h"
#include "platform/win/pipe.h"
#include "runtime/exceptions.h"
#include "thumbmaker/packet.h"
#include "thumbmaker/tests/pictures.h"

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Derives the maker's path from this program's own: build/bench/thumbmaker_bench gives
// build/thumbmaker/qorThumbnail, whatever the current directory. If the link can't be read, the
// result is the relative path thumbmaker/qorThumbnail.
std::string makerPath() {
  // The maker of the same build tree.
  char self[4096] = {};
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string bench = n > 0 ? std::string(self, size_t(n)) : "";
  return std::filesystem::path(bench).parent_path().parent_path() / "thumbmaker/qorThumbnail";
}

bool onPath(const char* program) {
  // "command -v" is a shell builtin; system() runs it through a shell, which exits with 0 when the
  // program is found. The name goes in unquoted, so pass plain program names.
  const std::string command = std::string("command -v ") + program + " > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Runs one outside tool per file; files per second, or 0 when a run fails.
double runTool(const std::vector<std::vector<std::string>>& commands) {
  // The clock covers process start and exit too, as the tools run one after another. 500 files in
  // 25 s give 20.0 per second.
  const auto started = Clock::now();
  for (const auto& argv : commands) {
    ProcessStart start;
    start.argv = argv;
    HANDLE process = CreateProcessArgv(start, nullptr);
    if (!process) return 0;
    WaitForSingleObject(process, 120000);
    // Starts as a failure, so an exit code that can't be read isn't taken for success. One failing
    // file discards the whole rate, and report() then shows the tool as not run.
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    if (code != 0) return 0;
  }
  return commands.size() / std::chrono::duration<double>(Clock::now() - started).count();
}

// Owns one maker process and the server end of its pipe, from the connect packet to the disconnect
// packet. Requests go strictly one at a time, since each waits for its answer.
class Maker {
 public:
  Maker() {
    uuid_t id;
    uuid_generate(id);
    // A UUID in text form takes 36 characters and a null.
    char text[40];
    uuid_unparse_upper(id, text);
    name_ = std::string(kThumbnailAgentPipePrefix) + "{" + text + "}";
    // The pipe must exist before the maker starts, because the maker is given only its name to
    // open.
    pipe_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                             kThumbnailPacketSize, kThumbnailPacketSize, 0, nullptr);
    ProcessStart start;
    // The quotes are part of the argument itself: argv is passed as a list, with no shell to strip
    // them.
    start.argv = {makerPath(), "multiple_use", "\"" + name_ + "\""};
    process_ = CreateProcessArgv(start, &pid_);
    ConnectNamedPipe(pipe_, nullptr);
    CThumbnailControlPacket connect("connect");
    exchange(connect);
  }
  ~Maker() {
    CThumbnailControlPacket disconnect("disconnect");
    // The order matters: the maker is told to leave, given up to a minute to exit, and only then
    // are the handles closed.
    exchange(disconnect);
    WaitForSingleObject(process_, 60000);
    CloseHandle(process_);
    CloseHandle(pipe_);
  }
  bool make(const std::string& source, const std::string& destination) {
    CThumbnailWorkPacket work;
    work.setSource(source);
    work.setDestination(destination);
    // The same 200 pixel bound the outside tools get, so the rates compare like work.
    work.setMaxWidth(200);
    work.setMaxHeight(200);
    work.setTimeout(120000);
    work.setPriorityClass(0);
    return exchange(work) == "ok";
  }
  // Files per second over the whole list; failures are counted apart.
  double rate(const std::vector<std::string>& sources, const std::string& folder, int& failed) {
    // Reset here, so each call reports its own failures. Numbering also restarts at m0.jpg, so
    // calls sharing a folder reuse the same names.
    failed = 0;
    const auto started = Clock::now();
    int i = 0;
    for (const std::string& source : sources)
      if (!make(source, folder + "/m" + std::to_string(i++) + ".jpg")) ++failed;
    return sources.size() / std::chrono::duration<double>(Clock::now() - started).count();
  }
  // The peak resident memory in kB.
  long peakKilobytes() const {
    // Works only while the maker runs, as its /proc entry goes with it; otherwise 0. A line
    // "VmHWM: 51200 kB" yields 51200, since atol skips the blanks and stops at the unit.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
  }

 private:
  std::string exchange(CThumbnailPacket& packet) {
    // A pipe error becomes the outcome "failed", which make() counts like a refused file. It also
    // keeps these exceptions from leaving the destructor, which would end the program.
    try {
      sendPacket(pipe_, packet, nullptr, 120000, nullptr);
      return receivePacket(pipe_, nullptr, 120000, nullptr)->getOutcome();
    } catch (const CLumoraException& e) {
      std::fprintf(stderr, "pipe: %s\n", e.getMessage().c_str());
      return "failed";
    }
  }

  std::string name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

void report(const char* kind, size_t count, double maker, int failed, const char* tool,
            double baseline) {
  std::printf("%-9s %5zu files  maker %7.1f/s", kind, count, maker);
  if (failed) std::printf(" (%d failed)", failed);
  // Three cases: a baseline of 20 against a maker rate of 30 prints ratio 1.50; a named tool with
  // no rate prints "not run"; a null tool, as for text, prints nothing more.
  if (baseline > 0)
    std::printf("  %s %7.1f/s  ratio %.2f", tool, baseline, maker / baseline);
  else if (tool)
    std::printf("  %s: not run", tool);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t pictures = argc > 1 ? size_t(std::atol(argv[1])) : 500;
  const size_t pdfs = argc > 2 ? size_t(std::atol(argv[2])) : 100;
  const size_t texts = argc > 3 ? size_t(std::atol(argv[3])) : 100;
  // mkdtemp writes the final name into this array, so it can't be a string literal.
  char pattern[] = "/tmp/thumbmaker-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string root = pattern;
  for (const char* sub : {"in", "maker", "tool"})
    std::filesystem::create_directories(root + "/" + sub);

  std::printf("Generating %zu pictures of 3000 x 2000, %zu PDFs, %zu text files...\n", pictures,
              pdfs, texts);
  std::vector<std::string> jpegs, pdfFiles, textFiles;
  for (size_t i = 0; i < pictures; ++i) {
    jpegs.push_back(root + "/in/p" + std::to_string(i) + ".jpg");
    // One picture, copied: the maker and the tools must decode each anyway.
    if (i == 0)
      thumbtest::makeJpeg(jpegs[0], 3000, 2000);
    else
      std::filesystem::copy_file(jpegs[0], jpegs[i]);
  }
  for (size_t i = 0; i < pdfs; ++i) {
    pdfFiles.push_back(root + "/in/d" + std::to_string(i) + ".pdf");
    thumbtest::makePdf(pdfFiles[i], 612, 792);
  }
  for (size_t i = 0; i < texts; ++i) {
    textFiles.push_back(root + "/in/t" + std::to_string(i) + ".txt");
    // Closed at the end of each pass, so the text is on file before the maker reads it.
    std::ofstream out(textFiles[i]);
    for (int line = 0; line < 60; ++line)
      out << "Line " << line << " of text file " << i << ": the quick brown fox.\n";
  }

  long peak = 0;
  double pictureRate = 0, pdfRate = 0, textRate = 0;
  int pictureFailed = 0, pdfFailed = 0, textFailed = 0;
  {
    // The block ends the maker before the outside tools start, so they don't share the machine
    // with it. The peak is read inside, while the process lives, and covers all kinds served.
    Maker maker;
    pictureRate = maker.rate(jpegs, root + "/maker", pictureFailed);
    pdfRate = maker.rate(pdfFiles, root + "/maker", pdfFailed);
    if (std::getenv("DISPLAY"))
      textRate = maker.rate(textFiles, root + "/maker", textFailed);
    peak = maker.peakKilobytes();
  }

  // Zero stands for "no baseline", whether the tool is missing or failed.
  double pixbufRate = 0, popplerRate = 0;
  if (onPath("gdk-pixbuf-thumbnailer")) {
    std::vector<std::vector<std::string>> commands;
    for (size_t i = 0; i < jpegs.size(); ++i)
      commands.push_back({"gdk-pixbuf-thumbnailer", "-s", "200", jpegs[i],
                          root + "/tool/p" + std::to_string(i) + ".png"});
    pixbufRate = runTool(commands);
  } else {
    std::printf("gdk-pixbuf-thumbnailer is missing: apt-get install libgdk-pixbuf2.0-bin\n");
  }
  if (onPath("pdftoppm")) {
    std::vector<std::vector<std::string>> commands;
    // pdftoppm takes an output name without extension and adds .jpg itself.
    for (size_t i = 0; i < pdfFiles.size(); ++i)
      commands.push_back({"pdftoppm", "-jpeg", "-singlefile", "-scale-to", "200", pdfFiles[i],
                          root + "/tool/d" + std::to_string(i)});
    popplerRate = runTool(commands);
  } else {
    std::printf("pdftoppm is missing: apt-get install poppler-utils\n");
  }

  std::printf("\n");
  report("pictures", jpegs.size(), pictureRate, pictureFailed, "gdk-pixbuf-thumbnailer",
          pixbufRate);
  report("PDF", pdfFiles.size(), pdfRate, pdfFailed, "pdftoppm", popplerRate);
  if (std::getenv("DISPLAY"))
    report("text", textFiles.size(), textRate, textFailed, nullptr, 0);
  else
    std::printf("text: not run (no DISPLAY)\n");
  std::printf("maker peak memory: %.1f MB\n", peak / 1024.0);
  // The checks for a rate above 0 keep a missing baseline from counting as met, since any rate is
  // >= 0. Text without a display stays at 0 and prints "NOT met".
  std::printf("goals: pictures ratio >= 1 %s, PDF ratio >= 1 %s, text >= 5/s %s\n",
              pixbufRate > 0 && pictureRate >= pixbufRate ? "met" : "NOT met",
              popplerRate > 0 && pdfRate >= popplerRate ? "met" : "NOT met",
              textRate >= 5 ? "met" : "NOT met");
  // With an error code passed, a failed cleanup doesn't throw and the run still returns 0.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
