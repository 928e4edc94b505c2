// Registrations written from the build's records: the same keys, values,
// types and activation files as the programs' own, and the program itself
// whenever a record cannot stand for it.
#include "platform/com/testing/bustest.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace bustest {
void PrintTo(Road road, std::ostream* out) {
  const char* names[] = {"failed", "real", "recorded", "replayed"};
  *out << names[int(road)];
}
}  // namespace bustest

namespace {

std::string built(const std::string& name) { return std::string(LUMORA_BUILD_DIR) + "/" + name; }

// The registry is opened once per process, in the session of that moment:
// each session lives in a child process of its own. The child's checks
// print as usual; its exit status carries them here.
void inOwnSession(const std::function<void(const std::string& root)>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string root = bustest::makeSessionRoot("registrations-test");
    bustest::useSessionFolders(root);
    if (!root.empty()) body(root);
    std::fflush(stdout);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    _exit(root.empty() || ::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the session's checks failed";
}

// The session's registry and files, its own folder written "<root>".
std::string sessionText(const std::string& root) {
  std::string record;
  EXPECT_TRUE(bustest::recordSession(root, &record));
  for (size_t at; (at = record.find(root)) != std::string::npos;) record.replace(at, root.size(), "<root>");
  return record;
}

struct Registration {
  std::string file;
  bool library;
  // Meets values an earlier one of its table wrote (a class both servers
  // serve): the program registers itself.
  bool meetsEarlier = false;
  std::vector<std::string> argv() const {
    return library ? std::vector<std::string>{built("platform/com/qorregsvr"), built(file)}
                   : std::vector<std::string>{built(file), "-RegServer"};
  }
};

class Folder {
 public:
  Folder() : root_(bustest::makeSessionRoot("registrations-cache")) {}
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  size_t count(const std::string& name) const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(path(name))) n += entry.exists() ? 1 : 0;
    return n;
  }

 private:
  std::string root_;
};

// Where two session texts part, a few lines of each.
std::string difference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  at = a.rfind("\nK\n", at) == std::string::npos ? 0 : a.rfind("\nK\n", at);
  return "\n--- one:\n" + a.substr(at, 400) + "\n--- other:\n" + b.substr(at, 400);
}

// Each in turn on top of those before it, the program's own road in one
// session and the cache's in another (recording, then writing from the
// records in a third): the three sessions end up equal.
void expectReplaysEqualThePrograms(const std::vector<Registration>& registrations,
                                   const std::string& mark) {
  Folder folder;
  const std::string cache = folder.path("cache");
  auto registerAll = [&](const std::string& result, bustest::Road road) {
    inOwnSession([&](const std::string& root) {
      for (const Registration& r : registrations) {
        SCOPED_TRACE(r.file);
        ASSERT_TRUE(fs::exists(built(r.file))) << "not built";
        if (road == bustest::Road::kReal) {
          ASSERT_EQ(bustest::run(r.argv()), 0);
        } else {
          EXPECT_EQ(bustest::registerThroughCache(r.argv(), built(r.file), cache),
                    r.meetsEarlier ? bustest::Road::kReal : road);
        }
      }
      bustest::writeFile(result, sessionText(root));
    });
  };
  registerAll(folder.path("real"), bustest::Road::kReal);
  registerAll(folder.path("recorded"), bustest::Road::kRecorded);
  registerAll(folder.path("replayed"), bustest::Road::kReplayed);
  const std::string real = bustest::readFile(folder.path("real"));
  EXPECT_NE(real.find(mark), std::string::npos);
  for (const char* other : {"recorded", "replayed"}) {
    const std::string text = bustest::readFile(folder.path(other));
    EXPECT_TRUE(text == real) << other << difference(text, real);
  }
}

TEST(Registrations, ReplaysOfTheServersEqualTheirOwnRegistrations) {
  expectReplaysEqualThePrograms({{"settings/qorProperties", false},
                                 {"broker/qorLumora", false},
                                 {"indexsvc/qorLumoraSvc", false},
                                 {"monitors/qorMonitor", false},
                                 {"mailsession/qorMailSession", false},
                                 {"pimsession/qorPimSession", false},
                                 {"thumbservice/thumbTestSettings", false, true},
                                 {"thumbservice/qorTMonitor", false},
                                 {"cache/qorCache", false},
                                 {"launcher/qorLaunch", false},
                                 {"viewer/shell/qorView", false},
                                 {"platform/index/ciservice", false},
                                 {"platform/com/comTestServer", false}},
                                ".service");
}

TEST(Registrations, ReplaysOfTheLibrariesEqualTheirOwnRegistrations) {
  expectReplaysEqualThePrograms({{"tools/libqortools.so", true},
                                 {"platform/index/libindexadmin.so", true},
                                 {"query/libqorQuery.so", true},
                                 {"platform/ui/shellapp/liblumora_shellapp.so", true},
                                 {"platform/index/libcifilters.so", true},
                                 {"jabber/libqorp2p.so", true},
                                 {"platform/mail/liblumora_mail.so", true},
                                 {"platform/com/libcomTestLibrary.so", true},
                                 {"relays/libqorRelays.so", true},
                                 {"shell/libqorShell.so", true},
                                 {"platform/docview/server/liblumora_imageextractor.so", true}},
                                "InprocServer32");
}

// A process whose registry is open in one session and which moved to
// another since: the program registers in the new session, as it would.
TEST(Registrations, AProcessThatMovedSessionsRegistersThroughTheProgram) {
  Folder folder;
  const std::string cache = folder.path("cache");
  const Registration server{"platform/com/comTestServer", false};
  inOwnSession([&](const std::string&) {
    EXPECT_EQ(bustest::registerThroughCache(server.argv(), built(server.file), cache),
              bustest::Road::kRecorded);
    const std::string moved = bustest::makeSessionRoot("registrations-moved");
    bustest::useSessionFolders(moved);
    EXPECT_EQ(bustest::registerThroughCache(server.argv(), built(server.file), cache),
              bustest::Road::kReal);
    EXPECT_TRUE(fs::exists(moved + "/data/dbus-1/services/com.brevimark.Lumora.comTestServer.service"));
    std::error_code ignored;
    fs::remove_all(moved, ignored);
  });
}

// A registering program that writes one activation file.
std::string script(const Folder& folder, const std::string& body) {
  const std::string path = folder.path("register");
  bustest::writeFile(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

constexpr char kService[] = "/dbus-1/services/registrations.test.service";

TEST(Registrations, AProgramBuiltAgainRegistersItselfAgain) {
  Folder folder;
  const std::string cache = folder.path("cache");
  std::string program = script(folder, "printf 'Exec=one\\n' > \"$XDG_DATA_HOME/dbus-1/services/registrations.test.service\"");
  inOwnSession([&](const std::string&) {
    EXPECT_EQ(bustest::registerThroughCache({program, "-RegServer"}, program, cache), bustest::Road::kRecorded);
  });
  inOwnSession([&](const std::string&) {
    EXPECT_EQ(bustest::registerThroughCache({program, "-RegServer"}, program, cache), bustest::Road::kReplayed);
    EXPECT_EQ(bustest::readFile(std::string(getenv("XDG_DATA_HOME")) + kService), "Exec=one\n");
  });
  // The same size, a later time.
  struct stat before {};
  ASSERT_EQ(stat(program.c_str(), &before), 0);
  program = script(folder, "printf 'Exec=two\\n' > \"$XDG_DATA_HOME/dbus-1/services/registrations.test.service\"");
  const timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec + 10, before.st_mtim.tv_nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
  inOwnSession([&](const std::string&) {
    EXPECT_EQ(bustest::registerThroughCache({program, "-RegServer"}, program, cache), bustest::Road::kRecorded);
    EXPECT_EQ(bustest::readFile(std::string(getenv("XDG_DATA_HOME")) + kService), "Exec=two\n");
  });
}

// A registration that writes its session's own folder, and one that fails,
// are never written from a record.
TEST(Registrations, SessionBoundAndFailedRegistrationsTakeTheProgram) {
  const struct {
    const char* body;
    bustest::Road road;
  } cases[] = {
      {"printf 'Exec=%s/bin/x\\n' \"$HOME\" > \"$XDG_DATA_HOME/dbus-1/services/registrations.test.service\"",
       bustest::Road::kReal},
      {"echo 'cannot register' >&2; exit 1", bustest::Road::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Folder folder;
    const std::string cache = folder.path("cache");
    const std::string program = script(folder, c.body);
    for (int round = 0; round < 2; ++round) {
      inOwnSession([&](const std::string& root) {
        std::string err;
        EXPECT_EQ(bustest::registerThroughCache({program, "-RegServer"}, program, cache, &err), c.road);
        if (c.road == bustest::Road::kReal)
          EXPECT_EQ(bustest::readFile(std::string(getenv("XDG_DATA_HOME")) + kService),
                    "Exec=" + root + "/home/bin/x\n");
        else
          EXPECT_NE(err.find("cannot register"), std::string::npos) << err;
      });
    }
  }
}

// A process whose environment names places in its own session (a
// fixture's data folders) has a key of its own: no record is made for it.
TEST(Registrations, AnEnvironmentNamingTheSessionTakesTheProgramWithoutARecord) {
  Folder folder;
  const std::string cache = folder.path("cache");
  const std::string program = script(folder, "printf 'Exec=one\\n' > \"$XDG_DATA_HOME/dbus-1/services/registrations.test.service\"");
  inOwnSession([&](const std::string& root) {
    setenv("XDG_DATA_DIRS", (root + "/share").c_str(), 1);
    EXPECT_EQ(bustest::registerThroughCache({program, "-RegServer"}, program, cache), bustest::Road::kReal);
    EXPECT_EQ(bustest::readFile(root + "/data" + kService), "Exec=one\n");
  });
  EXPECT_FALSE(fs::exists(cache) && !fs::is_empty(cache));
}

// Two runs of one test differ in what the shell and the test runner keep
// for themselves, and the second writes from the first's record; a
// variable the program reads makes a record of its own.
TEST(Registrations, OnlyVariablesAProgramCanReadPartRecords) {
  Folder folder;
  const std::string cache = folder.path("cache");
  const std::string program = script(
      folder, "printf 'Exec=%s\\n' \"$REGISTRATION_FLAVOUR\" > \"$XDG_DATA_HOME/dbus-1/services/registrations.test.service\"");
  const std::vector<std::pair<const char*, const char*>> first = {
      {"SHLVL", "1"}, {"PWD", "/"}, {"OLDPWD", "/"}, {"_", "/usr/bin/ctest"},
      {"REGISTRATION_FLAVOUR", "one"}};
  const struct {
    const char* variable;
    const char* value;
    bustest::Road road;
    const char* exec;
  } cases[] = {
      {"SHLVL", "3", bustest::Road::kReplayed, "one"},
      {"PWD", "/usr", bustest::Road::kReplayed, "one"},
      {"OLDPWD", "/usr", bustest::Road::kReplayed, "one"},
      {"_", "/usr/bin/bash", bustest::Road::kReplayed, "one"},
      {"LUMORA_TEST_NO_RERUN", "1", bustest::Road::kReplayed, "one"},
      {"REGISTRATION_FLAVOUR", "two", bustest::Road::kRecorded, "two"},
  };
  inOwnSession([&](const std::string&) {
    for (const auto& [variable, value] : first) setenv(variable, value, 1);
    unsetenv("LUMORA_TEST_NO_RERUN");
    EXPECT_EQ(bustest::registerThroughCache({program, "-RegServer"}, program, cache), bustest::Road::kRecorded);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    inOwnSession([&](const std::string&) {
      for (const auto& [variable, value] : first) setenv(variable, value, 1);
      unsetenv("LUMORA_TEST_NO_RERUN");
      setenv(c.variable, c.value, 1);
      EXPECT_EQ(bustest::registerThroughCache({program, "-RegServer"}, program, cache), c.road);
      EXPECT_EQ(bustest::readFile(std::string(getenv("XDG_DATA_HOME")) + kService),
                std::string("Exec=") + c.exec + "\n");
    });
  }
}

// Processes meeting the same missing entry at once: one records it, the
// others wait for it and write from it; each ends with the program's
// registration, and one whole entry stays for the next.
TEST(Registrations, ProcessesRacingForOneEntryRecordItOnceAndAllRegister) {
  Folder folder;
  const std::string cache = folder.path("cache");
  const Registration server{"platform/com/comTestServer", false};
  inOwnSession([&](const std::string& root) {
    ASSERT_EQ(bustest::run(server.argv()), 0);
    bustest::writeFile(folder.path("real"), sessionText(root));
  });
  constexpr int kRacers = 3;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> racers;
  for (int i = 0; i < kRacers; ++i) {
    const pid_t racer = fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
      close(go[1]);
      char byte = 0;
      inOwnSession([&](const std::string& root) {
        ASSERT_EQ(read(go[0], &byte, 1), 1);
        const bustest::Road road = bustest::registerThroughCache(server.argv(), built(server.file), cache);
        bustest::writeFile(folder.path("road" + std::to_string(i)), std::to_string(int(road)));
        bustest::writeFile(folder.path("racer" + std::to_string(i)), sessionText(root));
      });
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    racers.push_back(racer);
  }
  close(go[0]);
  ASSERT_EQ(write(go[1], std::string(kRacers, 'g').data(), kRacers), kRacers);
  close(go[1]);
  for (pid_t racer : racers) {
    int status = 0;
    waitpid(racer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string real = bustest::readFile(folder.path("real"));
  std::multiset<std::string> roads;
  for (int i = 0; i < kRacers; ++i) {
    EXPECT_EQ(bustest::readFile(folder.path("racer" + std::to_string(i))), real) << "racer " << i;
    roads.insert(bustest::readFile(folder.path("road" + std::to_string(i))));
  }
  EXPECT_EQ(roads.count(std::to_string(int(bustest::Road::kRecorded))), 1u);
  EXPECT_EQ(roads.count(std::to_string(int(bustest::Road::kReplayed))), size_t(kRacers - 1));
  EXPECT_EQ(folder.count("cache"), 1u);
  inOwnSession([&](const std::string& root) {
    EXPECT_EQ(bustest::registerThroughCache(server.argv(), built(server.file), cache),
              bustest::Road::kReplayed);
    EXPECT_EQ(sessionText(root), real);
  });
}

}  // namespace
