// The query parser and time utility objects, created as page script
// creates them.
#include "platform/win/kernel.h"
#include "querylang/querylang.h"
#include "tools/qortools.h"
#include "tools_test_support.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <string>
#include <thread>

namespace {

// Registers the library once for each suite name that uses the fixture, and gives each test an
// apartment of its own. CoInitializeEx has to answer S_OK: S_FALSE would mean that the thread was
// still initialised from before. Interface pointers belong in the test body, where they are
// released before TearDown leaves the apartment.
class ToolsObjectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(toolstest::registerLibrary(toolstest::library())); }
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

using QueryParserTest = ToolsObjectTest;
using TimeUtilityTest = ToolsObjectTest;

// The expected tree comes from calling the parser directly, so the tests compare the object with
// the query language itself and not with stored XML.
std::string treeOf(const std::string& text) {
  CParseStatus status;
  return parseQuery(status, text)->get_xml();
}

TEST_F(QueryParserTest, ParseGivesTheQueryLanguagesTree) {
  IQueryParserPtr parser;
  ASSERT_EQ(parser.CreateInstance("qortools.QueryParser"), S_OK);
  for (const char* text :
       {"*", " * ", "a AND", "AND a", "foo:bar", "c:\\temp\\x.doc", "3.14", "{memo}", "*.txt",
        "_x", "-x", "\"unterminated phrase", "a!=b", "a<>b", "a != b", "a ! = b", "NOT a b",
        "a b a", "tax report OR invoice", "   ", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"}) {
    // The start value is not a possible result, so a call that returns S_OK without writing its
    // output fails the comparison.
    BSTR xml = "unset";
    ASSERT_EQ(parser->parse(text, &xml), S_OK) << text;
    EXPECT_EQ(xml, treeOf(text)) << text;
  }
  BSTR xml = "unset";
  ASSERT_EQ(parser->parse("a", &xml), S_OK);
  // One fixed piece of the tree is checked as well, since the loop above would also pass if both
  // sides were wrong in the same way.
  EXPECT_NE(xml.find("type=\"term\" term=\"a\""), std::string::npos) << xml;
}

TEST_F(QueryParserTest, EmptyTextGivesAnEmptyDocument) {
  IQueryParserPtr parser;
  ASSERT_EQ(parser.CreateInstance("Qortools.QueryParser"), S_OK);
  BSTR xml = "unset";
  ASSERT_EQ(parser->parse(BSTR(), &xml), S_OK);
  EXPECT_EQ(xml, MSXML2::createDOMDocument()->get_xml());
  // The search starts behind the XML declaration when there is one and at the beginning otherwise,
  // so a "<" found here would be an element in a document that must have none.
  EXPECT_EQ(xml.find('<', xml.find("?>") == std::string::npos ? 0 : xml.find("?>")),
            std::string::npos)
      << xml;
}

// 2004-03-01 13:05:00 as an OLE date.
DATE march1st() {
  SYSTEMTIME st;
  st.wYear = 2004;
  st.wMonth = 3;
  st.wDay = 1;
  st.wHour = 13;
  st.wMinute = 5;
  DATE date = 0;
  // The ASSERT macros return without a value and cannot be used in a function that returns one, so
  // this is an EXPECT.
  EXPECT_TRUE(SystemTimeToVariantTime(&st, &date));
  return date;
}

std::string formatted(ITimeUtility* time, const VARIANT& value, const std::string& pattern,
                      HRESULT expected = S_OK) {
  BSTR text = "unset";
  EXPECT_EQ(time->format(value, pattern, &text), expected) << pattern;
  return text;
}

TEST_F(TimeUtilityTest, FormatsDatesAndWhatConvertsToThem) {
  ITimeUtilityPtr time;
  ASSERT_EQ(time.CreateInstance("QORTOOLS.TIMEUTILITY"), S_OK);
  _variant_t date;
  date.vt = VT_DATE;
  date.date = march1st();
  EXPECT_EQ(formatted(time, date, "%Y-%m-%d %H:%M"), "2004-03-01 13:05");
  // The day of the year shows that the leap day is counted: 31 + 29 + 1 = 61.
  EXPECT_EQ(formatted(time, date, "%A %B %j %S"), "Monday March 061 00");
  // Text without a time of day converts to midnight.
  EXPECT_EQ(formatted(time, _variant_t("1 March 2004"), "%Y-%m-%d %H:%M"), "2004-03-01 00:00");
  EXPECT_EQ(formatted(time, _variant_t(march1st()), "%d.%m.%Y"), "01.03.2004");  // a number
  EXPECT_EQ(formatted(time, date, BSTR()), "");
  // The Windows "#" flag, in the C library's forms.
  EXPECT_EQ(formatted(time, date, "%#d/%#m/%Y %#I:%M %p"), "1/3/2004 1:05 PM");
  EXPECT_EQ(formatted(time, date, "%#x"), "Mon Mar  1 2004");
  EXPECT_EQ(formatted(time, date, "%#c"), "Mon Mar  1 2004 13:05:00");
}

TEST_F(TimeUtilityTest, WhatDoesNotConvertGivesEmptyText) {
  ITimeUtilityPtr time;
  ASSERT_EQ(time.CreateInstance("qortools.TimeUtility"), S_OK);
  _variant_t object;
  object.vt = VT_DISPATCH;
  object.pdispVal = time.GetInterfacePtr();
  // The variant releases its pointer when it is destroyed, so it needs a reference beside the one
  // that `time` holds.
  object.pdispVal->AddRef();
  EXPECT_EQ(formatted(time, object, "%Y"), "");
  EXPECT_EQ(formatted(time, _variant_t("not a date"), "%Y"), "");
  _variant_t outOfRange;
  outOfRange.vt = VT_DATE;
  // OLE dates count days and end with the year 9999, at day 2958465, so three million lies past
  // the end.
  outOfRange.date = 3e6;
  EXPECT_EQ(formatted(time, outOfRange, "%Y"), "");
}

TEST_F(TimeUtilityTest, ThreadsFormattingAtOnceEachGetTheirOwnPattern) {
  const DATE date = march1st();
  // Each thread enters its own apartment and makes its own object. The inner block ends the lives
  // of the object and the variant before CoUninitialize. A count of -1 means that the object could
  // not be created; otherwise it is the number of wrong results.
  auto worker = [date](const char* pattern, const char* expected, int* wrong) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
      ITimeUtilityPtr time;
      if (time.CreateInstance("qortools.TimeUtility") != S_OK) {
        *wrong = -1;
      } else {
        _variant_t value;
        value.vt = VT_DATE;
        value.date = date;
        for (int i = 0; i < 2000; ++i) {
          BSTR text;
          if (time->format(value, pattern, &text) != S_OK || text != expected) ++*wrong;
        }
      }
    }
    CoUninitialize();
  };
  int wrongFirst = 0, wrongSecond = 0;
  std::thread first(worker, "%#d %B %Y", "1 March 2004", &wrongFirst);
  std::thread second(worker, "%H:%M:%S %a", "13:05:00 Mon", &wrongSecond);
  // Each counter is written by one thread and read only after the joins, so plain integers are
  // enough.
  first.join();
  second.join();
  EXPECT_EQ(wrongFirst, 0);
  EXPECT_EQ(wrongSecond, 0);
}

TEST_F(TimeUtilityTest, FormatLeavesTheProcessLocaleAlone) {
  // The user's locale comes from the environment; the process's own stays.
  setenv("LC_TIME", "C.UTF-8", 1);
  ASSERT_NE(setlocale(LC_TIME, "POSIX"), nullptr);
  // The result is copied because a later setlocale call may overwrite the string it points to.
  const std::string before = setlocale(LC_TIME, nullptr);
  ITimeUtilityPtr time;
  ASSERT_EQ(time.CreateInstance("qortools.TimeUtility"), S_OK);
  _variant_t date;
  date.vt = VT_DATE;
  date.date = march1st();
  EXPECT_EQ(formatted(time, date, "%B"), "March");
  EXPECT_EQ(setlocale(LC_TIME, nullptr), before);
  // Later tests run in the same process and would otherwise see the variable.
  unsetenv("LC_TIME");
}

TEST_F(TimeUtilityTest, TickCountIsMillisecondsOfTheMonotonicClock) {
  ITimeUtilityPtr time;
  ASSERT_EQ(time.CreateInstance("qortools.TimeUtility"), S_OK);
  ULONG before = 0, after = 0;
  ASSERT_EQ(time->getTickCount(&before), S_OK);
  const ULONGLONG start = GetTickCount64();
  Sleep(1000);
  ASSERT_EQ(time->getTickCount(&after), S_OK);
  const ULONGLONG elapsed = GetTickCount64() - start;
  // Wrapping 32-bit arithmetic, as callers subtract tick counts.
  const ULONG difference = after - before;
  EXPECT_GE(difference, 1000u);
  // `start` is read just after `before`, and the end of `elapsed` just after `after`, so the
  // difference can exceed `elapsed` only by the gap between the first two reads. The 50 ms allow
  // for that gap.
  EXPECT_LE(difference, ULONG(elapsed) + 50u);
  // This checks the origin of the count and not just its rate: it must be the low 32 bits of the
  // same clock, read less than a second ago.
  EXPECT_EQ(ULONG(GetTickCount64()) - after < 1000u, true);
}

}  // namespace
