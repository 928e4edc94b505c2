// Stubs opened from the desktop, end to end: under openbox on a display of
// the test's own, on a private bus with the settings servers, the real
// qorMonitor's mail and PIM roads list a Maildir and PIM profile written
// here through the real sessions and write the stubs; rundll32 then runs
// each as the desktop starts it, and the desktop's default applications,
// recording ones, receive what it opens.
#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/mail/mapi.h"
#include "platform/mail/testing/mailfixture.h"
#include "platform/win/kernel.h"
#include "settings/qorproperties.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <libical/ical.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/ui/tests/manageddisplay.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

using uitest::waitFor;

// The environment shared by the whole run. The constructor prepares what the bus must inherit, and
// setUpSession() then registers the servers and libraries that the test activates through COM.
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("shell-desktop", kWithBus, "SHELL_DESKTOP_KEEP") {
    // Before the bus starts: the sessions find the mail layer beside them
    // only once installed.
    const std::string layer = mailtest::libraryPath();
    // Cutting at the last slash leaves the library's folder, so "/x/y/libz.so" gives "/x/y". Any
    // earlier value is replaced, and processes started from here on inherit the new one.
    setenv("LD_LIBRARY_PATH", layer.substr(0, layer.rfind('/')).c_str(), 1);
  }

 protected:
  void setUpSession() override {
    std::string err;
    // A failed assertion returns from this function at once, so the first server that cannot be
    // registered is the one reported.
    for (const char* program : {"settings/qorProperties", "indexsvc/qorLumoraSvc", "monitors/qorMonitor",
                                "mailsession/qorMailSession", "pimsession/qorPimSession"})
      ASSERT_TRUE(bustest::registerServer(built(program), &err)) << program << ": " << err;
    ASSERT_TRUE(bustest::registerLibrary(mailtest::libraryPath(), false, &err)) << err;
    ASSERT_TRUE(bustest::registerLibrary(built("tools/libqortools.so"), false, &err)) << err;
  }
};

// googletest sets global environments up in the order they were added and tears them down in
// reverse. The display must stay above the session, so that it exists before the bus starts and
// goes after it has ended.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::ManagedDisplayEnvironment);
const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

std::string root() { return bustest::SessionEnvironment::root(); }
std::string readFile(const std::string& path) { return bustest::readFile(path); }
std::string recordLog() { return root() + "/opened.log"; }

// The desktop's default applications for the types the stubs open as: each
// writes its name and argument to the record.
void installRecorders() {
  const std::string recorder = root() + "/record.sh";
  // The script appends, so the record grows by one line for each opening, such as
  // "text|/path/to/file". The log's path stands in single quotes in the script and must not
  // contain one itself.
  bustest::writeFile(recorder, "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> '" + recordLog() + "'\n");
  fs::permissions(recorder, fs::perms::owner_all);
  // XDG_DATA_HOME and XDG_CONFIG_HOME must be set by now, as a std::string cannot be made from a
  // null pointer.
  const std::string applications = std::string(getenv("XDG_DATA_HOME")) + "/applications";
  fs::create_directories(applications);
  const std::map<std::string, std::string> types = {{"message", "message/rfc822"},
                                                    {"vcard", "text/vcard;text/x-vcard"},
                                                    {"calendar", "text/calendar"},
                                                    {"text", "text/plain"},
                                                    {"mailto", "x-scheme-handler/mailto"}};
  std::string defaults = "[Default Applications]\n";
  for (const auto& [name, mime] : types) {
    const std::string entry = "record-" + name + ".desktop";
    // "%u" hands the mail recorder the whole URI, while "%f" hands the others a local file path.
    // The test compares exactly these arguments.
    bustest::writeFile(applications + "/" + entry, "[Desktop Entry]\nType=Application\nName=Record " + name +
                                                       "\nExec=" + recorder + " " + name +
                                                       (name == "mailto" ? " %u" : " %f") +
                                                       "\nMimeType=" + mime + ";\nNoDisplay=true\n");
    // A list of types becomes one default per type: "text/vcard;text/x-vcard" gives two lines that
    // both name record-vcard.desktop.
    std::stringstream each(mime);
    for (std::string one; std::getline(each, one, ';');) defaults += one + "=" + entry + "\n";
  }
  const std::string config = getenv("XDG_CONFIG_HOME");
  fs::create_directories(config);
  bustest::writeFile(config + "/mimeapps.list", defaults);
}

// "name|argument" lines the recorders wrote.
std::vector<std::string> opened() {
  std::vector<std::string> lines;
  // Until something has been opened there is no log, and that counts as no lines, so callers can
  // take the size beforehand and poll it.
  std::istringstream in(fs::exists(recordLog()) ? readFile(recordLog()) : std::string());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A message with a text part and an attachment, a contact with an address
// that needs escaping, a task and a note.
void writeProfile(const std::string& base) {
  using mailtest::ProfileFixture;
  for (const char* sub : {"/Mail/cur", "/Mail/new", "/Mail/tmp", "/Calendar"}) fs::create_directories(base + sub);
  // In a Maildir name the part after ":2," holds the flags, and S marks the message as seen. The
  // subject, the text part and the attachment are what the test looks for again in the opened
  // copy.
  ProfileFixture::write(base + "/Mail/cur/1773100000.M1P1.host:2,S",
                        "From: Jane Doe <jane@example.org>\r\nTo: Bob <bob@example.org>\r\n"
                        "Subject: Tickets for the zeppelin tour\r\nDate: Tue, 03 Mar 2026 08:00:00 +0000\r\n"
                        "Message-ID: <zeppelin@example.org>\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                        "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSeats 4 and 5.\r\n"
                        "--b1\r\nContent-Type: text/plain; name=\"route.txt\"\r\n"
                        "Content-Disposition: attachment; filename=\"route.txt\"\r\n\r\nOver the lake.\r\n"
                        "--b1--\r\n");
  // The "&" and "?" in the address are legal there but have a meaning of their own in a mailto
  // URI, so the SendEmail case shows whether they are escaped.
  ProfileFixture::write(base + "/Contacts/jane.vcf",
                        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jane Doe\r\nN:Doe;Jane;;;\r\n"
                        "EMAIL;TYPE=INTERNET:a&b?c@x.test\r\nREV:2026-02-01T08:00:00Z\r\nEND:VCARD\r\n");
  mailtest::writeTaskAndNote(base);
  // An assertion in a helper leaves only the helper, so the caller has to wrap this function in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(mailtest::writeStoresProfile(base), S_OK);
}

// The stubs below a folder, by extension.
std::map<std::string, std::vector<std::string>> stubs(const std::string& folder) {
  std::map<std::string, std::vector<std::string>> out;
  std::error_code ec;
  // With the error code given, a folder that does not exist yet yields no entries instead of
  // throwing. That matters because this is polled while the monitor may not have created it.
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
    if (entry.is_regular_file()) out[entry.path().extension()].push_back(entry.path());
  return out;
}

// The getter is passed as a pointer to member, so the mail and the PIM folder are asked for by the
// same code.
std::string userFolder(HRESULT (IProperties::*get)(BSTR*)) {
  IPropertiesPtr user;
  EXPECT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  BSTR folder;
  EXPECT_EQ(((*user).*get)(&folder), S_OK);
  return std::string(folder);
}

// rundll32 as a desktop entry starts it; its exit status, 1000 and the
// signal that ended it, or -1 when it is still running after a minute (an
// error box nobody answers), then ended.
int rundll32(const std::string& entry, const std::string& text) {
  const std::string program = built("shell/rundll32/rundll32");
  // The library and the entry point travel as one argument joined by a comma, as rundll32 expects,
  // and the stub's path follows as a separate argument that may contain spaces.
  const std::string library = built("shell/libqorShell.so") + "," + entry;
  const pid_t pid = fork();
  if (pid == 0) {
    // The first path names the file to run and the second becomes argv[0]. The closing null needs
    // its cast because a variadic call does not convert it to a pointer.
    execl(program.c_str(), program.c_str(), library.c_str(), text.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl() failed. _exit() skips the exit handlers copied from the test
    // process, and the parent sees status 127, which fails the test's check for 0.
    _exit(127);
  }
  int status = 0;
  // WNOHANG makes waitpid() return 0 while the child still runs, so it can be polled. The call
  // that returns the pid also reaps the child and fills in the status.
  const bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60);
  if (!ended) {
    kill(pid, SIGKILL);
    // A killed child still has to be collected, or it would remain as a zombie.
    waitpid(pid, &status, 0);
    return -1;
  }
  // Exit statuses end at 255, so a value from 1000 up cannot be mistaken for one: a crash with
  // signal 11 gives 1011.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

std::string monitorLogs() {
  std::string out;
  std::error_code ec;
  // Besides "*.log" files this takes whatever lies directly in a folder named "Debug", and the
  // recorders' own opened.log is among the results.
  for (const auto& entry : fs::recursive_directory_iterator(root(), ec))
    if (entry.path().extension() == ".log" || entry.path().parent_path().filename() == "Debug")
      out += "---- " + entry.path().string() + "\n" + readFile(entry.path()) + "\n";
  return out;
}

// SetUp() stores the settings, writes the profile and installs the recorders before it starts
// either service, so that everything is in place when the monitor begins. TearDown() runs even if
// SetUp() stopped half way, which is why it checks the pointers and the handle before using them.
class DesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // The named mutex is created without being owned and exists as long as a handle to it is open.
    // It is closed only after the monitor has ended.
    tray_ = CreateMutexW(nullptr, FALSE, "Global\\QOR_Lumora_UI_Running");
    repository_ = root() + "/repository";
    fs::create_directories(repository_ + "/Debug");
    IqorPropertiesPtr system;
    ASSERT_EQ(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
    // The repository location set here puts the repository inside the test's own root, and the
    // copies are later expected in its "temp" folder.
    ASSERT_EQ(system->setXPath(
                  "/", _variant_t("<properties><stores>"
                                  "<storage class='email' type='jet' name='email.qzstore' selected='true'/>"
                                  "<storage class='pim' type='jet' name='pim.qzstore' selected='true'/>"
                                  "</stores><email rescan-catalog='false'/><pim rescan-catalog='false'/>"
                                  "<repository><user location='" +
                                  repository_ + "'/></repository></properties>")),
              S_OK);
    IqorPropertiesPtr user;
    ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(user->setXPath("/", _variant_t("<properties>"
                                             "<email enabled='true' client-name='Microsoft Outlook' "
                                             "check-interval='1' idle-trigger='1' message-rate='400' "
                                             "turbo='true'/>"
                                             "<pim check-interval='1' idle-trigger='1' item-rate='400' "
                                             "turbo='true'><contacts enabled='true'/><notes enabled='true'/>"
                                             "<tasks enabled='true'/></pim></properties>")),
              S_OK);
    ASSERT_NO_FATAL_FAILURE(writeProfile(root() + "/profile"));
    installRecorders();
    ASSERT_EQ(mail_.CreateInstance(CLSID_MailService, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(mail_->start(), S_OK);
    ASSERT_EQ(pim_.CreateInstance(CLSID_PimService, nullptr, CLSCTX_ALL), S_OK);
    ASSERT_EQ(pim_->start(), S_OK);
  }
  void TearDown() override {
    // The logs are printed first, while the files under the root are still as the failure left
    // them.
    if (HasFailure()) std::cerr << monitorLogs();
    if (mail_) mail_->stop();
    if (pim_) pim_->stop();
    // The interface pointers are released by hand because the members' destructors would run only
    // after CoUninitialize().
    mail_ = nullptr;
    pim_ = nullptr;
    const pid_t monitor = bustest::ownerPid("com.brevimark.Lumora.qorMonitor");
    if (monitor > 0) {
      // A monitor that does not end is recorded as a failure without leaving the function, so the
      // handle and COM are still cleaned up.
      EXPECT_TRUE(bustest::processEnds(monitor, 60000));
    }
    if (tray_) CloseHandle(tray_);
    CoUninitialize();
  }

  HANDLE tray_ = nullptr;
  std::string repository_;
  ILumoraControlPtr mail_, pim_;
};

}  // namespace

TEST_F(DesktopEndToEnd, StubsTheMonitorsWroteOpenInTheDesktopsApplications) {
  const std::string mailFolder = userFolder(&IProperties::getUserEmailPath);
  const std::string pimFolder = userFolder(&IProperties::getUserPimPath);
  // Each poll scans the folder afresh. Indexing the temporary map with an extension that is not
  // there adds an empty list, so the size is simply 0 until the stub appears.
  ASSERT_TRUE(waitFor([&] { return stubs(mailFolder)[".qzm"].size() == 1; }, 120)) << "no message stub";
  ASSERT_TRUE(waitFor(
      [&] {
        // One scan serves all three checks, so they describe the same moment.
        auto s = stubs(pimFolder);
        return s[".qzcontact"].size() == 1 && s[".qztask"].size() == 1 && s[".qznote"].size() == 1;
      },
      120))
      << "the PIM stubs are missing";
  // The map is const and so is read with at(), which would throw if an extension were missing. The
  // wait above has made sure that all three are there.
  const auto pim = stubs(pimFolder);

  // Each stub reaches its type's application as a copy in the repository's
  // "temp" folder; a contact's e-mail goes to the "mailto" handler.
  const struct {
    const char* entry;
    std::string stub;
    const char* application;
    // Text that the opened file must contain, or null where the argument is a URI and there is no
    // file to read.
    const char* holds;
  } cases[] = {
      {"OpenMessage", stubs(mailFolder)[".qzm"][0], "message", "zeppelin tour"},
      {"OpenPim", pim.at(".qzcontact")[0], "vcard", "a&b?c@x.test"},
      {"OpenPim", pim.at(".qztask")[0], "calendar", "SUMMARY:File taxes"},
      {"OpenPim", pim.at(".qznote")[0], "calendar", "SUMMARY:Call the plumber"},
      {"SendEmail", pim.at(".qzcontact")[0], "mailto", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.stub);
    // The program may exit before the desktop has run the recorder, so the record is polled until
    // it is one line longer than before, even after an exit status of 0.
    const size_t before = opened().size();
    EXPECT_EQ(rundll32(c.entry, c.stub), 0);
    ASSERT_TRUE(waitFor([&] { return opened().size() == before + 1; }, 30)) << "nothing was opened";
    const std::string line = opened().back();
    // The split is at the first bar, and recorder names contain none, so the argument is kept
    // whole even if it has a bar in it.
    const std::string name = line.substr(0, line.find('|')), argument = line.substr(line.find('|') + 1);
    EXPECT_EQ(name, c.application) << line;
    if (!c.holds) {
      // "&" becomes %26 and "?" becomes %3F, while the "@" stays. Left as it is, the "?" would end
      // the address and begin the header fields.
      EXPECT_EQ(argument, "mailto:a%26b%3Fc@x.test");
      continue;
    }
    EXPECT_EQ(fs::path(argument).parent_path(), repository_ + "/temp") << argument;
    EXPECT_NE(readFile(argument).find(c.holds), std::string::npos) << readFile(argument);
  }

  // The message's copy parses to the stored subject and its two parts.
  const std::string copy = opened()[0].substr(opened()[0].find('|') + 1);
  g_mime_init();
  GMimeStream* stream = g_mime_stream_file_open(copy.c_str(), "r", nullptr);
  ASSERT_NE(stream, nullptr) << copy;
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  ASSERT_NE(message, nullptr) << readFile(copy);
  EXPECT_STREQ(g_mime_message_get_subject(message), "Tickets for the zeppelin tour");
  ASSERT_TRUE(GMIME_IS_MULTIPART(message->mime_part));
  // The two parts are the text about the seats and the attached route.txt.
  EXPECT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(message->mime_part)), 2);
  g_object_unref(message);
  g_object_unref(parser);
  g_object_unref(stream);
  // The task's and the note's copies are calendars of one item each.
  for (size_t i : {2u, 3u}) {
    const std::string text = readFile(opened()[i].substr(opened()[i].find('|') + 1));
    icalcomponent* calendar = icalparser_parse_string(text.c_str());
    ASSERT_NE(calendar, nullptr) << text;
    // The sum accepts a to-do or a journal entry but only one in total, so one check serves both
    // files. It does not tell which of the two kinds was found.
    EXPECT_EQ(icalcomponent_count_components(calendar, ICAL_VTODO_COMPONENT) +
                  icalcomponent_count_components(calendar, ICAL_VJOURNAL_COMPONENT),
              1)
        << text;
    // The caller owns the parsed tree, and freeing the root frees the items in it.
    icalcomponent_free(calendar);
  }
}
