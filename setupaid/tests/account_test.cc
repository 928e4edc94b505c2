// ChooseAccount under Xvfb, driven by keys sent through XTest; and without
// a display.
#include "setupaid_test_support.h"

#include "platform/ui/window.h"
#include "../../platform/ui/tests/uitest.h"
#include "../../platform/ui/tests/xinput.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

namespace {

using setupaidtest::entry;

// Drives the real dialog on a private display and checks what reaches the caller's buffers. The
// dialog blocks the thread that opens it, so choose() makes the call on the test's thread while a
// second thread waits for the window and presses one key. The case without a display runs the
// command in a process of its own, whose environment can be stripped without disturbing this one.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// Same scan and same range as the picker's, so front() is the account that the dialog preselects.
std::vector<std::string> localAccounts() {
  std::vector<std::string> names;
  setpwent();
  while (passwd* entry = getpwent())
    if (entry->pw_uid >= 1000 && entry->pw_uid <= 60000) names.push_back(entry->pw_name);
  endpwent();
  return names;
}

using ChooseAccountFn = int32_t(char*, int32_t, char*, int32_t);

// ChooseAccount on this thread while another presses `keysym` on the
// picker once it shows.
int32_t choose(KeySym keysym, std::string* domain, std::string* account) {
  auto* chooseAccount = entry<ChooseAccountFn>("ChooseAccount");
  // -2 is outside the export's own answers, so a failed lookup cannot pass for a cancel or a
  // missing display.
  if (!chooseAccount) return -2;
  std::thread driver([&] {
    HWND picker = nullptr;
    ASSERT_TRUE(uitest::waitFor([&] {
      picker = FindWindowW(nullptr, "Select User");
      return picker && IsWindowVisible(picker);
    }, 60));
    uitest::XInput x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x.pointAt(picker));
    x.key(keysym);
  });
  const int32_t result = chooseAccount(domain->data(), int32_t(domain->size()), account->data(),
                                       int32_t(account->size()));
  driver.join();
  return result;
}

TEST(ChooseAccount, CancelLeavesBothBuffersAlone) {
  // The # filling shows up any write, zeros included.
  std::string domain(64, '#'), account(64, '#');
  EXPECT_EQ(choose(XK_Escape, &domain, &account), 0);
  EXPECT_EQ(domain, std::string(64, '#'));
  EXPECT_EQ(account, std::string(64, '#'));
}

TEST(ChooseAccount, TheChosenAccountAndTheHostComeBack) {
  const std::vector<std::string> accounts = localAccounts();
  if (accounts.empty()) GTEST_FAIL() << "this machine has no local user account to choose";
  std::string domain(64, '#'), account(64, '#');
  // Return takes the account the list shows first.
  ASSERT_EQ(choose(XK_Return, &domain, &account), 1);
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(std::string(domain.c_str()), host);
  EXPECT_EQ(std::string(account.c_str()), accounts.front());
  // c_str() stops at the first zero, so this checks separately that the rest of the buffer was
  // zeroed.
  EXPECT_EQ(account.find_first_not_of('\0', accounts.front().size()), std::string::npos);
}

TEST(ChooseAccount, WithoutADisplayThereIsNoPicker) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "DISPLAY=", 8) != 0 && strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
      env.push_back(*e);
  std::string out;
  EXPECT_EQ(bustest::run({setupaidtest::built("setupaid/setupaid"), "ChooseAccount"}, &out, nullptr,
                         &env),
            0);
  // The answer -1, then one empty line for each untouched buffer.
  EXPECT_EQ(out, "-1\n\n\n");
}

}  // namespace
