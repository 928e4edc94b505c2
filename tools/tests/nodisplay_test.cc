// The library where no display exists (services and web processes load
// it): its other classes serve, the pop-ups refuse to be made.
#include "tools/qortools.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

// Before anything of the test program runs.
const bool gNoDisplay [[maybe_unused]] = [] {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  return true;
}();

class NoDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(toolstest::registerLibrary(toolstest::library())); }
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(NoDisplay, MimeTypesServesAndThePopupsAreRefused) {
  ASSERT_EQ(getenv("DISPLAY"), nullptr);
  IMimeTypesPtr mime;
  ASSERT_EQ(mime.CreateInstance("Qortools.MimeTypes"), S_OK);
  BSTR type;
  ASSERT_EQ(mime->getMimeType("pdf", &type), S_OK);
  EXPECT_EQ(type, "application/pdf");
  for (const CLSID* clsid : {&CLSID_QORPopup2, &CLSID_QORPopup}) {
    IUnknown* popup = nullptr;
    EXPECT_EQ(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&popup)),
              E_FAIL);
    EXPECT_EQ(popup, nullptr);
    if (popup) popup->Release();
  }
  // The library still serves after the refusals.
  ASSERT_EQ(mime->getMimeType("eml", &type), S_OK);
  EXPECT_EQ(type, "message/rfc822");
}

}  // namespace
