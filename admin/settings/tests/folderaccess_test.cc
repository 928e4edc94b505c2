// The Folder Access and Confirm Password dialogs in process on the test's
// display, driven from a second thread; the accounts they store, in the
// credential store of the build tree's indexing service on a bus of the
// test's own; and the logon check against a private smbd on 127.0.0.1.
#include "admin/settings/folderaccess.h"
#include "admin/settings/pagebox.h"
#include "admin/settings/secrets.h"
#include "admin/settings/tests/sheetdriver.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/win/mounts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Makes an absolute path from one relative to the build tree, so the session registers the service
// built there and not an installed one.
std::string built(const std::string& relative) { return std::string(LUMORA_BUILD_DIR) + "/" + relative; }

// Sets up the folders and the bus shared by all tests of this program; the tests reach its folder
// through root().
class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("folderaccess-test", kWithBus) {}

 protected:
  void prepareFolders() override {
    fs::create_directories(root() + "/state/Brevimark/Lumora");
    bustest::writeFile(root() + "/state/Brevimark/Lumora/system.xml",
                       "<properties><stores><storage class='documents' type='jet' name='docs.qzstore' "
                       "selected='true'/></stores></properties>");
  }
  void setUpSession() override {
    std::string err;
    // A failed ASSERT returns from this function at once, so COM is initialised only after the
    // service has been registered.
    ASSERT_TRUE(bustest::registerServer(built("indexsvc/qorLumoraSvc"), &err)) << err;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
};

// Runs during static initialisation, which gets the environment registered before the tests start.
// Googletest owns the object and deletes it, so nothing here may do so.
const auto* const gSession = ::testing::AddGlobalTestEnvironment(new Session);

// Lets code outside the environment class, such as Smbd and the test bodies, build paths under the
// session's folder.
const std::string& root() { return bustest::SessionEnvironment::root(); }

using admintest::waitFor;

// The Folder Access dialog once it has set itself up (its check box is
// checked by then); null after 20 s.
HWND findAccessDialog() {
  // Looked up afresh on each try and kept outside the lambda, so the last handle found is still
  // there after the wait.
  HWND window = nullptr;
  waitFor([&] {
    window = FindWindowW(nullptr, "Folder Access");
    return window && IsDlgButtonChecked(window, CFolderAccessDlg::kValidate) == BST_CHECKED;
  });
  // The wait can also end by running out with a window that is found but not yet set up. Testing
  // the box again turns that case into null.
  return window && IsDlgButtonChecked(window, CFolderAccessDlg::kValidate) == BST_CHECKED ? window : nullptr;
}

// What the dialogs showed, and what the checks were given.
struct Seen {
  // Guards the members below: the hooks fill them while the dialog runs on one thread, and the
  // driver reads the messages from another.
  std::mutex lock;
  std::vector<std::string> messages;
  std::vector<std::string> validated;  // domain|user|password
  int confirms = 0;
};

// Fixture for the dialog tests. The page box hook and the dialog's validator and confirmer are set
// globally, so each test begins with its own message hook and leaves none of the three behind.
class FolderAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records the text and answers OK at once, so no message box waits for a user while the dialog
    // is being driven.
    setPageBoxHook([this](HWND, const std::string& text, const std::string&, UINT) {
      std::lock_guard<std::mutex> hold(seen_.lock);
      seen_.messages.push_back(text);
      return IDOK;
    });
  }
  void TearDown() override {
    // The hooks refer to this fixture and to locals of the test body, so they must be gone before
    // the next test runs.
    setPageBoxHook(nullptr);
    CFolderAccessDlg::setValidator(nullptr);
    CFolderAccessDlg::setConfirmer(nullptr);
  }
  size_t messageCount() {
    std::lock_guard<std::mutex> hold(seen_.lock);
    return seen_.messages.size();
  }
  std::string lastMessage() {
    std::lock_guard<std::mutex> hold(seen_.lock);
    // Returns a copy made under the lock; a reference could change while the caller compares it.
    // Empty when no message has come yet.
    return seen_.messages.empty() ? std::string() : seen_.messages.back();
  }
  // Runs the dialog here; `drive` works it from a second thread.
  INT_PTR run(CFolderAccessDlg& dialog, const std::function<void(HWND)>& drive) {
    // Has to start before DoModal, which blocks this thread until the dialog ends.
    std::thread driver([&] {
      HWND window = findAccessDialog();
      EXPECT_TRUE(window);
      if (!window) return;
      drive(window);
      // A script that leaves the dialog open would keep DoModal from returning, so the dialog is
      // cancelled here. The result is then not IDOK, which the caller can check.
      if (IsWindow(window)) PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
    });
    const INT_PTR result = dialog.DoModal(nullptr);
    // The thread uses this frame's arguments by reference, so it must finish before the function
    // returns.
    driver.join();
    return result;
  }
  // Types and presses OK; true when the dialog is still open afterwards
  // (a message was shown or it closed).
  bool submit(HWND window, const std::string& user, const std::string& password, bool validate) {
    // Taken before OK is pressed, so that only a message caused by this submission ends the wait.
    const size_t before = messageCount();
    SetDlgItemTextW(window, CFolderAccessDlg::kUser, user.c_str());
    SetDlgItemTextW(window, CFolderAccessDlg::kPassword, password.c_str());
    CheckDlgButton(window, CFolderAccessDlg::kValidate, validate ? BST_CHECKED : BST_UNCHECKED);
    // Posted, not sent: the dialog's own thread handles OK while this one goes on to watch for the
    // outcome.
    PostMessageW(window, WM_COMMAND, IDOK, 0);
    // False when the dialog has closed, but also when the wait runs out. A caller expecting a
    // close should therefore check the dialog's result too.
    return waitFor([&] { return messageCount() > before || !IsWindow(window); }) && IsWindow(window);
  }
  Seen seen_;
};

TEST_F(FolderAccess, TheChecksAndTheirMessages) {
  int validation = 0;
  std::string confirmed;
  // Stands in for the logon check. It answers with whatever `validation` holds at that moment, so
  // the script can change the answer between submissions: 0 refuses the account, -1 means the
  // check cannot tell.
  CFolderAccessDlg::setValidator([&](const std::string&, const std::string& domain, const std::string& user,
                                     const std::string& password) {
    std::lock_guard<std::mutex> hold(seen_.lock);
    seen_.validated.push_back(domain + "|" + user + "|" + password);
    return validation;
  });
  // Stands in for the Confirm Password dialog: hands back `confirmed` as the password typed the
  // second time and counts how often it was asked.
  CFolderAccessDlg::setConfirmer([&](HWND, std::string& password) {
    std::lock_guard<std::mutex> hold(seen_.lock);
    ++seen_.confirms;
    password = confirmed;
    return INT_PTR(IDOK);
  });
  CFolderAccessDlg dialog("/mnt/srv/share", "", "");
  const INT_PTR result = run(dialog, [&](HWND window) {
    char shown[256] = {};
    GetDlgItemTextW(window, CFolderAccessDlg::kPath, shown, sizeof shown);
    EXPECT_STREQ(shown, "/mnt/srv/share");
    EXPECT_EQ(IsDlgButtonChecked(window, CFolderAccessDlg::kValidate), BST_CHECKED);
    // A domain with nothing after the backslash is stopped before the validator is called, so it
    // leaves no entry in `validated`.
    EXPECT_TRUE(submit(window, "corp\\", "pw", true));
    EXPECT_EQ(lastMessage(), CFolderAccessDlg::kNoUserName);
    validation = 0;
    // The name is split at the last backslash: the validator gets domain "corp\sales" and user
    // "ann".
    EXPECT_TRUE(submit(window, "corp\\sales\\ann", "wrong", true));
    EXPECT_EQ(lastMessage(), CFolderAccessDlg::kInvalidAccount);
    // Not checked: the password is typed again; a mismatch keeps the dialog.
    confirmed = "other";
    EXPECT_TRUE(submit(window, "corp\\ann", "right", false));
    EXPECT_EQ(lastMessage(), CFolderAccessDlg::kNoMatch);
    // A check that cannot tell goes the same way; equal passwords end it.
    validation = -1;
    confirmed = "right";
    EXPECT_FALSE(submit(window, "corp\\ann", "right", true));
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(dialog.user, "corp\\ann");
  EXPECT_EQ(dialog.password, "right");
  std::lock_guard<std::mutex> hold(seen_.lock);
  // Four submissions give two checks: the first had no user name and the third had the box
  // unchecked.
  EXPECT_EQ(seen_.validated, (std::vector<std::string>{"corp\\sales|ann|wrong", "corp|ann|right"}));
  // The third submission was confirmed because it was unchecked, the fourth because the validator
  // answered -1. The refused account never got that far.
  EXPECT_EQ(seen_.confirms, 2);
}

TEST_F(FolderAccess, AskingStoresOnOkOnlyAndEmptyPasswordsMatch) {
  CFolderAccessDlg::setConfirmer([](HWND, std::string& password) {
    password.clear();
    return INT_PTR(IDOK);
  });
  // Clears any account kept for this folder, so what is found afterwards was stored by this run.
  removeScopeSecrets("/mnt/Srv/Share");
  // askFolderAccount makes and runs the dialog itself, so run() cannot be used and the test brings
  // its own driver thread.
  std::thread driver([&] {
    HWND window = findAccessDialog();
    ASSERT_TRUE(window);
    EXPECT_FALSE(submit(window, "corp\\ann", "", false));
    if (IsWindow(window)) PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
  });
  EXPECT_TRUE(askFolderAccount(nullptr, "/mnt/Srv/Share"));
  driver.join();
  MSXML2::IXMLDOMElementPtr account = findSecretsScope("/mnt/Srv/Share");
  ASSERT_TRUE(account);
  // The one text "corp\ann" is stored as two attributes, domain and user.
  EXPECT_EQ(_bstr_t(account->getAttribute("domain")).str(), "corp");
  EXPECT_EQ(_bstr_t(account->getAttribute("user")).str(), "ann");
  EXPECT_EQ(_bstr_t(account->getAttribute("password")).str(), "");

  // Cancelled: the store keeps what it had; a known account is shown.
  std::thread canceller([&] {
    HWND window = findAccessDialog();
    ASSERT_TRUE(window);
    char user[256] = {};
    GetDlgItemTextW(window, CFolderAccessDlg::kUser, user, sizeof user);
    EXPECT_STREQ(user, "corp\\ann");
    // Typed so that a store wrongly written on Cancel would show "other" in the last check instead
    // of "ann".
    SetDlgItemTextW(window, CFolderAccessDlg::kUser, "other");
    PostMessageW(window, WM_COMMAND, IDCANCEL, 0);
  });
  EXPECT_FALSE(askFolderAccount(nullptr, "/mnt/Srv/Share", "corp\\ann", ""));
  canceller.join();
  EXPECT_EQ(_bstr_t(findSecretsScope("/mnt/Srv/Share")->getAttribute("user")).str(), "ann");
}

// ---------------------------------------------------------------- the logon check

// smbd on 127.0.0.1 at a port of its own, sharing a folder to root with a
// password of its own.
class Smbd {
 public:
  bool start(std::string* why) {
    // Without root or the two programs the test is skipped through `why`, not failed.
    if (geteuid() != 0 || !fs::exists("/usr/sbin/smbd") || !fs::exists("/usr/bin/smbpasswd")) {
      *why = "smbd needs root and the samba package";
      return false;
    }
    dir_ = root() + "/smbd";
    fs::create_directories(dir_ + "/share");
    fs::create_directories(dir_ + "/private");
    // Derived from the process id to keep parallel runs apart, within 20000 to 39999: process
    // 54321 gets 20000 + 14321 = 34321.
    port_ = 20000 + int(getpid() % 20000);
    conf_ = dir_ + "/smb.conf";
    // Keeps the server's databases, locks and logs under the session's folder and its port on
    // loopback. "map to guest = never" matters to the test: a bad password or unknown user must be
    // refused, not let in as a guest.
    bustest::writeFile(conf_, "[global]\n"
                              "workgroup = CORP\n"
                              "server role = standalone server\n"
                              "smb ports = " + std::to_string(port_) + "\n"
                              "interfaces = 127.0.0.1\n"
                              "bind interfaces only = yes\n"
                              "disable netbios = yes\n"
                              "map to guest = never\n"
                              "passdb backend = tdbsam:" + dir_ + "/private/passdb.tdb\n"
                              "private dir = " + dir_ + "/private\n"
                              "lock directory = " + dir_ + "\n"
                              "state directory = " + dir_ + "\n"
                              "cache directory = " + dir_ + "\n"
                              "pid directory = " + dir_ + "\n"
                              "ncalrpc dir = " + dir_ + "/ncalrpc\n"
                              "log file = " + dir_ + "/log.%m\n"
                              "[share]\n"
                              "path = " + dir_ + "/share\n"
                              "read only = yes\n"
                              "valid users = root\n");
    // With -s smbpasswd reads the new password and its repetition from standard input, hence the
    // two equal lines. -c points it at the private configuration, so the account goes into that
    // database and not the system's.
    const std::string add = "printf 'Secret-1\\nSecret-1\\n' | /usr/bin/smbpasswd -c '" + conf_ +
                            "' -a -s root > '" + dir_ + "/smbpasswd.log' 2>&1";
    if (std::system(add.c_str()) != 0) {
      *why = "smbpasswd failed: " + bustest::readFile(dir_ + "/smbpasswd.log");
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Gives the server a process group of its own, led by pid_, so the destructor can signal it
      // together with its children. --no-process-group below keeps smbd from making another, and
      // --foreground keeps pid_ the server itself.
      setpgid(0, 0);
      execl("/usr/sbin/smbd", "smbd", "--foreground", "--no-process-group", "-s", conf_.c_str(), nullptr);
      // Reached only if execl fails. _exit leaves without running the exit handlers and flushing
      // the buffers copied from the test process.
      _exit(127);
    }
    // Tries to connect until the server accepts, with a new socket each time, since one whose
    // connect failed cannot be relied on for another try.
    const bool listening = waitFor([&] {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(uint16_t(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(s);
      return ok;
    }, 30);
    if (!listening) *why = "smbd did not listen";
    return listening;
  }
  ~Smbd() {
    // pid_ is still -1 if start() stopped before the fork or the fork failed. Without this test,
    // -pid_ would be 1 and the signal would go to the init process.
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      // Reaches the child even if it has not yet made its group, when the signal to the group
      // finds nobody.
      kill(pid_, SIGTERM);
      int status = 0;
      // Waits for the server to end, so no zombie is left.
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  std::string dir_, conf_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(ValidateLogon, AgainstTheServerOfTheMount) {
  Smbd smbd;
  std::string why;
  if (!smbd.start(&why)) GTEST_SKIP() << why;
  const std::string mounted = root() + "/mnt/share";
  fs::create_directories(mounted + "/docs");
  // A made-up mount table in the mountinfo layout; nothing is really mounted. The cifs line leads
  // the check to the private server through its port option, and the nfs4 and ext4 lines give
  // paths with no SMB server behind them.
  mounts::setMountInfoForTesting("20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                 "40 20 0:50 / " + mounted + " rw - cifs //127.0.0.1/share rw,port=" +
                                 std::to_string(smbd.port()) + "\n"
                                 "41 20 0:51 / " + root() + "/mnt/nfs rw - nfs4 srv:/x rw\n");
  // Expected results: 1 for an accepted logon, 0 for a refused one, -1 where the check cannot
  // tell. The last path lies under neither share, so only the ext4 root covers it.
  const struct {
    std::string path;
    const char *domain, *user, *password;
    int result;
  } cases[] = {
      {mounted + "/docs", "CORP", "root", "Secret-1", 1},
      {mounted, "", "root", "Secret-1", 1},
      {mounted + "/docs", "CORP", "root", "wrong", 0},
      {mounted + "/docs", "CORP", "nobody-here", "x", 0},
      {root() + "/mnt/nfs/a", "CORP", "root", "Secret-1", -1},
      {root() + "/local", "CORP", "root", "Secret-1", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validateLogon(c.path, c.domain, c.user, c.password), c.result) << c.path << " " << c.user << "/"
                                                                            << c.password;
  // Takes the made-up table away again, so it does not reach later tests in this process.
  mounts::setMountInfoForTesting(std::nullopt);
}

}  // namespace
