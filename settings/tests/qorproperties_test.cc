// qorProperties as its clients meet it: each test makes a user session of
// its own (folders and a private session bus), registers the program into
// it and talks to it from client processes; the bus starts the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "settings_test_support.h"

namespace {

namespace fs = std::filesystem;
using settingstest::built;
using settingstest::processEnds;
using settingstest::readFile;
using settingstest::writeFile;

constexpr const char kBusName[] = "com.brevimark.Lumora.qorProperties";

// A file kept open, so that its inode cannot be given to another file:
// each save renames a new file over the old one.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~HeldFile() {
    if (fd_ >= 0) close(fd_);
  }
  bool isStillAt(const std::string& path) const {
    struct stat held{}, now{};
    return fd_ >= 0 && fstat(fd_, &held) == 0 && stat(path.c_str(), &now) == 0 &&
           held.st_dev == now.st_dev && held.st_ino == now.st_ino;
  }

 private:
  int fd_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(session.root().empty());
    data = session.dataFolder();
    // Logging is on while this folder exists.
    fs::create_directories(data + "/Debug");
    std::string err;
    ASSERT_EQ(session.run({built("qorProperties"), "RegServer"}, nullptr, &err), 0) << err;
    ASSERT_TRUE(session.startBus());
  }

  // Runs one client process with these calls; one line per call.
  std::vector<std::string> client(const std::vector<std::string>& calls) {
    std::vector<std::string> argv = {built("settingsClient")};
    argv.insert(argv.end(), calls.begin(), calls.end());
    std::string out, err;
    int status = session.run(argv, &out, &err);
    EXPECT_EQ(status, 0) << err;
    return lines(out);
  }

  settingstest::Child holdingClient(const std::vector<std::string>& calls = {}) {
    std::vector<std::string> argv = {built("settingsClient")};
    argv.insert(argv.end(), calls.begin(), calls.end());
    argv.push_back("hold");
    return session.start(argv);
  }

  // Every log file of the session's programs, one after the other.
  std::string logs() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(data + "/Debug")) text += readFile(entry.path());
    return text;
  }

  pid_t serverPid() const { return session.ownerPid(kBusName); }

  // Lets the running server end (no client holds an object) and waits.
  void waitForServerEnd() {
    settingstest::Child holder = holdingClient();
    ASSERT_EQ(holder.readLine(), "holding");
    pid_t pid = serverPid();
    ASSERT_GT(pid, 0);
    holder.closeInput();
    EXPECT_EQ(holder.wait(), 0);
    ASSERT_TRUE(processEnds(pid, 30000));
  }

  settingstest::Session session;
  std::string data;
};

TEST_F(ServerTest, AFirstStartWritesNothingUntilTheFirstChange) {
  EXPECT_EQ(client({"getXPath", "/", "missing", "getProperty", "general", "skin",
                    "getSectionAttribute", "general", "color"}),
            (std::vector<std::string>{"ok 8 <properties/>", "error 0x80020005", "ok "}));
  EXPECT_FALSE(fs::exists(data + "/user.xml"));
  const std::string log = readFile(data + "/Debug/qorProperties.log");
  EXPECT_NE(log.find("Unable to load user.xml.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Attempting to locate previous version of config.xml.\n"), std::string::npos);
  EXPECT_NE(log.find("Unable to load config.xml. No properties!\n"), std::string::npos);

  // A new key in a new section makes both, and the file.
  EXPECT_EQ(client({"setProperty", "general", "skin", "blue"}), std::vector<std::string>{"ok "});
  EXPECT_EQ(readFile(data + "/user.xml"),
            "<properties><general><property name=\"skin\" value=\"blue\"/></general></properties>\n");

  // Another client sees it; a second write changes the value only.
  EXPECT_EQ(client({"getProperty", "general", "skin"}), std::vector<std::string>{"ok blue"});
  EXPECT_EQ(client({"setProperty", "general", "skin", "red", "getProperty", "general", "skin"}),
            (std::vector<std::string>{"ok ", "ok red"}));
  EXPECT_EQ(readFile(data + "/user.xml"),
            "<properties><general><property name=\"skin\" value=\"red\"/></general></properties>\n");
}

TEST_F(ServerTest, TheOlderConfigIsConvertedOnce) {
  const std::string config =
      "<config><general><property name=\"skin\" value=\"green\"/></general></config>\n";
  writeFile(data + "/config.xml", config);
  EXPECT_EQ(client({"getProperty", "general", "skin"}), std::vector<std::string>{"ok green"});
  EXPECT_EQ(readFile(data + "/user.xml"), config);
  EXPECT_FALSE(fs::exists(data + "/config.xml"));
  EXPECT_EQ(readFile(data + "/config_converted.xml"), config);

  // The next start reads user.xml and leaves a config.xml alone.
  waitForServerEnd();
  writeFile(data + "/config.xml", "<config><general><property name=\"skin\" value=\"gray\"/></general></config>");
  EXPECT_EQ(client({"getProperty", "general", "skin"}), std::vector<std::string>{"ok green"});
  EXPECT_TRUE(fs::exists(data + "/config.xml"));
  EXPECT_EQ(readFile(data + "/config_converted.xml"), config);
  EXPECT_NE(readFile(data + "/Debug/qorProperties.log").find("user.xml loaded.\n"),
            std::string::npos);
}

TEST_F(ServerTest, AnUnreadableUserFileIsKeptBeside) {
  const std::string broken = "<properties><general><property name=\"skin\" value=\"blue\"/>";
  writeFile(data + "/user.xml", broken);
  EXPECT_EQ(client({"getXPath", "/", "missing"}), std::vector<std::string>{"ok 8 <properties/>"});
  EXPECT_EQ(readFile(data + "/user.xml.bad"), broken);
  EXPECT_NE(logs().find("load failed: "), std::string::npos) << logs();

  EXPECT_EQ(client({"setProperty", "general", "skin", "red"}), std::vector<std::string>{"ok "});
  EXPECT_EQ(readFile(data + "/user.xml.bad"), broken);
  EXPECT_NE(readFile(data + "/user.xml").find("value=\"red\""), std::string::npos);
}

TEST_F(ServerTest, TheServerEndsAFewSecondsAfterItsLastClientLetsGo) {
  settingstest::Child holder = holdingClient();
  ASSERT_EQ(holder.readLine(), "holding");
  pid_t pid = serverPid();
  ASSERT_GT(pid, 0);
  holder.closeInput();
  EXPECT_EQ(holder.readLine(), "ok released");
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_FALSE(processEnds(pid, 1000)) << "the server ended at once";
  EXPECT_TRUE(processEnds(pid, 30000));
  EXPECT_EQ(serverPid(), 0);
}

TEST_F(ServerTest, AKilledClientDoesNotKeepTheServer) {
  settingstest::Child holder = holdingClient({"setProperty", "general", "skin", "blue"});
  ASSERT_EQ(holder.readLine(), "ok ");
  ASSERT_EQ(holder.readLine(), "holding");
  pid_t pid = serverPid();
  ASSERT_GT(pid, 0);
  holder.kill();
  EXPECT_TRUE(processEnds(pid, 30000));
}

TEST_F(ServerTest, ReadsAndWritesKeepTheirEdgeCases) {
  const struct {
    std::vector<std::string> call;
    std::string line;
  } cases[] = {
      {{"setXPath", "/*/CIS/housekeeping/@interval", "s:900000"}, "ok "},
      {{"getXPath", "/*/CIS/housekeeping/@interval", "missing"}, "ok 8 900000"},
      {{"getXPath", "/*/CIS/housekeeping", "missing"}, "ok 8 <housekeeping interval=\"900000\"/>"},
      {{"getXPath", "/*/nothing", "missing"}, "ok 10 0x80020004"},
      {{"getXPath", "/*/nothing", "s:fallback"}, "ok 8 fallback"},
      {{"getXPath", "/*/nothing", "i:42"}, "ok 3 42"},
      {{"getXPath", "/*/a[", "missing"}, "error 0x80004005"},
      // An intermediate predicate: the bare element stays, the caller
      // hears of it, and setProperty knows what to do with it.
      {{"setXPath", "/*/general/property[@name=\"k\"]/@value", "s:v"}, "error 0x80004005"},
      {{"getSectionXML", "general"}, "ok <general><property/></general>"},
      {{"setProperty", "general", "k", "v"}, "ok "},
      // The bare element of the failed write is the nameless one it names;
      // its own stays bare.
      {{"getSectionXML", "general"},
       "ok <general><property name=\"k\" value=\"v\"/><property/></general>"},
      {{"getProperty", "general", "k"}, "ok v"},
      {{"getProperty", "general", "none"}, "error 0x80020005"},
      {{"getSectionXML", "none"}, "error 0x80020005"},
      {{"getElementValue", "general", "none"}, "error 0x80020005"},
      {{"getElementProperty", "general", "e", "k"}, "error 0x80020005"},
      {{"getSectionAttribute", "general", "none"}, "ok "},
      {{"getElementByPath", "none"}, "ok "},
      {{"getAttributeByPath", "general", "none"}, "ok "},
      {{"getElementValueByPath", "none"}, "ok "},
      {{"setElementValue", "general", "title", "hello"}, "ok "},
      {{"getElementValue", "general", "title"}, "ok hello"},
      {{"getElementValueByPath", "general/title"}, "ok hello"},
      {{"setSectionAttribute", "general", "color", "red"}, "ok "},
      {{"getSectionAttribute", "general", "color"}, "ok red"},
      {{"getAttributeByPath", "general", "color"}, "ok red"},
      {{"setAttributeByPath", "general/x", "a", "1"}, "ok "},
      {{"getElementByPath", "general/x"}, "ok <x a=\"1\"/>"},
      {{"setSectionXML", "skins", "<skins><skin id='a'/></skins>"}, "ok "},
      {{"getSectionXML", "skins"}, "ok <skins><skin id=\"a\"/></skins>"},
      {{"setElementByPath", "skins/skin", "<skin id='b'/>"}, "ok "},
      {{"getElementByPath", "skins"}, "ok <skins><skin id=\"b\"/></skins>"},
      {{"setSectionXML", "skins", "<broken"}, "error 0xC00CE55F"},
      {{"setXPath", "/*/skins/skin", "missing"}, "ok "},
      {{"getElementByPath", "skins"}, "ok <skins/>"},
      {{"setElementProperty", "general", "e", "k", "v"}, "ok "},
      {{"getElementProperty", "general", "e", "k"}, "error 0x80020005"},
  };
  std::vector<std::string> calls;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    calls.insert(calls.end(), c.call.begin(), c.call.end());
    expected.push_back(c.line);
  }
  std::vector<std::string> got = client(calls);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "call " << i + 1;

  // Every write reached the file.
  const std::string saved = readFile(data + "/user.xml");
  for (const char* part : {"interval=\"900000\"", "<title>hello</title>", "color=\"red\"",
                           "<skins/>", "<property name=\"k\" value=\"v\"/>"})
    EXPECT_NE(saved.find(part), std::string::npos) << part << " in " << saved;
}

TEST_F(ServerTest, AFailedSaveReachesTheCaller) {
  settingstest::Child holder = holdingClient({"setProperty", "general", "a", "1"});
  ASSERT_EQ(holder.readLine(), "ok ");
  ASSERT_EQ(holder.readLine(), "holding");

  // A folder where the file was: no file can be renamed over it.
  fs::remove(data + "/user.xml");
  fs::create_directories(data + "/user.xml/in-the-way");
  std::vector<std::string> got = client({"setProperty", "general", "a", "2", "setXPath",
                                         "/*/general/@b", "s:3", "save", "getProperty", "general", "a"});
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(got[i].rfind("error 0x", 0), 0u) << got[i];
  EXPECT_EQ(got[3], "ok 2");
  EXPECT_NE(logs().find("save failed: "), std::string::npos);

  fs::remove_all(data + "/user.xml");
  EXPECT_EQ(client({"save"}), std::vector<std::string>{"ok "});
  EXPECT_NE(readFile(data + "/user.xml").find("<general b=\"3\"><property name=\"a\" value=\"2\"/>"),
            std::string::npos)
      << readFile(data + "/user.xml");
  holder.closeInput();
  EXPECT_EQ(holder.wait(), 0);
}

// A frame that closes stores its place and flags; unchanged ones cost no
// rewrite of the file, also right after the server starts.
TEST_F(ServerTest, WritesOfTheValuesSettingsHaveRewriteNothing) {
  const std::string file = data + "/user.xml";
  auto frameCloses = [&](const std::string& top) {
    std::vector<std::string> calls;
    for (std::string setting : {"@center=false", "@maximized=false", "@minimized=false", "@top=",
                                "@left=20", "@right=620", "@bottom=420", "@show-streams-toolbar=true"}) {
      if (setting == "@top=") setting += top;
      const size_t equals = setting.find('=');
      calls.insert(calls.end(), {"setXPath", "/*/view/" + setting.substr(0, equals),
                                 "s:" + setting.substr(equals + 1)});
    }
    EXPECT_EQ(client(calls), std::vector<std::string>(8, "ok "));
  };
  frameCloses("10");
  HeldFile first(file);
  frameCloses("10");
  EXPECT_TRUE(first.isStillAt(file));
  frameCloses("11");
  EXPECT_FALSE(first.isStillAt(file));
  EXPECT_NE(readFile(file).find("top=\"11\""), std::string::npos) << readFile(file);

  // The file the next server loads counts as written.
  waitForServerEnd();
  HeldFile loaded(file);
  frameCloses("11");
  EXPECT_TRUE(loaded.isStillAt(file));

  // A file gone from under the server is written again.
  fs::remove(file);
  frameCloses("11");
  const std::string saved = readFile(file);
  for (const char* part : {"center=\"false\"", "top=\"11\"", "bottom=\"420\"",
                           "show-streams-toolbar=\"true\""})
    EXPECT_NE(saved.find(part), std::string::npos) << part << " in " << saved;
}

// Every write a caller has heard "ok" for is in the file, however the
// server ends right after.
TEST_F(ServerTest, EveryAcknowledgedWriteIsInTheFileWhenTheServerIsStoppedRightAfter) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    const std::string mark = "s" + std::to_string(signal) + "-";
    std::vector<std::string> calls;
    for (int i = 0; i < 20; ++i)
      calls.insert(calls.end(),
                   {"setXPath", "/*/burst/@k" + std::to_string(i), "s:" + mark + std::to_string(i)});
    // One unchanged among them, and a property made.
    calls.insert(calls.end(), {"setXPath", "/*/burst/@k0", "s:" + mark + "0", "setProperty", "general",
                               "skin", mark + "skin"});
    settingstest::Child holder = holdingClient(calls);
    for (int i = 0; i < 22; ++i) ASSERT_EQ(holder.readLine(), "ok ") << "call " << i;
    ASSERT_EQ(holder.readLine(), "holding");
    const pid_t pid = serverPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, signal), 0);
    ASSERT_TRUE(processEnds(pid, 30000));
    holder.kill();

    const std::string saved = readFile(data + "/user.xml");
    for (int i = 0; i < 20; ++i) {
      const std::string part = "k" + std::to_string(i) + "=\"" + mark + std::to_string(i) + "\"";
      EXPECT_NE(saved.find(part), std::string::npos) << part << " in " << saved;
    }
    EXPECT_EQ(client({"getProperty", "general", "skin", "getXPath", "/*/burst/@k19", "missing"}),
              (std::vector<std::string>{"ok " + mark + "skin", "ok 8 " + mark + "19"}));
  }
}

TEST_F(ServerTest, UserFoldersFollowTheRepository) {
  const std::string repo = session.root() + "/repo";
  const struct {
    std::vector<std::string> call;
    std::string line;
  } cases[] = {
      {{"getApplicationDirectoryPath"}, "ok " + data},
      {{"getApplicationDataPath"}, "ok " + data},
      {{"getExecutableDirectoryPath"}, "ok " + std::string(LUMORA_TEST_BINARY_DIR)},
      {{"qorExecutableDirectoryPath"}, "ok " + std::string(LUMORA_TEST_BINARY_DIR)},
      {{"setXPath", "/*/repository/user/@location", "s:" + repo}, "ok "},
      {{"getApplicationDirectoryPath"}, "ok " + repo},
      {{"getUserEmailPath"}, "ok " + repo + "/email"},
      {{"getUserStreamsPath"}, "ok " + repo + "/streams"},
      {{"getUserPimPath"}, "ok " + repo + "/pim"},
      {{"getUserFavoritesPath"}, "ok " + repo + "/favorites"},
      {{"getUserFeedsPath"}, "ok " + repo + "/feeds"},
      // No scratchpad in the repository: the older place, made.
      {{"getUserScratchpadPath", "0"}, "ok " + repo + "/streams/scratchpad"},
      {{"getUserScratchpadPath", "1"}, "ok " + repo + "/scratchpad"},
      {{"getUserScratchpadPath", "0"}, "ok " + repo + "/scratchpad"},
      {{"getTempPath"}, "ok " + repo + "/temp"},
  };
  std::vector<std::string> calls;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    calls.insert(calls.end(), c.call.begin(), c.call.end());
    expected.push_back(c.line);
  }
  EXPECT_EQ(client(calls), expected);
  for (const char* made : {"/streams/scratchpad", "/scratchpad", "/temp"})
    EXPECT_TRUE(fs::is_directory(repo + made)) << made;
  for (const char* notMade : {"/email", "/pim", "/favorites", "/feeds"})
    EXPECT_FALSE(fs::exists(repo + notMade)) << notMade;
}

TEST_F(ServerTest, RegistrationWritesAndRemovesTheActivation) {
  const std::string program = built("qorProperties");
  const std::string file = session.root() + "/data/dbus-1/services/" + kBusName + ".service";
  EXPECT_EQ(readFile(file), "[D-BUS Service]\nName=" + std::string(kBusName) + "\nExec=" + program +
                                " -Embedding\n");
  ASSERT_EQ(session.run({program, "/UnregServer"}), 0);
  EXPECT_FALSE(fs::exists(file));
  std::string out;
  EXPECT_EQ(session.run({built("settingsClient"), "save"}, &out), 1);
  EXPECT_EQ(out.rfind("create error 0x", 0), 0u) << out;

  // Tokens are found after "-" or "/" and compared without regard to case.
  ASSERT_EQ(session.run({program, "-regserver"}), 0);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(client({"save"}), std::vector<std::string>{"ok "});
}

// The wire form exactly as another program (gdbus) writes it.
TEST_F(ServerTest, TheWireFormAsGdbusSeesIt) {
  std::string out, err;
  // The bus starts the server for this call.
  ASSERT_EQ(session.run({"gdbus", "call", "--session", "--dest", kBusName, "--object-path",
                         "/classes/71F906C4_4E32_11D5_B692_0050DA713C12", "--method",
                         "com.brevimark.Lumora.ClassFactory.CreateInstance",
                         "{FA53A589-AA16-4661-B6F4-1DD052D0783C}"},
                        &out, &err),
            0)
      << err;
  EXPECT_EQ(out.rfind("(objectpath '/objects/", 0), 0u) << out;

  // An object that a client holds, called by name.
  settingstest::Child holder = holdingClient({"setXPath", "/*/a/@b", "s:wired", "location"});
  ASSERT_EQ(holder.readLine(), "ok ");
  std::istringstream location(holder.readLine().substr(3));
  std::string owner, path;
  location >> owner >> path;
  ASSERT_EQ(holder.readLine(), "holding");
  auto invoke = [&](const std::string& member, const std::string& args) {
    out.clear();
    err.clear();
    session.run({"gdbus", "call", "--session", "--dest", owner, "--object-path", path, "--method",
                 "com.brevimark.Lumora.Dispatch.Invoke", member, "1", args},
                &out, &err);
    return out + err;
  };
  EXPECT_EQ(invoke("getXPath", "[(uint16 8, <'/*/a/@b'>), (uint16 10, <int32 -2147352572>)]"),
            "((uint16 8, <'wired'>), @a(qv) [])\n");
  EXPECT_EQ(invoke("GETXPATH", "[(uint16 8, <'/*/none'>), (uint16 10, <int32 -2147352572>)]"),
            "((uint16 10, <-2147352572>), @a(qv) [])\n");
  EXPECT_NE(invoke("getProperty", "[(uint16 8, <'general'>), (uint16 8, <'none'>)]")
                .find("com.brevimark.Lumora.Error: 0x80020005"),
            std::string::npos);
  holder.closeInput();
  EXPECT_EQ(holder.wait(), 0);
}

// A write the next start could not read back would cost every setting in
// the file: it is refused, or it is read back whole after a restart.
TEST_F(ServerTest, AWriteTheNextStartCouldNotReadIsRefused) {
  const std::string tooLong = "repeat:10000001:0123456789";
  // Within what the parser reads, beyond what a file may hold.
  const std::string nearTheLimit = "repeat:9995000:0123456789";
  const std::string large = "repeat:9000000:abcdefghij";
  const std::string refused = "error 0x80070057";
  const struct {
    std::vector<std::string> call;
    std::string line;
  } cases[] = {
      {{"setProperty", "canary", "k", "alive"}, "ok "},
      // Refused whole, the element they would replace kept, and every later
      // write saved.
      {{"setSectionXML", "canary", "between:<canary>,</canary>," + nearTheLimit}, refused},
      {{"setXPath", "/", "s:between:<!--,--><properties/>," + nearTheLimit}, refused},
      {{"setProperty", "canary", "k2", "alive"}, "ok "},
      {{"setProperty", "canary", "big", tooLong}, refused},
      {{"setSectionAttribute", "canary", "big", tooLong}, refused},
      {{"setAttributeByPath", "canary/e", "big", tooLong}, refused},
      {{"setXPath", "/*/canary/@big", "s:" + tooLong}, refused},
      {{"setElementValue", "canary", "text", tooLong}, refused},
      // An existing value keeps what it had.
      {{"setSectionAttribute", "canary", "kept", "before"}, "ok "},
      {{"setSectionAttribute", "canary", "kept", tooLong}, refused},
      // Read as a namespace declaration by the next load, out of reach of
      // every key; a prefix no settings document declares.
      {{"setXPath", "/*/@xmlns", "s:urn:x"}, refused},
      {{"setXPath", "/*/canary/p:e/@a", "s:1"}, "error 0x80004005"},
      // Large values well within the loader's reach, the last of them near
      // the end of a file over 10 MB.
      {{"setProperty", "canary", "large", large}, "ok "},
      {{"setElementValue", "zlater", "text", large}, "ok "},
      {{"setProperty", "zlater", "k", "alive"}, "ok "},
  };
  std::vector<std::string> calls;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    calls.insert(calls.end(), c.call.begin(), c.call.end());
    expected.push_back(c.line);
  }
  std::vector<std::string> got = client(calls);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "call " << i + 1;

  // A new server reads the file the first one wrote.
  waitForServerEnd();
  const std::string largeShown = "[9000000 bytes] abcdefghijabcdef...efghijabcdefghij";
  EXPECT_EQ(client({"getProperty", "canary", "k", "getProperty", "zlater", "k", "getSectionAttribute",
                    "canary", "kept", "getProperty", "canary", "large", "getElementValue", "zlater",
                    "text", "getProperty", "canary", "big", "getXPath", "/*/canary/@big", "missing",
                    "getProperty", "canary", "k2"}),
            (std::vector<std::string>{"ok alive", "ok alive", "ok before", "ok " + largeShown,
                                      "ok " + largeShown, "error 0x80020005", "ok 10 0x80020004",
                                      "ok alive"}));
  EXPECT_FALSE(fs::exists(data + "/user.xml.bad"));
}

// One caller's costly expression ends in a bounded time with an error, and
// the server goes on answering.
TEST_F(ServerTest, AnExpressionTooCostlyToEvaluateIsStopped) {
  std::string many = "<many>";
  for (int i = 0; i < 3000; ++i) many += "<e/>";
  many += "</many>";
  EXPECT_EQ(client({"setSectionXML", "many", many, "setProperty", "canary", "k", "alive"}),
            (std::vector<std::string>{"ok ", "ok "}));
  settingstest::Child costly = holdingClient(
      {"getXPath", "//e[count(//e[count(//e) > 0]) > 0]", "missing", "setXPath",
       "/*/many/e[count(//e[count(//e) > 0]) > 0]/@a", "s:1"});
  EXPECT_EQ(costly.readLine(30000), "error 0x80004005");
  EXPECT_EQ(costly.readLine(30000), "error 0x80004005");
  EXPECT_EQ(costly.readLine(), "holding");
  settingstest::Child other = holdingClient({"getProperty", "canary", "k", "getXPath", "/*/many/e[3000]", "missing"});
  EXPECT_EQ(other.readLine(30000), "ok alive");
  EXPECT_EQ(other.readLine(), "ok 8 <e/>");
  EXPECT_EQ(other.readLine(), "holding");
  costly.closeInput();
  other.closeInput();
  EXPECT_EQ(costly.wait(), 0);
  EXPECT_EQ(other.wait(), 0);
}

// Two logins of one user: two session buses over the same folders, with
// one runtime folder or each with its own. Their settings servers would
// each save their own copy over the other's; one server serves the user,
// and no acknowledged write is lost.
TEST_F(ServerTest, ASecondBusOfTheUserGetsNoSecondServer) {
  const std::optional<std::string> runtimes[] = {std::nullopt,
                                                 session.root() + "/runtime-of-the-second-login"};
  for (const std::optional<std::string>& runtime : runtimes) {
    SCOPED_TRACE("second runtime folder: " + runtime.value_or("the first's"));
    const std::string section = runtime ? "own" : "shared";
    ASSERT_TRUE(session.startSecondBus(runtime));
    settingstest::Child holder = holdingClient({"setProperty", section, "a", "1"});
    ASSERT_EQ(holder.readLine(), "ok ");
    ASSERT_EQ(holder.readLine(), "holding");

    std::string second;
    const int secondStatus = session.runOnSecondBus(
        {built("settingsClient"), "setProperty", section, "b", "2"}, &second);
    EXPECT_EQ(client({"setProperty", section, "c", "3"}), std::vector<std::string>{"ok "});
    const std::string saved = readFile(data + "/user.xml");
    for (const char* part : {"name=\"a\" value=\"1\"", "name=\"c\" value=\"3\""})
      EXPECT_NE(saved.find(part), std::string::npos) << part << " in " << saved;
    if (second == "ok \n") {
      EXPECT_NE(saved.find("name=\"b\" value=\"2\""), std::string::npos) << "an acknowledged write lost";
    }
    EXPECT_EQ(secondStatus, 1) << second;
    EXPECT_EQ(second.rfind("create error 0x", 0), 0u) << second;
    EXPECT_NE(logs().find("already running (process " + std::to_string(serverPid()) + ")"),
              std::string::npos)
        << logs();

    // Once the first has ended, the second bus starts a server of its own.
    const pid_t first = serverPid();
    holder.closeInput();
    EXPECT_EQ(holder.wait(), 0);
    ASSERT_TRUE(processEnds(first, 30000));
    std::string after;
    EXPECT_EQ(session.runOnSecondBus({built("settingsClient"), "setProperty", section, "b", "2",
                                      "getProperty", section, "a"},
                                     &after),
              0);
    EXPECT_EQ(after, "ok \nok 1\n");
    const pid_t onSecond = session.ownerPid(kBusName, true);
    session.stopSecondBus();
    if (onSecond > 0) ASSERT_TRUE(processEnds(onSecond, 30000));
  }
}

// A login without a runtime folder: the usual name in the shared temporary
// folder, made first by another user, keeps no server from starting; the
// user's programs meet in a folder of the user's own, named in the user's
// state folder.
TEST_F(ServerTest, ARuntimeFolderAnotherUserMadeFirstStopsNoServer) {
  const std::string usual = session.root() + "/tmp/lumora-" + std::to_string(getuid());
  fs::create_directories(usual);
  if (chown(usual.c_str(), 65534, 65534) != 0) {
    // Without the right to give a folder away: a link planted there.
    fs::remove(usual);
    fs::create_directories(session.root() + "/elsewhere");
    fs::create_directory_symlink(session.root() + "/elsewhere", usual);
  }
  ASSERT_TRUE(session.startSecondBus(std::string()));
  std::string out;
  EXPECT_EQ(session.runOnSecondBus({built("settingsClient"), "setProperty", "general", "a", "1",
                                    "getProperty", "general", "a"},
                                   &out),
            0);
  EXPECT_EQ(out, "ok \nok 1\n");

  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string folder = readFile(session.root() + "/state/Brevimark/Lumora/runtime-" + host);
  if (!folder.empty() && folder.back() == '\n') folder.pop_back();
  EXPECT_EQ(folder.rfind(usual + ".", 0), 0u) << folder;
  const pid_t server = session.ownerPid(kBusName, true);
  ASSERT_GT(server, 0);
  EXPECT_TRUE(fs::exists(folder + "/com-" + std::to_string(server))) << folder;
  session.stopSecondBus();
  ASSERT_TRUE(processEnds(server, 30000));
}

}  // namespace
