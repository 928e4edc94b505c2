// References across the apartments of one process: calls made on another
// thread run on the object's own thread.
#include "platform/com/ocidl.h"
#include "platform/com/tests/calculator.h"
#include "platform/win/callcontext.h"
#include "platform/win/msgloop.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "com_test_support.h"

namespace {

using CCalculator = CCalculatorT<&CLSID_Calculator>;

// Answers with the thread it runs on.
class CThreadEcho : public CComObjectRootEx<CComSingleThreadModel>,
                    public IDispatchImpl<ICallback> {
 public:
  BEGIN_COM_MAP(CThreadEcho)
  COM_INTERFACE_ENTRY(ICallback)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT ping(BSTR text, BSTR* answer) override {
    *answer = text + " on " + std::to_string(gettid());
    return S_OK;
  }
};

class ApartmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CCalculator::CreateInstance(&calculator.p), S_OK);
  }
  void TearDown() override {
    calculator.Release();
    CoUninitialize();
  }
  // Runs `body` on a new thread (an STA when `sta`) while this thread serves
  // its apartment.
  void onOtherThread(bool sta, const std::function<void()>& body) {
    std::atomic<bool> finished{false};
    std::thread worker([&] {
      if (sta) CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      body();
      if (sta) CoUninitialize();
      finished = true;
      g_main_context_wakeup(g_main_context_default());
    });
    EXPECT_TRUE(comtest::pumpUntil([&] { return finished.load(); }, 10000));
    worker.join();
  }
  CComPtr<ICalculator> calculator;
};

TEST_F(ApartmentTest, CallsFromOtherThreadsRunOnTheObjectsThread) {
  CComPtr<ICalculator> reference;
  ASSERT_EQ(com::marshalInterThread(IID_ICalculator, calculator,
                                    reinterpret_cast<void**>(&reference.p)),
            S_OK);
  ASSERT_NE(reference.p, calculator.p);
  // On its own thread the reference is a way to the same object.
  LONG sum = 0;
  ASSERT_EQ(reference->add(1, 2, &sum), S_OK);
  EXPECT_EQ(sum, 3);

  for (bool sta : {true, false}) {
    onOtherThread(sta, [&] {
      VARIANT_BOOL main = VARIANT_FALSE;
      EXPECT_EQ(reference->onMainThread(&main), S_OK);
      EXPECT_EQ(main, VARIANT_TRUE) << (sta ? "from an STA" : "from the MTA");
      EXPECT_EQ(reference->put_label("set elsewhere"), S_OK);
      // Errors keep their description across the threads.
      EXPECT_EQ(reference->fail(int32_t(E_ACCESSDENIED), "not here"), E_ACCESSDENIED);
      std::string description;
      EXPECT_TRUE(ComGetErrorInfo(&description));
      EXPECT_EQ(description, "not here");
    });
    BSTR label;
    ASSERT_EQ(calculator->get_label(&label), S_OK);
    EXPECT_EQ(label, "set elsewhere");
  }
}

TEST_F(ApartmentTest, ObjectsPassedAlongStayInTheirApartments) {
  CComPtr<ICalculator> reference;
  ASSERT_EQ(com::marshalInterThread(IID_ICalculator, calculator,
                                    reinterpret_cast<void**>(&reference.p)),
            S_OK);
  std::string answer;
  pid_t workerThread = 0;
  onOtherThread(true, [&] {
    workerThread = gettid();
    CComObject<CThreadEcho>* echo = nullptr;
    ASSERT_EQ(CComObject<CThreadEcho>::CreateInstance(&echo), S_OK);
    CComPtr<ICallback> callback(static_cast<ICallback*>(echo));
    // The main thread calls the worker's object back while the worker waits.
    BSTR text;
    ASSERT_EQ(reference->callBack(callback, "hi", &text), S_OK);
    answer = text;
    // An object made over there comes back as a reference to over there.
    CComPtr<ICalculator> child;
    ASSERT_EQ(reference->makeChild("kid", &child.p), S_OK);
    VARIANT_BOOL main = VARIANT_FALSE;
    ASSERT_EQ(child->onMainThread(&main), S_OK);
    EXPECT_EQ(main, VARIANT_TRUE);
  });
  EXPECT_EQ(answer, "hi on " + std::to_string(workerThread));
}

// Hears the calculator's events and the thread they arrive on.
class CThreadSink : public CComObjectRootEx<CComSingleThreadModel>,
                    public IDispatchImpl<_ICalculatorEvents> {
 public:
  BEGIN_COM_MAP(CThreadSink)
  COM_INTERFACE_ENTRY(_ICalculatorEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT tick(LONG n, BSTR text) override {
    heard.push_back(std::to_string(n) + " " + text + " on " + std::to_string(gettid()));
    return S_OK;
  }
  HRESULT done() override {
    heard.push_back("done on " + std::to_string(gettid()));
    return S_OK;
  }
  std::vector<std::string> heard;
};

// A sink of one thread advised through another thread's reference to the
// object hears the object's events in its own apartment, until unadvised.
TEST_F(ApartmentTest, SinksAdvisedThroughAReferenceHearEventsOnTheirOwnThread) {
  CComPtr<ICalculator> reference;
  ASSERT_EQ(com::marshalInterThread(IID_ICalculator, calculator, reinterpret_cast<void**>(&reference.p)), S_OK);
  std::vector<std::string> heard;
  pid_t workerThread = 0;
  onOtherThread(true, [&] {
    workerThread = gettid();
    CComObject<CThreadSink>* sink = nullptr;
    ASSERT_EQ(CComObject<CThreadSink>::CreateInstance(&sink), S_OK);
    CComPtr<IUnknown> hold(sink->GetUnknown());
    DWORD cookie = 0;
    ASSERT_EQ(AtlAdvise(reference, hold, DIID__ICalculatorEvents, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    ASSERT_EQ(reference->fireEvents(1), S_OK);
    EXPECT_EQ(AtlUnadvise(reference, DIID__ICalculatorEvents, cookie), S_OK);
    ASSERT_EQ(reference->fireEvents(1), S_OK);
    heard = sink->heard;
  });
  const std::string on = " on " + std::to_string(workerThread);
  EXPECT_EQ(heard, (std::vector<std::string>{"1 tick 1" + on, "done" + on}));
}

// The context a single-threaded apartment names for its calls is where
// they arrive: a thread iterating it alone (as one waiting for another
// thread's window does) answers them.
TEST(ApartmentCallContext, CallsArriveInTheContextTheApartmentNames) {
  EXPECT_EQ(GetThreadCallContext(), nullptr);
  std::atomic<bool> answered{false};
  std::atomic<ICalculator*> shared{nullptr};
  std::atomic<GMainContext*> context{nullptr};
  std::atomic<bool> failed{false};
  std::thread owner([&] {
    struct OnExit {
      std::atomic<bool>& failed;
      std::atomic<ICalculator*>& shared;
      ~OnExit() {
        if (!shared.load()) failed = true;
      }
    } onExit{failed, shared};
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    GMainContext* calls = GetThreadCallContext();
    ASSERT_NE(calls, nullptr);
    context = calls;
    CComPtr<ICalculator> object;
    ASSERT_EQ(CCalculator::CreateInstance(&object.p), S_OK);
    ICalculator* reference = nullptr;
    ASSERT_EQ(com::marshalInterThread(IID_ICalculator, object, reinterpret_cast<void**>(&reference)), S_OK);
    shared = reference;
    const gint64 end = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    while (!answered && g_get_monotonic_time() < end) g_main_context_iteration(calls, TRUE);
    object.Release();
    CoUninitialize();
    EXPECT_EQ(GetThreadCallContext(), nullptr);
  });
  std::thread caller([&] {
    while (!shared.load() && !failed.load()) std::this_thread::yield();
    if (!shared.load()) return;
    LONG sum = 0;
    EXPECT_EQ(shared.load()->add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    shared.load()->Release();
    answered = true;
    // The owner may be asleep in its context: wake it to see the answer.
    g_main_context_wakeup(context.load());
  });
  caller.join();
  owner.join();
  EXPECT_TRUE(answered.load());
}

}  // namespace
