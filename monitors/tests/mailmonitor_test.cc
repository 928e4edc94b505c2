// The mail monitor's cycle in this process, over the real settings servers,
// the mail store of the session and the stand-in Outlook session of
// mail_support.h listing a mailbox the test writes. The e-mail catalog is
// paused, so that no indexer is started.
#include "mail_support.h"
#include "monitors/qorMail/mailmanager.h"
#include "monitors/qorMail/mailmonitor.h"
#include "monitors/qorMail/mailstore.h"
#include "monitors/qorMail/mailstorefactory.h"
#include "runtime/datetime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

namespace fs = std::filesystem;
using mailtest::Message;

namespace {

const std::string kMore =
    "<CIS><catalogs><catalog catalog-type='email' paused='true'/></catalogs></CIS>"
    "<email rescan-catalog='false'/>";

TEST(MailMonitorRules, CheckSizes) {
  struct Case {
    LONG rate, messages, checkSize;
  };
  for (const Case& c : {Case{400, 20000, 1000}, Case{400, 10500, 550}, Case{400, 8000, 400},
                        Case{400, 0, 400}, Case{1, 1000, 50},
                        // A twentieth that rounds to 0 would lift the bound.
                        Case{1, 40, 1}, Case{20, 480, 20}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.messages));
    EXPECT_EQ(CMailMonitor::checkSizeFor(c.rate, c.messages), c.checkSize);
  }
}

TEST(MailMonitorRules, ACycleWaitsWhileMoreThanHalfACheckSizeIsUnfiltered) {
  EXPECT_FALSE(CMailMonitor::backlogged(275, 550, 400));
  EXPECT_TRUE(CMailMonitor::backlogged(276, 550, 400));
  // Before the first listing the message rate stands in.
  EXPECT_FALSE(CMailMonitor::backlogged(200, 0, 400));
  EXPECT_TRUE(CMailMonitor::backlogged(201, 0, 400));
}

// Stubs of the e-mail folder by name ("34/rx1234.qzm").
std::map<std::string, fs::path> stubs(const std::string& folder) {
  std::map<std::string, fs::path> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().extension() == ".qzm")
      found[fs::relative(entry.path(), folder).string()] = entry.path();
  return found;
}

// A local date as an OLE date.
DATE localDate(int year, int month, int day, int hour, int minute) {
  return CMapiDateTime(year, month, day, hour, minute, 0).toVariantTime();
}

class MailMonitorTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_NO_FATAL_FAILURE(
        mailtest::useMailSession(mailtest::systemSettings(GetParam(), kMore), true));
    ASSERT_NO_FATAL_FAILURE(mailtest::setUserEmail(
        "enabled='true' message-rate='400' check-interval='1' idle-trigger='1'"));
    mailtest::mailbox().reset();
    {
      std::lock_guard<std::mutex> hold(mailtest::clients().lock);
      mailtest::clients().enabled = "Microsoft Outlook";
    }
    folder_ = mailtest::emailFolder();
    fs::remove_all(folder_ + ".system");
    fs::remove_all(folder_);
    factory_ = std::make_unique<CMailStoreFactory>();
    store_ = CMailStoreFactory::getStore();
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(monitor_.initInstance());
  }
  void TearDown() override {
    monitor_.exitInstance();
    factory_.reset();
  }

  void setMessages(const std::vector<Message>& messages) {
    std::lock_guard<std::mutex> hold(mailtest::mailbox().lock);
    mailtest::mailbox().messages = messages;
  }
  bool cycle() { return monitor_.cycle(*store_, checkSize_); }

  std::string folder_;
  std::unique_ptr<CMailStoreFactory> factory_;
  CMailStore* store_ = nullptr;
  CMailMonitor monitor_;
  LONG checkSize_ = 0;
};

TEST_P(MailMonitorTest, ACycleStubsNewMessagesAndACompleteOneDeletesVanishedOnes) {
  const DATE winter = localDate(2004, 1, 15, 9, 30);
  const DATE summer = localDate(2004, 7, 15, 9, 30);
  setMessages({{"<One@Host>", winter, false, ""},
               {"<Two@Host>", summer, true, ""},
               {"<Three@Host>", summer - 1, false, ""}});
  ASSERT_TRUE(cycle());
  auto found = stubs(folder_);
  ASSERT_EQ(found.size(), 3u);
  for (const auto& [name, path] : found) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"((\d\d)/[rs]x(\d+)\.qzm)")));
    EXPECT_EQ(fs::file_size(path), 0u);
  }
  const CLumoraDocument one = store_->getDocument("r<one@host>");
  EXPECT_EQ(one.getProperty("message-id"), "<One@Host>");
  EXPECT_EQ(one.getProperty("short-stub"), "true");
  const std::string oneStub = CMailManager::stubPath(*store_, folder_, "r<one@host>");
  ASSERT_TRUE(fs::exists(oneStub));
  // The message's local time, as UTC, is the file's time (New York: -5 h
  // in January, -4 h in July).
  struct stat info {};
  ASSERT_EQ(stat(oneStub.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1074177000);
  const std::string twoStub = CMailManager::stubPath(*store_, folder_, "s<two@host>");
  ASSERT_EQ(stat(twoStub.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1089898200);
  EXPECT_EQ(store_->getTotalMessageCount(), 3);

  // Gone from the mailbox: gone after the next complete listing.
  setMessages({{"<Two@Host>", summer, true, ""}, {"<Three@Host>", summer - 1, false, ""}});
  ASSERT_TRUE(cycle());
  EXPECT_FALSE(fs::exists(oneStub));
  EXPECT_FALSE(store_->containsKey("r<one@host>"));
  EXPECT_EQ(stubs(folder_).size(), 2u);
}

TEST_P(MailMonitorTest, AnIncompleteListingDeletesNothing) {
  const DATE date = localDate(2005, 3, 1, 12, 0);
  setMessages({{"a", date, false, ""}, {"b", date + 1, false, ""}});
  ASSERT_TRUE(cycle());
  ASSERT_EQ(stubs(folder_).size(), 2u);

  // The session reports the listing incomplete (a message it could not
  // read): what it did list is stubbed, nothing unlisted is deleted.
  setMessages({{"a", date, false, ""}, {"c", date + 2, false, ""}});
  mailtest::mailbox().complete = false;
  EXPECT_FALSE(cycle());
  EXPECT_EQ(stubs(folder_).size(), 3u);
  EXPECT_TRUE(store_->containsKey("rb"));
  EXPECT_TRUE(store_->containsKey("rc"));

  // No client enabled: no session, no listing.
  mailtest::mailbox().complete = true;
  {
    std::lock_guard<std::mutex> hold(mailtest::clients().lock);
    mailtest::clients().enabled = "";
  }
  EXPECT_FALSE(cycle());
  EXPECT_EQ(stubs(folder_).size(), 3u);
  EXPECT_TRUE(store_->containsKey("rb"));
  // Every session got the log-on before its listing.
  for (const std::string& logon : mailtest::mailbox().logons) EXPECT_EQ(logon, "user:quorvand");
}

// A stub that cannot be deleted (a folder stands at its path) keeps its
// record, so that a later cycle still finds it and deletes it; a stub
// already gone takes its record.
TEST_P(MailMonitorTest, AStubThatCannotBeDeletedKeepsItsRecord) {
  const DATE date = localDate(2005, 3, 1, 12, 0);
  setMessages({{"a", date, false, ""}, {"b", date + 1, false, ""}, {"c", date + 2, false, ""}});
  ASSERT_TRUE(cycle());
  const std::string a = CMailManager::stubPath(*store_, folder_, "ra");
  const std::string b = CMailManager::stubPath(*store_, folder_, "rb");
  ASSERT_TRUE(fs::remove(a));
  ASSERT_TRUE(fs::create_directories(a + "/held"));
  ASSERT_TRUE(fs::remove(b));

  setMessages({{"c", date + 2, false, ""}});
  ASSERT_TRUE(cycle());
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_TRUE(store_->containsKey("ra"));
  EXPECT_FALSE(store_->containsKey("rb"));

  fs::remove_all(a);
  std::ofstream(a).put('x');
  ASSERT_TRUE(cycle());
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(store_->containsKey("ra"));
  EXPECT_EQ(stubs(folder_).size(), 1u);
}

TEST_P(MailMonitorTest, TheCheckSizeBoundsACycleAndTheBacklogSkipsOne) {
  ASSERT_NO_FATAL_FAILURE(mailtest::setUserEmail(
      "enabled='true' message-rate='2' check-interval='1' idle-trigger='1'"));
  monitor_.setPerformance();
  const DATE date = localDate(2006, 5, 1, 8, 0);
  setMessages({{"m1", date + 1, false, ""},
               {"m2", date + 2, false, ""},
               {"m3", date + 3, false, ""},
               {"m4", date + 4, false, ""},
               {"m5", date + 5, false, ""}});
  ASSERT_TRUE(cycle());
  EXPECT_TRUE(store_->containsKey("rm5"));
  EXPECT_TRUE(store_->containsKey("rm4"));
  EXPECT_EQ(stubs(folder_).size(), 2u);
  // Two unfiltered stubs are more than half the check size of 2.
  EXPECT_FALSE(cycle());
  EXPECT_EQ(stubs(folder_).size(), 2u);
  store_->setFiltered("rm5", true);
  store_->setFiltered("rm4", true);
  ASSERT_TRUE(cycle());
  EXPECT_TRUE(store_->containsKey("rm3"));
  EXPECT_TRUE(store_->containsKey("rm2"));
  EXPECT_FALSE(store_->containsKey("rm1"));
}

// Stubs the indexer has fetched stay fetched when the store is made anew
// (the program started again): the next cycle is not held back by them.
TEST_P(MailMonitorTest, FetchedStubsDoNotHoldBackACycleAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(mailtest::setUserEmail(
      "enabled='true' message-rate='2' check-interval='1' idle-trigger='1'"));
  monitor_.setPerformance();
  const DATE date = localDate(2006, 5, 1, 8, 0);
  setMessages({{"m1", date + 1, false, ""}, {"m2", date + 2, false, ""}});
  ASSERT_TRUE(cycle());
  store_->setFiltered("rm1", true);
  store_->setFiltered("rm2", true);
  store_->endCycle();
  monitor_.exitInstance();
  factory_.reset();
  ASSERT_EQ(CMailStoreFactory::getStore(), nullptr);

  factory_ = std::make_unique<CMailStoreFactory>();
  store_ = CMailStoreFactory::getStore();
  ASSERT_NE(store_, nullptr);
  ASSERT_TRUE(monitor_.initInstance());
  monitor_.setPerformance();
  checkSize_ = 0;
  setMessages({{"m1", date + 1, false, ""}, {"m2", date + 2, false, ""}, {"m3", date + 3, false, ""}});
  ASSERT_TRUE(cycle());
  EXPECT_TRUE(store_->containsKey("rm3"));
  EXPECT_EQ(stubs(folder_).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Stores, MailMonitorTest, ::testing::Values("xml", "jet"));

// ---------------------------------------------------------------- the thread

class MailMonitorThreadTest : public MailMonitorTest {};

TEST_P(MailMonitorThreadTest, TheThreadCyclesOnItsIntervalAndOnAWakeUp) {
  ASSERT_NO_FATAL_FAILURE(mailtest::setUserEmail(
      "enabled='true' message-rate='400' check-interval='100' idle-trigger='1' turbo='true'"));
  const DATE date = localDate(2006, 5, 1, 8, 0);
  setMessages({{"m1", date, false, ""}});
  auto monitor = std::make_unique<CMailMonitor>();
  monitor->start();
  // The first cycle runs at once.
  ASSERT_TRUE(mailtest::waitFor([&] { return stubs(folder_).size() == 1; }));
  EXPECT_FALSE(monitor->isInterrupted(0));
  setMessages({{"m1", date, false, ""}, {"m2", date + 1, false, ""}});
  HANDLE wakeup = CreateEventW(nullptr, TRUE, FALSE, CMailMonitor::kWakeupEventName);
  SetEvent(wakeup);
  CloseHandle(wakeup);
  EXPECT_TRUE(mailtest::waitFor([&] { return stubs(folder_).size() == 2; }));
  EXPECT_TRUE(monitor->stop(30000));
  EXPECT_TRUE(monitor->isInterrupted(0));
}

TEST_P(MailMonitorThreadTest, TheIdleMonitorIsReplacedWhileOthersAsk) {
  // A trigger that changes before every wait makes the thread replace its
  // idle monitor each time, while two threads keep asking.
  auto monitor = std::make_unique<CMailMonitor>();
  std::atomic<bool> done{false};
  std::thread settings([&] {
    for (int i = 0; !done; ++i) {
      mailtest::setUserEmail("enabled='false' message-rate='400' check-interval='1' "
                             "idle-mode='true' turbo='true' idle-trigger='" +
                             std::to_string(1 + i % 2) + "'");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  monitor->start();
  std::atomic<long> asked{0};
  auto ask = [&] {
    while (!done) {
      monitor->isInterrupted(0);
      monitor->isIdle();
      ++asked;
    }
  };
  std::thread first(ask);
  std::thread second(ask);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  done = true;
  first.join();
  second.join();
  settings.join();
  EXPECT_GT(asked, 0);
  // The last settings written ask for idle mode; on a loaded machine the
  // thread may not have read them yet when the askers stop.
  EXPECT_TRUE(mailtest::waitFor([&] { return monitor->inIdleMode(); }));
  EXPECT_TRUE(monitor->stop(30000));
}

INSTANTIATE_TEST_SUITE_P(Xml, MailMonitorThreadTest, ::testing::Values("xml"));

}  // namespace
