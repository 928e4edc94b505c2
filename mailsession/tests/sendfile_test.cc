// Sending a file by mail: the wait window on the display while the client
// takes the message, gone when the call returns; what the client receives;
// the client's answers.
#include "mapi_support.h"

#include "platform/com/testing/sessionenv.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using mailtest::MailProfile;

// The wait window is found by this whole title together with the process that owns it.
constexpr char kCaption[] = "Brevimark Lumora";

// The process that owns a window, from its _NET_WM_PID; 0 when not known.
pid_t windowPid(Display* display, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // With True the atom is looked up, not made: None means that no program on this display has
  // named it yet, so no window can carry the property.
  const Atom property = XInternAtom(display, "_NET_WM_PID", True);
  if (property == None || XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format,
                                             &count, &after, &data) != Success)
    return 0;
  pid_t pid = 0;
  // A window without the property still gives Success, with format 0 and count 0, so both are
  // checked. Xlib hands out items of format 32 as longs, eight bytes each on 64-bit Linux, hence
  // the unsigned long.
  if (data && format == 32 && count == 1) pid = pid_t(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// Whether a viewable window of that title of the process is on the display
// (tests of other folders share it).
bool windowShown(const std::string& title, pid_t owner) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  // Other tests share the display: a window may go between listing it and
  // reading it, an error that must not end this process.
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  bool found = false;
  // A std::function, because the lambda calls itself by name to go down the window tree. Once
  // found is set, the remaining calls return at once.
  std::function<void(Window)> visit = [&](Window window) {
    if (found) return;
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
      XWindowAttributes attributes;
      // IsViewable asks that the window and its ancestors are mapped, so a window that was created
      // but is not yet shown, or is hidden, does not count.
      if (title == name && windowPid(display, window) == owner &&
          XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable)
        found = true;
      XFree(name);
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    // Zero means that the window could not be queried, for example because it has just closed; its
    // branch is skipped and the walk goes on.
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) visit(children[i]);
    if (children) XFree(children);
  };
  visit(DefaultRootWindow(display));
  // Errors still on their way must arrive while the ignoring handler is set; the handler holds for
  // the whole process, so it is put back afterwards.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return found;
}

bool waitFor(const std::function<bool()>& condition, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline, for a condition that came true during the final sleep. With
  // 0 seconds this is the single check.
  return condition();
}

// Empty lines inside the text are kept, but the final newline adds none: "a\n\nb\n" gives "a", ""
// and "b". Empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns null when the object cannot be made, after recording the failure; the tests therefore
// assert the result before using it. CLSCTX_LOCAL_SERVER puts the object in a process of its own,
// whose pid tells its window from others.
IMailSessionPtr createSession(const char* progId, const char* client, const std::string& library) {
  IMailSessionPtr session;
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
  EXPECT_EQ(session.CreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  if (session) {
    EXPECT_EQ(session->setClient(client, library), S_OK);
  }
  return session;
}

class SendFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the tests need a display (scripts/test.sh gives one)";
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    profile_ = std::make_unique<MailProfile>();
    // This text comes back as the message body in the tests below: after --body for the mail
    // layer, after body= for the fake client.
    mailtest::setUserElement("email/body", "The file is attached.");
    folder_ = bustest::SessionEnvironment::root() + "/send";
    // Both kinds of leftovers, release files and call records, would mislead a later test, so the
    // folder starts empty.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    profile_.reset();
    unsetenv("MAILTEST_FAKE_CLIENT");
    CoUninitialize();
  }
  std::unique_ptr<MailProfile> profile_;
  std::string folder_;
  // Held from before SetUp until after TearDown, since the program serves only while this mutex
  // exists.
  mailtest::TrayMutex tray_;
};

// Through the mail layer: its compose command is a script that records its
// arguments and waits until the test lets it go.
TEST_F(SendFileTest, TheWaitWindowShowsWhileTheClientComposes) {
  const std::string arguments = folder_ + "/arguments";
  const std::string release = folder_ + "/release";
  const std::string compose = folder_ + "/compose";
  // The script writes its arguments to a .part file and renames it, so once the file "arguments"
  // exists it is complete. It then waits for the release file, but at most 1200 times 0.05 s,
  // about a minute, so that it ends even when the test stops early.
  mailtest::writeFile(compose, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + arguments +
                                   ".part'\nmv '" + arguments + ".part' '" + arguments + "'\n" +
                                   "i=0; while [ ! -e '" + release + "' ] && [ $i -lt 1200 ]; do sleep 0.05; "
                                   "i=$((i+1)); done\n");
  ASSERT_EQ(chmod(compose.c_str(), 0755), 0);
  profile_->profile().composeCommand = compose;
  profile_->save();
  const std::string file = folder_ + "/report.pdf";
  mailtest::writeFile(file, "%PDF-1.4\n");

  for (const char* progId : {"QORMailSession.OutlookSession", "QORMailSession.SimpleMAPISession"}) {
    SCOPED_TRACE(progId);
    // Files of the previous round would spoil this one: old arguments would end the wait too soon,
    // and an old release would let the script go at once.
    fs::remove(arguments);
    fs::remove(release);
    IMailSessionPtr session = createSession(progId, "Microsoft Outlook", mailtest::mailLibrary());
    ASSERT_TRUE(session);
    const pid_t owner = mailtest::serverPid(session);
    ASSERT_GT(owner, 0);
    ASSERT_FALSE(windowShown(kCaption, owner));
    // sendFile blocks until the client is done, so it runs on a thread of its own while this one
    // watches the display. If an assertion below leaves the test, the future's destructor still
    // waits for that thread before the session goes.
    auto sending = std::async(std::launch::async, [&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      const HRESULT hr = session->sendFile(file, "bob@example.org", "Quarterly report");
      CoUninitialize();
      return hr;
    });
    EXPECT_TRUE(waitFor([&] { return windowShown(kCaption, owner); }, 30));
    ASSERT_TRUE(waitFor([&] { return fs::exists(arguments); }, 30));
    // A timeout after zero seconds shows that the call has not returned: it is still waiting for
    // the script.
    EXPECT_EQ(sending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(windowShown(kCaption, owner));
    mailtest::writeFile(release, "");
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(sending.get(), S_OK);
    // Checked without waitFor: the window must already be gone when sendFile returns, not some
    // time later.
    EXPECT_FALSE(windowShown(kCaption, owner));
    EXPECT_EQ(lines(mailtest::readFile(arguments)),
              (std::vector<std::string>{"--utf8", "--subject", "Quarterly report", "--body", "The file is attached.",
                                        "--attach", file, "mailto:bob@example.org"}));
  }
}

TEST_F(SendFileTest, TheClientsAnswers) {
  const std::string control = folder_ + "/fake-client";
  setenv("MAILTEST_FAKE_CLIENT", control.c_str(), 1);
  struct Case {
    const char* answers;
    HRESULT hr;
    std::vector<ULONG> flags;
  };
  // The flags are those of the MAPISendMail calls in order. Answer 3 leads to a second call, with
  // 9 in place of 8; answer 2 fails at once, with no second call. After "send 3", "send 2" there
  // are thus two calls and E_FAIL.
  const Case cases[] = {
      {"", S_OK, {8}},
      {"send 1\n", S_OK, {8}},                   // the user cancelled
      {"send 3\nsend 3\n", S_OK, {8, 9}},        // log-on refused twice: once more with the dialog
      {"send 3\nsend 2\n", E_FAIL, {8, 9}},
      {"send 2\n", E_FAIL, {8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    mailtest::writeFile(control, c.answers);
    // The record is removed so that it holds the calls of this row alone.
    fs::remove(control + ".calls");
    IMailSessionPtr session =
        createSession("QORMailSession.SimpleMAPISession", "Outlook Express", mailtest::fakeClientLibrary());
    ASSERT_TRUE(session);
    // Two rows expect the same failure entry, so the log is searched from here on.
    const size_t logStart = mailtest::mailLogSize();
    EXPECT_EQ(session->sendFile(folder_ + "/a.txt", "bob@example.org", "Subject line"), c.hr);
    std::vector<ULONG> flags;
    std::string sent;
    for (const std::string& line : lines(mailtest::readFile(control + ".calls"))) {
      if (line.rfind("MAPISendMail ", 0) != 0) continue;
      // The prefix "MAPISendMail " has 13 characters, so the number starts at index 13; stoul
      // stops at the space after it.
      flags.push_back(ULONG(std::stoul(line.substr(13))));
      // The last call wins, so after a refused log-on it is the repeated message that is compared
      // below.
      sent = line;
    }
    EXPECT_EQ(flags, c.flags);
    EXPECT_NE(sent.find(" subject=Subject line recipients=1 name=bob@example.org address=SMTP:bob@example.org "
                        "class=1 files=1 path=" + folder_ + "/a.txt body=The file is attached."),
              std::string::npos)
        << sent;
    // The entry must appear exactly when the call fails: a cancelled message or a log-on refused
    // twice leaves no such line.
    EXPECT_EQ(mailtest::loggedSince(logStart, "MAPISendMail failed, result = 0x2"), c.hr == E_FAIL);
    EXPECT_FALSE(windowShown(kCaption, mailtest::serverPid(session)));
  }

  // Neither file nor recipient: the message opens empty.
  mailtest::writeFile(control, "");
  fs::remove(control + ".calls");
  IMailSessionPtr session =
      createSession("QORMailSession.SimpleMAPISession", "Outlook Express", mailtest::fakeClientLibrary());
  ASSERT_TRUE(session);
  // An empty address must give no recipient at all, and an empty path no file, rather than entries
  // with empty names.
  EXPECT_EQ(session->sendFile("", "", ""), S_OK);
  EXPECT_NE(mailtest::readFile(control + ".calls").find("MAPISendMail 8 subject= recipients=0 files=0 body="),
            std::string::npos);
}

TEST_F(SendFileTest, ALibraryWithoutSendMailFailsWithoutTheWindow) {
  IMailSessionPtr session = createSession("QORMailSession.SimpleMAPISession", "Outlook Express",
                                          mailtest::fakeClientLibraryWithoutSend());
  ASSERT_TRUE(session);
  const size_t logStart = mailtest::mailLogSize();
  EXPECT_EQ(session->sendFile(folder_ + "/a.txt", "bob@example.org", "x"), E_FAIL);
  // The log entry shows that the missing function is the cause, since a failed send gives E_FAIL
  // too.
  EXPECT_TRUE(mailtest::loggedSince(logStart, "GetProcAddress(MAPISendMail)"));
  EXPECT_FALSE(windowShown(kCaption, mailtest::serverPid(session)));
}

}  // namespace
