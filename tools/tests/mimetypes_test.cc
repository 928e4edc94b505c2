// The MIME type table: look-ups by extension and by type, the lists, the
// query streams, and the table file that may replace the built-in one.
#include "platform/xml/msxml.h"
#include "tools/qortools.h"
#include "tools_test_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string libraryPath() {
  char path[PATH_MAX];
  return realpath(toolstest::library().c_str(), path) ? path : toolstest::library();
}

class MimeTypesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(toolstest::registerLibrary(toolstest::library())); }
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(mime.CreateInstance("Qortools.MimeTypes"), S_OK);
  }
  void TearDown() override {
    mime = nullptr;
    CoUninitialize();
  }

  IMimeTypesPtr mime;
};

TEST_F(MimeTypesTest, TypeOfAnExtension) {
  const struct {
    const char* extension;
    const char* type;
    VARIANT_BOOL supported;
  } rows[] = {
      {"pdf", "application/pdf", VARIANT_TRUE},
      {"PDF", "application/pdf", VARIANT_TRUE},
      {".pdf", "application/octet-stream", VARIANT_FALSE},  // the dot is not removed
      {"JpG", "image/jpg", VARIANT_TRUE},
      {"eml", "message/rfc822", VARIANT_TRUE},
      {"tif", "image/tiff", VARIANT_TRUE},
      // An extension of several rows belongs to the first.
      {"js", "application/x-javascript", VARIANT_TRUE},
      {"eps", "application/postscript", VARIANT_TRUE},
      {"bmp", "image/bmp", VARIANT_TRUE},
      {"psd", "image/photshop", VARIANT_TRUE},
      {"dwf", "drawing/x-dwf", VARIANT_TRUE},
      {"rtf", "text/richtext", VARIANT_TRUE},
      {"rt", "text/vnd.latex-z", VARIANT_TRUE},
      {"url", "application/x-tidewells-webpage", VARIANT_TRUE},
      // The first row with an empty extension element.
      {"", "application/vnd.lotus-wordpro", VARIANT_TRUE},
      {"exe", "application/octet-stream", VARIANT_FALSE},
      {"xyz", "application/octet-stream", VARIANT_FALSE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.extension);
    BSTR type;
    ASSERT_EQ(mime->getMimeType(row.extension, &type), S_OK);
    EXPECT_EQ(type, row.type);
    VARIANT_BOOL supported = 7;
    ASSERT_EQ(mime->isMimeTypeSupported(row.extension, &supported), S_OK);
    EXPECT_EQ(supported, row.supported);
  }
}

TEST_F(MimeTypesTest, ExtensionOfAType) {
  const struct {
    const char* type;
    const char* extension;
  } rows[] = {
      {"application/pdf", "pdf"},
      {"Image/JPEG", "jpeg"},
      {"application/x-tidewells-event", ""},
      {"application/vnd.lotus-wordpro", "bin"},
      {"application/msword", "bin"},  // aliases are not keys
      {"foo/bar", "bin"},
      {"pdf", "bin"},
  };
  for (const auto& row : rows) {
    BSTR extension;
    ASSERT_EQ(mime->getFileExtension(row.type, &extension), S_OK);
    EXPECT_EQ(extension, row.extension) << row.type;
  }
}

// One look-up by type: its HRESULT and its text or flag.
struct TypeCase {
  const char* method;
  const char* type;
  HRESULT hr;
  std::string value;  // "<untouched>" when the out value keeps what it had
};

std::string url(const std::string& name) { return "res://" + libraryPath() + "/" + name; }

TEST_F(MimeTypesTest, LookUpsByType) {
  const TypeCase rows[] = {
      {"getGlyph", "application/pdf", S_OK, url("pdf-gf.png")},
      {"getGlyph", "IMAGE/TIFF", S_OK, url("image-gf.png")},
      {"getGlyph", "image/unlisted", E_FAIL, "<untouched>"},
      {"getGlyph", "application/mathematica", E_FAIL, "<untouched>"},  // empty glyph
      {"getGlyph", "pdf", E_INVALIDARG, "<untouched>"},
      {"getGlyphName", "message/rfc822", S_OK, "mailIn.gif"},
      {"getGlyphName", "image/unlisted", S_OK, "generic-gf.png"},
      {"getGlyphName", "application/mathematica", S_OK, "generic-gf.png"},
      {"getGlyphName", "pdf", E_INVALIDARG, "<untouched>"},
      {"getThumbnailMethod", "text/html", S_OK, "browser"},
      {"getThumbnailMethod", "image/jpeg", S_OK, "scaleimage"},
      {"getThumbnailMethod", "application/zip", S_OK, ""},
      {"getThumbnailMethod", "image/unlisted", E_FAIL, "<untouched>"},
      {"getThumbnailMethod", "html", E_INVALIDARG, "<untouched>"},
      {"getDefaultThumbnailName", "image/png", S_OK, "image-tn.png"},
      {"getDefaultThumbnailName", "application/vnd.ms-word", E_FAIL, ""},
      {"getDefaultThumbnailName", "image/unlisted", E_FAIL, ""},
      {"getDefaultThumbnailName", "/png", E_INVALIDARG, "<untouched>"},
      {"getDefaultThumbnailName", "image/", E_INVALIDARG, "<untouched>"},
      {"getDefaultThumbnail", "application/pdf", S_OK, url("pdf-tn.png")},
      {"getDefaultThumbnail", "application/vnd.ms-word", E_FAIL, ""},
      {"getDefaultThumbnail", "/pdf", E_INVALIDARG, "<untouched>"},
      {"getDefaultThumbnail", "pdf", E_INVALIDARG, "<untouched>"},
  };
  for (const TypeCase& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.type);
    BSTR value = "<untouched>";
    HRESULT hr = E_UNEXPECTED;
    const std::string method = row.method;
    if (method == "getGlyph") hr = mime->getGlyph(row.type, &value);
    if (method == "getGlyphName") hr = mime->getGlyphName(row.type, &value);
    if (method == "getThumbnailMethod") hr = mime->getThumbnailMethod(row.type, &value);
    if (method == "getDefaultThumbnailName") hr = mime->getDefaultThumbnailName(row.type, &value);
    if (method == "getDefaultThumbnail") hr = mime->getDefaultThumbnail(row.type, &value);
    EXPECT_EQ(hr, row.hr);
    EXPECT_EQ(value, row.value);
  }
}

TEST_F(MimeTypesTest, FlagsByType) {
  const struct {
    const char* method;
    const char* type;
    HRESULT hr;
    VARIANT_BOOL value;  // 7: untouched
  } rows[] = {
      {"isOcrEnabled", "image/tiff", S_OK, VARIANT_TRUE},
      {"isOcrEnabled", "image/png", S_OK, VARIANT_FALSE},
      {"isOcrEnabled", "image/unlisted", E_FAIL, VARIANT_FALSE},
      {"isOcrEnabled", "tiff", E_INVALIDARG, 7},
      {"isIndexingEnabled", "IMAGE/TIFF", S_OK, VARIANT_TRUE},
      {"isIndexingEnabled", "model/vrml", S_OK, VARIANT_FALSE},
      {"isIndexingEnabled", "image/unlisted", S_OK, VARIANT_FALSE},
      {"isIndexingEnabled", "tiff", E_INVALIDARG, VARIANT_FALSE},
      {"isPreviewEnabled", "text/plain", S_OK, VARIANT_TRUE},
      {"isPreviewEnabled", "text/html", S_OK, VARIANT_FALSE},
      {"isPreviewEnabled", "text", E_INVALIDARG, VARIANT_FALSE},
      {"isThumbnailEnabled", "image/jpeg", S_OK, VARIANT_TRUE},
      {"isThumbnailEnabled", "application/zip", S_OK, VARIANT_FALSE},  // empty method
      {"isThumbnailEnabled", "image/unlisted", E_FAIL, VARIANT_FALSE},
      {"isThumbnailEnabled", "jpeg", E_INVALIDARG, VARIANT_FALSE},
  };
  // Asked twice, and once more in the other case: a kept answer is the
  // table's answer.
  for (int round = 0; round < 3; ++round) {
    for (const auto& row : rows) {
      std::string type = row.type;
      if (round == 2)
        for (char& c : type) c = char(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
      SCOPED_TRACE(std::string(row.method) + " " + type + " round " + std::to_string(round));
      VARIANT_BOOL value = 7;
      HRESULT hr = E_UNEXPECTED;
      const std::string method = row.method;
      const _bstr_t text(type);
      if (method == "isOcrEnabled") hr = mime->isOcrEnabled(text, &value);
      if (method == "isIndexingEnabled") hr = mime->isIndexingEnabled(text, &value);
      if (method == "isPreviewEnabled") hr = mime->isPreviewEnabled(text, &value);
      if (method == "isThumbnailEnabled") hr = mime->isThumbnailEnabled(text, &value);
      EXPECT_EQ(hr, row.hr);
      EXPECT_EQ(value, row.value);
    }
  }
}

TEST_F(MimeTypesTest, ListsInTableOrder) {
  BSTR list;
  ASSERT_EQ(mime->getOCRMimeTypes(&list), S_OK);
  EXPECT_EQ(list,
            "application/pdf, image/bmp, image/x-ms-bmp, image/pcx, image/jpeg, image/jpg, "
            "image/pjpeg, image/tiff");
  ASSERT_EQ(mime->getThumbnailMimeTypes(&list), S_OK);
  EXPECT_EQ(list.rfind("application/vnd.ms-excel, application/vnd.ms-word, application/pdf, ", 0),
            0u)
      << list;
  EXPECT_NE(list.find(", text/html, "), std::string::npos);
  EXPECT_EQ(list.find("application/zip"), std::string::npos);
  EXPECT_TRUE(list.ends_with(", text/url")) << list;
}

TEST_F(MimeTypesTest, QueryStreams) {
  BSTR xml;
  ASSERT_EQ(mime->getQueryStreams(&xml), S_OK);
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument();
  ASSERT_EQ(document->loadXML(xml), VARIANT_TRUE) << xml;
  EXPECT_EQ(document->get_documentElement()->get_nodeName(), "query-streams");
  MSXML2::IXMLDOMNodeListPtr streams = document->selectNodes("/query-streams/stream/@name");
  std::vector<std::string> names;
  for (long i = 0; i < streams->get_length(); ++i) names.push_back(streams->get_item(i)->get_text());
  EXPECT_EQ(names, (std::vector<std::string>{"Email", "Office Documents", "Word", "Excel",
                                              "PowerPoint", "Text", "Pictures", "Sound", "MP3s",
                                              "Video", "Favorites"}));

  const struct {
    const char* name;
    const char* query;
  } rows[] = {
      {"Video", "(@lumora_content_type \"video/\"*)"},
      {"Email", "(@lumora_content_type  \"message/\"*)"},
      {"Favorites", "(@lumora_content_type = application/x-tidewells-webpage)"},
      {"video", ""},  // names are matched exactly
      {"Nothing", ""},
      // Quotes in a name cannot change what is looked up.
      {"x' or '1'='1", ""},
      {"x\" or \"1\"=\"1", ""},
      {"Vid\"e'o", ""},
  };
  for (const auto& row : rows) {
    BSTR query = "<untouched>";
    ASSERT_EQ(mime->getQueryStreamQuery(row.name, &query), S_OK) << row.name;
    EXPECT_EQ(query, row.query) << row.name;
  }
}

TEST_F(MimeTypesTest, QuotesInATypeCannotWidenTheLookUp) {
  for (const char* type : {"image/x\" or \"1\"=\"1", "image/x' or '1'='1", "image/\"'"}) {
    BSTR name;
    ASSERT_EQ(mime->getGlyphName(type, &name), S_OK) << type;
    EXPECT_EQ(name, "generic-gf.png") << type;
    VARIANT_BOOL rc = 7;
    EXPECT_EQ(mime->isOcrEnabled(type, &rc), E_FAIL) << type;
  }
}

TEST_F(MimeTypesTest, PageScriptCallsByName) {
  std::vector<VARIANT> args(1);
  args[0].vt = VT_BSTR;
  args[0].bstrVal = "Pdf";
  VARIANT result;
  ASSERT_EQ(com::InvokeByName(mime, "GETMIMETYPE", DISPATCH_METHOD, args, &result), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(result.bstrVal, "application/pdf");
  args[0].bstrVal = "image/unlisted";
  EXPECT_EQ(com::InvokeByName(mime, "getGlyph", DISPATCH_METHOD, args, &result), E_FAIL);
}

// A copy of the library in a folder of its own, with or without a table
// file beside it, entered directly.
class TableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // The built library brings the layers it needs, which the copy then
    // finds loaded.
    ASSERT_NE(dlopen(toolstest::library().c_str(), RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
    static int counter = 0;
    folder = toolstest::root() + "/copy" + std::to_string(++counter);
    fs::create_directories(folder);
    fs::copy_file(toolstest::library(), folder + "/libqortools.so");
  }
  void TearDown() override { CoUninitialize(); }

  void writeTable(const std::string& text) {
    std::ofstream(folder + "/mimetypes.xml", std::ios::binary) << text;
  }
  IMimeTypesPtr create(HRESULT* hr) {
    void* handle = dlopen((folder + "/libqortools.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    IMimeTypesPtr mime;
    if (!handle) return mime;
    auto get = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(
        dlsym(handle, "DllGetClassObject"));
    CComPtr<IClassFactory> factory;
    EXPECT_EQ(get(CLSID_MimeTypes, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IMimeTypes* raw = nullptr;
    *hr = factory->CreateInstance(nullptr, IID_IMimeTypes, reinterpret_cast<void**>(&raw));
    mime.Attach(raw);
    return mime;
  }
  std::string typeOf(const IMimeTypesPtr& mime, const char* extension) {
    BSTR type;
    EXPECT_EQ(mime->getMimeType(extension, &type), S_OK);
    return type;
  }

  std::string folder;
};

TEST_F(TableFileTest, AFileBesideTheLibraryReplacesTheTable) {
  writeTable(
      "<mime-types><mime-type><name>test</name><minor-mime><name>Only</name>"
      "<type-glyph>t.gif</type-glyph><default-extension>tst</default-extension>"
      "<extension>tst</extension><ocr>true</ocr><thumbnail method=\"x\">t-tn.png</thumbnail>"
      "<index>true</index><preview>false</preview></minor-mime></mime-type></mime-types>");
  HRESULT hr = E_UNEXPECTED;
  IMimeTypesPtr mime = create(&hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(typeOf(mime, "TST"), "test/Only");  // kept as the table spells it
  EXPECT_EQ(typeOf(mime, "pdf"), "application/octet-stream");
  BSTR text;
  ASSERT_EQ(mime->getGlyph("test/only", &text), E_FAIL);  // XPath compares exactly
  ASSERT_EQ(mime->getFileExtension("TEST/ONLY", &text), S_OK);
  EXPECT_EQ(text, "bin");
  ASSERT_EQ(mime->getQueryStreams(&text), S_OK);
  EXPECT_EQ(text, "<query-streams/>");
  ASSERT_EQ(mime->getOCRMimeTypes(&text), S_OK);
  EXPECT_EQ(text, "test/Only");

  writeTable(
      "<mime-types><mime-type><name>test</name><minor-mime><name>only</name>"
      "<type-glyph>t.gif</type-glyph><default-extension/><thumbnail method=''>t-tn.png</thumbnail>"
      "</minor-mime></mime-type></mime-types>");
  // Objects made before the change keep their table.
  EXPECT_EQ(typeOf(mime, "tst"), "test/Only");
  IMimeTypesPtr later = create(&hr);
  ASSERT_EQ(hr, S_OK);
  // The address names the copy that made the object.
  ASSERT_EQ(later->getGlyph("test/only", &text), S_OK);
  EXPECT_EQ(text, "res://" + folder + "/libqortools.so/t.gif");
}

TEST_F(TableFileTest, ABadFileIsIgnoredForTheBuiltInTable) {
  for (const char* text : {"<mime-types><mime-type>", "", "not xml at all"}) {
    writeTable(text);
    HRESULT hr = E_UNEXPECTED;
    IMimeTypesPtr mime = create(&hr);
    ASSERT_EQ(hr, S_OK) << text;
    EXPECT_EQ(typeOf(mime, "pdf"), "application/pdf") << text;
  }
}

}  // namespace
