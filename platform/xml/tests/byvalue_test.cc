// Documents handed to another program: they cross as their text, arrive
// as the receiver's own documents, and neither side's later changes reach
// the other's.
#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/com/wire.h"
#include "platform/xml/msxml.h"
#include "platform/xml/tests/xmltest.h"

namespace {

class Session : public bustest::SessionEnvironment {
 public:
  Session() : SessionEnvironment("xml-byvalue-test", kWithBus) {}

 protected:
  void setUpSession() override {
    std::string err;
    ASSERT_TRUE(bustest::registerServer(std::string(LUMORA_TEST_BINARY_DIR) + "/xmlEditorServer", &err))
        << err;
  }
};
const auto* const session = ::testing::AddGlobalTestEnvironment(new Session);

class ByValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(editor_.CoCreateInstance(CLSID_DocumentEditor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
    // The editor runs in a program of its own.
    ASSERT_TRUE(com::objectLocation(editor_, nullptr, nullptr));
  }
  void TearDown() override {
    editor_.Release();
    CoUninitialize();
  }
  CComPtr<IDocumentEditor> editor_;
};

MSXML2::IXMLDOMDocument2Ptr load(const std::string& text) {
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument();
  EXPECT_EQ(document->loadXML(text), VARIANT_TRUE);
  return document;
}

std::string markOf(const MSXML2::IXMLDOMDocument2Ptr& document) {
  const _variant_t mark = document->get_documentElement()->getAttribute("mark");
  return mark.vt == VT_BSTR ? std::string(mark.bstrVal) : "<none>";
}

TEST_F(ByValueTest, ADocumentArrivesAsTheReceiversOwnAndComesBackAsACopy) {
  MSXML2::IXMLDOMDocument2Ptr mine = load("<order><q>words</q></order>");
  CComPtr<IUnknown> back;
  ASSERT_EQ(editor_->stamp(mine.GetInterfacePtr(), "1", &back.p), S_OK) << [] {
    std::string why;
    ComGetErrorInfo(&why);
    return why;
  }();
  // The editor's change stays in the editor's copy.
  EXPECT_EQ(markOf(mine), "<none>");

  // What came back is a new document of this process holding the change.
  ASSERT_TRUE(back);
  EXPECT_FALSE(com::objectLocation(back, nullptr, nullptr));
  MSXML2::IXMLDOMDocument2* raw = nullptr;
  ASSERT_EQ(back->QueryInterface(MSXML2::IID_IXMLDOMDocument2, reinterpret_cast<void**>(&raw)), S_OK);
  MSXML2::IXMLDOMDocument2Ptr copy(raw);
  raw->Release();
  EXPECT_FALSE(copy == mine);
  EXPECT_EQ(markOf(copy), "1");
  EXPECT_EQ(copy->selectSingleNode("/order/q")->get_text(), "words");

  // Changes after the call reach neither side.
  mine->get_documentElement()->setAttribute("late", _variant_t("yes"));
  copy->get_documentElement()->setAttribute("mark", _variant_t("2"));
  BSTR kept;
  ASSERT_EQ(editor_->keptText(&kept), S_OK);
  MSXML2::IXMLDOMDocument2Ptr editors = load(kept);
  EXPECT_EQ(markOf(editors), "1");
  EXPECT_EQ(editors->get_documentElement()->getAttribute("late").vt, VT_NULL);
}

TEST_F(ByValueTest, TextInPlaceOfADocument) {
  // A late-bound caller may hand the text itself; what is no document is
  // refused, not handed on.
  struct Case {
    const char* text;
    HRESULT expected;
    const char* mark;
  } cases[] = {
      {"<order/>", S_OK, "t"},
      {"no xml at all", DISP_E_TYPEMISMATCH, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<VARIANT> args{_variant_t(c.text), _variant_t("t")};
    _variant_t result;
    ASSERT_EQ(com::InvokeByName(editor_, "stamp", DISPATCH_METHOD, args, &result), c.expected);
    if (FAILED(c.expected)) continue;
    // Late-bound callers, which declare nothing, get the text.
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(markOf(load(result.bstrVal)), c.mark);
  }
}

}  // namespace
