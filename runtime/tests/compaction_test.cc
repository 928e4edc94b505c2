// Compaction of the Jet document store, alone and with other programs and
// threads on the same file.
#include "runtime/jetstore.h"

#include "platform/win/kernel.h"
#include "runtime/files.h"
#include "runtime/logger.h"
#include "store_support.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A peer program (tests/store_peer.cc) running on the store.
class Peer {
 public:
  explicit Peer(std::vector<std::string> arguments) {
    ProcessStart start;
    start.argv.push_back(std::string(LUMORA_TEST_BINARY_DIR) + "/runtime_store_peer");
    for (auto& argument : arguments) start.argv.push_back(std::move(argument));
    process_ = CreateProcessArgv(start, nullptr);
  }
  ~Peer() {
    if (!process_) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 9);
    CloseHandle(process_);
  }
  bool started() const { return process_ != nullptr; }
  // The exit code, or -1 when the peer did not end within the time.
  long finish(DWORD milliseconds = 90000) {
    if (WaitForSingleObject(process_, milliseconds) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return long(code);
  }

 private:
  HANDLE process_ = nullptr;
};

class Compaction : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(createDirectories(folder()));
    // An existing store: a store object started on it has counted nothing.
    CJetADOStore store;
    store.open(file());
    CLumoraDocument document = makeRecord("k", "kept");
    store.insertDocument(document);
    store.stop();
  }

  std::string folder() const { return home_.root() / "docs"; }
  std::string file() const { return folder() + "/docs.qzstore"; }
  std::string backup() const { return folder() + "/docs.bak"; }
  std::string stale() const { return folder() + "/docs.new"; }

  ScopedHome home_;
};

TEST_F(Compaction, TheWriteThatReachesTheThresholdCompacts) {
  CJetADOStore store;
  store.open(file());
  CLumoraDocument document = makeRecord("k", "kept");
  for (int i = 1; i < CJetADOStore::kCompactionThreshold; ++i) store.updateDocument(document);
  EXPECT_FALSE(exists(backup()));
  store.updateDocument(document);
  EXPECT_TRUE(exists(backup()));
  EXPECT_FALSE(exists(stale()));
  EXPECT_EQ(store.getDocument("k").getProperty("title"), "kept");

  // The counter starts again from nothing.
  ASSERT_EQ(unlink(backup().c_str()), 0);
  for (int i = 1; i < CJetADOStore::kCompactionThreshold; ++i) store.compact(0);
  EXPECT_FALSE(exists(backup()));
  store.compact(0);
  EXPECT_TRUE(exists(backup()));
  store.stop();

  // The backup is a whole copy of the store.
  CJetADOStore copy;
  copy.open(backup());
  EXPECT_EQ(copy.getDocumentCount(""), 1);
  EXPECT_EQ(copy.getDocument("k").getProperty("title"), "kept");
  copy.stop();
}

TEST_F(Compaction, PercentagesWeighCalls) {
  const std::string debug = getDefaultLogDirectory();
  ASSERT_TRUE(createDirectories(debug));
  CJetADOStore store;
  store.open(file());
  store.compact(100);
  EXPECT_TRUE(exists(backup()));
  std::string text;
  for (const std::string& name : listFolder(debug))
    if (name.rfind("ADO", 0) == 0) text += readFile(debug + "/" + name);
  EXPECT_NE(text.find("compact: " + file() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("compact: " + file() + " elapsed: "), std::string::npos) << text;
  ASSERT_EQ(unlink(backup().c_str()), 0);
  for (int i = 0; i < 9; ++i) store.compact(10);
  EXPECT_FALSE(exists(backup()));
  store.compact(10);
  EXPECT_TRUE(exists(backup()));
  store.stop();
}

TEST_F(Compaction, AStaleNewFileIsRemovedAndTheStoreShrinks) {
  CJetADOStore store;
  store.open(file());
  for (int i = 0; i < 300; ++i) {
    CLumoraDocument document = makeRecord("bulk" + std::to_string(i), std::string(2000, 'x'));
    store.insertDocument(document);
  }
  for (int i = 0; i < 300; ++i) store.removeDocument("bulk" + std::to_string(i));
  writeFile(stale(), "left by an earlier compaction");
  struct stat before;
  ASSERT_EQ(stat(file().c_str(), &before), 0);
  store.compact(100);
  struct stat after;
  ASSERT_EQ(stat(file().c_str(), &after), 0);
  EXPECT_FALSE(exists(stale()));
  EXPECT_TRUE(exists(backup()));
  EXPECT_LT(after.st_size, before.st_size);
  EXPECT_EQ(before.st_ino, after.st_ino);  // compacted in place, never replaced
  EXPECT_EQ(store.getDocumentCount(""), 1);
  store.stop();
}

// Every thread holds shared access when it reaches the threshold, as the
// store's own writes do; two of them asking for exclusive access together
// would wait for each other for ever.
TEST_F(Compaction, ThreadsThatReachTheThresholdTogetherDoNotWaitForEachOther) {
  CJetADOStore store;
  store.open(file());
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::barrier allHolding(kThreads);
  std::barrier roundDone(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        {
          CADOStore::CSharedLock hold(store);
          allHolding.arrive_and_wait();
          store.compact(100);
        }
        // Outside the store: the compacting thread needs the others out.
        roundDone.arrive_and_wait();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(exists(backup()));

  // And under real writes from several threads.
  ASSERT_EQ(unlink(backup().c_str()), 0);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CLumoraDocument document = makeRecord("thread" + std::to_string(t), "0");
      store.insertDocument(document);
      for (int i = 1; i <= 1100; ++i) {
        CLumoraDocument changed = makeRecord("thread" + std::to_string(t), std::to_string(i));
        store.updateDocument(changed);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(exists(backup()));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(store.getDocument("thread" + std::to_string(t)).getProperty("title"), "1100");
  store.stop();
}

// Another program keeps the store open across a compaction and goes on
// reading and writing it.
TEST_F(Compaction, AnotherProgramKeepsWorkingAfterACompaction) {
  const std::string ready = folder() + "/peer.ready";
  const std::string go = folder() + "/peer.go";
  Peer peer({"follow", file(), "peer", ready, go});
  ASSERT_TRUE(peer.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!exists(ready) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(exists(ready));

  CJetADOStore store;
  store.open(file());
  CLumoraDocument document = makeRecord("k", "kept");
  for (int i = 0; i < CJetADOStore::kCompactionThreshold; ++i) store.updateDocument(document);
  ASSERT_TRUE(exists(backup()));
  writeFile(go, "go");
  EXPECT_EQ(peer.finish(), 0);

  const LONG peerRecords = store.getDocumentCount("where DocumentKey like 'peer%'");
  EXPECT_GE(peerRecords, 100);
  EXPECT_EQ(store.getDocumentCount("where DocumentKey like 'peer%' and DocumentXML like '%\"peer\"%'"),
            peerRecords)
      << "a record of the other program lost its content";
  EXPECT_EQ(store.getDocument("k").getProperty("title"), "kept");
  store.stop();
}

// Two programs write one store at once, each crossing the threshold (and
// so compacting) while the other writes: no write is lost.
TEST_F(Compaction, TwoProgramsWritingAtOnceLoseNothing) {
  constexpr int kCount = 2000;
  constexpr int kRounds = 2;  // 4000 updates each: one compaction each
  Peer first({"write", file(), "a", std::to_string(kCount), std::to_string(kRounds)});
  Peer second({"write", file(), "b", std::to_string(kCount), std::to_string(kRounds)});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(second.started());
  EXPECT_EQ(first.finish(), 0);
  EXPECT_EQ(second.finish(), 0);

  CJetADOStore store;
  store.open(file());
  EXPECT_EQ(store.getDocumentCount(""), 2 * kCount + 1);
  EXPECT_EQ(store.getDocumentCount("where DocumentXML like '%\"update 2\"%'"), 2 * kCount);
  EXPECT_TRUE(exists(backup()));
  EXPECT_FALSE(exists(stale()));
  store.stop();
}

}  // namespace
