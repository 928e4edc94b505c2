// A server's class objects are offered together: the client that started a
// process for one of its classes asks for it as soon as the process names
// itself, which may be after the first class object is registered.
#include "platform/com/internal.h"
#include "platform/com/module.h"
#include "platform/com/tests/calculator.h"
#include "platform/com/wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace com::detail;
using CFirst = CCalculatorT<&CLSID_Calculator>;
using CLast = CCalculatorT<&CLSID_Solo>;

// Whether thread `tid` of this process is blocked writing to `fd`, within
// `timeoutMs`.
bool blockedWriting(pid_t tid, int fd, int timeoutMs) {
  std::ostringstream expected;
  expected << SYS_write << " 0x" << std::hex << fd << " ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string line;
    std::getline(in, line);
    if (line.rfind(expected.str(), 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

TEST(ClassObjects, AProcessStartedForOneUseNamesItselfOnceEveryClassIsOffered) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  HRESULT hr = S_OK;
  Bus* bus = Bus::get(&hr);
  ASSERT_TRUE(bus) << std::hex << hr;

  // The client's pipe, full: naming this process blocks the registering
  // thread until the pipe is read, so the client asks in that very moment.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  char fill[4096] = {};
  while (write(fds[1], fill, sizeof fill) > 0) {
  }
  ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
  {
    ProcessState& ps = processState();
    std::lock_guard<std::mutex> hold(ps.busMutex);
    ps.singleUseFd = fds[1];
  }

  const pid_t registering = pid_t(syscall(SYS_gettid));
  HRESULT created = E_UNEXPECTED;
  std::string description;
  bool named = false;
  std::thread client([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    named = blockedWriting(registering, fds[1], 20000);
    if (named) {
      GVariant* reply = nullptr;
      created = bus->call(bus->uniqueName(), com::classObjectPath(CLSID_Solo),
                          com::kClassFactoryInterface, "CreateInstance",
                          g_variant_new("(s)", guidToString(IID_ICalculator).c_str()), &reply);
      if (FAILED(created)) ComGetErrorInfo(&description);
      if (reply) g_variant_unref(reply);
    }
    char drain[4096];
    while (read(fds[0], drain, sizeof drain) > 0) {
      if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) break;
    }
    CoUninitialize();
  });

  BEGIN_OBJECT_MAP(map)
  OBJECT_ENTRY(CLSID_Calculator, CFirst)
  OBJECT_ENTRY(CLSID_Solo, CLast)
  END_OBJECT_MAP()
  CComModule module;
  ASSERT_EQ(module.Init(map, nullptr, &LIBID_ComTestLib), S_OK);
  // As the session servers register theirs: one use each, not suspended.
  EXPECT_EQ(module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE), S_OK);
  client.join();
  close(fds[0]);

  EXPECT_TRUE(named) << "the process never named itself";
  EXPECT_EQ(created, S_OK) << std::hex << created << " " << description;
  module.RevokeClassObjects();
  module.Term();
  CoUninitialize();
}

}  // namespace
