// The built-in filters, created through their registration as the filter
// host creates them and driven through IFilter.
#include "ci_env.h"

#include "platform/com/ptr.h"
#include "platform/index/common.h"
#include "platform/index/resolve.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// What one pass over a file left behind. load and init start as E_FAIL, so a run that stops before
// reaching them reads as a failure. end starts as S_OK, a value the chunk loop never leaves there,
// so S_OK means the loop never ran.
struct Output {
  HRESULT load = E_FAIL;
  HRESULT init = E_FAIL;
  HRESULT end = S_OK;  // what ended the chunks
  std::string contents;
  // A later value with the same key replaces the earlier one. Looking up an absent key with []
  // inserts an empty string, so a missing property shows up as a failed comparison.
  std::map<std::string, std::string> values;  // property key text -> value
};

// Takes one file through a fresh filter in the order IFilter needs: choose, create, Load, Init,
// then chunks until GetChunk returns something other than S_OK. The result of Load is only
// recorded; Init decides whether chunks are read.
Output run(const std::string& path) {
  Output out;
  ci::FilterChoice choice = ci::chooseFilter(path);
  if (!choice.filter) return out;
  CComPtr<IFilter> filter;
  if (FAILED(CoCreateInstance(*choice.filter, nullptr, CLSCTX_INPROC_SERVER, IID_IFilter,
                              reinterpret_cast<void**>(&filter.p))))
    return out;
  CComPtr<IPersistFile> persist;
  filter->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
  out.load = persist->Load(path.c_str(), STGM_READ);
  ULONG flags = 0;
  out.init = filter->Init(IFILTER_INIT_APPLY_INDEX_ATTRIBUTES, 0, nullptr, &flags);
  if (FAILED(out.init)) return out;
  STAT_CHUNK chunk;
  // The code that stops the loop stays in out.end, which lets tests tell a document read to its
  // end from one read in part.
  while ((out.end = filter->GetChunk(&chunk)) == S_OK) {
    ci::PropertyKey key = ci::PropertyKey::of(chunk.attribute);
    if (chunk.flags & CHUNK_TEXT) {
      // "glimmerpane first" is 17 bytes, so it takes at least three calls. A UTF-8 character may
      // be split between pieces; appending the raw bytes joins it again.
      char buf[7];  // small on purpose: text comes in many pieces
      for (;;) {
        // n carries the buffer size in and the byte count out, so it has to be set again before
        // each call.
        ULONG n = sizeof buf;
        HRESULT hr = filter->GetText(&n, buf);
        if (FAILED(hr)) break;
        out.contents.append(buf, n);
        // FILTER_S_LAST_TEXT is a success code that comes with text, so it is tested only after
        // the append.
        if (hr == FILTER_S_LAST_TEXT) break;
      }
      // Keeps the words of neighbouring chunks apart. Text expected without a gap, such as
      // "onetwo", must therefore come from a single chunk.
      out.contents += ' ';
    } else {
      PROPVARIANT* pv = nullptr;
      while (filter->GetValue(&pv) == S_OK) {
        auto v = ci::PropertyValue::from(*pv);
        // "?" marks a value that could not be converted.
        out.values[key.text()] = v ? v->searchText() : "?";
        // The caller owns the value: first what the variant holds is freed, then the variant
        // itself. The search text is taken before either.
        PropVariantClear(pv);
        CoTaskMemFree(pv);
      }
    }
  }
  return out;
}

// Keys as PropertyKey::text() writes them: the property set in braces, a space, then a numeric id
// or a name. The map lookup needs an exact match.
const std::string kTitle = "{F29F85E0-4FF9-1068-AB91-08002B27B3D9} 2";
const std::string kSubject = "{AA568EEC-E0E5-11CF-8FDA-00AA00A14F93} 5";
const std::string kFrom = "{AA568EEC-E0E5-11CF-8FDA-00AA00A14F93} 6";
const std::string kTo = "{AA568EEC-E0E5-11CF-8FDA-00AA00A14F93} To";
const std::string kCc = "{AA568EEC-E0E5-11CF-8FDA-00AA00A14F93} Cc";

TEST(FiltersTest, PlainTextInItsEncodings) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::string dir = citest::newFolder("text");
  struct Case {
    const char* name;
    // A std::string, because the UTF-16 case holds zero bytes; its explicit length of 6 keeps them
    // from ending the string early.
    std::string bytes;
    std::string text;
  } cases[] = {
      {"utf8.txt", "na\xc3\xafve caf\xc3\xa9", "na\xc3\xafve caf\xc3\xa9"},
      {"bom.txt", "\xEF\xBB\xBFhello", "hello"},
      {"utf16.txt", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"latin1.log", "caf\xe9 \x80", "caf\xc3\xa9 \xe2\x82\xac"},
      {"empty.txt", "", ""},
  };
  // In latin1.log the byte 0x80 is expected as the euro sign, which is the Windows-1252 reading,
  // not the ISO 8859-1 one.
  for (const Case& c : cases) {
    citest::writeFile(dir + "/" + c.name, c.bytes);
    Output o = run(dir + "/" + c.name);
    EXPECT_EQ(o.init, S_OK) << c.name;
    // run() adds a space after each text chunk, so trailing spaces are dropped before comparing.
    std::string got = o.contents;
    while (!got.empty() && got.back() == ' ') got.pop_back();
    EXPECT_EQ(got, c.text) << c.name;
  }
  // A file that cannot be read fails Init, not the process.
  Output missing = run(dir + "/missing.txt");
  EXPECT_TRUE(FAILED(missing.init));
}

TEST(FiltersTest, HtmlGivesVisibleTextAndTitle) {
  std::string dir = citest::newFolder("html");
  citest::writeFile(dir + "/p.htm",
                    "<html><head><title> The  Title </title><style>.x{}</style>"
                    "<meta charset='utf-8'></head><body><h1>Head</h1><p>one<b>two</b></p>"
                    "<script>secret()</script><p>caf\xc3\xa9</p></body></html>");
  Output o = run(dir + "/p.htm");
  // Outer blanks are trimmed and the inner double space becomes one.
  EXPECT_EQ(o.values[kTitle], "The Title");
  EXPECT_NE(o.contents.find("Head"), std::string::npos);
  // An inline tag such as <b> must not split a word.
  EXPECT_NE(o.contents.find("onetwo"), std::string::npos);
  EXPECT_NE(o.contents.find("caf\xc3\xa9"), std::string::npos);
  EXPECT_EQ(o.contents.find("secret"), std::string::npos);
  EXPECT_EQ(o.contents.find(".x{}"), std::string::npos);
}

TEST(FiltersTest, PdfGivesEachPagesTextAndItsTitle) {
  const std::string dir = citest::newFolder("pdf");
  citest::writeFile(dir + "/two.pdf", citest::pdfBytes({"glimmerpane first", "second quokka"}, "Field Notes"));
  Output o = run(dir + "/two.pdf");
  EXPECT_EQ(o.load, S_OK);
  EXPECT_EQ(o.init, S_OK);
  EXPECT_EQ(o.end, FILTER_E_END_OF_CHUNKS);
  EXPECT_EQ(o.values[kTitle], "Field Notes");
  EXPECT_NE(o.contents.find("glimmerpane first"), std::string::npos) << o.contents;
  EXPECT_NE(o.contents.find("second quokka"), std::string::npos) << o.contents;
  // Not a PDF inside: the filter says so and gives nothing.
  citest::writeFile(dir + "/broken.pdf", "%PDF-1.4 not really");
  // Replaces the whole Output, so nothing from two.pdf can linger in the checks below.
  o = run(dir + "/broken.pdf");
  EXPECT_TRUE(FAILED(o.init)) << std::hex << o.init;
  EXPECT_TRUE(o.contents.empty());
}

// HTML nested deeper than the parser goes is read in part, and says so.
TEST(FiltersTest, HtmlTooDeepIsReadInPart) {
  std::string dir = citest::newFolder("deep");
  std::string deep = "<html><body><p>topmarker</p>";
  // "topmarker" stands before the nesting and must survive; whether "deepmarker" is reached is not
  // checked.
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += "deepmarker";
  for (int i = 0; i < 200000; ++i) deep += "</div>";
  deep += "</body></html>";
  const struct {
    const char* name;
    std::string html;
    HRESULT end;
  } cases[] = {
      {"shallow.html", "<html><body><div><div>topmarker</div></div></body></html>", FILTER_E_END_OF_CHUNKS},
      {"deep.html", deep, FILTER_E_PARTIALLY_FILTERED},
  };
  for (const auto& c : cases) {
    citest::writeFile(dir + "/" + c.name, c.html);
    Output o = run(dir + "/" + c.name);
    // Init succeeds even for the deep file; only the code that ends the chunks tells the two cases
    // apart.
    EXPECT_EQ(o.init, S_OK) << c.name;
    EXPECT_EQ(o.end, c.end) << c.name;
    EXPECT_NE(o.contents.find("topmarker"), std::string::npos) << c.name;
  }
}

TEST(FiltersTest, MailGivesHeadersAndReadableParts) {
  std::string dir = citest::newFolder("mail");
  // The outer multipart holds an alternative pair and an attachment. Of the pair only the plain
  // text is expected, and the attachment's text is left out.
  citest::writeFile(dir + "/m.eml",
                    "From: =?UTF-8?Q?Ren=C3=A9?= <rene@example.com>\r\n"
                    "To: Bob <bob@example.org>, carol@example.net\r\n"
                    "Cc: Dan <dan@example.com>\r\n"
                    "Subject: =?UTF-8?B?UsOpc3Vtw6k=?=\r\n"
                    "MIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                    "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
                    "--b2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain words\r\n"
                    "--b2\r\nContent-Type: text/html\r\n\r\n<p>html words</p>\r\n--b2--\r\n"
                    "--b1\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
                    "filename=a.txt\r\n\r\nattached words\r\n--b1--\r\n");
  Output o = run(dir + "/m.eml");
  EXPECT_EQ(o.init, S_OK);
  // The encoded words must arrive decoded to UTF-8, here from base64 and in From from the Q form,
  // where =C3=A9 becomes the two bytes of é.
  EXPECT_EQ(o.values[kSubject], "R\xc3\xa9sum\xc3\xa9");
  EXPECT_NE(o.values[kFrom].find("rene@example.com"), std::string::npos);
  EXPECT_NE(o.values[kFrom].find("Ren\xc3\xa9"), std::string::npos);
  EXPECT_NE(o.values[kTo].find("bob@example.org"), std::string::npos);
  EXPECT_NE(o.values[kTo].find("carol@example.net"), std::string::npos);
  EXPECT_NE(o.values[kCc].find("dan@example.com"), std::string::npos);
  EXPECT_NE(o.contents.find("plain words"), std::string::npos);
  EXPECT_EQ(o.contents.find("html words"), std::string::npos);
  EXPECT_EQ(o.contents.find("attached words"), std::string::npos);
}

TEST(FiltersTest, UnknownExtensionsGetTheNullFilter) {
  std::string dir = citest::newFolder("null");
  citest::writeFile(dir + "/data.bin", "binary words");
  Output o = run(dir + "/data.bin");
  // S_OK shows that a filter was chosen and created; with none, init would still be E_FAIL.
  EXPECT_EQ(o.init, S_OK);
  EXPECT_TRUE(o.contents.empty());
  EXPECT_TRUE(o.values.empty());
}

}  // namespace
