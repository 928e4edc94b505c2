#include "visualview/host/viewloop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "visualview/toolkit/dirtyregion.h"

namespace {

using namespace std::chrono_literals;

class ViewLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }

  // Starts `loop` on a thread of its own and waits until it runs.
  std::thread startLoop(CViewLoop& loop, int* exitCode) {
    std::thread thread([&loop, exitCode] { *exitCode = loop.run(); });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (loop.threadId() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_NE(loop.threadId(), 0u);
    return thread;
  }
};

struct Seen {
  int code;
  int value;
  intptr_t value2;
};

TEST_F(ViewLoopTest, EventsFromEightThreadsArriveInEachThreadsOrder) {
  std::mutex mutex;
  std::vector<Seen> seen;
  CViewLoop loop(
      [&](const SDL_Event& event) {
        CUserEvent* record = userEventOf(event);
        ASSERT_NE(record, nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back({record->code, record->value, record->value2});
      },
      false);
  int exitCode = -1;
  std::thread thread = startLoop(loop, &exitCode);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 63;
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The queue holds 128 events: a refused push is tried again.
        while (!pushUserEvent(USER_EVENT_WIDGET_TIMER, i, nullptr, nullptr, t)) std::this_thread::yield();
      }
    });
  }
  for (std::thread& pusher : pushers) pusher.join();
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (seen.size() >= static_cast<size_t>(kThreads * kPerThread)) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "events did not arrive";
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(loop.quit(7));
  thread.join();
  EXPECT_EQ(exitCode, 7);
  std::vector<int> next(kThreads, 0);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.value, next[s.value2]) << "thread " << s.value2;
    next[s.value2] = s.value + 1;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_FALSE(loop.quit(0));
}

TEST_F(ViewLoopTest, AnEventPostedWhileHandlingComesAfterTheCurrentOne) {
  std::vector<int> order;
  CViewLoop* self = nullptr;
  CViewLoop loop(
      [&](const SDL_Event& event) {
        CUserEvent* record = userEventOf(event);
        order.push_back(record->code);
        if (record->code == USER_EVENT_DOCUMENT_CLICKED) {
          pushUserEvent(USER_EVENT_CONTEXT_MENU, 0, nullptr, nullptr, 0);
          order.push_back(-1);  // the handler returns after posting
        } else if (record->code == USER_EVENT_CONTEXT_MENU) {
          self->quit(0);
        }
      },
      false);
  self = &loop;
  int exitCode = -1;
  std::thread thread = startLoop(loop, &exitCode);
  ASSERT_TRUE(pushUserEvent(USER_EVENT_DOCUMENT_CLICKED, 0, nullptr, nullptr, 0));
  thread.join();
  EXPECT_EQ(order, (std::vector<int>{USER_EVENT_DOCUMENT_CLICKED, -1, USER_EVENT_CONTEXT_MENU}));
}

// A press sets off the card's selection as an event of its own; a key
// already queued behind the press must find the selection made. Only so
// many in a row, though: what keeps setting off more lets the key in.
TEST_F(ViewLoopTest, WhatAnInputSetsOffIsTakenBeforeTheNextInput) {
  for (const int chain : {1, 1000}) {
    SCOPED_TRACE(chain);
    std::vector<int> order;  // user events by value, the key as -1
    CViewLoop* self = nullptr;
    CViewLoop loop(
        [&](const SDL_Event& event) {
          if (event.type == SDL_MOUSEBUTTONDOWN) {
            pushUserEvent(USER_EVENT_DOCUMENT_CLICKED, 1, nullptr, nullptr, 0);
          } else if (event.type == SDL_KEYDOWN) {
            order.push_back(-1);
          } else if (CUserEvent* record = userEventOf(event)) {
            order.push_back(record->value);
            if (record->value < chain) pushUserEvent(USER_EVENT_DOCUMENT_CLICKED, record->value + 1, nullptr, nullptr, 0);
          }
          if (order.size() == size_t(chain) + 1) self->quit(0);
        },
        false);
    self = &loop;
    SDL_Event press{};
    press.type = SDL_MOUSEBUTTONDOWN;
    press.button.type = SDL_MOUSEBUTTONDOWN;
    press.button.button = SDL_BUTTON_LEFT;
    SDL_Event key{};
    key.type = SDL_KEYDOWN;
    key.key.type = SDL_KEYDOWN;
    key.key.keysym.sym = SDLK_DELETE;
    // Both wait in the queue before the loop reads either.
    ASSERT_EQ(SDL_PushEvent(&press), 0);
    ASSERT_EQ(SDL_PushEvent(&key), 0);
    // The loop may read both and quit before a start could be seen.
    std::thread thread([&loop] { loop.run(); });
    thread.join();
    ASSERT_EQ(order.size(), size_t(chain) + 1);
    const auto keyAt = size_t(std::find(order.begin(), order.end(), -1) - order.begin());
    if (chain == 1) {
      EXPECT_EQ(order, (std::vector<int>{1, -1}));
    } else {
      // Every event of the chain is taken, in order, and the key comes
      // within the first 130.
      EXPECT_LE(keyAt, 130u);
      order.erase(order.begin() + std::ptrdiff_t(keyAt));
      for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], int(i) + 1);
    }
  }
}

TEST_F(ViewLoopTest, ThreadMessagesAreDispatchedAndTicksFreed) {
  std::vector<UINT> messages;
  int ticks = 0;
  CViewLoop* self = nullptr;
  CViewLoop loop(
      [&](const SDL_Event& event) {
        CUserEvent* record = userEventOf(event);
        if (record && record->code == USER_EVENT_TICK) {
          ++ticks;
          self->quit(3);
        }
      },
      false);
  self = &loop;
  int exitCode = -1;
  std::thread thread([&] {
    SetThreadMessageHandler([&](const MSG& msg) {
      messages.push_back(msg.message);
      pushUserEvent(USER_EVENT_TICK, 0, nullptr, new int(0), 0);
    });
    exitCode = loop.run();
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loop.threadId() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(PostThreadMessageW(loop.threadId(), WM_USER + 101, 0, 0));
  thread.join();
  EXPECT_EQ(exitCode, 3);
  EXPECT_EQ(messages, (std::vector<UINT>{WM_USER + 101}));
  EXPECT_EQ(ticks, 1);
}

// A handler's own message loop (a message box) takes the loop's wakes and
// its quit while it runs: after it, pushed events still arrive and a quit
// asked meanwhile still ends the loop.
TEST_F(ViewLoopTest, AHandlersOwnMessageLoopLeavesTheLoopAwakeAndQuittable) {
  constexpr UINT kEndInner = WM_USER + 7;
  std::atomic<int> inner{0};  // value of the event whose inner loop runs
  std::mutex mutex;
  std::vector<int> seen;
  CViewLoop loop(
      [&](const SDL_Event& event) {
        CUserEvent* record = userEventOf(event);
        if (!record) return;
        {
          std::lock_guard<std::mutex> lock(mutex);
          seen.push_back(record->value);
        }
        if (record->value != 1 && record->value != 3) return;
        inner = record->value;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) && msg.message != kEndInner) DispatchMessageW(&msg);
        inner = 0;
      },
      false);
  auto saw = [&](int value) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::find(seen.begin(), seen.end(), value) != seen.end()) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  };
  auto innerRuns = [&](int value) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (inner.load() != value && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return inner.load() == value;
  };
  std::promise<int> ended;
  std::future<int> exitCode = ended.get_future();
  std::thread thread([&] { ended.set_value(loop.run()); });
  // Whatever fails below, the thread ends.
  struct Ending {
    CViewLoop& loop;
    std::future<int>& exitCode;
    std::thread& thread;
    ~Ending() {
      while (exitCode.valid() && exitCode.wait_for(10ms) != std::future_status::ready) {
        if (DWORD id = loop.threadId()) PostThreadMessageW(id, WM_USER + 7, 0, 0);
        loop.quit(0);
      }
      thread.join();
    }
  } ending{loop, exitCode, thread};
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (loop.threadId() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const DWORD loopThread = loop.threadId();
  ASSERT_NE(loopThread, 0u);

  ASSERT_TRUE(pushUserEvent(USER_EVENT_WIDGET_TIMER, 1, nullptr, nullptr, 0));
  ASSERT_TRUE(innerRuns(1));
  ASSERT_TRUE(pushUserEvent(USER_EVENT_WIDGET_TIMER, 2, nullptr, nullptr, 0));  // its wake goes to the inner loop
  ASSERT_TRUE(PostThreadMessageW(loopThread, kEndInner, 0, 0));
  ASSERT_TRUE(saw(2));
  ASSERT_TRUE(pushUserEvent(USER_EVENT_WIDGET_TIMER, 3, nullptr, nullptr, 0));
  ASSERT_TRUE(saw(3)) << "an event pushed after the inner loop never arrived";
  ASSERT_TRUE(innerRuns(3));
  ASSERT_TRUE(loop.quit(9));  // its message goes to the inner loop
  ASSERT_TRUE(PostThreadMessageW(loopThread, kEndInner, 0, 0));
  ASSERT_EQ(exitCode.wait_for(10s), std::future_status::ready) << "the quit taken by the inner loop did not end the loop";
  EXPECT_EQ(exitCode.get(), 9);
}

}  // namespace
