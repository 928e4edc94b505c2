// The document request and the persistent request queue: the XML form, the
// file kept in step with every change, and many threads at once.
#include "indexsvc/qorLumoraSvc/documentqueue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "svc_support.h"

namespace {

using namespace std::chrono_literals;

// How long a test waits for work of the saver thread, however busy the machine.
constexpr int kBound = 10000;
// Longer than any machine has been up (the steady clock starts at the boot).
constexpr std::chrono::milliseconds kLongerThanAnyUptime = std::chrono::hours(24 * 365 * 50);

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override { path = svctest::Session::get().stateFolder() + "/" + name() + ".xml"; }

  static std::string name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The requests the file holds now, as read by a queue of its own.
  size_t requestsInFile() {
    CDocumentQueue reader(path, log);
    if (!reader.load()) return 0;
    return reader.size();
  }

  CSimpleLogger log{"QTS", true, false};
  std::string path;
};

TEST_F(QueueTest, RequestTravelsAsItsElement) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->loadXML("<queue/>");
  CDocumentRequest request("/home/u/a \"b\" 'c'.txt", "1234", true, "local");
  MSXML2::IXMLDOMElementPtr element = request.toElement(document);
  EXPECT_EQ(element->get_xml(),
            "<document-request filename=\"/home/u/a &quot;b&quot; 'c'.txt\" catalog-type=\"local\" "
            "force=\"true\" id=\"1234\"/>");
  CDocumentRequest back(element);
  EXPECT_EQ(back.filename, request.filename);
  EXPECT_EQ(back.id, "1234");
  EXPECT_TRUE(back.force);
  EXPECT_EQ(back.catalogType, "local");
}

TEST_F(QueueTest, ForceIsTrueOnlyForExactlyTrue) {
  const struct {
    const char* attribute;
    bool force;
  } cases[] = {{"force='true'", true},   {"force='TRUE'", false}, {"force='1'", false},
               {"force='false'", false}, {"force=''", false},     {"", false}};
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  for (const auto& c : cases) {
    ASSERT_EQ(document->loadXML(std::string("<document-request filename='f' ") + c.attribute + "/>"),
              VARIANT_TRUE);
    CDocumentRequest request(document->get_documentElement());
    EXPECT_EQ(request.force, c.force) << c.attribute;
    EXPECT_EQ(request.id, "") << "a missing attribute reads as empty";
    EXPECT_EQ(request.filename, "f");
  }
}

TEST_F(QueueTest, MissingOrBrokenFileGivesTheEmptyQueue) {
  CDocumentQueue queue(path, log);
  EXPECT_FALSE(queue.load());
  EXPECT_TRUE(queue.hasQueue());
  EXPECT_EQ(queue.xml(), "<document-monitor><queue/></document-monitor>");

  svctest::writeFile(path, "<document-monitor><queue><document-request");
  EXPECT_FALSE(queue.load());
  EXPECT_TRUE(queue.hasQueue());
  EXPECT_EQ(queue.size(), 0u);

  // A well-formed file without "queue" loads, but takes no requests.
  svctest::writeFile(path, "<document-monitor/>");
  EXPECT_TRUE(queue.load());
  EXPECT_FALSE(queue.hasQueue());
}

// What a start cannot read it keeps, with its journal, and the empty queue
// it goes on with is saved beside it.
TEST_F(QueueTest, AFileThatCannotBeReadIsKeptAsideNotSavedOver) {
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string prefix = path.substr(folder.size() + 1) + ".unreadable-";
  auto keptNames = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      if (name.rfind(prefix, 0) == 0) names.push_back(entry.path());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string broken = "<document-monitor><queue><document-request filename='/u/a'";
  const std::string journal = "queue 1 2\n-0\n";
  svctest::writeFile(path, broken);
  svctest::writeFile(path + "-journal", journal);
  {
    CDocumentQueue queue(path, log, kLongerThanAnyUptime);
    EXPECT_FALSE(queue.recover());
    EXPECT_TRUE(queue.hasQueue());
    EXPECT_EQ(queue.size(), 0u);
    queue.append(CDocumentRequest("/u/new", "1", false, "local"));
    ASSERT_TRUE(svctest::waitFor([&] { return requestsInFile() == 1; }, kBound));
  }
  std::vector<std::string> kept = keptNames();
  ASSERT_EQ(kept.size(), 2u) << "the file and its journal";
  EXPECT_EQ(svctest::readFile(kept[0]), broken);
  EXPECT_EQ(kept[1], kept[0] + "-journal");
  EXPECT_EQ(svctest::readFile(kept[1]), journal);

  // A folder in its place, within the same second: the first kept file stays.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ::unlink((path + "-journal").c_str());
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  {
    CDocumentQueue queue(path, log, kLongerThanAnyUptime);
    EXPECT_FALSE(queue.recover());
    queue.append(CDocumentRequest("/u/other", "2", false, "local"));
    ASSERT_TRUE(svctest::waitFor([&] { return requestsInFile() == 1; }, kBound));
  }
  kept = keptNames();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(svctest::readFile(kept[0]), broken);
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                          [](const std::string& name) { return std::filesystem::is_directory(name); }),
            1);
}

TEST_F(QueueTest, EveryChangeReachesTheFileWithinTheInterval) {
  CDocumentQueue queue(path, log, 200ms);
  queue.load();
  queue.append(CDocumentRequest("/a", "1", false, "local"));
  ASSERT_TRUE(svctest::waitFor([&] { return requestsInFile() == 1; }, kBound));
  queue.append(CDocumentRequest("/b", "2", false, "local"));
  queue.append(CDocumentRequest("/c", "3", true, "email"));
  ASSERT_TRUE(svctest::waitFor([&] { return requestsInFile() == 3; }, kBound));
  queue.remove(queue.requests().front());
  ASSERT_TRUE(svctest::waitFor([&] { return requestsInFile() == 2; }, kBound));

  CDocumentQueue reader(path, log);
  ASSERT_TRUE(reader.load());
  std::vector<MSXML2::IXMLDOMNodePtr> left = reader.requests();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(CDocumentRequest(left[0]).filename, "/b");
  EXPECT_EQ(CDocumentRequest(left[1]).filename, "/c");
  EXPECT_TRUE(CDocumentRequest(left[1]).force);
}

TEST_F(QueueTest, TheFirstChangeIsSavedAtOnceHoweverLongTheInterval) {
  // An interval longer than the machine has been up: the first save must not
  // wait for it.
  CDocumentQueue queue(path, log, kLongerThanAnyUptime);
  queue.append(CDocumentRequest("/a", "1", false, "local"));
  EXPECT_TRUE(svctest::waitFor([&] { return requestsInFile() == 1; }, kBound));
}

TEST_F(QueueTest, ChangesOfABurstAreSavedTogether) {
  {
    CDocumentQueue queue(path, log, kLongerThanAnyUptime);
    queue.load();
    queue.append(CDocumentRequest("/first", "1", false, "local"));
    ASSERT_TRUE(svctest::waitFor([&] { return requestsInFile() == 1; }, kBound));
    for (int i = 0; i < 20; ++i)
      queue.append(CDocumentRequest("/burst" + std::to_string(i), "x", false, "local"));
    // Not before the interval: the saver has time to write them, and must not.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(requestsInFile(), 1u);
  }
  // Pending changes are written when the queue goes.
  EXPECT_EQ(requestsInFile(), 21u);
}

TEST_F(QueueTest, PendingChangesAreWrittenWhenTheQueueGoes) {
  {
    CDocumentQueue queue(path, log, std::chrono::hours(1));
    queue.append(CDocumentRequest("/a", "1", false, "local"));
    // The first change is saved at once; the second waits for the interval.
    ASSERT_TRUE(svctest::waitFor([&] { return requestsInFile() == 1; }, kBound));
    queue.append(CDocumentRequest("/b", "2", false, "local"));
  }
  EXPECT_EQ(requestsInFile(), 2u);
}

TEST_F(QueueTest, QueuedIdMatchesTheWholeFileName) {
  CDocumentQueue queue(path, log);
  queue.append(CDocumentRequest("/x/it's \"here\".txt", "first", false, "local"));
  queue.append(CDocumentRequest("/x/it's \"here\".txt", "second", false, "local"));
  queue.append(CDocumentRequest("/x/other.txt", "other", false, "local"));
  EXPECT_EQ(queue.queuedId("/x/it's \"here\".txt").value_or("none"), "first");
  EXPECT_EQ(queue.queuedId("/x/other.txt").value_or("none"), "other");
  EXPECT_FALSE(queue.queuedId("/x/it's").has_value());
  EXPECT_FALSE(queue.queuedId("/x/other.txt' or '1'='1").has_value());
}

TEST_F(QueueTest, QueuedIdFollowsTheLoadedFileAndEveryRemoval) {
  svctest::writeFile(path,
                     "<document-monitor><queue>"
                     "<document-request filename='/l/a' catalog-type='local' force='false' id='A1'/>"
                     "<document-request filename='/l/b' catalog-type='local' force='false' id='B1'/>"
                     "<document-request filename='/l/a' catalog-type='local' force='false' id='A2'/>"
                     "</queue></document-monitor>");
  CDocumentQueue queue(path, log);
  ASSERT_TRUE(queue.load());
  queue.append(CDocumentRequest("/l/b", "B2", false, "local"));
  std::vector<MSXML2::IXMLDOMNodePtr> requests = queue.requests();
  ASSERT_EQ(requests.size(), 4u);
  // After each removal (oldest first, then one from the middle): what the
  // index answers for each file, and the count.
  const struct {
    size_t remove;
    const char* a;
    const char* b;
    size_t left;
  } steps[] = {{0, "A2", "B1", 3}, {3, "A2", "B1", 2}, {1, "A2", "none", 1}, {2, "none", "none", 0}};
  EXPECT_EQ(queue.queuedId("/l/a").value_or("none"), "A1");
  EXPECT_EQ(queue.queuedId("/l/b").value_or("none"), "B1");
  for (const auto& step : steps) {
    queue.remove(requests[step.remove]);
    EXPECT_EQ(queue.queuedId("/l/a").value_or("none"), step.a) << step.remove;
    EXPECT_EQ(queue.queuedId("/l/b").value_or("none"), step.b) << step.remove;
    EXPECT_EQ(queue.size(), step.left) << step.remove;
  }
  // A second removal of one element changes nothing.
  queue.append(CDocumentRequest("/l/a", "A3", false, "local"));
  queue.remove(requests[0]);
  EXPECT_EQ(queue.queuedId("/l/a").value_or("none"), "A3");
  EXPECT_EQ(queue.size(), 1u);
}

// The file names of the requests a queue holds, in order.
std::vector<std::string> filenames(const CDocumentQueue& queue) {
  std::vector<std::string> out;
  for (const MSXML2::IXMLDOMNodePtr& node : queue.requests())
    out.push_back(CDocumentRequest(node).filename);
  return out;
}

TEST_F(QueueTest, ChangesBetweenSavesAreRecoveredByTheNextProcess) {
  // The writer saves once (its first change), then not again for longer than
  // the test: what a second queue recovers from the disk is what a process
  // killed now would leave.
  CDocumentQueue writer(path, log, kLongerThanAnyUptime);
  writer.append(CDocumentRequest("/k/first", "1", false, "local"));
  writer.append(CDocumentRequest("/k/second \"x\"\n'y'", "2", true, "email"));
  writer.append(CDocumentRequest("/k/third", "3", false, "local"));
  writer.remove(writer.requests().front());
  writer.append(CDocumentRequest("/k/fourth", "", false, "net"));
  writer.remove(writer.requests()[1]);

  CDocumentQueue next(path, log, kLongerThanAnyUptime);
  next.recover();
  EXPECT_EQ(filenames(next), (std::vector<std::string>{"/k/second \"x\"\n'y'", "/k/fourth"}));
  EXPECT_EQ(next.xml(), writer.xml());
  EXPECT_EQ(next.queuedId("/k/second \"x\"\n'y'").value_or("none"), "2");
  // The recovered queue went to the file, and a third start finds the same
  // queue once, not the journal's changes twice.
  CDocumentQueue third(path, log, kLongerThanAnyUptime);
  third.recover();
  EXPECT_EQ(third.xml(), writer.xml());
  CDocumentQueue reader(path, log);
  ASSERT_TRUE(reader.load());
  EXPECT_EQ(reader.xml(), writer.xml());
}

TEST_F(QueueTest, AJournalIsReplayedOnlyOverTheFileItContinues) {
  const std::string file =
      "<document-monitor><queue>"
      "<document-request filename='/j/a' catalog-type='local' force='false' id='A'/>"
      "<document-request filename='/j/b' catalog-type='local' force='false' id='B'/>"
      "</queue></document-monitor>";
  const std::string c = "+<document-request filename=\"/j/c\" catalog-type=\"local\" force=\"false\" id=\"C\"/>";
  const struct {
    const char* what;
    bool sameFile;
    std::string lines;
    std::vector<std::string> expected;
  } cases[] = {
      {"continues the file", true, c + "\n-0\n", {"/j/b", "/j/c"}},
      {"a save was cut short after its rename", false, c + "\n-0\n", {"/j/a", "/j/b"}},
      {"its last line was cut short", true, "-1\n" + c.substr(0, 30), {"/j/a"}},
      {"a line it cannot read ends it", true, "-0\n?\n" + c + "\n", {"/j/b"}},
      {"only its first line", true, "", {"/j/a", "/j/b"}},
  };
  for (const auto& k : cases) {
    svctest::writeFile(path, file);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    const ino_t inode = k.sameFile ? info.st_ino : info.st_ino + 1;
    svctest::writeFile(path + "-journal", "queue " + std::to_string(inode) + " " +
                                              std::to_string(info.st_size) + "\n" + k.lines);
    CDocumentQueue queue(path, log, kLongerThanAnyUptime);
    EXPECT_TRUE(queue.recover()) << k.what;
    EXPECT_EQ(filenames(queue), k.expected) << k.what;
  }
  ::unlink((path + "-journal").c_str());
  svctest::writeFile(path, file);
  CDocumentQueue queue(path, log, kLongerThanAnyUptime);
  EXPECT_TRUE(queue.recover()) << "without a journal";
  EXPECT_EQ(filenames(queue), (std::vector<std::string>{"/j/a", "/j/b"}));
}

TEST_F(QueueTest, ManyThreadsAppendAndRemoveWithoutLoss) {
  CDocumentQueue queue(path, log, 50ms);
  constexpr int kWriters = 4;
  constexpr int kEach = 100;
  std::atomic<int> removed{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        queue.append(CDocumentRequest("/w" + std::to_string(w) + "/" + std::to_string(i), "id",
                                      false, "local"));
    });
  // One taker, as the monitor thread is; requests it sees are whole.
  std::thread taker([&] {
    while (writing || queue.size() > 0) {
      for (const MSXML2::IXMLDOMNodePtr& node : queue.requests()) {
        CDocumentRequest request(node);
        EXPECT_EQ(request.id, "id");
        EXPECT_EQ(request.catalogType, "local");
        QOR::Mutex hold(queue.lock());
        queue.remove(node);
        ++removed;
      }
    }
  });
  for (std::thread& t : writers) t.join();
  writing = false;
  taker.join();
  EXPECT_EQ(removed, kWriters * kEach);
  EXPECT_EQ(queue.size(), 0u);
  ASSERT_TRUE(svctest::waitFor([&] { return svctest::exists(path) && requestsInFile() == 0; },
                               kBound));
}

}  // namespace
