// libqorp2p.so as an in-process server: its registration, creation by
// ProgID and class id, calls by name as the broker's session passes them
// on, and its lock count.
#include "jabber_test_support.h"
#include "platform/com/ocidl.h"
#include "platform/com/testing/bustest.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

// Resolves links and relative parts, so the result can be compared as text with the registered
// path; if realpath fails, the path is returned unresolved.
std::string realLibrary() {
  char path[PATH_MAX];
  return realpath(jabbertest::library().c_str(), path) ? path : jabbertest::library();
}

// Registration runs once for the suite, COM set-up once per test. CoInitializeEx gives S_OK only
// on a thread not yet initialised, so an apartment left open by an earlier test fails here. The
// tests keep their objects in local smart pointers, which let go before TearDown ends the
// apartment.
class ModuleTest : public ::testing::Test {
 protected:
  // Of registration itself: qorregsvr always runs.
  static void SetUpTestSuite() { ASSERT_TRUE(jabbertest::registerLibrary(bustest::kRealRegistration)); }
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

// The tests derive the other registered strings from a row: progId plus ".1" is the versioned
// ProgID, name plus " Class" the description.
const struct ClassRow {
  const CLSID* clsid;
  const char* progId;  // version-independent
  const char* name;
} kClasses[] = {
    {&CLSID_Jabber, "Qorp2p.Jabber", "Jabber"},
    {&CLSID_SubscriptionHandler, "Qorp2p.SubscriptionHandler", "SubscriptionHandler"},
    {&CLSID_ConnectionHandler, "Qorp2p.ConnectionHandler", "ConnectionHandler"},
};

TEST_F(ModuleTest, RegistersEachClassAsAnApartmentThreadedLibraryClass) {
  using bustest::classesValue;
  EXPECT_EQ(classesValue("TypeLib\\{DF05622C-39E1-4C50-99CB-2F8B712077AE}\\1.0", nullptr),
            "qorp2p 1.0 Type Library");
  for (const ClassRow& row : kClasses) {
    SCOPED_TRACE(row.name);
    const std::string key = "CLSID\\" + guidToString(*row.clsid);
    const std::string versioned = std::string(row.progId) + ".1";
    EXPECT_EQ(classesValue(key, nullptr), std::string(row.name) + " Class");
    EXPECT_EQ(classesValue(key + "\\ProgID", nullptr), versioned);
    EXPECT_EQ(classesValue(key + "\\VersionIndependentProgID", nullptr), row.progId);
    EXPECT_EQ(classesValue(key + "\\InprocServer32", nullptr), realLibrary());
    EXPECT_EQ(classesValue(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
    // Both forms, such as Qorp2p.Jabber and Qorp2p.Jabber.1, must lead back to the same class id.
    EXPECT_EQ(classesValue(std::string(row.progId) + "\\CLSID", nullptr), guidToString(*row.clsid));
    EXPECT_EQ(classesValue(versioned + "\\CLSID", nullptr), guidToString(*row.clsid));
  }
}

TEST_F(ModuleTest, CreatesEachClassInProcess) {
  for (const ClassRow& row : kClasses) {
    SCOPED_TRACE(row.name);
    for (const std::string& name : {std::string(row.progId), std::string(row.progId) + ".1",
                                    guidToString(*row.clsid)}) {
      // Declared inside the loop, so each instance is released before the next name is tried.
      CComPtr<IDispatch> object;
      ASSERT_EQ(object.CoCreateInstance(name.c_str(), nullptr, CLSCTX_INPROC_SERVER), S_OK) << name;
      CComPtr<IConnectionPointContainer> container;
      EXPECT_EQ(object->QueryInterface(IID_IConnectionPointContainer,
                                       reinterpret_cast<void**>(&container.p)),
                S_OK);
    }
  }
}

// A host learns the object's class and default events from it, and gives
// it its site.
TEST_F(ModuleTest, TheJabberObjectTellsItsClassAndHoldsItsSite) {
  CComPtr<IDispatch> jabber;
  ASSERT_EQ(jabber.CoCreateInstance("Qorp2p.Jabber"), S_OK);
  CComPtr<IProvideClassInfo2> info;
  ASSERT_EQ(jabber->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info.p)), S_OK);
  // Starts as the null GUID, so the comparison below passes only if GetGUID wrote the value.
  GUID source = GUID_NULL;
  ASSERT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  EXPECT_EQ(source, DIID__IJabberEvents);
  const com::CoClassInfo* coclass = nullptr;
  ASSERT_EQ(info->GetClassInfo(&coclass), S_OK);
  EXPECT_EQ(*coclass->clsid, CLSID_Jabber);
  CComPtr<IObjectWithSite> sited;
  ASSERT_EQ(jabber->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&sited.p)), S_OK);
  CComPtr<IUnknown> none;
  EXPECT_EQ(sited->GetSite(IID_IUnknown, reinterpret_cast<void**>(&none.p)), E_FAIL);
  CComPtr<IDispatch> site;
  // A second Jabber object serves as the site merely because it is a handy IDispatch.
  ASSERT_EQ(site.CoCreateInstance("Qorp2p.Jabber"), S_OK);
  ASSERT_EQ(sited->SetSite(site), S_OK);
  CComPtr<IDispatch> back;
  ASSERT_EQ(sited->GetSite(IID_IDispatch, reinterpret_cast<void**>(&back.p)), S_OK);
  // Compares object identity, which holds even if the two interface pointers differ.
  EXPECT_TRUE(back.IsEqualObject(site));
  // Locals are destroyed in reverse order, so `site` would let go before `jabber`; clearing the
  // link first keeps the two lifetimes apart.
  ASSERT_EQ(sited->SetSite(nullptr), S_OK);
}

TEST_F(ModuleTest, MembersAnswerByName) {
  CComPtr<IDispatch> jabber;
  ASSERT_EQ(jabber.CoCreateInstance("Qorp2p.Jabber"), S_OK);
  std::vector<VARIANT> args = {_variant_t("alice")};
  ASSERT_EQ(com::InvokeByName(jabber, "node", DISPATCH_PROPERTYPUT, args, nullptr), S_OK);
  args = {_variant_t("localhost")};
  ASSERT_EQ(com::InvokeByName(jabber, "Domain", DISPATCH_PROPERTYPUT, args, nullptr), S_OK);
  args.clear();
  _variant_t result;
  ASSERT_EQ(com::InvokeByName(jabber, "jid", DISPATCH_PROPERTYGET, args, &result), S_OK);
  // The jid is node@domain/resource; no resource was set, so nothing follows the slash. It also
  // shows that both puts above arrived.
  EXPECT_EQ(std::string(result), "alice@localhost/");
  ASSERT_EQ(com::InvokeByName(jabber, "port", DISPATCH_PROPERTYGET, args, &result), S_OK);
  // No port was set, so this is the object's default.
  EXPECT_EQ(int32_t(result), 5222);
  // Not connected: the socket's wrong-state error, and nothing kept.
  args = {_variant_t("<iq type='get' id=''/>")};
  EXPECT_EQ(com::InvokeByName(jabber, "sendElement", DISPATCH_METHOD, args, &result),
            HRESULT(0x800A0000u | 40006));
  args = {_variant_t("not xml")};
  // The object is still unconnected, yet the code differs from the one above: text that does not
  // parse is refused before the socket's state matters.
  EXPECT_EQ(com::InvokeByName(jabber, "sendElement", DISPATCH_METHOD, args, &result), E_POINTER);
}

TEST_F(ModuleTest, LockCountFollowsLiveObjects) {
  CComPtr<IDispatch> first;
  CComPtr<IDispatch> second;
  ASSERT_EQ(first.CoCreateInstance("Qorp2p.Jabber"), S_OK);
  // RTLD_NOLOAD finds the library only if creating `first` has already loaded it. The handle also
  // keeps it mapped, so `canUnloadNow` stays callable after the last object is gone.
  void* handle = dlopen(realLibrary().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto canUnloadNow = reinterpret_cast<HRESULT (*)()>(dlsym(handle, "DllCanUnloadNow"));
  ASSERT_NE(canUnloadNow, nullptr);
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  ASSERT_EQ(second.CoCreateInstance("Qorp2p.ConnectionHandler"), S_OK);
  first.Release();
  // One object of another class is still alive, so the count must cover the whole module: it goes
  // 1, 2, 1, then 0 after the next release.
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  second.Release();
  // Holds only if earlier tests in this process left no object alive, since the count is shared by
  // the module.
  EXPECT_EQ(canUnloadNow(), S_OK);
  dlclose(handle);
}

}  // namespace
