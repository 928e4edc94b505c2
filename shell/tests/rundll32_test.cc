// rundll32 as the desktop starts it: "<library>,<entry>" and the text.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// status keeps the raw value from waitpid, which exitCode decodes; probe stays empty when no entry
// wrote the file.
struct Outcome {
  int status = -1;
  std::string err, probe;
};

// Forks, runs the program in the child with stderr sent to a file, waits for it and reads both
// files back. The folder carries the process id, so test processes running side by side do not
// share it.
Outcome run(const std::vector<std::string>& args) {
  const fs::path folder = fs::temp_directory_path() / ("rundll32-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string out = (folder / "probe").string(), err = (folder / "stderr").string();
  // A file left from an earlier run would look like a call, since an empty probe is how the tests
  // see that no entry ran.
  fs::remove(out);
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("LUMORA_PROBE_OUT", out.c_str(), 1);
    freopen(err.c_str(), "w", stderr);
    std::vector<char*> argv;
    const std::string program = LUMORA_TEST_BINARY_DIR "/rundll32/rundll32";
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. 127 is neither the 0 nor the 1 the tests expect, so that
    // failure shows.
    _exit(127);
  }
  Outcome r;
  waitpid(pid, &r.status, 0);
  std::ostringstream e, p;
  e << std::ifstream(err).rdbuf();
  p << std::ifstream(out).rdbuf();
  r.err = e.str();
  r.probe = p.str();
  fs::remove_all(folder);
  return r;
}

const std::string kProbe = LUMORA_TEST_BINARY_DIR "/libshell_rundll32_probe.so";

// A child ended by a signal gives -1, which no exit code can equal.
int exitCode(const Outcome& r) { return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1; }

TEST(Rundll32, TheWideEntryIsCalledFirstWithTheJoinedText) {
  const Outcome r = run({kProbe + ",Probe", "/My Stubs/abc.def.qzm", "second", "part"});
  EXPECT_EQ(exitCode(r), 0) << r.err;
  EXPECT_EQ(r.probe, "ProbeW|/My Stubs/abc.def.qzm second part|1|no window|module");
}

TEST(Rundll32, AnEntryWithoutTheWideFormIsCalledByItsName) {
  const Outcome r = run({kProbe + ",Plain", "x"});
  EXPECT_EQ(exitCode(r), 0) << r.err;
  EXPECT_EQ(r.probe, "Plain|x|1|no window|module");
  // Without text the entry gets an empty string, not null, which the probe would have written as
  // "(null)".
  EXPECT_EQ(run({kProbe + ",Plain"}).probe, "Plain||1|no window|module");
}

TEST(Rundll32, UnknownLibrariesAndEntriesAreReportedWithExitCodeOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"/no/such/library.so,OpenMessage", "x"},
      {kProbe + ",Missing", "x"},
      {kProbe, "x"},
      {kProbe + ",", "x"},
      {},
  };
  for (const auto& args : cases) {
    const Outcome r = run(args);
    EXPECT_EQ(exitCode(r), 1) << (args.empty() ? "" : args[0]);
    EXPECT_FALSE(r.err.empty());
    EXPECT_TRUE(r.probe.empty());
  }
}

}  // namespace
