// The error texts, the registered extra-page handlers and the customizers,
// over a registry of the test's own and classes of the test's own.
#include "admin/settings/sheetservices.h"

#include "admin/setup/qorlmradmin.h"
#include "platform/com/object.h"
#include "platform/com/testing/sessionenv.h"
#include "runtime/registrykey.h"

#include <gtest/gtest.h>

namespace {

class Session : public bustest::SessionEnvironment {
 public:
  // Joins the multithreaded apartment, so the class object the Customizers fixture registers can
  // be created and called without a message loop on the test's thread.
  Session() : SessionEnvironment("sheetservices-test", kNoBus) {}

 protected:
  void setUpSession() override { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
};

::testing::Environment* const g_session [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new Session);

// Creates the key with its missing parents below the product's registry path and writes its
// unnamed value. With nullopt the key exists but has no default, the case the walks must skip. The
// ASSERTs leave this helper only; the calling test goes on.
void setDefault(const std::string& path, const std::optional<std::string>& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (getProductRegistryPath() + "\\" + path).c_str(),
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value) {
    // REG_SZ data has to count its terminating zero, hence size() + 1.
    ASSERT_EQ(RegSetValueExW(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                             DWORD(value->size() + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(key);
}

// Removes the key with its subkeys. The result is ignored, so a key that was never made is no
// error.
void dropKey(const std::string& path) {
  SHDeleteKeyW(HKEY_LOCAL_MACHINE, (getProductRegistryPath() + "\\" + path).c_str());
}

TEST(FormatComError, NamesCodeSourceAndDescriptionWhenPresent) {
  // The wording of E_FAIL comes from the system, so the expected texts are built around it. An
  // empty message would make the comparisons say little, hence the ASSERT.
  const std::string system = _com_error(E_FAIL).ErrorMessage();
  ASSERT_FALSE(system.empty());
  // Source comes before Description when both are present, and an empty description leaves out its
  // whole line instead of printing an empty one.
  const struct {
    _com_error error;
    std::string text;
  } cases[] = {
      {_com_error(E_FAIL), "COM error = " + system},
      {_com_error(E_FAIL, "It broke"), "COM error = " + system + "\nDescription = It broke"},
      {_com_error(E_FAIL, "", "qorProperties"), "COM error = " + system + "\nSource = qorProperties"},
      {_com_error(E_FAIL, "It broke", "qorProperties"),
       "COM error = " + system + "\nSource = qorProperties\nDescription = It broke"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatComError(c.error), c.text);
}

TEST(FormatSourceLocation, LineLeftOutWhenNegativeAndNothingWithoutFile) {
  EXPECT_EQ(formatSourceLocation(".\\ConfigPages", 880), ".\\ConfigPages, line 880:\n");
  EXPECT_EQ(formatSourceLocation(".\\ConfigPages", 0), ".\\ConfigPages, line 0:\n");
  EXPECT_EQ(formatSourceLocation(".\\ConfigPages", -1), ".\\ConfigPages:\n");
  EXPECT_EQ(formatSourceLocation("", 12), "");
}

TEST(PropertySheetHandlers, DefaultsInEnumerationOrderSkippingKeysWithoutOne) {
  dropKey("admin");
  EXPECT_TRUE(getPropertySheetHandlers("admin").empty());
  // 13 + 120 = 133 characters, so a value cut to a shorter buffer would fail the comparison.
  const std::string longProgId = "Test.Handler." + std::string(120, 'x');
  // "b" is made before "A", yet the expected list starts with A's value: the order is that of the
  // enumeration, not of creation.
  setDefault("admin\\PropertySheetHandlers\\b", std::string("{0D3B8E21-4A5C-4C7E-9F11-2B6A7C8D9E01}"));
  setDefault("admin\\PropertySheetHandlers\\A", longProgId);
  // A key without a default must be passed over, not show up as an empty string.
  setDefault("admin\\PropertySheetHandlers\\c", std::nullopt);
  setDefault("wizard\\PropertySheetHandlers\\a", std::string("Other.Handler"));
  EXPECT_EQ(getPropertySheetHandlers("admin"),
            (std::vector<std::string>{longProgId, "{0D3B8E21-4A5C-4C7E-9F11-2B6A7C8D9E01}"}));
  EXPECT_EQ(getPropertySheetHandlers("wizard"), std::vector<std::string>{"Other.Handler"});
  dropKey("admin");
  dropKey("wizard");
}

// Appends its mark to the answer it finds on the question's root.
class CMarkingCustomizer : public CComObjectRootEx<CComMultiThreadModel>, public ICustomizer {
 public:
  BEGIN_COM_MAP(CMarkingCustomizer)
  COM_INTERFACE_ENTRY(ICustomizer)
  END_COM_MAP()
  DECLARE_NOT_AGGREGATABLE(CMarkingCustomizer)
  static inline std::vector<long> codes;
  // Notes the code before looking at the question, so a call counts even if the document cannot be
  // reached.
  HRESULT ask(long code, IUnknown* question) override {
    codes.push_back(code);
    MSXML2::IXMLDOMDocument* raw = nullptr;
    if (!question || FAILED(question->QueryInterface(MSXML2::IID_IXMLDOMDocument, reinterpret_cast<void**>(&raw))) ||
        !raw)
      return E_POINTER;
    // The smart pointer takes a reference of its own, so the one from QueryInterface has to be
    // released here.
    MSXML2::IXMLDOMDocumentPtr document(raw);
    raw->Release();
    MSXML2::IXMLDOMElementPtr root = document->get_documentElement();
    // A missing attribute comes back as VT_NULL, not as a string. The first customizer therefore
    // starts from "" and writes "x"; the second finds "x" and writes "xx".
    _variant_t before = root->getAttribute("answer");
    const std::string seen = before.vt == VT_BSTR ? _bstr_t(before).str() : "";
    root->setAttribute("answer", _variant_t(seen + "x"));
    return E_FAIL;  // not looked at
  }
};

constexpr char kQuestion[] = "{E66EC2D0-87C9-4fa3-9B16-1906FB502B65}";
constexpr char kCustomizer[] = "{5A0C3F47-1B2D-4E8A-9C6F-7D1E2B3A4C50}";

MSXML2::IXMLDOMDocumentPtr question() {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  document->setProperty("SelectionLanguage", "XPath");
  EXPECT_EQ(document->loadXML("<question>clear-document-store</question>"), VARIANT_TRUE);
  return document;
}

class Customizers : public ::testing::Test {
 protected:
  // Puts the marking class under kCustomizer in this process, so a registry default holding that
  // class id leads to it.
  void SetUp() override {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromString(kCustomizer, &clsid), S_OK);
    IClassFactory* factory = CComClassFactory::create(&CMarkingCustomizer::_CreateInstance);
    ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
    // The registration keeps its own reference to the factory until it is revoked in TearDown.
    factory->Release();
    // The list is static and outlives each test, so codes of an earlier test would otherwise be
    // counted again.
    CMarkingCustomizer::codes.clear();
    dropKey("customize");
  }
  void TearDown() override {
    CoRevokeClassObject(cookie_);
    dropKey("customize");
  }
  DWORD cookie_ = 0;
};

TEST_F(Customizers, NoKeyAsksNobody) {
  auto document = question();
  askCustomizers(kQuestion, 6, document);
  EXPECT_TRUE(CMarkingCustomizer::codes.empty());
  // VT_NULL means the attribute was never set: the question comes back as it went in.
  EXPECT_EQ(MSXML2::IXMLDOMElementPtr(document->get_documentElement())->getAttribute("answer").vt,
            VT_NULL);
}

TEST_F(Customizers, EachSeesTheAnswersBeforeIt) {
  setDefault(std::string("customize\\") + kQuestion + "\\one", std::string(kCustomizer));
  // This key has no default, so it adds neither a code nor a mark: three keys under the question
  // give two calls.
  setDefault(std::string("customize\\") + kQuestion + "\\three", std::nullopt);
  setDefault(std::string("customize\\") + kQuestion + "\\two", std::string(kCustomizer));
  // A customizer of another question; asking it too would give a third code and "xxx".
  setDefault("customize\\{6C9C933A-7917-4f1d-8981-8C2E855B0257}\\one", std::string(kCustomizer));
  auto document = question();
  askCustomizers(kQuestion, 6, document);
  EXPECT_EQ(CMarkingCustomizer::codes, (std::vector<long>{6, 6}));
  EXPECT_EQ(_bstr_t(MSXML2::IXMLDOMElementPtr(document->get_documentElement())->getAttribute("answer")).str(),
            "xx");
}

TEST_F(Customizers, OneThatCannotBeMadeEndsTheWalkWithItsError) {
  setDefault(std::string("customize\\") + kQuestion + "\\a", std::string(kCustomizer));
  setDefault(std::string("customize\\") + kQuestion + "\\b", std::string("No.Such.Customizer"));
  setDefault(std::string("customize\\") + kQuestion + "\\c", std::string(kCustomizer));
  auto document = question();
  EXPECT_THROW(askCustomizers(kQuestion, 6, document), _com_error);
  // "a" was asked before "b" could not be created, and "c" comes after the throw, so one code is
  // left.
  EXPECT_EQ(CMarkingCustomizer::codes, std::vector<long>{6});
}

}  // namespace
