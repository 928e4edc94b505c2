// Creation without the bus: the process's own class table and in-process
// server libraries. The session bus address is broken on purpose, so a
// test that reached for the bus would fail.
#include "platform/com/com.h"
#include "platform/com/module.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/tests/calculator.h"
#include "platform/com/wire.h"
#include "platform/win/registry.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "com_test_support.h"

namespace {

// An initializer at namespace scope runs before main starts the tests, so the broken address is in
// place before a test could look for the bus. Only the side effect matters, hence maybe_unused.
const bool kNoBus [[maybe_unused]] =
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumora-no-bus", 1) == 0;

// The CComCoClass base supplies _CreateInstance, which the test hands to a class factory. The
// class is never written to the registry, so it can be reached only while that factory is
// registered.
class CEcho : public CComObjectRootEx<CComSingleThreadModel>,
              public CComCoClass<CEcho, &CLSID_Echo>,
              public IDispatchImpl<ICallback> {
 public:
  BEGIN_COM_MAP(CEcho)
  COM_INTERFACE_ENTRY(ICallback)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT ping(BSTR text, BSTR* answer) override {
    *answer = "echo: " + text;
    return S_OK;
  }
};

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override {
    CoUninitialize();
    // Checked after every test, so code that opened the bus on the way fails even if the test's
    // own results were right.
    EXPECT_FALSE(com::busConnected());
  }
};

TEST_F(LocalTest, OwnClassTableComesFirstAndNeedsNoBus) {
  IClassFactory* factory = CComClassFactory::create(&CEcho::_CreateInstance);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_Echo, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  // The class table keeps its own reference until the class is revoked, so the test can give up
  // its own right after registering.
  factory->Release();
  // The class was registered for CLSCTX_INPROC_SERVER alone, yet a request for a local server must
  // find it too: the process's own table answers first, whatever context is asked for.
  for (DWORD context : {CLSCTX_ALL, CLSCTX_LOCAL_SERVER, CLSCTX_INPROC_SERVER}) {
    _com_ptr_t<ICallback> echo;
    ASSERT_EQ(echo.CreateInstance(CLSID_Echo, nullptr, context), S_OK);
    BSTR answer;
    ASSERT_EQ(echo->ping("hi", &answer), S_OK);
    EXPECT_EQ(answer, "echo: hi");
    // The object itself, not a proxy.
    EXPECT_FALSE(com::objectLocation(echo, nullptr, nullptr));
  }
  ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
  // A cookie is good for one revocation. With the entry gone and nothing in the registry, creation
  // ends in "class not registered".
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  _com_ptr_t<ICallback> echo;
  EXPECT_EQ(echo.CreateInstance(CLSID_Echo), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(com::busConnected());
}

TEST_F(LocalTest, InprocServerLibraryThroughItsRegistration) {
  const std::string library = comtest::built("libcomTestLibrary.so");
  // RTLD_LOCAL keeps the library's symbols out of the program's global scope, so its entry points
  // are looked up through the handle.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using Entry = HRESULT (*)();
  auto registerServer = reinterpret_cast<Entry>(dlsym(handle, "DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<Entry>(dlsym(handle, "DllUnregisterServer"));
  auto canUnloadNow = reinterpret_cast<Entry>(dlsym(handle, "DllCanUnloadNow"));
  ASSERT_TRUE(registerServer && unregisterServer && canUnloadNow);

  ASSERT_EQ(registerServer(), S_OK);
  const std::string key = "CLSID\\" + guidToString(CLSID_InprocCalculator);
  EXPECT_EQ(bustest::classesValue(key + "\\InprocServer32", nullptr), library);
  EXPECT_EQ(bustest::classesValue(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
  // "<no key>" is what classesValue reports for a missing key. A library must register as an
  // in-process server only.
  EXPECT_EQ(bustest::classesValue(key + "\\LocalServer32", nullptr), "<no key>");
  EXPECT_EQ(bustest::classesValue("ComTest.InprocCalculator\\CurVer", nullptr), "ComTest.InprocCalculator.1");

  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID("comtest.INPROCCALCULATOR", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_InprocCalculator);
  std::string progId;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_InprocCalculator, &progId), S_OK);
  EXPECT_EQ(progId, "ComTest.InprocCalculator.1");
  {
    // The inner block releases the calculator before the check that follows it. While the object
    // lives, the library must refuse to be unloaded.
    _com_ptr_t<ICalculator> calculator;
    ASSERT_EQ(calculator.CreateInstance("comtest.inproccalculator", nullptr, CLSCTX_INPROC_SERVER),
              S_OK);
    LONG sum = 0;
    ASSERT_EQ(calculator->add(20, 22, &sum), S_OK);
    EXPECT_EQ(sum, 42);
    LONG pid = 0;
    ASSERT_EQ(calculator->processId(&pid), S_OK);
    // Equal process ids show that the object runs in this process and not behind a proxy.
    EXPECT_EQ(pid, LONG(getpid()));
    // The library's own module counts its objects.
    EXPECT_EQ(canUnloadNow(), S_FALSE);
  }
  EXPECT_EQ(canUnloadNow(), S_OK);

  ASSERT_EQ(unregisterServer(), S_OK);
  EXPECT_EQ(bustest::classesValue(key, nullptr), "<no key>");
  EXPECT_EQ(CLSIDFromProgID("ComTest.InprocCalculator", &clsid), CO_E_CLASSSTRING);
  _com_ptr_t<ICalculator> calculator;
  // The library is still loaded here, but creation goes by the registration, so removing the keys
  // is enough to make the class unknown.
  EXPECT_EQ(calculator.CreateInstance(CLSID_InprocCalculator), REGDB_E_CLASSNOTREG);
}

TEST_F(LocalTest, LibraryClassObjectsAndObjectsLockTheLibraryOnly) {
  // This program's module, made before the library is loaded.
  CComModule program;
  void* handle =
      dlopen(comtest::built("libcomHostedLibrary.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
      dlsym(handle, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<HRESULT (*)()>(dlsym(handle, "DllCanUnloadNow"));
  ASSERT_TRUE(getClassObject && canUnloadNow);

  CComPtr<IClassFactory> factory;
  ASSERT_EQ(getClassObject(CLSID_HostedCalculator, IID_IClassFactory,
                           reinterpret_cast<void**>(&factory)),
            S_OK);
  // Holding the class object alone does not keep the library in use. A client that needs it to
  // stay must call LockServer, as the next lines do, or hold an object.
  EXPECT_EQ(canUnloadNow(), S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  EXPECT_EQ(program.GetLockCount(), 0);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(canUnloadNow(), S_OK);

  CComPtr<ICalculator> theirs;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICalculator, reinterpret_cast<void**>(&theirs)),
            S_OK);
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  // The program and the library each have a module with its own count. The library's object must
  // not raise the program's count, or neither side could tell when it is idle.
  EXPECT_EQ(program.GetLockCount(), 0);
  // An object of the program's own code locks the program alone.
  CComPtr<ICalculator> mine;
  ASSERT_EQ(CCalculatorT<&CLSID_Calculator>::CreateInstance(&mine.p), S_OK);
  EXPECT_EQ(program.GetLockCount(), 1);
  // Released in this order, each count is seen to fall alone: the library becomes free while the
  // program's object still holds its count at 1.
  theirs.Release();
  EXPECT_EQ(canUnloadNow(), S_OK);
  EXPECT_EQ(program.GetLockCount(), 1);
  mine.Release();
  EXPECT_EQ(program.GetLockCount(), 0);
}

TEST_F(LocalTest, ProgIdsAndClassTexts) {
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID("No.Such.Thing", &clsid), CO_E_CLASSSTRING);
  // Lower-case digits are accepted on input, while StringFromCLSID below writes upper case with
  // braces. Both forms mean the same class.
  ASSERT_EQ(CLSIDFromString("{3021f9ad-77d6-417f-a3fb-9ddc0b1e0a25}", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_Calculator);
  EXPECT_EQ(CLSIDFromString("{3021f9ad-77d6", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(StringFromCLSID(CLSID_Calculator), "{3021F9AD-77D6-417F-A3FB-9DDC0B1E0A25}");
  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
}

TEST_F(LocalTest, ApartmentsInitialiseOnce) {
  // SetUp made this thread an STA.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  // S_FALSE still counts as a successful initialisation and needs its own CoUninitialize. The
  // refused call below does not count, so the one in TearDown is left to match SetUp.
  CoUninitialize();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
}

TEST_F(LocalTest, LocalServerClassWithoutBusFails) {
  // A class registered for a program that cannot be reached fails cleanly.
  HKEY key = nullptr;
  const std::string path = "CLSID\\" + guidToString(CLSID_KillCalculator) + "\\LocalServer32";
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  // The path is quoted as a command line, so that spaces in it would not split the program's name.
  const std::string program = "\"" + comtest::built("comKillServer") + "\"";
  // The size is in bytes and includes the terminating null, as REG_SZ data requires.
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                 DWORD(program.size() + 1));
  RegCloseKey(key);
  _com_ptr_t<ICalculator> calculator;
  // The class is found in the registry this time, so the failure is that of starting its server,
  // not "class not registered". The error info carries the actual cause, the missing session bus.
  EXPECT_EQ(calculator.CreateInstance(CLSID_KillCalculator, nullptr, CLSCTX_LOCAL_SERVER),
            CO_E_SERVER_EXEC_FAILURE);
  std::string description;
  EXPECT_TRUE(ComGetErrorInfo(&description));
  EXPECT_NE(description.find("No session bus"), std::string::npos) << description;
  EXPECT_FALSE(com::busConnected());
}

}  // namespace
