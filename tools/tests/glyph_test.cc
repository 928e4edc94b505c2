// The glyph control from a C++ container: its registration as a control,
// the icon of a path from the fixture theme handed to its picture site.
#include "platform/html/browser.h"
#include "platform/html/picturesite.h"
#include "platform/com/ocidl.h"
#include "platform/ui/tests/desktopfixture.h"
#include "platform/ui/tests/xinput.h"
#include "tools/qortools.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

extern "C" const char* toolsTestPagesModule();

namespace {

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

const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

const char kGlyph[] = "CLSID\\{744CAFFD-CA8B-43CD-B629-309873B8C69C}";

// A container's site that keeps the last picture.
class RecordingSite : public IPictureSite {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IPictureSite) {
      *object = static_cast<IPictureSite*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  HRESULT SetPicture(const std::string& png) override {
    pictures.push_back(png);
    return S_OK;
  }
  std::vector<std::string> pictures;

 private:
  std::atomic<ULONG> refs_{1};
};

// The pixels (RGBA rows) of a PNG; empty when it does not decode.
std::string pixelsOf(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  std::string out;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(p, FALSE, 0, 0, 0);
    const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba), stride = gdk_pixbuf_get_rowstride(rgba);
    for (int y = 0; y < h; ++y)
      out.append(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(rgba)) + y * stride, size_t(w) * 4);
    g_object_unref(rgba);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

std::string themeIcon(const std::string& relative) {
  return pixelsOf(uitest::readText(toolstest::root() + "/share/icons/hicolor/16x16/" + relative));
}

class GlyphTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Registered before the desktop points XDG_DATA_DIRS into the session:
    // a registration run under such a variable is never taken from the
    // build's record of it, and would start qorregsvr in every test.
    ASSERT_TRUE(toolstest::registerLibrary(toolstest::library()));
    uitest::prepareDesktop(toolstest::root());
  }
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(glyph.CreateInstance("qortools.Glyph"), S_OK);
    IObjectWithSite* withSite = nullptr;
    ASSERT_EQ(glyph->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&withSite)), S_OK);
    EXPECT_EQ(withSite->SetSite(&site), S_OK);
    withSite->Release();
    dir_ = toolstest::root() + "/glyph" + std::to_string(++count_);
    uitest::writeText(dir_ + "/notes.txt", "words\n");
  }
  void TearDown() override {
    glyph = nullptr;
    CoUninitialize();
  }
  std::pair<LONG, LONG> size() {
    LONG w = -1, h = -1;
    EXPECT_EQ(glyph->get_width(&w), S_OK);
    EXPECT_EQ(glyph->get_height(&h), S_OK);
    return {w, h};
  }

  static inline int count_ = 0;
  std::string dir_;
  RecordingSite site;
  IGlyphPtr glyph;
};

TEST_F(GlyphTest, RegistrationWritesTheControlsKeys) {
  const std::string key = kGlyph;
  EXPECT_EQ(toolstest::classesValue(key, nullptr), "Glyph Class");
  EXPECT_EQ(toolstest::classesValue(key + "\\Control", nullptr), "<no value>");
  EXPECT_EQ(toolstest::classesValue(key + "\\ToolboxBitmap32", nullptr), toolstest::library() + ", 125");
  EXPECT_EQ(toolstest::classesValue(key + "\\MiscStatus", nullptr), "0");
  EXPECT_EQ(toolstest::classesValue(key + "\\MiscStatus\\1", nullptr), "131473");
  EXPECT_EQ(toolstest::classesValue(key + "\\Version", nullptr), "1.0");
  EXPECT_EQ(toolstest::classesValue("qortools.Glyph\\CLSID", nullptr), "{744CAFFD-CA8B-43CD-B629-309873B8C69C}");
  // Other classes are no controls.
  EXPECT_EQ(toolstest::classesValue("CLSID\\{3F37553F-9F20-4E0E-AEEA-E31E3ED90D94}\\Control", nullptr), "<no key>");
}

TEST_F(GlyphTest, BeforeAnyPathNothingIsDrawn) {
  EXPECT_EQ(size(), (std::pair<LONG, LONG>{0, 0}));
  ASSERT_EQ(site.pictures.size(), 1u);  // the site was handed "none"
  EXPECT_TRUE(site.pictures.back().empty());
  BSTR path = "unset";
  EXPECT_EQ(glyph->get_path(&path), S_OK);
  EXPECT_EQ(path, "");
}

TEST_F(GlyphTest, ATextFileShowsTheThemesTextIconAndASecondPathReplacesIt) {
  ASSERT_EQ(glyph->put_path(dir_ + "/notes.txt"), S_OK);
  EXPECT_EQ(size(), (std::pair<LONG, LONG>{16, 16}));
  const std::string text = themeIcon("mimetypes/text-x-generic.png");
  ASSERT_EQ(text.size(), 16u * 16u * 4u);
  EXPECT_EQ(pixelsOf(site.pictures.back()), text);
  ASSERT_EQ(glyph->put_path(dir_), S_OK);
  EXPECT_EQ(size(), (std::pair<LONG, LONG>{16, 16}));
  EXPECT_EQ(pixelsOf(site.pictures.back()), themeIcon("places/folder.png"));
  BSTR path;
  EXPECT_EQ(glyph->get_path(&path), S_OK);
  EXPECT_EQ(path, dir_);
}

TEST_F(GlyphTest, APathThatDoesNotResolveGivesNoPicture) {
  ASSERT_EQ(glyph->put_path(dir_ + "/notes.txt"), S_OK);
  ASSERT_FALSE(site.pictures.back().empty());
  for (const std::string& path : {dir_ + "/missing.txt", std::string()}) {
    ASSERT_EQ(glyph->put_path(path), S_OK);
    EXPECT_EQ(size(), (std::pair<LONG, LONG>{0, 0})) << path;
    EXPECT_TRUE(site.pictures.back().empty()) << path;
  }
}

// A page's glyph: an <object> of size 0 in a view of this program, whose
// element shows the picture once the page sizes it.
TEST_F(GlyphTest, APagesGlyphShowsItsPictureInItsElement) {
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "LumoraGlyphTestHost";
    return RegisterClassExW(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  HWND host = CreateWindowExW(0, "LumoraGlyphTestHost", "glyph", WS_POPUP, 0, 0, 400, 300, nullptr,
                              nullptr, nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  ShowWindow(host, SW_SHOW);
  {
    html::WebBrowser browser(host, RECT{0, 0, 400, 300}, 1);
    struct Loaded : html::WebBrowserEvents {
      int completes = 0;
      void DocumentComplete(const std::string&) override { ++completes; }
    } loaded;
    browser.Advise(&loaded);
    ASSERT_EQ(browser.Navigate(std::string("res://") + toolsTestPagesModule() + "/glyph.htm"), S_OK);
    ASSERT_TRUE(pumpUntil([&] { return loaded.completes > 0; }));
    auto show = [&](const std::string& path) {
      VARIANT arg, result;
      arg.vt = VT_BSTR;
      arg.bstrVal = path;
      EXPECT_EQ(browser.CallScriptFunction("", "show", {arg}, &result), S_OK);
      return result.vt == VT_BSTR ? result.bstrVal : std::string();
    };
    // The picture as the element shows it: its background's PNG.
    auto picture = [](const std::string& shown) {
      const std::string prefix = "16|16|url(\"data:image/png;base64,";
      if (shown.compare(0, prefix.size(), prefix) != 0) return std::string();
      const std::string encoded = shown.substr(prefix.size(), shown.size() - prefix.size() - 2);
      gsize size = 0;
      guchar* bytes = g_base64_decode(encoded.c_str(), &size);
      std::string png(reinterpret_cast<const char*>(bytes), size);
      g_free(bytes);
      return pixelsOf(png);
    };
    std::string shown = show(dir_ + "/notes.txt");
    EXPECT_EQ(picture(shown), themeIcon("mimetypes/text-x-generic.png")) << shown.substr(0, 60);
    shown = show(dir_);
    EXPECT_EQ(picture(shown), themeIcon("places/folder.png")) << shown.substr(0, 60);
    EXPECT_EQ(show(dir_ + "/missing.txt"), "0|0|none");
    EXPECT_EQ(show(""), "0|0|none");
    browser.Advise(nullptr);
  }
  DestroyWindow(host);
}

}  // namespace
