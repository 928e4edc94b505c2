// The XML filter's text chunks and the XML conversion filter's converter:
// an argv from the installed XML filter's command, a time-out, and its
// output captured.
#include "filters/converter.h"
#include "filters/doctypemanager.h"
#include "filters/properties.h"
#include "filters/regutil.h"
#include "filters/xmlfilter.h"
#include "filters_env.h"

#include "platform/com/ptr.h"
#include "platform/index/common.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace qorfilters;
using namespace filterstest;

// Checks the XML filter's chunks and property conversion, the lookup of type names, and the
// conversion filter that runs an installed converter and filters its output. For plain XML,
// xmlFilterOf() loads a file and chunksOf() pulls its chunks into these records, where last keeps
// the final GetText result. For conversions the fixture writes the registry first: install()
// stores a command under a name, choose() ties an extension to such a name, and load() then runs
// the converter as part of loading. Both keys must be written before load().
struct Chunk {
  ULONG id;
  CHUNK_BREAKTYPE breakType;
  std::string text;
  HRESULT last;
};

// The chunks of a loaded filter, reading text `room` bytes at a time;
// with `once` only one GetText per chunk.
std::vector<Chunk> chunksOf(IFilter* filter, ULONG room = 256, bool once = false) {
  std::vector<Chunk> out;
  ULONG flags = 0;
  EXPECT_EQ(filter->Init(0, 0, nullptr, &flags), S_OK);
  // The bound keeps a filter that never reports its end from hanging the test.
  for (int guard = 0; guard < 100; ++guard) {
    STAT_CHUNK stat;
    HRESULT hr = filter->GetChunk(&stat);
    if (hr == FILTER_E_END_OF_CHUNKS) break;
    EXPECT_EQ(hr, S_OK);
    // After a failure stat holds nothing to check, so the loop stops with the chunks gathered so
    // far.
    if (FAILED(hr)) break;
    EXPECT_EQ(stat.attribute.guidPropSet, PSGUID_STORAGE);
    EXPECT_EQ(stat.attribute.psProperty.propid, PID_STG_CONTENTS);
    Chunk c{stat.idChunk, stat.breakType, {}, S_OK};
    std::vector<char> buffer(room);
    do {
      // GetText takes the room in n and gives back the count written, so n is set anew on each
      // round.
      ULONG n = room;
      c.last = filter->GetText(&n, buffer.data());
      // FILTER_S_LAST_TEXT is a success code other than S_OK: its text is still appended here, and
      // then the loop ends.
      if (SUCCEEDED(c.last)) c.text.append(buffer.data(), n);
    } while (c.last == S_OK && !once);
    out.push_back(c);
  }
  return out;
}

CComPtr<IFilter> xmlFilterOf(const std::string& path) {
  CComObject<CXMLFilter>* object = nullptr;
  EXPECT_EQ(CComObject<CXMLFilter>::CreateInstance(&object), S_OK);
  // Takes the reference before Load, so the object lives as long as the pointer returned to the
  // caller.
  CComPtr<IFilter> filter(object);
  EXPECT_EQ(object->Load(path.c_str(), STGM_READ), S_OK);
  return filter;
}

TEST(XmlFilterTest, EveryTextNodeIsAChunkOfItsOwn) {
  const std::string path = newFolder("xml") + "/two.xml";
  writeFile(path, "<root>one<child>two</child></root>");
  CComPtr<IFilter> filter = xmlFilterOf(path);
  ULONG n = 8;
  char buffer[8];
  PROPVARIANT* value = nullptr;
  ULONG flags = 0;
  ASSERT_EQ(filter->Init(0, 0, nullptr, &flags), S_OK);
  EXPECT_EQ(flags, IFILTER_FLAGS_OLE_PROPERTIES);
  // No chunk is current before the first GetChunk, so both readers refuse. Once a text chunk is
  // current, GetValue gives a different code, FILTER_E_NO_MORE_VALUES.
  EXPECT_EQ(filter->GetText(&n, buffer), FILTER_E_NO_TEXT);
  EXPECT_EQ(filter->GetValue(&value), FILTER_E_NO_VALUES);
  STAT_CHUNK stat;
  ASSERT_EQ(filter->GetChunk(&stat), S_OK);
  EXPECT_EQ(filter->GetValue(&value), FILTER_E_NO_MORE_VALUES);

  // A fresh filter is needed because the first one has already moved on to its first chunk.
  filter = xmlFilterOf(path);
  auto chunks = chunksOf(filter, 64, true);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].id, 1u);
  EXPECT_EQ(chunks[0].text, "one");
  EXPECT_EQ(chunks[0].last, FILTER_S_LAST_TEXT);
  EXPECT_EQ(chunks[1].id, 2u);
  EXPECT_EQ(chunks[1].text, "two");
  EXPECT_EQ(chunks[1].last, FILTER_S_LAST_TEXT);
}

TEST(XmlFilterTest, UnreadTextFollowsInAChunkWithoutBreak) {
  const std::string path = newFolder("xml") + "/long.xml";
  writeFile(path, "<root>abcdefghij</root>");
  CComPtr<IFilter> filter = xmlFilterOf(path);
  // Four bytes a call and one call a chunk cut the ten letters into "abcd", "efgh" and "ij". S_OK
  // on the first says that text is left; the rest follows in chunks marked CHUNK_NO_BREAK, so that
  // a reader joins the pieces into one word again.
  auto chunks = chunksOf(filter, 4, true);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].text, "abcd");
  EXPECT_EQ(chunks[0].last, S_OK);
  EXPECT_EQ(chunks[0].breakType, CHUNK_EOS);
  EXPECT_EQ(chunks[1].text, "efgh");
  EXPECT_EQ(chunks[1].breakType, CHUNK_NO_BREAK);
  EXPECT_EQ(chunks[2].text, "ij");
  EXPECT_EQ(chunks[2].last, FILTER_S_LAST_TEXT);
}

TEST(XmlFilterTest, Utf16AndUtf8FilesGiveTheSameTextAndBadXmlItsError) {
  const std::string folder = newFolder("xml");
  const std::string text = "<r>caf\xc3\xa9 \xe2\x82\xac</r>";
  writeFile(folder + "/u8.xml", text);
  // Starts with the little-endian byte order mark, then puts the low byte of each unit first:
  // U+20AC becomes AC 20. One unit per character is enough, as none here needs a surrogate pair.
  std::string u16 = "\xff\xfe";
  for (char16_t c : std::u16string(u"<r>caf\u00e9 \u20ac</r>")) {
    u16 += char(c & 0xFF);
    u16 += char(c >> 8);
  }
  writeFile(folder + "/u16.xml", u16);
  // The temporary pointer lives until the whole statement ends, so the raw IFilter passed to
  // chunksOf() stays valid throughout.
  auto a = chunksOf(xmlFilterOf(folder + "/u8.xml"));
  auto b = chunksOf(xmlFilterOf(folder + "/u16.xml"));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].text, "caf\xc3\xa9 \xe2\x82\xac");
  EXPECT_EQ(b[0].text, a[0].text);

  writeFile(folder + "/bad.xml", "<a><b></a>");
  // Malformed XML still loads with S_OK, as xmlFilterOf() expects; the parser's message arrives as
  // the text of a single chunk.
  auto bad = chunksOf(xmlFilterOf(folder + "/bad.xml"));
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].text.rfind("XML parse error at line 1, character ", 0), 0u) << bad[0].text;
}

// A property element converts to the property it names and its typed
// value; what names neither, or holds no value its type can take, is refused.
TEST(XmlFilterTest, PropertyElementsConvertToTheirPropertyAndTypedValue) {
  CComObject<CXMLFilter>* filter = nullptr;
  ASSERT_EQ(CComObject<CXMLFilter>::CreateInstance(&filter), S_OK);
  CComPtr<IFilter> held(filter);
  MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
  ASSERT_EQ(document->loadXML(
                "<p><e id='11' value='Tides'/><e name='Subject' type='VT_I4' value='-7'/>"
                "<e id='3' propset='{11111111-2222-3333-4444-555555555555}' type='unsigned short' value='65535'/>"
                "<e name='rating' propset='{11111111-2222-3333-4444-555555555555}' type='bool' value='true'/>"
                "<e id='4' type='double' value='2.5'/>"
                "<e value='x'/><e id='5'/><e id='6' type='byte' value='256'/><e id='7' type='quad' value='1'/>"
                "<e name='nosuchproperty' value='x'/><e id='x1' value='1'/></p>"),
            VARIANT_TRUE);
  MSXML2::IXMLDOMNodeListPtr e = document->selectNodes("/p/e");
  // Indexes follow document order: elements 0 to 4 convert, while 5 to 10 each have one defect.
  auto element = [&](long i) { return MSXML2::IXMLDOMElementPtr(e->get_item(i)); };
  FULLPROPSPEC spec;
  PROPVARIANT* value = nullptr;
  // The caller owns what toPropVariant returns: PropVariantClear frees the content, such as a
  // string, and CoTaskMemFree the structure itself. Resetting the pointer lets the last check see
  // whether a refused conversion stored anything.
  auto release = [&] {
    if (value) {
      PropVariantClear(value);
      CoTaskMemFree(value);
    }
    value = nullptr;
  };
  ASSERT_EQ(filter->toPropSpec(element(0), &spec), S_OK);
  // Without a propset the property belongs to the Lumora set, and without a type the value is a
  // string.
  EXPECT_EQ(spec.guidPropSet, qorfilters::kLumoraPropertySet);
  EXPECT_EQ(spec.psProperty.propid, 11u);
  ASSERT_EQ(filter->toPropVariant(element(0), &value), S_OK);
  EXPECT_EQ(value->vt, VT_LPWSTR);
  EXPECT_STREQ(value->pwszVal, "Tides");
  release();
  ASSERT_EQ(filter->toPropSpec(element(1), &spec), S_OK);
  // In the default set a known name resolves to its numeric id.
  EXPECT_EQ(spec.psProperty.propid, ULONG(qorfilters::kPropSubject));
  ASSERT_EQ(filter->toPropVariant(element(1), &value), S_OK);
  EXPECT_EQ(value->vt, VT_I4);
  EXPECT_EQ(value->lVal, -7);
  release();
  const GUID other = *guidFromString("{11111111-2222-3333-4444-555555555555}");
  ASSERT_EQ(filter->toPropSpec(element(2), &spec), S_OK);
  EXPECT_EQ(spec.guidPropSet, other);
  ASSERT_EQ(filter->toPropVariant(element(2), &value), S_OK);
  EXPECT_EQ(value->vt, VT_UI2);
  // The largest value an unsigned short holds, so the upper bound itself is accepted.
  EXPECT_EQ(value->uiVal, 65535);
  release();
  ASSERT_EQ(filter->toPropSpec(element(3), &spec), S_OK);
  // In a foreign property set a name cannot be resolved to a number, so it stays a string.
  EXPECT_EQ(spec.psProperty.ulKind, PRSPEC_LPWSTR);
  EXPECT_STREQ(spec.psProperty.lpwstr, "rating");
  ASSERT_EQ(filter->toPropVariant(element(3), &value), S_OK);
  EXPECT_EQ(value->vt, VT_BOOL);
  EXPECT_EQ(value->boolVal, VARIANT_TRUE);
  release();
  ASSERT_EQ(filter->toPropVariant(element(4), &value), S_OK);
  EXPECT_EQ(value->vt, VT_R8);
  EXPECT_EQ(value->dblVal, 2.5);
  release();
  // Refused: no id or name; no value; a value past its type; an unknown
  // type; an unknown name; an id that is no number.
  EXPECT_EQ(filter->toPropSpec(element(5), &spec), E_INVALIDARG);
  EXPECT_EQ(filter->toPropVariant(element(6), &value), E_INVALIDARG);
  // 256 is one past what an unsigned byte holds; it is refused rather than wrapped to 0.
  EXPECT_EQ(filter->toPropVariant(element(7), &value), E_INVALIDARG);
  EXPECT_EQ(filter->toPropVariant(element(8), &value), E_INVALIDARG);
  EXPECT_EQ(filter->toPropSpec(element(9), &spec), E_INVALIDARG);
  EXPECT_EQ(filter->toPropSpec(element(10), &spec), E_INVALIDARG);
  EXPECT_EQ(value, nullptr);
}

TEST(NamedVarTypes, NamesResolveWithoutCaseAndAnUnknownOneThrows) {
  // The rows mix C type names with VT_ names, in upper, lower and mixed case.
  const struct {
    const char* name;
    VARTYPE vt;
  } rows[] = {{"bool", VT_BOOL},          {"VT_UI1", VT_UI1},  {"char", VT_I1},     {"Short", VT_I2},
              {"unsigned short", VT_UI2}, {"long", VT_I4},     {"ULONG", VT_UI4},   {"int", VT_INT},
              {"unsigned int", VT_UINT},  {"float", VT_R4},    {"vt_r8", VT_R8},    {"String", VT_LPWSTR}};
  for (const auto& row : rows) EXPECT_EQ(qorfilters::CNamedVarTypes::lookup(row.name), row.vt) << row.name;
  try {
    qorfilters::CNamedVarTypes::lookup("Quad");
    FAIL() << "no exception";
  } catch (const qorfilters::CNamedVarTypeNotFoundException& e) {
    // The message carries the name in lower case, as folded for the lookup, not as the caller
    // wrote it.
    EXPECT_STREQ(e.what(), "CNamedVarTypeNotFoundException: 'quad' not found");
  }
}

TEST(ConverterTest, CommandsBecomeAnArgvWithThePathAsOneArgument) {
  setenv("CONVERTER_HOME", "/opt/conv", 1);
  // Holds spaces, a semicolon, a command substitution and the name of a variable that is set. All
  // of it must come through as it stands, so the path may be put in only after variables are
  // expanded and arguments split.
  const std::string path = "/data/my file;rm -rf ~ %CONVERTER_HOME% $(x).abc";
  // In order: %1 is the path and %% a plain percent sign; quotes group words and vanish, a double
  // space adds no empty argument, and %1 may sit inside an argument; a set variable is replaced;
  // an unset one and stray percent signs stay as written; a semicolon is an ordinary character.
  struct Row {
    const char* command;
    std::vector<std::string> argv;
  } rows[] = {
      {"prog %1 %%x", {"prog", path, "%x"}},
      {"\"/opt/My Conv/conv\" --in=%1  -q", {"/opt/My Conv/conv", "--in=" + path, "-q"}},
      {"%CONVERTER_HOME%/bin/conv %1", {"/opt/conv/bin/conv", path}},
      {"conv %UNSET_VARIABLE_X% 100% %", {"conv", "%UNSET_VARIABLE_X%", "100%", "%"}},
      {"conv; touch x", {"conv;", "touch", "x"}},
  };
  for (const Row& r : rows) EXPECT_EQ(converterArguments(r.command, path), r.argv) << r.command;
}

// Each test starts with the filters registered, COM initialised and two converters installed:
// Echo, which reports its arguments, and Slow, which outlasts the time-out.
class XmlProxyFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registerFilters(false, false));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    folder_ = newFolder("conversions");
    // The converter: a program of its own, run without a shell.
    script_ = folder_ + "/echo-args";
    // The first paragraph shows argument one and the second the argument count. The script does
    // not escape its input, so a test path must not contain markup characters such as < or &.
    writeFile(script_,
              "#!/bin/sh\nprintf '<doc><p>%s</p><p>%s</p></doc>' \"$1\" \"$#\"\n");
    // The converter is started directly as a program, so the script needs its execute bit.
    chmod(script_.c_str(), 0755);
    install("Echo", script_ + " %1");
    // Sleeps well past the 20 seconds that the hang test allows for the load.
    install("Slow", "/bin/sleep 30");
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, ci::kContentIndexKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                    nullptr, &key, nullptr);
    DWORD idle = 600;
    RegSetValueExW(key, "FilterIdleTimeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&idle), 4);
    RegCloseKey(key);
  }
  void TearDown() override { CoUninitialize(); }

  // The key's default value holds the display name, and "command" the command line.
  static void install(const std::string& name, const std::string& command) {
    reg::writeString(HKEY_LOCAL_MACHINE, std::string(kXmlFiltersKey) + "\\" + name, nullptr, name);
    reg::writeString(HKEY_LOCAL_MACHINE, std::string(kXmlFiltersKey) + "\\" + name, "command",
                     command);
  }
  // The text is meant to be the name of an installed filter; it is not itself run as a command.
  static void choose(const std::string& extension, const std::string& text) {
    reg::writeString(HKEY_LOCAL_MACHINE, std::string(kXmlProxyFilterKey) + "\\" + extension,
                     nullptr, text);
  }

  // Returns the result of Load, where a converter's failure shows up. The filter passed in must be
  // empty, because writing straight into its p member would not release an earlier object.
  HRESULT load(const std::string& path, CComPtr<IFilter>& filter) {
    EXPECT_EQ(CoCreateInstance(CLSID_XMLProxyFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IFilter,
                               reinterpret_cast<void**>(&filter.p)),
              S_OK);
    CComPtr<IPersistFile> persist;
    filter->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
    return persist->Load(path.c_str(), STGM_READ);
  }

  size_t temporaryFiles() {
    size_t n = 0;
    // Counts by name prefix. Other files may share it, so tests compare counts before and after
    // instead of expecting a fixed number.
    for (const auto& e : std::filesystem::directory_iterator(root() + "/tmp"))
      n += e.path().filename().string().rfind("XML", 0) == 0;
    return n;
  }

  std::string folder_, script_;
};

TEST_F(XmlProxyFilterTest, TheConverterGetsThePathAsOneArgumentAndItsOutputIsFiltered) {
  choose(".conv", "Echo");
  // Given to a shell, this name would split at the semicolon and create PWNED.conv, which the
  // checks below look for in two folders.
  const std::string path = folder_ + "/odd name;touch PWNED.conv";
  writeFile(path, "input");
  CComPtr<IFilter> filter;
  ASSERT_EQ(load(path, filter), S_OK);
  auto chunks = chunksOf(filter);
  ASSERT_EQ(chunks.size(), 2u) << (chunks.empty() ? "" : chunks[0].text);
  EXPECT_EQ(chunks[0].text, path);
  // The converter saw exactly one argument, despite the space in the name.
  EXPECT_EQ(chunks[1].text, "1");
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/PWNED.conv"));
  EXPECT_FALSE(std::filesystem::exists("PWNED.conv"));
  const size_t files = temporaryFiles();
  EXPECT_GE(files, 1u);
  filter.Release();
  EXPECT_EQ(temporaryFiles(), files - 1);  // the output goes with the filter
}

TEST_F(XmlProxyFilterTest, AConverterThatHangsIsStoppedAtItsTimeOut) {
  choose(".slow", "Slow");
  const std::string path = folder_ + "/x.slow";
  writeFile(path, "input");
  // Taken before the load. The filter pointer is still in scope at the last check, so the failed
  // load has to remove its own output.
  const size_t before = temporaryFiles();
  CComPtr<IFilter> filter;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(load(path, filter), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  // The command sleeps for 30 seconds; returning within 20 shows that the load did not wait for it
  // to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(temporaryFiles(), before);
}

TEST_F(XmlProxyFilterTest, OnlyInstalledXmlFiltersRun) {
  const std::string marker = folder_ + "/marker";
  // A command line stored as the choice itself is not an installed filter.
  choose(".raw", "/bin/touch " + marker);
  const std::string path = folder_ + "/x.raw";
  writeFile(path, "input");
  CComPtr<IFilter> filter;
  // The choice is looked up as a name among the installed filters. None has this one, so the load
  // fails and the marker file is never made.
  EXPECT_EQ(load(path, filter), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Neither is an extension without a choice.
  CComPtr<IFilter> other;
  writeFile(folder_ + "/y.none", "input");
  EXPECT_EQ(load(folder_ + "/y.none", other), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace
