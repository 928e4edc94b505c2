// A batch of the Jet store: one transaction that a run of writes shares, and
// what other threads' writes meet while it is open, on a real file whose
// commit really fails.
#include "runtime/jetstore.h"

#include "runtime/files.h"
#include "platform/db/testing/commitfault.h"
#include "store_support.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class JetBatch : public ::testing::Test {
 protected:
  std::string file() const { return home_.root() / "docs.qzstore"; }

  // The title of a key's record as a store of its own reads the file, or
  // "none": what was committed, not what the batch's connection sees.
  std::string committedTitle(const std::string& key) {
    TaggedStore reader;
    reader.open(file());
    std::optional<CLumoraDocument> found = reader.findDocument(key);
    reader.stop();
    return found ? found->getProperty("title") : "none";
  }

  // Waits, a few seconds at most, until `ready`.
  static bool waitFor(const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  ScopedHome home_;
  CCommitFault fault_;
  TaggedStore store_;
};

// Each write another thread makes while a batch is open, whose commit then
// fails: the writer is told it succeeded, so its row is stored; the batch's
// own row is not.
TEST_F(JetBatch, AnotherThreadsWriteOutlivesABatchWhoseCommitFails) {
  struct Case {
    const char* name;
    std::function<void(CJetADOStore&)> write;
    const char* key;
    const char* title;  // committed afterwards
  };
  const std::vector<Case> cases = {
      {"insert", [](CJetADOStore& s) { CLumoraDocument d = makeRecord("/new", "theirs"); s.insertDocument(d); },
       "/new", "theirs"},
      {"update", [](CJetADOStore& s) { CLumoraDocument d = makeRecord("/old", "changed"); s.updateDocument(d); },
       "/old", "changed"},
      {"remove", [](CJetADOStore& s) { s.removeDocument("/old"); }, "/old", "none"},
      {"execute", [](CJetADOStore& s) { s.execute("delete from Documents where DocumentKey = ?", std::string("/old")); },
       "/old", "none"},
  };
  store_.open(file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.clear();
    CLumoraDocument old = makeRecord("/old", "first");
    store_.insertDocument(old);

    ASSERT_TRUE(store_.beginBatch());
    CLumoraDocument own = makeRecord("/batch", "ours");
    store_.insertDocument(own);
    std::future<std::string> other = std::async(std::launch::async, [&] {
      return storeFailure([&] { c.write(store_); });
    });
    // The other write either waits for the batch or has joined it.
    ASSERT_TRUE(waitFor([&] {
      return store_.writesWaiting() == 1 || other.wait_for(0s) == std::future_status::ready;
    }));
    fault_.armFor(GetCurrentThreadId());
    const int failures = fault_.failures();
    EXPECT_FALSE(store_.endBatch());
    EXPECT_EQ(fault_.failures(), failures + 1);
    EXPECT_EQ(other.get(), "no exception");

    EXPECT_EQ(committedTitle(c.key), c.title);
    EXPECT_EQ(committedTitle("/batch"), "none");
  }
  store_.stop();
}

// A batch begun on one thread for another, written by a third and ended on
// the owner's thread: nobody waits for himself, and the writes that joined
// commit together.
TEST_F(JetBatch, ABatchOwnedAcrossThreadsNeitherDeadlocksNorLosesItsWrites) {
  store_.open(file());
  std::promise<DWORD> ownerThread;
  std::promise<void> begun;
  std::thread owner;
  std::promise<void> end;
  std::future<bool> ended;
  {
    std::packaged_task<bool()> task([&] {
      ownerThread.set_value(GetCurrentThreadId());
      begun.get_future().wait();
      // The owner writes too, as the batch's.
      CLumoraDocument mine = makeRecord("/owner", "owner");
      store_.insertDocument(mine);
      end.get_future().wait();
      return store_.endBatch();
    });
    ended = task.get_future();
    owner = std::thread(std::move(task));
  }
  const DWORD ownerId = ownerThread.get_future().get();
  std::thread opener([&] {
    ASSERT_TRUE(store_.beginBatch(ownerId));
    // The opener is not the owner: its writes join only inside a CBatchWrite.
    CADOStore::CBatchWrite joined(store_);
    CLumoraDocument item = makeRecord("/joined", "joined");
    store_.insertDocument(item);
  });
  opener.join();
  begun.set_value();
  // A write of a thread that is neither waits for the end.
  std::future<std::string> stranger = std::async(std::launch::async, [&] {
    return storeFailure([&] {
      CLumoraDocument d = makeRecord("/stranger", "stranger");
      store_.insertDocument(d);
    });
  });
  ASSERT_TRUE(waitFor([&] { return store_.writesWaiting() == 1; }));
  EXPECT_EQ(stranger.wait_for(0s), std::future_status::timeout);
  end.set_value();
  EXPECT_TRUE(ended.get());
  owner.join();
  EXPECT_EQ(stranger.get(), "no exception");
  for (const char* key : {"/owner", "/joined", "/stranger"}) EXPECT_EQ(committedTitle(key), key + 1) << key;
  store_.stop();
}

// A compaction that comes due inside a batch is left for a write after it:
// the batch's own write does not wait for exclusive access that the
// writes waiting for the batch keep it from, and a stranger's compaction
// waits for the batch's end.
TEST_F(JetBatch, ACompactionDueInsideABatchRunsAfterIt) {
  store_.open(file());
  CLumoraDocument old = makeRecord("/old", "first");
  store_.insertDocument(old);
  const std::string backup = home_.root() / "docs.bak";
  ASSERT_TRUE(store_.beginBatch());
  std::future<std::string> waiting = std::async(std::launch::async, [&] {
    return storeFailure([&] {
      CLumoraDocument d = makeRecord("/old", "theirs");
      store_.updateDocument(d);
    });
  });
  ASSERT_TRUE(waitFor([&] { return store_.writesWaiting() == 1; }));
  store_.compact(100);
  CLumoraDocument mine = makeRecord("/old", "ours");
  store_.updateDocument(mine);
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_TRUE(store_.endBatch());
  EXPECT_EQ(waiting.get(), "no exception");
  // The waiting update came after the batch and compacted on its way out.
  EXPECT_TRUE(std::filesystem::exists(backup));
  EXPECT_EQ(committedTitle("/old"), "theirs");
  store_.stop();
}

}  // namespace
