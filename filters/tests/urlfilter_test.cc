// The Internet shortcut filter: saved pages and placeholders, read by the
// built-in HTML filter.
#include "easydrive.h"
#include "filters/urlfilter.h"

#include <filesystem>

namespace {

using namespace qorfilters;
namespace fs = std::filesystem;

// Drives CURLFilter over shortcut files written to scratch folders and checks which HTML page it
// ends up reading. A test writes a shortcut with shortcut(), and run() loads it, collects the text
// and then asks the object for its page path, whether it wrote that page, and its thumbnail flag.
// A real page in the saved pages folder is read in place; otherwise the filter writes a
// placeholder, which goes away with the filter or on Save.
class URLFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    easydrive::startItemServices();
    // The in-place test depends on the filter taking this very folder as its saved pages folder,
    // so the two paths have to agree.
    pages_ = filterstest::root() + "/state/Brevimark/Lumora/favorites";
    fs::create_directories(pages_);
  }
  std::string shortcut(const std::string& folder, const std::string& name, const std::string& htmlFile) {
    const std::string path = filterstest::newFolder(folder) + "/" + name;
    std::string text = "[InternetShortcut]\r\nURL=http://example.org/\r\n";
    // An empty htmlFile leaves out the whole section, which is how a test asks for a placeholder.
    if (!htmlFile.empty()) text += "[Lumora]\r\nHTMLFILE=" + htmlFile + "\r\n";
    filterstest::writeFile(path, text);
    return path;
  }
  struct Result {
    easydrive::Run run;
    std::string html;
    bool written = false;
    // Starts as TRUE so that the FALSE expected for a saved page can only come from
    // forceThumbnail.
    BOOL force = TRUE;
  };
  Result run(const std::string& path) {
    Result r;
    CComObject<CURLFilter>* object = nullptr;
    EXPECT_EQ(CComObject<CURLFilter>::CreateInstance(&object), S_OK);
    // Holds the reference that keeps object alive; the raw pointer is good only until this goes
    // out of scope.
    CComPtr<IFilter> filter(object);
    r.run = easydrive::driveFilter(filter, path, IFILTER_INIT_APPLY_INDEX_ATTRIBUTES, 4096);
    r.html = object->htmlPath();
    r.written = object->htmlWritten();
    object->forceThumbnail(&r.force);
    return r;
  }
  std::string pages_;
};

TEST_F(URLFilter, ASavedPageIsIndexedInPlace) {
  const std::string page = pages_ + "/news.html";
  filterstest::writeFile(page, "<html><body>Otter report</body></html>");
  Result r = run(shortcut("links", "News.url", page));
  ASSERT_EQ(r.run.load, S_OK);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(r.html, page);
  EXPECT_NE(r.run.text().find("Otter report"), std::string::npos);
  EXPECT_TRUE(fs::exists(page));
  EXPECT_EQ(r.force, FALSE);
}

TEST_F(URLFilter, PagesOutsideTheSavedPagesFolderAreNotRead) {
  const std::string secret = filterstest::newFolder("private") + "/secret.html";
  filterstest::writeFile(secret, "<html><body>Private words</body></html>");
  fs::create_symlink(secret, pages_ + "/link.html");
  // Three routes to the same page: its plain path, a climb of four levels from favorites up to
  // root(), and a link whose own name lies inside the folder.
  for (const std::string& html : {secret, pages_ + "/../../../../private/secret.html", pages_ + "/link.html"}) {
    Result r = run(shortcut("links", "Leak.url", html));
    // A refused page does not fail the load; the filter writes a placeholder instead.
    ASSERT_EQ(r.run.load, S_OK) << html;
    EXPECT_TRUE(r.written) << html;
    EXPECT_EQ(r.run.text().find("Private words"), std::string::npos) << html;
  }
}

TEST_F(URLFilter, PlaceholderPages) {
  std::string first, second;
  {
    CComObject<CURLFilter>* a = nullptr;
    CComObject<CURLFilter>* b = nullptr;
    ASSERT_EQ(CComObject<CURLFilter>::CreateInstance(&a), S_OK);
    ASSERT_EQ(CComObject<CURLFilter>::CreateInstance(&b), S_OK);
    // Both filters live at once and their shortcuts share a file name, so a page name made from
    // that alone would collide.
    CComPtr<IFilter> fa(a), fb(b);
    easydrive::Run ra = easydrive::driveFilter(fa, shortcut("one", "<b>News & \"Co\".url", ""), 0x10, 4096);
    easydrive::Run rb = easydrive::driveFilter(fb, shortcut("two", "<b>News & \"Co\".url", ""), 0x10, 4096);
    ASSERT_EQ(ra.load, S_OK);
    first = a->htmlPath();
    second = b->htmlPath();
    EXPECT_NE(first, second) << "each placeholder has its own name";
    const std::string page = filterstest::readFile(first);
    // The title is the shortcut's file name without .url, escaped so that its markup stays text.
    EXPECT_NE(page.find("<title>&lt;b&gt;News &amp; &quot;Co&quot;</title>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find("Please wait while Lumora indexes"), std::string::npos);
    EXPECT_NE(ra.text().find("Please wait"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(URLFilter, SaveDeletesThePlaceholder) {
  CComObject<CURLFilter>* object = nullptr;
  ASSERT_EQ(CComObject<CURLFilter>::CreateInstance(&object), S_OK);
  CComPtr<IFilter> filter(object);
  CComPtr<IPersistFile> persist;
  filter->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
  ASSERT_EQ(persist->Load(shortcut("save", "Later.url", "").c_str(), STGM_READ), S_OK);
  const std::string page = object->htmlPath();
  EXPECT_TRUE(fs::exists(page));
  // The filter is still held here, so it is Save and not the release that deletes the page.
  EXPECT_EQ(persist->Save(nullptr, FALSE), S_OK);
  EXPECT_FALSE(fs::exists(page));
}

TEST(URLFilterText, EscapeAndIni) {
  EXPECT_EQ(htmlEscape("a<b>&\"'"), "a&lt;b&gt;&amp;&quot;&#39;");
  const std::string ini = "[InternetShortcut]\nURL=http://x/\n[lumora]\n HTMLFILE = /p/a.html \n";
  // The section matches without regard to case, and the spaces around key and value are dropped.
  EXPECT_EQ(iniValue(ini, "Lumora", "HTMLFILE"), "/p/a.html");
  EXPECT_EQ(iniValue(ini, "InternetShortcut", "URL"), "http://x/");
  // The key exists only in the later section: a lookup stays within its own section and gives an
  // empty string when nothing is found.
  EXPECT_EQ(iniValue(ini, "InternetShortcut", "HTMLFILE"), "");
}

}  // namespace
