// The launcher as its client sees it: Launch and Launch2 objects on a
// private session bus, running the fixture target.
#include "launcher/qorlaunch.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "runtime/files.h"
#include "runtime/logger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The session that the tests in this program share. The launcher is registered here once, before
// the first test, because each test creates its objects by class id and relies on that
// registration.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("launch-test", kWithBus) {}

 protected:
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/launcher/qorLaunch", &err))
        << err;
  }
};

// The variable exists for its initializer alone: the environment has to be added during static
// initialization, before the tests start. GoogleTest takes ownership of the object, so nothing
// here deletes it.
const auto* const session [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(new Session);

std::string target() { return std::string(LUMORA_TEST_BINARY_DIR) + "/launchTarget"; }

// Makes a text fit to stand between two tags. Quotes stay as they are, since they need no escape
// outside attribute values. Working character by character keeps the ampersand of an entity just
// written from being escaped again.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// One configuration for `put_Config`. The numbers and the flag are kept as text so that a test can
// pass spellings such as " +64x" or "True". The defaults describe a debugged run at normal
// priority with a limit of 20 seconds.
struct Config {
  std::string name = target();
  std::vector<std::string> arguments;
  std::string priority = "32";
  std::string timeout = "20000";
  std::string debug = "true";
  std::string root = "qorLaunch";

  // Escapes just the name and the arguments. Priority, time-out, flag and root go in as they
  // stand, so a test that sets them must not use markup characters there.
  std::string xml() const {
    std::string text = "<" + root + "><application><name>" + escape(name) + "</name><cmdline>";
    for (const auto& a : arguments) text += "<argument>" + escape(a) + "</argument>";
    text += "</cmdline><priority>" + priority + "</priority><timeout>" + timeout +
            "</timeout><debug>" + debug + "</debug></application></" + root + ">";
    return text;
  }
};

// The result codes of the configuration, oldest first.
std::vector<int> results(const std::string& xml) {
  std::vector<int> codes;
  // Matches the text as the launcher writes it: `code` has to be the first attribute, after one
  // space and in double quotes. The optional minus sign is needed for codes such as -1 and
  // -1073741819.
  const std::regex code("<result code=\"(-?[0-9]+)\"");
  for (std::sregex_iterator i(xml.begin(), xml.end(), code), end; i != end; ++i)
    codes.push_back(std::stoi((*i)[1]));
  return codes;
}

// Runs one Launch in a new launcher; the configuration afterwards.
std::string launch(const Config& config) {
  // The pointer is the sole reference to the object, so returning from here releases it and lets
  // that launcher end. If no object could be created the result is an empty text, in which
  // `results` finds no code.
  ILaunchPtr launcher;
  EXPECT_EQ(launcher.CreateInstance(CLSID_Launch), S_OK);
  if (!launcher) return {};
  EXPECT_EQ(launcher->put_Config(config.xml()), S_OK);
  EXPECT_EQ(launcher->Launch(), S_OK);
  BSTR xml;
  EXPECT_EQ(launcher->get_Config(&xml), S_OK);
  return xml;
}

// -12345 is a code no test expects. It stands for a run that left no result or more than one, so
// that such a run cannot pass for a real -1 or 0.
int launchResult(const Config& config) {
  const std::vector<int> codes = results(launch(config));
  return codes.size() == 1 ? codes[0] : -12345;
}

// The "name=value" lines of a report.
std::multimap<std::string, std::string> readReport(const std::string& path) {
  // A multimap, because a report has one "argv" line for each argument; equal keys keep the order
  // in which they were inserted. A line is cut at its first "=", so "argv=a=b" gives the value
  // "a=b" and "argv=" an empty one.
  std::multimap<std::string, std::string> fields;
  std::istringstream in(bustest::readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return fields;
}

std::string field(const std::multimap<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? "<none>" : it->second;
}

// Signal 0 sends nothing and just asks whether the id exists. Other errors than ESRCH, such as
// EPERM, mean that the process is still there. A process that has ended but was not yet reaped
// also counts as present. With 10000 ms this asks up to 500 times.
bool processGone(pid_t pid, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits until the file holds a line feed, not just until it exists: the target may still be
// writing, and a reader could otherwise take half a process id for a whole one. Only the first
// line is certain to be complete.
bool fileAppears(const std::string& path, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (!bustest::readFile(path).empty() && bustest::readFile(path).find('\n') != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Gives each test an initialized COM library and a work folder named after the test, so that the
// reports of one test are never taken for those of another.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    folder_ = bustest::SessionEnvironment::root() + "/work-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder_);
  }
  void TearDown() override { CoUninitialize(); }

  std::string folder_;
};

// Debugging is on for the exact text "true" alone. Undebugged, a target that was created yields 0
// however it ends, so exit 7 and SIGSEGV look the same. -1073741819 is 0xC0000005 read as a signed
// 32-bit number: 3221225477 - 4294967296.
TEST_F(LaunchTest, ResultCodes) {
  const struct {
    const char* what;
    std::string name;
    std::vector<std::string> arguments;
    const char* debug;
    int result;
  } cases[] = {
      {"undebugged exit 7", target(), {"exit", "7"}, "false", 0},
      {"debugged exit 7", target(), {"exit", "7"}, "true", 7},
      {"\"True\" is not on", target(), {"exit", "7"}, "True", 0},
      {"\"1\" is not on", target(), {"exit", "7"}, "1", 0},
      {"debugged SIGSEGV", target(), {"segv"}, "true", -1073741819},
      {"undebugged SIGSEGV", target(), {"segv"}, "false", 0},
      {"missing program, debugged", folder_ + "/missing", {}, "true", -1},
      {"missing program, undebugged", folder_ + "/missing", {}, "false", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    config.name = c.name;
    config.arguments = c.arguments;
    config.debug = c.debug;
    EXPECT_EQ(launchResult(config), c.result);
  }
}

// -1 is also the code of a target that was never created, so the result alone does not show a
// time-out; the report, where there is one, proves that the target ran.
TEST_F(LaunchTest, ASilentTargetTimesOutAndIsGone) {
  for (const char* timeout : {"300", "0"}) {
    SCOPED_TRACE(timeout);
    const std::string report = folder_ + "/silent-" + timeout;
    Config config;
    config.arguments = {"silent", report};
    config.timeout = timeout;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(launchResult(config), -1);
    // A loose bound on purpose: it tells a limited wait from an endless one and leaves a slow
    // machine ample time for a limit of 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    std::istringstream lines(bustest::readFile(report));
    pid_t pid = 0;
    std::string temp;
    // With a limit of 0 the target may be killed before it writes its report. The reads then fail
    // and there is no process or folder to look for.
    if (lines >> pid >> temp) {
      EXPECT_TRUE(processGone(pid, 10000));
      EXPECT_FALSE(fs::exists(temp)) << temp;
    }
  }
}

TEST_F(LaunchTest, TheTargetGetsItsArgvFolderAndEnvironment) {
  const std::string report = folder_ + "/report";
  Config config;
  // The blank, the quotes and the empty argument would be split, stripped or lost if a shell or a
  // joined command line came between the launcher and the target.
  config.arguments = {"report", report, "a b", "\"quoted\" 'x'", "", "c"};
  config.priority = "64";
  EXPECT_EQ(launchResult(config), 0);
  const auto fields = readReport(report);
  std::vector<std::string> argv;
  // The range comes in the order of the report, so this compares the positions of the arguments as
  // well as their values. The first is the program's own path.
  for (auto [it, end] = fields.equal_range("argv"); it != end; ++it) argv.push_back(it->second);
  EXPECT_EQ(argv, (std::vector<std::string>{target(), "report", report, "a b", "\"quoted\" 'x'",
                                            "", "c"}));
  const std::string temp = field(fields, "TMPDIR");
  EXPECT_EQ(field(fields, "TMP"), temp);
  EXPECT_EQ(field(fields, "TEMP"), temp);
  EXPECT_TRUE(std::regex_match(fs::path(temp).filename().string(), std::regex("tmp[0-9a-f]{4}")))
      << temp;
  const char* sessionTemp = getenv("TMPDIR");
  ASSERT_NE(sessionTemp, nullptr);
  // The added slash makes `parent_path` drop just the empty last part: "/x/tmp" becomes "/x/tmp/"
  // and gives "/x/tmp" again. A TMPDIR that already ends in a slash gives the same.
  EXPECT_EQ(fs::path(temp).parent_path(), fs::path(sessionTemp + std::string("/")).parent_path());
  EXPECT_FALSE(fs::exists(temp)) << "the private folder goes with the run";
  // The target runs in the folder of the launcher program, not in the current folder of this test.
  EXPECT_EQ(field(fields, "cwd"), std::string(LUMORA_BUILD_DIR) + "/launcher");
  EXPECT_EQ(field(fields, "policy"), "idle");
}

// Values that give no class leave the target at the inherited nice value, which is expected to be
// that of this process. So "0" expects `own`, while "32" expects nice 0 outright. " +64x" counts
// as 64: the leading blank, the sign and the trailing text do no harm. "128" is a class that falls
// back to normal.
TEST_F(LaunchTest, PriorityClasses) {
  const int own = getpriority(PRIO_PROCESS, 0);
  const struct {
    const char* priority;
    const char* policy;
    int nice;
  } cases[] = {
      {"64", "idle", own}, {" +64x", "idle", own}, {"16384", "other", 10}, {"32", "other", 0},
      {"0", "other", own}, {"1", "other", own},     {"5", "other", own},      {"192", "other", own},
      {"none", "other", own}, {"128", "other", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    const std::string report = folder_ + "/priority";
    Config config;
    config.arguments = {"report", report};
    config.priority = c.priority;
    config.debug = "false";
    // Undebugged, 0 says no more than that the target was created and has ended. The wait for its
    // end matters here: the report is complete when it is read next.
    EXPECT_EQ(launchResult(config), 0);
    const auto fields = readReport(report);
    EXPECT_EQ(field(fields, "policy"), c.policy);
    EXPECT_EQ(field(fields, "nice"), std::to_string(c.nice));
  }
}

// The target gets a folder outside its private one to work with. Deleting the private folder must
// take what was planted there and leave the outside folder's content alone.
TEST_F(LaunchTest, WhatTheTargetPlantedGoesWithItsFolder) {
  const std::string outside = folder_ + "/outside";
  fs::create_directories(outside);
  bustest::writeFile(outside + "/keep", "x");
  const std::string report = folder_ + "/planted";
  Config config;
  config.arguments = {"plant", report, outside};
  EXPECT_EQ(launchResult(config), 0);
  const std::string temp = bustest::readFile(report);
  ASSERT_FALSE(temp.empty());
  // `symlink_status` looks at the entry itself. Following links, a dangling link left at this path
  // would count as not there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << temp;
  EXPECT_EQ(bustest::readFile(outside + "/keep"), "x");
}

// Shows what a refused configuration leaves behind. The elements are taken over as they are read,
// so one that fails at a missing element has already replaced those before it.
TEST_F(LaunchTest, PutConfigEdgeCases) {
  ILaunchPtr launcher;
  ASSERT_EQ(launcher.CreateInstance(CLSID_Launch), S_OK);
  // Filled beforehand, so that an empty text from the launcher can be told from an output that was
  // never written.
  BSTR xml = "x";
  ASSERT_EQ(launcher->get_Config(&xml), S_OK);
  EXPECT_EQ(xml, "");

  Config first;
  first.name = folder_ + "/missing";
  first.arguments = {"exit", "7"};
  ASSERT_EQ(launcher->put_Config(first.xml()), S_OK);
  // The name is read, the debug element is missing: the arguments and the
  // flag stay those of the first configuration.
  const std::string partial = "<qorLaunch><application><name>" + target() +
                              "</name><priority>32</priority><timeout>20000</timeout>"
                              "</application></qorLaunch>";
  EXPECT_EQ(launcher->put_Config(partial), E_POINTER);
  EXPECT_EQ(launcher->put_Config("not xml"), E_POINTER);
  EXPECT_EQ(launcher->put_Config("<qorLaunch/>"), E_POINTER);
  // Given once more because two documents without these elements came in between; the last check
  // needs a configuration that has a time-out element.
  EXPECT_EQ(launcher->put_Config(partial), E_POINTER);
  ASSERT_EQ(launcher->Launch(), S_OK);
  ASSERT_EQ(launcher->Launch(), S_OK);
  ASSERT_EQ(launcher->get_Config(&xml), S_OK);
  // 7 proves three things at once: the name came from `partial` (the first one names a missing
  // program, which yields -1), and the arguments and the debug flag came from `first` (undebugged,
  // the code would be 0). Two codes show that a second run adds its result and does not replace
  // the earlier one.
  EXPECT_EQ(results(xml), (std::vector<int>{7, 7}));
  // Results go behind the settings. A missing time-out element fails here too, since `find` then
  // gives the largest possible position.
  EXPECT_LT(xml.find("<timeout>"), xml.find("<result")) << xml;
}

// Without a result code the report is the sole evidence that the target ran, so its content is
// checked as well.
TEST_F(LaunchTest, AnotherRootRunsTheTargetWithoutAResult) {
  const std::string report = folder_ + "/other-root";
  Config config;
  config.root = "launch";
  config.arguments = {"report", report};
  const std::string xml = launch(config);
  EXPECT_TRUE(results(xml).empty()) << xml;
  EXPECT_NE(field(readReport(report), "TMPDIR"), "<none>");
}

TEST_F(LaunchTest, EachObjectHasALauncherOfItsOwnThatEndsSoonAfterTheRelease) {
  const std::string one = folder_ + "/one", two = folder_ + "/two";
  ILaunchPtr first, second;
  ASSERT_EQ(first.CreateInstance(CLSID_Launch), S_OK);
  ASSERT_EQ(second.CreateInstance(CLSID_Launch), S_OK);
  Config config;
  config.arguments = {"report", one};
  ASSERT_EQ(first->put_Config(config.xml()), S_OK);
  config.arguments = {"report", two};
  ASSERT_EQ(second->put_Config(config.xml()), S_OK);
  ASSERT_EQ(first->Launch(), S_OK);
  ASSERT_EQ(second->Launch(), S_OK);
  const pid_t a = std::stoi(field(readReport(one), "ppid"));
  const pid_t b = std::stoi(field(readReport(two), "ppid"));
  EXPECT_NE(a, b);
  first = nullptr;
  EXPECT_TRUE(processGone(a, 10000));
  EXPECT_EQ(kill(b, 0), 0) << "the other launcher still serves";
  second = nullptr;
  EXPECT_TRUE(processGone(b, 10000));
}

// Every entry but the three folder variables, sorted.
std::vector<std::string> withoutFolders(std::vector<std::string> entries) {
  // `rfind` with position 0 is a test for a prefix. The "=" belongs to it: "TMP=" must not match
  // other variables whose names begin with TMP. Sorting afterwards makes the comparison
  // independent of the order of the entries.
  std::erase_if(entries, [](const std::string& e) {
    return e.rfind("TMP=", 0) == 0 || e.rfind("TEMP=", 0) == 0 || e.rfind("TMPDIR=", 0) == 0;
  });
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Takes one entry for each line, so it suits environments whose values hold no line feed; such a
// value would come back as two entries.
std::vector<std::string> environmentLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(bustest::readFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The "=" is part of what is compared, so asking for "TMP" does not find "TMPDIR". The first match
// counts.
std::string value(const std::vector<std::string>& entries, const std::string& name) {
  for (const std::string& e : entries)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return "<unset>";
}

// One launcher runs several targets, one of which cannot be created: each
// target gets the launcher's environment with only the three folder
// variables its own, so the launcher's environment is what it was.
TEST_F(LaunchTest, TheLaunchersOwnEnvironmentIsUnchangedAfterRuns) {
  // Taken before the launchers exist. It is the reference for each report below, as the launchers
  // are expected to run with this same environment.
  std::vector<std::string> client;
  for (char** e = environ; *e; ++e) client.push_back(*e);
  const std::string sessionTemp = getenv("TMPDIR");

  ILaunchPtr launcher;
  ASSERT_EQ(launcher.CreateInstance(CLSID_Launch), S_OK);
  ILaunch2Ptr launcher2;
  ASSERT_EQ(launcher2.CreateInstance(CLSID_Launch2), S_OK);
  std::vector<std::string> reports;
  // Each round makes two reports, one from each launcher, so three rounds give six. The runs of
  // the missing program make none. Round 1 is undebugged, so both ways of running a target are
  // covered.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Config config;
    config.debug = run == 1 ? "false" : "true";
    config.arguments = {"environment", folder_ + "/launch" + std::to_string(run)};
    reports.push_back(config.arguments[1]);
    ASSERT_EQ(launcher->put_Config(config.xml()), S_OK);
    ASSERT_EQ(launcher->Launch(), S_OK);
    // A run that fails at creating its target must leave the launcher's environment as it was,
    // too; the runs after it would show a change.
    Config missing;
    missing.name = folder_ + "/missing";
    ASSERT_EQ(launcher->put_Config(missing.xml()), S_OK);
    ASSERT_EQ(launcher->Launch(), S_OK);

    const std::string report = folder_ + "/load" + std::to_string(run);
    config.arguments = {"environment", report};
    reports.push_back(report);
    ASSERT_EQ(launcher2->put_Config(config.xml()), S_OK);
    ASSERT_EQ(launcher2->load(), S_OK);
    // `load` returns while the target may still be starting, and `unload` ends it. Without this
    // wait there might be no report to read.
    ASSERT_TRUE(fileAppears(report, 20000));
    ASSERT_EQ(launcher2->unload(), S_OK);
  }
  std::set<std::string> folders;
  for (const std::string& report : reports) {
    SCOPED_TRACE(report);
    const std::vector<std::string> entries = environmentLines(report);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(withoutFolders(entries), withoutFolders(client));
    const std::string temp = value(entries, "TMPDIR");
    EXPECT_EQ(value(entries, "TMP"), temp);
    EXPECT_EQ(value(entries, "TEMP"), temp);
    EXPECT_EQ(fs::path(temp).parent_path(), fs::path(sessionTemp + "/").parent_path()) << temp;
    folders.insert(temp);
  }
  // Equal folders would collapse in the set, so its size reaches the number of reports only if no
  // two runs shared a name.
  EXPECT_EQ(folders.size(), reports.size()) << "a private folder for every run";
}

// Switches begin with '-' or '/' and are compared without regard to case;
// others before them are passed over.
TEST_F(LaunchTest, RegistrationSwitchSpellings) {
  const std::string program = std::string(LUMORA_BUILD_DIR) + "/launcher/qorLaunch";
  const std::string progId = "CLSID\\{2C27A8F8-3CE6-477A-924F-947BD1B84543}\\ProgID";
  const struct {
    std::vector<std::string> registration, unregistration;
  } cases[] = {
      {{"-RegServer"}, {"-UnregServer"}},
      {{"/regserver"}, {"/unregserver"}},
      {{"-REGSERVER"}, {"/UNREGSERVER"}},
      {{"/RegServer"}, {"-unRegServer"}},
      {{"-Embedding", "/RegServer"}, {"/Embedding", "-UnregServer"}},
  };
  // Each pass ends unregistered, so the next registration starts without the keys and has to write
  // them itself. In the last case the switch that is passed over must not keep the one behind it
  // from working.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.registration.back() + " " + c.unregistration.back());
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.registration.begin(), c.registration.end());
    ASSERT_EQ(bustest::run(argv), 0);
    EXPECT_EQ(bustest::classesValue(progId, nullptr), "QorLaunch.Launch.1");
    argv = {program};
    argv.insert(argv.end(), c.unregistration.begin(), c.unregistration.end());
    ASSERT_EQ(bustest::run(argv), 0);
    EXPECT_EQ(bustest::classesValue(progId, nullptr), "<no key>");
    EXPECT_EQ(bustest::classesValue("AppID\\qorLaunch.EXE", "AppID"), "<no key>");
  }
  // The other tests of this program need the classes.
  ASSERT_EQ(bustest::run({program, "-RegServer"}), 0);
}

// Registers over the existing registration, which has to succeed as well. The two program ids
// differ in the case of their first letter and are compared exactly. The server path is stored in
// quotes, which keeps a path with blanks in one piece.
TEST_F(LaunchTest, RegistrationNamesBothClassesWithTheirProgIds) {
  const std::string program = std::string(LUMORA_BUILD_DIR) + "/launcher/qorLaunch";
  ASSERT_EQ(bustest::run({program, "/REGSERVER"}), 0);
  const struct {
    const char* clsid;
    const char* progId;
  } classes[] = {
      {"CLSID\\{2C27A8F8-3CE6-477A-924F-947BD1B84543}", "QorLaunch.Launch"},
      {"CLSID\\{963DDE4A-43D0-49EC-BA53-A1B5A1AF075C}", "qorLaunch.Launch2"},
  };
  for (const auto& c : classes) {
    SCOPED_TRACE(c.progId);
    const std::string clsid = c.clsid;
    EXPECT_EQ(bustest::classesValue(clsid + "\\ProgID", nullptr), std::string(c.progId) + ".1");
    EXPECT_EQ(bustest::classesValue(clsid + "\\VersionIndependentProgID", nullptr), c.progId);
    EXPECT_EQ(bustest::classesValue(clsid + "\\LocalServer32", nullptr), "\"" + program + "\"");
    EXPECT_EQ(bustest::classesValue(clsid, "AppID"), "{7EF275E8-E257-4701-9A7A-D2424D93909C}");
  }
  EXPECT_EQ(bustest::classesValue("AppID\\{7EF275E8-E257-4701-9A7A-D2424D93909C}", nullptr),
            "qorLaunch");
  EXPECT_EQ(bustest::classesValue("AppID\\qorLaunch.EXE", "AppID"),
            "{7EF275E8-E257-4701-9A7A-D2424D93909C}");
  EXPECT_EQ(bustest::classesValue("TypeLib\\{BAF43578-5459-41CF-BF63-33F12AA54ADD}\\1.0", nullptr),
            "qorLaunch 1.0 Type Library");
}

// ---- Launch2

struct Running {
  // 0 means that no report came. Callers must check this before they use the id: `kill` with 0
  // addresses the caller's own process group and would succeed.
  pid_t pid = 0;
  std::string temp;
};

Running waitForSilent(const std::string& report) {
  Running r;
  if (!fileAppears(report, 20000)) return r;
  std::istringstream lines(bustest::readFile(report));
  // Reading stops at white space, so the path of the private folder must not contain any.
  lines >> r.pid >> r.temp;
  return r;
}

TEST_F(LaunchTest, UnloadEndsTheTargetDebuggedOrNot) {
  for (const char* debug : {"true", "false"}) {
    SCOPED_TRACE(debug);
    const std::string report = folder_ + "/silent-" + debug;
    ILaunch2Ptr launcher;
    ASSERT_EQ(launcher.CreateInstance(CLSID_Launch2), S_OK);
    Config config;
    config.arguments = {"silent", report};
    config.debug = debug;
    config.timeout = "100";  // ignored by Launch2
    ASSERT_EQ(launcher->put_Config(config.xml()), S_OK);
    ASSERT_EQ(launcher->load(), S_OK);
    const Running running = waitForSilent(report);
    ASSERT_GT(running.pid, 0);
    // Three times the configured 100 ms: a launcher that obeyed the time-out would have ended the
    // target by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(kill(running.pid, 0), 0) << "no time-out for Launch2";
    ASSERT_EQ(launcher->unload(), S_OK);
    EXPECT_TRUE(processGone(running.pid, 10000));
    // Checked without a wait of its own: the private folder has to be gone along with the target
    // once `unload` has returned.
    EXPECT_FALSE(fs::exists(running.temp)) << running.temp;
    ASSERT_EQ(launcher->unload(), S_OK);
  }
}

// A launcher reads its configuration but runs no stylesheet: the XML
// layer's transform libraries are never mapped into it. (The cryptographic
// library the transforms need tells nothing any more: the library of the
// direct connections between programs maps it into every program.)
TEST_F(LaunchTest, TheLauncherDoesNotMapTheTransformLibraries) {
  // Launch2 is used because `load` returns with the target still running, so the launcher can be
  // examined while it is at work.
  ILaunch2Ptr launcher;
  ASSERT_EQ(launcher.CreateInstance(CLSID_Launch2), S_OK);
  Config config;
  config.debug = "false";
  config.arguments = {"silent", folder_ + "/mapped"};
  ASSERT_EQ(launcher->put_Config(config.xml()), S_OK);
  ASSERT_EQ(launcher->load(), S_OK);
  const Running running = waitForSilent(folder_ + "/mapped");
  ASSERT_GT(running.pid, 0);
  // The target's parent is the launcher that runs it.
  std::ifstream stat("/proc/" + std::to_string(running.pid) + "/stat");
  std::string statLine;
  std::getline(stat, statLine);
  // The program name stands in parentheses and may itself contain blanks or parentheses, so the
  // fields are read from behind the last one: "12 (a b) S 7" gives state "S" and parent 7. For an
  // empty line the position wraps to 0, nothing is read and `parent` stays 0.
  std::istringstream afterName(statLine.substr(statLine.rfind(')') + 1));
  std::string state;
  pid_t parent = 0;
  afterName >> state >> parent;
  ASSERT_GT(parent, 1) << statLine;
  std::error_code error;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", error).filename(), "qorLaunch");
  std::ifstream mapsFile("/proc/" + std::to_string(parent) + "/maps");
  const std::string maps{std::istreambuf_iterator<char>(mapsFile), std::istreambuf_iterator<char>()};
  // This has to hold first: it shows that the map was readable and the XML layer is loaded.
  // Without it, not finding the other libraries would prove nothing.
  ASSERT_NE(maps.find("liblumora_xml.so"), std::string::npos);
  for (const char* library : {"libxslt.so", "libexslt.so"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  ASSERT_EQ(launcher->unload(), S_OK);
  EXPECT_TRUE(processGone(running.pid, 10000));
}

// A field of /proc/PID/status as a number; -1 when missing.
long statusField(pid_t pid, const std::string& name) {
  // The name must start the line and be followed by a colon, so "Pid" does not find "PPid:".
  // `stol` skips the tab before the number and ignores what follows it.
  std::istringstream in(bustest::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

// A debugged target is traced by its launcher from before its exec, and
// dies with the launcher even when the launcher is killed outright.
TEST_F(LaunchTest, ADebuggedTargetIsTracedByItsLauncherAndDiesWithIt) {
  ILaunch2Ptr launcher;
  ASSERT_EQ(launcher.CreateInstance(CLSID_Launch2), S_OK);
  Config config;
  config.arguments = {"silent", folder_ + "/traced"};
  ASSERT_EQ(launcher->put_Config(config.xml()), S_OK);
  ASSERT_EQ(launcher->load(), S_OK);
  const Running running = waitForSilent(folder_ + "/traced");
  ASSERT_GT(running.pid, 0);
  const long parent = statusField(running.pid, "PPid");
  // Also guards the `kill` below: -1 from a missing field would address every process this user
  // may signal, and 1 would mean that the target has lost its launcher.
  ASSERT_GT(parent, 1);
  std::error_code error;
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", error).filename(),
            "qorLaunch");
  const long tracer = statusField(running.pid, "TracerPid");
  // 0 means that nobody traces the target. It is unloaded before the test is skipped, so that it
  // does not run on.
  if (tracer == 0) {
    ASSERT_EQ(launcher->unload(), S_OK);
    GTEST_SKIP() << "the system refuses tracing here";
  }
  // The tracer is the launcher's watching thread.
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(parent) + "/task/" + std::to_string(tracer)))
      << tracer << " is no thread of " << parent;
  // SIGKILL gives the launcher no chance to run any code of its own, so the end of the target can
  // come only from the system, which kills it when its tracer goes.
  ASSERT_EQ(kill(pid_t(parent), SIGKILL), 0);
  EXPECT_TRUE(processGone(running.pid, 10000));
  EXPECT_TRUE(processGone(pid_t(parent), 10000));
  launcher = nullptr;  // its server is gone: the release only fails
}

TEST_F(LaunchTest, ASecondLoadEndsTheFirstTargetAndTheReleaseTheLast) {
  ILaunch2Ptr launcher;
  ASSERT_EQ(launcher.CreateInstance(CLSID_Launch2), S_OK);
  ASSERT_EQ(launcher->unload(), S_OK) << "unload without load";
  Config config;
  config.debug = "false";
  config.arguments = {"silent", folder_ + "/first"};
  ASSERT_EQ(launcher->put_Config(config.xml()), S_OK);
  ASSERT_EQ(launcher->load(), S_OK);
  const Running first = waitForSilent(folder_ + "/first");
  ASSERT_GT(first.pid, 0);
  config.arguments = {"silent", folder_ + "/second"};
  ASSERT_EQ(launcher->put_Config(config.xml()), S_OK);
  ASSERT_EQ(launcher->load(), S_OK);
  // The second `load` has to end the first target itself; no `unload` comes in between.
  EXPECT_TRUE(processGone(first.pid, 10000));
  EXPECT_FALSE(fs::exists(first.temp));
  const Running second = waitForSilent(folder_ + "/second");
  ASSERT_GT(second.pid, 0);
  launcher = nullptr;
  EXPECT_TRUE(processGone(second.pid, 10000));
  // The release returns before the launcher has ended: its folder goes
  // after the target.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Asks again until the folder is gone or ten seconds are over. The steady clock keeps the limit
  // right even if the system time is changed.
  while (fs::exists(second.temp) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(second.temp));
}

// An unload that may come while the daemon still creates the target: once
// it returns, no target runs, whether it was created or not.
TEST_F(LaunchTest, UnloadRightAfterLoadLeavesNoTarget) {
  ILaunch2Ptr launcher;
  ASSERT_EQ(launcher.CreateInstance(CLSID_Launch2), S_OK);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string report = folder_ + "/round" + std::to_string(round);
    Config config;
    // Rounds 1 and 3 are debugged, 0, 2 and 4 are not.
    config.debug = round % 2 ? "true" : "false";
    config.arguments = {"silent", report};
    ASSERT_EQ(launcher->put_Config(config.xml()), S_OK);
    ASSERT_EQ(launcher->load(), S_OK);
    ASSERT_EQ(launcher->unload(), S_OK);
    std::istringstream lines(bustest::readFile(report));
    pid_t pid = 0;
    std::string temp;
    // Often there is no report: the target was never created or was ended before it wrote one.
    // Each round has its own file, so an earlier report cannot be mistaken for this one.
    if (lines >> pid >> temp) {
      EXPECT_TRUE(processGone(pid, 10000));
      EXPECT_FALSE(fs::exists(temp)) << temp;
    }
  }
}

// The target is created on the daemon's own thread, so a program that is missing does not show in
// the result of `load`. `unload` must cope with a daemon that has no target.
TEST_F(LaunchTest, LoadOfAMissingProgramReturnsSOk) {
  ILaunch2Ptr launcher;
  ASSERT_EQ(launcher.CreateInstance(CLSID_Launch2), S_OK);
  Config config;
  config.name = folder_ + "/missing";
  ASSERT_EQ(launcher->put_Config(config.xml()), S_OK);
  EXPECT_EQ(launcher->load(), S_OK);
  EXPECT_EQ(launcher->unload(), S_OK);
}

// ---- the log

TEST_F(LaunchTest, TheLogFollowsTheDebugFolder) {
  const std::string debugFolder = getDefaultLogDirectory();
  const std::string file = debugFolder + "/qorLaunch.log";
  // The folder is the switch for logging: the launcher writes into it when it exists but must not
  // create it, which the first launch checks.
  fs::remove_all(debugFolder);
  Config config;
  config.name = folder_ + "/missing";
  EXPECT_EQ(launchResult(config), -1);
  EXPECT_FALSE(fs::exists(debugFolder));

  fs::create_directories(debugFolder);
  EXPECT_EQ(launchResult(config), -1);
  config.name = target();
  config.arguments = {"say", "hello from the target"};
  EXPECT_EQ(launchResult(config), 3);
  config.arguments = {"segv"};
  EXPECT_EQ(launchResult(config), -1073741819);
  const std::string log = bustest::readFile(file);
  // Where the system lets the launcher trace, the signal shows first.
  if (log.find("The system refuses tracing") == std::string::npos) {
    // The first-chance line comes from a signal stop, which only a tracer sees. The line about the
    // caught exception is required either way, as the watcher learns of the killing signal from
    // the target's end.
    EXPECT_NE(log.find(": First-chance exception, code = c0000005\n"), std::string::npos) << log;
  }
  EXPECT_NE(log.find(": Caught exception, code = c0000005\n"), std::string::npos) << log;
  const std::string stamp = "[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  for (const char* line :
       {"launchdaemon\\.cc, line [0-9]+: CreateProcess failed, error = 2",
        "launchdaemon\\.cc, line [0-9]+: load failed, error = 2",
        "launchdaemon\\.cc, line [0-9]+: Process debug string: hello from the target",
        "qorLaunch\\.cc, line [0-9]+: Launch server started"}) {
    // The pattern is anchored by a line start before the stamp and a line feed after the text, so
    // each entry must match as a whole line, with nothing added to it.
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + stamp + line + "\n"))) << line << "\n"
                                                                                   << log;
  }
  fs::remove_all(debugFolder);
}

// Targets a debugged launch must see through: one that stops itself is
// continued, one that closes its standard error half-way through a line
// still has that half logged, and both leave their own exit code.
TEST_F(LaunchTest, ADebuggedTargetThatStopsItselfOrClosesItsErrors) {
  const std::string debugFolder = getDefaultLogDirectory();
  // Without this folder nothing is logged, and the checks below rest on the log.
  fs::create_directories(debugFolder);
  Config config;
  config.arguments = {"part", "half a line"};
  EXPECT_EQ(launchResult(config), 4);
  config.arguments = {"stop"};
  const int stopped = launchResult(config);
  const std::string log = bustest::readFile(debugFolder + "/qorLaunch.log");
  // The target closes its standard error without a line feed, so what was collected up to then has
  // to be logged at that moment.
  EXPECT_NE(log.find(": Process debug string: half a line\n"), std::string::npos) << log;
  // Untraced, nothing continues the stopped target: the time-out ends it.
  const bool refused = log.find("The system refuses tracing") != std::string::npos;
  // The log decides which code is right: traced, the target is continued and exits with 6;
  // untraced, it stays stopped until the 20 seconds are over and the run yields -1.
  EXPECT_EQ(stopped, refused ? -1 : 6) << log;
  fs::remove_all(debugFolder);
}

}  // namespace
