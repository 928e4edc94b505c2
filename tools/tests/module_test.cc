// The library as an in-process server: its registration, its class table,
// creation by ProgID and class id, its lock count and its resources.
#include "platform/com/wire.h"
#include "tools/qortools.h"
#include "tools_test_support.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <string>

namespace {

using toolstest::classesValue;

// Resolves symbolic links, so the tests compare and open the path that registration is expected to
// have stored under InprocServer32. When realpath fails, for instance on a missing file, the
// unresolved path comes back and the checks that use it report the difference.
std::string realLibrary() {
  char path[PATH_MAX];
  return realpath(toolstest::library().c_str(), path) ? path : toolstest::library();
}

// Registration happens once for the suite, while COM is entered and left around each test. A test
// that changes the registration therefore has to put it back itself, as
// UnregistrationRemovesEverything does.
class ModuleTest : public ::testing::Test {
 protected:
  // Of registration itself: qorregsvr always runs.
  static void SetUpTestSuite() {
    ASSERT_TRUE(toolstest::registerLibrary(toolstest::library(), false, bustest::kRealRegistration));
  }
  // Demands S_OK and not mere success: S_FALSE would mean that this thread was already
  // initialised, so an earlier test had left its calls unbalanced.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  // Runs after the locals of the test body are gone, so their smart pointers have released their
  // objects while COM was still up.
  void TearDown() override { CoUninitialize(); }
};

// One expected registration. The other strings are derived from it: name "Base64" gives the
// description "Base64 Class", and progId "Qortools.Base64" gives the versioned
// "Qortools.Base64.1".
struct ClassRow {
  const CLSID* clsid;
  const char* progId;  // version-independent
  const char* name;
  const char* threading;
};

// Four tests walk this table: registration, class factories, lock count and unregistration. A
// class added here must answer IDispatch and give up its hold on the library when its last
// reference goes, or the lock count test fails.
const ClassRow kClasses[] = {
    {&CLSID_Base64, "Qortools.Base64", "Base64", "Apartment"},
    {&CLSID_MimeTypes, "Qortools.MimeTypes", "MimeTypes", "Apartment"},
    {&CLSID_HashStorage, "Qortools.HashStorage", "HashStorage", "Both"},
    {&CLSID_Cookie, "Qortools.Cookie", "Cookie", "Apartment"},
    {&CLSID_CrossDomainHelper, "Qortools.CrossDomainHelper", "CrossDomainHelper", "Apartment"},
    {&CLSID_MailAdmin, "Qortools.MailAdmin", "MailAdmin", "Both"},
    {&CLSID_FileVersion, "Qortools.FileVersion", "FileVersion", "Apartment"},
    {&CLSID_QueryParser, "qortools.QueryParser", "QueryParser", "Apartment"},
    {&CLSID_TimeUtility, "qortools.TimeUtility", "TimeUtility", "Apartment"},
    {&CLSID_PimAdmin, "qortools.PimAdmin", "PimAdmin", "Apartment"},
};

// Follows the links in both directions, from class id to ProgIDs and from each ProgID back to the
// class id, so a half-written entry shows up whichever way a client looks it up.
TEST_F(ModuleTest, RegistrationWritesEachClassOfTheTable) {
  // A null value name reads the default value of the key. The literal is the type library's own
  // id, which each class must repeat under its TypeLib key below.
  EXPECT_EQ(classesValue("TypeLib\\{3DA69D34-6C8D-4C2F-8387-ECA156A99A84}\\1.0", nullptr),
            "qortools 1.0 Type Library");
  for (const ClassRow& row : kClasses) {
    SCOPED_TRACE(row.name);
    const std::string clsid = guidToString(*row.clsid);
    const std::string key = "CLSID\\" + clsid;
    const std::string description = std::string(row.name) + " Class";
    const std::string versioned = std::string(row.progId) + ".1";
    EXPECT_EQ(classesValue(key, nullptr), description);
    EXPECT_EQ(classesValue(key + "\\ProgID", nullptr), versioned);
    EXPECT_EQ(classesValue(key + "\\VersionIndependentProgID", nullptr), row.progId);
    // The key must exist but carry no default value. "<no value>" is a different answer from "<no
    // key>", which stands for a missing key.
    EXPECT_EQ(classesValue(key + "\\Programmable", nullptr), "<no value>");
    EXPECT_EQ(classesValue(key + "\\InprocServer32", nullptr), realLibrary());
    EXPECT_EQ(classesValue(key + "\\InprocServer32", "ThreadingModel"), row.threading);
    EXPECT_EQ(classesValue(key + "\\TypeLib", nullptr), "{3DA69D34-6C8D-4C2F-8387-ECA156A99A84}");
    EXPECT_EQ(classesValue(row.progId, nullptr), description);
    EXPECT_EQ(classesValue(std::string(row.progId) + "\\CLSID", nullptr), clsid);
    // CurVer leads from the version-independent name to the current one, for example from
    // Qortools.Cookie to Qortools.Cookie.1, and the next check takes that name on to the class id.
    EXPECT_EQ(classesValue(std::string(row.progId) + "\\CurVer", nullptr), versioned);
    EXPECT_EQ(classesValue(versioned + "\\CLSID", nullptr), clsid);
  }
  // Declared in the type library only.
  EXPECT_EQ(classesValue("CLSID\\" + guidToString(QORTOOLSLib::CLSID_Download), nullptr), "<no key>");
}

// Resolves each name twice, once through CLSIDFromString and once inside CoCreateInstance, so both
// paths must accept any letter case as well as braced ids.
TEST_F(ModuleTest, CreatesInProcessByProgIdAndClassId) {
  const struct {
    const char* name;  // a ProgID in any case, or a braced class id
    const CLSID* clsid;
  } rows[] = {
      {"Qortools.Base64", &CLSID_Base64},
      {"qortools.mimetypes", &CLSID_MimeTypes},
      {"QORTOOLS.MIMETYPES.1", &CLSID_MimeTypes},
      {"Qortools.HashStorage.1", &CLSID_HashStorage},
      {"{8393931a-5e97-4837-95a3-edd5effd6e15}", &CLSID_Base64},
      {"{E81B43AF-CD15-46DE-8A9D-15DD4CCA3AE9}", &CLSID_MimeTypes},
      {"qortools.MailAdmin", &CLSID_MailAdmin},
      {"Qortools.FileVersion.1", &CLSID_FileVersion},
      {"fileVERSION", nullptr},
      {"Qortools.QueryParser", &CLSID_QueryParser},
      {"QORTOOLS.TIMEUTILITY.1", &CLSID_TimeUtility},
      {"Qortools.PimAdmin", &CLSID_PimAdmin},
      {"{48144E0D-9E14-40BC-9A27-1FBC54D782B4}", &CLSID_PimAdmin},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CLSID clsid;
    // A null class id marks a name that must not resolve: "fileVERSION" lacks the library prefix.
    // The row ends here because there is no class to create.
    if (!row.clsid) {  // no such ProgID
      EXPECT_EQ(CLSIDFromString(row.name, &clsid), CO_E_CLASSSTRING);
      continue;
    }
    ASSERT_EQ(CLSIDFromString(row.name, &clsid), S_OK);
    EXPECT_EQ(clsid, *row.clsid);
    CComPtr<IDispatch> object;
    ASSERT_EQ(object.CoCreateInstance(row.name, nullptr, CLSCTX_INPROC_SERVER), S_OK);
    // The object itself, in this process, not a proxy.
    EXPECT_FALSE(com::objectLocation(object, nullptr, nullptr));
  }
  // Creation alone does not show that an object works, so one typed call is made as well.
  // CLSCTX_ALL leaves the kind of server open, where the rows above insist on in-process.
  IMimeTypesPtr mime;
  ASSERT_EQ(mime.CreateInstance(CLSID_MimeTypes, nullptr, CLSCTX_ALL), S_OK);
  BSTR type;
  ASSERT_EQ(mime->getMimeType("pdf", &type), S_OK);
  EXPECT_EQ(type, "application/pdf");
}

// Checks the refusal at two levels: first COM, which finds no registered class, then the library's
// own DllGetClassObject, which is asked directly and so does not depend on the registry.
TEST_F(ModuleTest, UnregisteredClassesAreRefused) {
  CComPtr<IUnknown> object;
  EXPECT_EQ(object.CoCreateInstance(QORTOOLSLib::CLSID_Download), REGDB_E_CLASSNOTREG);
  void* handle = dlopen(realLibrary().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  // dlsym searches for the plain name, so the library must export this function with C linkage,
  // and the cast must match its real signature.
  auto getClassObject =
      reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(handle, "DllGetClassObject"));
  ASSERT_NE(getClassObject, nullptr);
  // The second id is a valid one in the wrong role, an interface where a class is wanted.
  for (const CLSID* clsid : {&QORTOOLSLib::CLSID_Download, &IID_IMimeTypes}) {
    // Starts from a non-null value so that the null check below proves that a refused call clears
    // the out parameter.
    void* factory = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(*clsid, IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory, nullptr);
  }
  for (const ClassRow& row : kClasses) {
    // Declared inside the loop so that each factory is released before dlclose: its Release is
    // code in the library.
    CComPtr<IClassFactory> factory;
    EXPECT_EQ(getClassObject(*row.clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK)
        << row.name;
  }
  dlclose(handle);
}

// The order matters: the two objects overlap in life, so the library is asked with one object left
// after a release, and again with none.
TEST_F(ModuleTest, LockCountFollowsLiveObjects) {
  // The library is loaded from its registered path; this is that module.
  IBase64Ptr first;
  IMimeTypesPtr second;
  ASSERT_EQ(first.CreateInstance("Qortools.Base64"), S_OK);
  // RTLD_NOLOAD gives a handle only if the library is already mapped, so a null here means that
  // COM loaded some other file. The handle still counts as a reference, which dlclose returns at
  // the end.
  void* handle = dlopen(realLibrary().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto canUnloadNow = reinterpret_cast<HRESULT (*)()>(dlsym(handle, "DllCanUnloadNow"));
  ASSERT_NE(canUnloadNow, nullptr);
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  ASSERT_EQ(second.CreateInstance("Qortools.MimeTypes"), S_OK);
  first = nullptr;
  EXPECT_EQ(canUnloadNow(), S_FALSE);
  second = nullptr;
  // S_OK needs all objects of the library gone, including those of earlier tests in this process,
  // so a leak elsewhere can surface here.
  EXPECT_EQ(canUnloadNow(), S_OK);
  // Each of the newer classes holds the library while it lives.
  for (const ClassRow& row : kClasses) {
    CComPtr<IDispatch> object;
    ASSERT_EQ(object.CoCreateInstance(*row.clsid), S_OK) << row.name;
    EXPECT_EQ(canUnloadNow(), S_FALSE) << row.name;
    // Released by hand, since the next check runs before the end of the scope would do it.
    object = nullptr;
    EXPECT_EQ(canUnloadNow(), S_OK) << row.name;
  }
  dlclose(handle);
}

// Whether a file whose name begins with `name` is mapped into this process.
bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // Compares only the start of the file name after the last slash, so "libgtk-3.so" also matches
    // a mapping of "libgtk-3.so.0". Lines without a path have no slash and are passed over.
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, name.size(), name) == 0) return true;
  }
  return false;
}

// Filter hosts, services and registration load the library for MIME types,
// versions and queries: that costs them neither the browser engine nor the
// toolkit, which the first class that shows pages brings in.
TEST_F(ModuleTest, OnlyClassesThatShowPagesLoadTheBrowserEngine) {
  // The test can judge only a process that has not yet loaded the toolkit.
  // LockCountFollowsLiveObjects creates the Cookie class, so running it earlier in the same
  // process leads to this skip.
  if (mapped("libwebkit2gtk-") || mapped("libgtk-3.so"))
    GTEST_SKIP() << "an earlier test of this process loaded the toolkit";
  // These are the classes of kClasses except Cookie, which comes last because it is expected to
  // load the engine.
  for (const CLSID* clsid : {&CLSID_Base64, &CLSID_MimeTypes, &CLSID_HashStorage,
                             &CLSID_CrossDomainHelper, &CLSID_MailAdmin, &CLSID_FileVersion,
                             &CLSID_QueryParser, &CLSID_TimeUtility, &CLSID_PimAdmin}) {
    CComPtr<IDispatch> object;
    ASSERT_EQ(object.CoCreateInstance(*clsid), S_OK) << guidToString(*clsid);
  }
  // Shows that mapped() does find a loaded library, without which the two negative checks below
  // would prove nothing.
  EXPECT_TRUE(mapped("libqortools.so"));
  EXPECT_FALSE(mapped("libwebkit2gtk-"));
  EXPECT_FALSE(mapped("libgtk-3.so"));
  ICookiePtr cookie;
  ASSERT_EQ(cookie.CreateInstance("Qortools.Cookie"), S_OK);
  EXPECT_TRUE(mapped("libwebkit2gtk-"));
}

// An outer object for aggregation: it only holds the inner object.
class Outer final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    // Refuses all other interfaces, so an inner object that asks its outer one for more gets
    // E_NOINTERFACE.
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Deletes nothing at zero, because the test keeps this object on its stack and reads refs
  // afterwards.
  ULONG Release() override { return --refs; }
  ULONG refs = 1;
};

TEST_F(ModuleTest, MimeTypesRefusesAggregationOthersAccept) {
  Outer outer;
  const struct {
    const CLSID* clsid;
    HRESULT expected;
  } rows[] = {{&CLSID_MimeTypes, CLASS_E_NOAGGREGATION},
              {&CLSID_Base64, S_OK},
              {&CLSID_HashStorage, S_OK}};
  for (const auto& row : rows) {
    IUnknown* inner = nullptr;
    // Aggregation requires IID_IUnknown here: the caller receives the inner object's own IUnknown,
    // which controls its lifetime apart from the outer count.
    EXPECT_EQ(CoCreateInstance(*row.clsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&inner)),
              row.expected)
        << guidToString(*row.clsid);
    if (inner) {
      // The inner object answers its interfaces for the outer one.
      IUnknown* itf = nullptr;
      // Only two rows expect success, so whatever is not Base64 is HashStorage. A further accepted
      // class needs its own interface id here.
      const IID& iid = *row.clsid == CLSID_Base64 ? IID_IBase64 : IID_IHashStorage;
      ASSERT_EQ(inner->QueryInterface(iid, reinterpret_cast<void**>(&itf)), S_OK);
      // References to an inner interface count on the outer object: refs goes from 1 to 2 with
      // this query and back to 1 with itf->Release().
      EXPECT_EQ(outer.refs, 2u);
      itf->Release();
      inner->Release();
    } else {
      EXPECT_NE(row.expected, S_OK);
    }
  }
  EXPECT_EQ(outer.refs, 1u);
}

TEST_F(ModuleTest, HashStorageAnswersNotImplemented) {
  IHashStoragePtr storage;
  ASSERT_EQ(storage.CreateInstance("Qortools.HashStorage"), S_OK);
  // These starting values are checked again after the calls, to prove that a method answering
  // E_NOTIMPL leaves its out parameters alone.
  LONG res = 7;
  BSTR text = "untouched";
  IUnknown* unknown = nullptr;
  EXPECT_EQ(storage->open("/tmp/x", 1, &res), E_NOTIMPL);
  EXPECT_EQ(storage->put("k", "v", &res), E_NOTIMPL);
  EXPECT_EQ(storage->get("k", &text), E_NOTIMPL);
  EXPECT_EQ(storage->iterator(&unknown), E_NOTIMPL);
  EXPECT_EQ(storage->hasNext(&res), E_NOTIMPL);
  EXPECT_EQ(storage->next(&text), E_NOTIMPL);
  EXPECT_EQ(res, 7);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(unknown, nullptr);
}

std::string resource(const std::string& name) {
  GBytes* bytes = g_resources_lookup_data(("/com/brevimark/Lumora/res/libqortools.so/" + name).c_str(),
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return "<none>";
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Built with an explicit size because PNG data contains zero bytes, at which a plain C string
  // would end.
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

TEST_F(ModuleTest, ResourcesTravelInTheLibrary) {
  // Loading the library registers its resources in the process.
  IMimeTypesPtr mime;
  // The pointer lives to the end of the test, which keeps the library loaded while its resources
  // are read.
  ASSERT_EQ(mime.CreateInstance("Qortools.MimeTypes"), S_OK);
  for (const char* name :
       {"AUDIO-TN.PNG", "CONTACT-TN.PNG", "EMAIL-TN.PNG", "EVENT-TN.PNG", "FEED-TN.PNG",
        "GENERIC-TN.PNG", "HTML-TN.PNG", "IMAGE-TN.PNG", "NOTE-TN.PNG", "PDF-TN.PNG", "PIM-TN.PNG",
        "QZS-TN.PNG", "TASK-TN.PNG", "TEXT-TN.PNG", "VIDEO-TN.PNG", "LNOTE-TN.PNG", "WEB-TN.PNG",
        "XML-TN.PNG"})
    EXPECT_EQ(resource(name).substr(0, 8), "\x89PNG\r\n\x1a\n") << name;
  EXPECT_EQ(resource("BASEXA.XML"), "<lumora-transactions><transactions/></lumora-transactions>\n");
  EXPECT_EQ(resource("BASEMARKER.XML"), "<brevimark-marker><path/><files/></brevimark-marker>\n");
  EXPECT_NE(resource("MIMETYPES.XML").find("<mime-types>"), std::string::npos);
  // Names the table uses without a picture in the library.
  EXPECT_EQ(resource("ARCHIVE-TN.PNG"), "<none>");
}

TEST_F(ModuleTest, UnregistrationRemovesEverything) {
  ASSERT_TRUE(toolstest::registerLibrary(toolstest::library(), true));
  for (const ClassRow& row : kClasses) {
    // The checks in this loop are EXPECTs on purpose: an ASSERT would leave the test before the
    // registration is restored at its end.
    EXPECT_EQ(classesValue("CLSID\\" + guidToString(*row.clsid), nullptr), "<no key>");
    EXPECT_EQ(classesValue(row.progId, nullptr), "<no key>");
    EXPECT_EQ(classesValue(std::string(row.progId) + ".1", nullptr), "<no key>");
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(row.progId, &clsid), CO_E_CLASSSTRING);
    CComPtr<IUnknown> object;
    EXPECT_EQ(object.CoCreateInstance(*row.clsid), REGDB_E_CLASSNOTREG);
  }
  EXPECT_EQ(classesValue("TypeLib\\{3DA69D34-6C8D-4C2F-8387-ECA156A99A84}", nullptr), "<no key>");
  // Puts back what SetUpTestSuite set up, with the same arguments, since later tests in this
  // process rely on it.
  ASSERT_TRUE(toolstest::registerLibrary(toolstest::library(), false, bustest::kRealRegistration));
}

// The two failures have different exit codes: 1 for a library that cannot be loaded, with its name
// in the error text, and 2 for a call without a library.
TEST_F(ModuleTest, RegistrationToolRefusesWhatItCannotLoad) {
  std::string err;
  const std::string tool = std::string(LUMORA_BUILD_DIR) + "/platform/com/qorregsvr";
  EXPECT_EQ(toolstest::run({tool, toolstest::root() + "/missing.so"}, &err), 1);
  EXPECT_NE(err.find("missing.so"), std::string::npos) << err;
  EXPECT_EQ(toolstest::run({tool}, &err), 2);
}

}  // namespace
