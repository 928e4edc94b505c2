// The About page in the scriptable tools' quiet pop-up. This program is
// named like the viewer and carries the viewer's pages as its own module
// and a version block, so the page is served and versioned as it is in the
// viewer.
#include "platform/com/dispatch.h"
#include "platform/com/ptr.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/tests/xinput.h"
#include "platform/win/folders.h"
#include "platform/win/msgloop.h"
#include "platform/ui/window.h"
#include "runtime/aboutpage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

// The pointers are kept only so that their initialisers run before main; the test framework owns
// both environments.
const auto* const gSession [[maybe_unused]] = ::testing::AddGlobalTestEnvironment(
    new bustest::SessionEnvironment("about-test", bustest::SessionEnvironment::kWithBus));
const auto* const gDisplay [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

const std::string kTools = std::string(LUMORA_BUILD_DIR) + "/tools/libqortools.so";

// Dispatches this thread's messages while it waits, since the pop-up's window and COM calls depend
// on them. The condition is tested before the deadline, and the 20 ms limit on each wait has it
// tested again even when no message comes.
bool pumpUntil(const std::function<bool()>& done, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

// A hidden pop-up counts as none here. Where the window must be gone altogether, the tests call
// FindWindowW themselves.
HWND shownPopup() {
  HWND found = FindWindowW("LumoraPopup", nullptr);
  return found && IsWindowVisible(found) ? found : nullptr;
}

VARIANT text(const std::string& value) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = value;
  return v;
}

HRESULT call(IUnknown* object, const char* name, WORD flags, std::vector<VARIANT> args,
             VARIANT* result) {
  return com::InvokeByName(object, name, flags, args, result);
}

// A member of the shown page's element `id`, as text.
std::string elementText(IDispatch* document, const char* id, const char* member) {
  VARIANT element, value;
  if (FAILED(call(document, "getElementById", DISPATCH_METHOD, {text(id)}, &element)) ||
      element.vt != VT_DISPATCH || FAILED(call(element.pdispVal, member, DISPATCH_PROPERTYGET, {}, &value)))
    return "<none>";
  VARIANT asText;
  if (FAILED(VariantChangeType(&asText, &value, 0, VT_BSTR))) return "<none>";
  return asText.bstrVal;
}

// Returns -1 on failure, which the tests' checks for a size above 0 catch.
LONG number(IDispatch* object, const char* name) {
  VARIANT value, asNumber;
  if (FAILED(call(object, name, DISPATCH_PROPERTYGET, {}, &value)) ||
      FAILED(VariantChangeType(&asNumber, &value, 0, VT_I4)))
    return -1;
  return asNumber.lVal;
}

// The product version of a file as the page should show it, read here
// through the same class.
std::string expectedVersionLine(const std::string& file) {
  CLSID clsid;
  CComPtr<IDispatch> version;
  if (FAILED(CLSIDFromProgID("Qortools.FileVersion", &clsid)) ||
      FAILED(version.CoCreateInstance(clsid, nullptr, CLSCTX_ALL)))
    return "<no class>";
  VARIANT result;
  if (FAILED(call(version, "path", DISPATCH_PROPERTYPUT, {text(file)}, nullptr)) ||
      FAILED(call(version, "getStringValue", DISPATCH_METHOD, {text("ProductVersion")}, &result)))
    return "<no version>";
  std::string line = "Version " + result.bstrVal;
  for (char& c : line)
    if (c == ',') c = '.';
  return line;
}

class AboutPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    // The second argument is false to register and true to unregister, as the last test uses it.
    // The registration serves the whole suite, so a test that removes it must put it back.
    ASSERT_TRUE(bustest::registerLibrary(kTools, false, &err)) << err;
  }
  // S_FALSE would mean that COM was already initialised on this thread, so asking for S_OK also
  // catches an earlier test that did not balance its calls.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override {
    // Released while COM is still up, and before the wait, which gives the window up to 10 seconds
    // to go so that the next test does not find it.
    popup_.Release();
    pumpUntil([] { return FindWindowW("LumoraPopup", nullptr) == nullptr; }, 10);
    CoUninitialize();
  }

  CComPtr<IDispatch> shownDocument() {
    VARIANT document;
    EXPECT_EQ(call(popup_, "document", DISPATCH_PROPERTYGET, {}, &document), S_OK);
    CComPtr<IDispatch> result;
    if (document.vt == VT_DISPATCH) result = document.pdispVal;
    return result;
  }

  CComPtr<IDispatch> popup_;
};

}  // namespace

TEST_F(AboutPage, ShowsCentredAtTheBodysSizeWithTheViewersVersionAndOkHidesIt) {
  // The running test program itself, which stands in for the viewer.
  const std::string viewer = folders::executable();
  // The raw member's address is passed, so the smart pointer takes over the returned reference and
  // TearDown releases it.
  ASSERT_EQ(showAboutPage(viewer, &popup_.p), S_OK);
  ASSERT_TRUE(popup_);
  ASSERT_TRUE(pumpUntil([] { return shownPopup() != nullptr; }));
  CComPtr<IDispatch> document = shownDocument();
  ASSERT_TRUE(document);
  VARIANT title;
  ASSERT_EQ(call(document, "title", DISPATCH_PROPERTYGET, {}, &title), S_OK);
  EXPECT_EQ(title.bstrVal, "About Brevimark Lumora");

  const std::string expected = expectedVersionLine(viewer);
  // rfind at position 0 is a prefix test. It stops the test on "<no class>" or "<no version>"
  // before the page is compared with a failed lookup.
  ASSERT_EQ(expected.rfind("Version ", 0), 0u) << expected;
  EXPECT_EQ(expected.find(','), std::string::npos);
  EXPECT_EQ(elementText(document, "version", "textContent"), expected);

  VARIANT body;
  ASSERT_EQ(call(document, "body", DISPATCH_PROPERTYGET, {}, &body), S_OK);
  ASSERT_EQ(body.vt, VT_DISPATCH);
  const LONG width = number(body.pdispVal, "scrollWidth");
  const LONG height = number(body.pdispVal, "scrollHeight");
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);
  RECT r{};
  // The pop-up can be visible before it has its final size, so the rectangle is polled until it
  // matches the body. It is declared outside so that a timeout can print the last one seen.
  ASSERT_TRUE(pumpUntil([&] {
    GetWindowRect(shownPopup(), &r);
    return r.right - r.left == width && r.bottom - r.top == height;
  })) << r.left << "," << r.top << " " << r.right - r.left << "x" << r.bottom - r.top;
  // Uses whole-number division: a width of 401 on a screen of 1024 gives 623 / 2 = 311.
  EXPECT_EQ(r.left, (GetSystemMetrics(SM_CXSCREEN) - width) / 2);
  EXPECT_EQ(r.top, (GetSystemMetrics(SM_CYSCREEN) - height) / 2);

  VARIANT ok, none;
  ASSERT_EQ(call(document, "getElementById", DISPATCH_METHOD, {text("ok")}, &ok), S_OK);
  ASSERT_EQ(ok.vt, VT_DISPATCH);
  ASSERT_EQ(call(ok.pdispVal, "click", DISPATCH_METHOD, {}, &none), S_OK);
  // The window may hide only after the click call has returned, so the test waits for it.
  EXPECT_TRUE(pumpUntil([] { return shownPopup() == nullptr; }));
  VARIANT open;
  // The object outlives its hidden window because popup_ still holds it, so it can be asked for
  // its state.
  ASSERT_EQ(call(popup_, "isOpen", DISPATCH_PROPERTYGET, {}, &open), S_OK);
  EXPECT_EQ(open.boolVal, VARIANT_FALSE);
}

TEST_F(AboutPage, WithoutThePopupClassNothingShowsAndTheCallFails) {
  std::string err;
  // Removes the class for this one call.
  ASSERT_TRUE(bustest::registerLibrary(kTools, true, &err)) << err;
  const HRESULT hr = showAboutPage(folders::executable(), &popup_.p);
  // Registered again before the result is checked, so that a failed check cannot leave later tests
  // without the class.
  ASSERT_TRUE(bustest::registerLibrary(kTools, false, &err)) << err;
  EXPECT_TRUE(FAILED(hr));
  EXPECT_FALSE(popup_);
  // Searches for the window itself, so a pop-up created but left hidden would fail too.
  EXPECT_EQ(FindWindowW("LumoraPopup", nullptr), nullptr);
}
