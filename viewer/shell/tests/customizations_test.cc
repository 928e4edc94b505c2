// The customisation hook with customisers of this process: registered
// under the product key, called in the registry's order with the same
// document, and the pass's ends.
#include "viewer/shell/customizations.h"

#include "platform/com/object.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The document the customisers are handed here: a text they append to.
struct IRecord : IUnknown {
  std::string text;

 protected:
  // Protected and non-virtual: a record can't be deleted through its interface pointer, only given
  // up with Release.
  ~IRecord() = default;
};
inline constexpr IID IID_IRecord = makeGuid("6A0D5F1E-31C2-4F57-9E0B-2B7C1D4E8A10");
COM_DECLARE_INTERFACE(IRecord, IID_IRecord)

namespace {

constexpr CLSID kFirst = makeGuid("6A0D5F1E-31C2-4F57-9E0B-2B7C1D4E8A01");
constexpr CLSID kSecond = makeGuid("6A0D5F1E-31C2-4F57-9E0B-2B7C1D4E8A02");
// Registered below for Record, a class that can be created but has no ICustomization, so the
// failure comes from the interface query and not from the creation.
constexpr CLSID kNoInterface = makeGuid("6A0D5F1E-31C2-4F57-9E0B-2B7C1D4E8A03");
// The tests of this file run at once in processes of their own over one
// registry: each has an area of its own.
std::string area() {
  // The current test info is null outside a running test, so this may be called from SetUp, a test
  // body or TearDown, but not from SetUpTestSuite.
  return std::string("{6A0D5F1E-31C2-4F57-9E0B-2B7C1D4E8AFF}-") +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// What the customisers saw: their name, the code and the record as they
// found it; each appends its name to the record.
std::vector<std::string> g_calls;

struct Record : CComObjectRootEx<CComMultiThreadModel>, IRecord {
  BEGIN_COM_MAP(Record)
  COM_INTERFACE_ENTRY(IRecord)
  END_COM_MAP()
};

// The name is a template argument so that each customiser is a class of its own with its own
// create<> function, as the factories take a plain function without state. The argument must be an
// array with static storage, not a string literal.
template <const char* Name>
class CCustomizer : public CComObjectRootEx<CComMultiThreadModel>, public ICustomization {
 public:
  BEGIN_COM_MAP(CCustomizer)
  COM_INTERFACE_ENTRY(ICustomization)
  END_COM_MAP()
  HRESULT customize(int code, IUnknown* document) override {
    IRecord* record = nullptr;
    if (FAILED(document->QueryInterface(IID_IRecord, reinterpret_cast<void**>(&record)))) return E_FAIL;
    // The pointer is used after this release; the fixture's own reference in record_ keeps the
    // record alive for the whole pass.
    record->Release();
    // Logged before the append, so the brackets hold what earlier customisers left: "first 3
    // [second]" means code 3, with "second" already there.
    g_calls.push_back(std::string(Name) + " " + std::to_string(code) + " [" + record->text + "]");
    record->text += Name;
    return S_OK;
  }
};
constexpr char kFirstName[] = "first";
constexpr char kSecondName[] = "second";

// CreateInstance hands out an object with a count of zero. The temporary reference makes the final
// Release destroy the object when the interface query fails, and leaves the caller's reference as
// the only one when it succeeds.
template <class T>
HRESULT create(IUnknown*, REFIID iid, void** object) {
  CComObject<T>* made = nullptr;
  HRESULT hr = CComObject<T>::CreateInstance(&made);
  if (FAILED(hr)) return hr;
  made->AddRef();
  hr = made->QueryInterface(iid, object);
  made->Release();
  return hr;
}

std::string areaPath() { return getProductRegistryPath() + "\\customize\\" + area(); }

// A null value creates the subkey but leaves its default value unset. The ASSERTs in here end only
// this helper, not the calling test.
void addCustomizer(const std::string& subkey, const char* value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (areaPath() + "\\" + subkey).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value) {
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             DWORD(strlen(value) + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

class CustomizationsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Serves the three classes from this process, so their CLSIDs need no registration in the
    // registry. The registration holds its own reference to the factory, hence the Release after
    // it.
    for (auto [clsid, creator] : {std::pair{kFirst, &create<CCustomizer<kFirstName>>},
                                  std::pair{kSecond, &create<CCustomizer<kSecondName>>},
                                  std::pair{kNoInterface, &create<Record>}}) {
      IClassFactory* factory = CComClassFactory::create(creator);
      DWORD cookie = 0;
      ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
      factory->Release();
    }
  }
  static void TearDownTestSuite() { CoUninitialize(); }
  void SetUp() override {
    // Clears what an aborted earlier run may have left under the same test name, which would
    // otherwise add customisers to this pass.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, areaPath().c_str());
    g_calls.clear();
    CComObject<Record>::CreateInstance(&record_);
    record_->AddRef();
  }
  void TearDown() override {
    record_->Release();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, areaPath().c_str());
  }
  void run() { readCustomizations(area(), 3, record_->GetUnknown()); }

  CComObject<Record>* record_ = nullptr;
};

std::string text(const CLSID& clsid) { return guidToString(clsid); }

}  // namespace

TEST_F(CustomizationsTest, WithoutTheAreaNothingIsCalled) {
  run();
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(record_->text, "");
}

TEST_F(CustomizationsTest, OneOrTwoRunInRegistryOrderOnTheSameDocument) {
  addCustomizer("b", text(kFirst).c_str());
  run();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"first 3 []"}));
  g_calls.clear();
  record_->text.clear();
  // Added after "b" but sorted before it: the expected order is that of the subkey names, not of
  // creation. The record and the log were emptied first, so "second" finds [] and "first" finds
  // [second].
  addCustomizer("a", text(kSecond).c_str());
  run();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"second 3 []", "first 3 [second]"}));
  EXPECT_EQ(record_->text, "secondfirst");
}

TEST_F(CustomizationsTest, ASubkeyWithoutDefaultValueIsSkipped) {
  addCustomizer("a", nullptr);
  addCustomizer("b", text(kFirst).c_str());
  run();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"first 3 []"}));
}

TEST_F(CustomizationsTest, AClassThatCannotServeStopsThePassWithItsError) {
  struct Case {
    std::string value;
    HRESULT error;
  } cases[] = {
      {"{6A0D5F1E-31C2-4F57-9E0B-2B7C1D4E8A09}", REGDB_E_CLASSNOTREG},
      {"Nobody.Customizer", CO_E_CLASSSTRING},
      {text(kNoInterface), E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SetUp();
    addCustomizer("a", text(kFirst).c_str());
    addCustomizer("b", c.value.c_str());
    // A working customiser behind the failing one. Had the pass gone on after the error, "second"
    // would appear in g_calls; the single "first" entry also shows that work done before the error
    // stays done.
    addCustomizer("c", text(kSecond).c_str());
    try {
      run();
      ADD_FAILURE() << "no error";
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), c.error);
    }
    EXPECT_EQ(g_calls, (std::vector<std::string>{"first 3 []"}));
    TearDown();
  }
}
