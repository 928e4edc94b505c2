/*
 * Checks Windows-style error texts, GUIDs, variants, COM error classes and date and time
 * conversions against fixed expected values. Larger groups walk a table of inputs and results, and
 * conversions with an inverse are also run backwards to show that nothing is lost. Reference
 * handling is observed through a counting object on the stack, whose count must return to one when
 * the variants around it are gone. The time tests tie three representations together: calendar
 * fields, fractional day numbers and 100-nanosecond ticks. One of them switches the process time
 * zone while it runs.
 */
#include "platform/win/kernel.h"
#include "platform/win/types.h"
#include "platform/win/unknwn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>

namespace {

// Codes just above 0x80040200 are reported by their distance from it: 0x80040201 is #1 and
// 0x80040250 is #80, since 0x50 is 80. The base value itself is outside that range and gets the
// plain hexadecimal form. A Win32 code without a text shows its wrapped value, so 4321, which is
// 0x10E1, appears as 0x800710E1.
TEST(Messages, HresultTexts) {
  struct Case {
    HRESULT hr;
    const char* text;
  } cases[] = {
      {S_OK, "The operation completed successfully."},
      {E_FAIL, "Unspecified error"},
      {E_NOTIMPL, "Not implemented"},
      {E_INVALIDARG, "The parameter is incorrect."},
      {E_ACCESSDENIED, "Access is denied."},
      {E_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
      {DISP_E_PARAMNOTFOUND, "Parameter not found."},
      {DISP_E_TYPEMISMATCH, "Type mismatch."},
      {REGDB_E_CLASSNOTREG, "Class not registered"},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified."},
      {HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), "Cannot create a file when that file already exists."},
      // No system text: the dispatch-error range and anything else.
      {CONNECT_E_NOCONNECTION, "Unknown error 0x80040200"},
      {CONNECT_E_ADVISELIMIT, "IDispatch error #1"},
      {HRESULT(0x80040250u), "IDispatch error #80"},
      {HRESULT(0x80001234u), "Unknown error 0x80001234"},
      {HRESULT_FROM_WIN32(4321), "Unknown error 0x800710E1"},
  };
  for (const auto& c : cases) EXPECT_EQ(hresultMessage(c.hr), c.text) << std::hex << c.hr;
}

TEST(Messages, Win32Texts) {
  EXPECT_EQ(win32ErrorMessage(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
  EXPECT_EQ(win32ErrorMessage(ERROR_NOT_OWNER), "Attempt to release mutex not owned by caller.");
  EXPECT_EQ(win32ErrorMessage(ERROR_NO_MORE_ITEMS), "No more data is available.");
  // Unlike the HRESULT texts, the fallback prints the bare code, padded to eight hexadecimal
  // digits: 77777 is 0x12FD1.
  EXPECT_EQ(win32ErrorMessage(77777), "Unknown error 0x00012FD1");
}

TEST(Guid, TextRoundTripAndParsing) {
  // Being constexpr, this also proves that makeGuid can be evaluated at compile time and takes the
  // form without braces.
  constexpr GUID g = makeGuid("34389F07-2F6D-4D4B-B477-5F73A1C3A2BE");
  EXPECT_EQ(guidToString(g), "{34389F07-2F6D-4D4B-B477-5F73A1C3A2BE}");
  EXPECT_EQ(guidFromString("{34389f07-2f6d-4d4b-b477-5f73a1c3a2be}"), g);
  EXPECT_EQ(guidFromString("34389F07-2F6D-4D4B-B477-5F73A1C3A2BE"), g);
  EXPECT_EQ(g.Data1, 0x34389F07u);
  // The last two groups are stored byte by byte in text order, so B4 comes first and BE last,
  // while Data1 is compared as one number.
  EXPECT_EQ(g.Data4[0], 0xB4);
  EXPECT_EQ(g.Data4[7], 0xBE);
  // Braces must come as a pair, each hyphen has a fixed place, digits must be hexadecimal and
  // complete, and parentheses are no substitute for braces.
  for (const char* bad : {"", "{34389F07-2F6D-4D4B-B477-5F73A1C3A2BE", "34389F07-2F6D-4D4B-B477-5F73A1C3A2B",
                          "{34389F07-2F6D-4D4B-B477-5F73A1C3A2BG}", "34389F072-F6D-4D4B-B477-5F73A1C3A2BE",
                          "(34389F07-2F6D-4D4B-B477-5F73A1C3A2BE)"})
    EXPECT_FALSE(guidFromString(bad)) << bad;
}

TEST(Guid, EveryDigitIsSpelledInPlaceWithItsLeadingZeros) {
  const char* const cases[] = {
      "{00000000-0000-0000-0000-000000000000}", "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}",
      "{0000000A-00B0-0C00-0D0E-0F0102030405}", "{F0000000-000F-A001-10FF-80706050403A}",
      "{01234567-89AB-CDEF-FEDC-BA9876543210}"};
  // Comparing with the original text catches swapped fields, lower-case output and dropped zeros,
  // for example 00B0 printed as B0.
  for (const char* text : cases) {
    const std::optional<GUID> g = guidFromString(text);
    ASSERT_TRUE(g) << text;
    EXPECT_EQ(guidToString(*g), text);
  }
}

TEST(Guid, NewGuidsAreRandomVersion4) {
  std::set<GUID> seen;
  for (int i = 0; i < 100; ++i) {
    GUID g = newGuid();
    // The top four bits of Data3 hold the version. The top two bits of Data4[0] must be binary 10,
    // so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(g);
  }
  // A set drops duplicates, so a repeated GUID would leave fewer than 100 entries.
  EXPECT_EQ(seen.size(), 100u);
}

// An object that counts its references.
struct Counted : IDispatch {
  // Starts at one for the reference held by the test itself. Release only counts down and never
  // deletes, which lets the object live on the stack and be inspected afterwards.
  ULONG refs = 1;
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      // The pointer handed out carries its own reference, which the caller has to release.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetIDsOfNames(REFIID, const char* const*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

TEST(Variant, OwnsOneReference) {
  Counted obj;
  {
    // Building from a pointer adds a reference, taking the count from 1 to 2; the copy below makes
    // it 3. The move then transfers b's reference to c, so the count stays at 3 and b is left
    // empty.
    _variant_t a(static_cast<IUnknown*>(&obj));
    EXPECT_EQ(obj.refs, 2u);
    _variant_t b = a;
    EXPECT_EQ(obj.refs, 3u);
    _variant_t c = std::move(b);
    EXPECT_EQ(obj.refs, 3u);
    EXPECT_EQ(b.vt, VT_EMPTY);
    c.Clear();
    EXPECT_EQ(obj.refs, 2u);
    VARIANT d;
    EXPECT_EQ(VariantCopy(&d, &a), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    // Assigning over d must first give up the pointer it held, which brings the count from 3 back
    // to 2.
    d = _variant_t(int32_t(5));
    EXPECT_EQ(obj.refs, 2u);
    _variant_t e(static_cast<IDispatch*>(&obj), false);  // takes over a reference
    // Supplies the reference that e took over without counting. Without this call, e would release
    // one that was never added and the final count would be 0 instead of 1.
    obj.AddRef();
    EXPECT_EQ(obj.refs, 3u);
  }
  EXPECT_EQ(obj.refs, 1u);
}

TEST(Variant, UnknownBecomesDispatchThroughQueryInterface) {
  Counted obj;
  {
    _variant_t u(static_cast<IUnknown*>(&obj));
    VARIANT d;
    // The variant u already holds the second reference, and the interface query adds a third for
    // d. Both are gone after the block.
    ASSERT_EQ(VariantChangeType(&d, &u, 0, VT_DISPATCH), S_OK);
    EXPECT_EQ(d.vt, VT_DISPATCH);
    EXPECT_EQ(d.pdispVal, static_cast<IDispatch*>(&obj));
    EXPECT_EQ(obj.refs, 3u);
  }
  EXPECT_EQ(obj.refs, 1u);
}

TEST(Variant, ArraysAreCopiedDeeply) {
  VARIANT a;
  a.vt = VT_ARRAY | VT_UI1;
  a.parray = std::make_shared<SAFEARRAY>();
  a.parray->bytes = {1, 2, 3};
  // The array sits behind a shared pointer, so copying just that pointer would make the write
  // through b visible in a. The copy has to clone the bytes.
  VARIANT b = a;
  b.parray->bytes[0] = 9;
  EXPECT_EQ(a.parray->bytes[0], 1);
}

_variant_t text(const char* s) { return _variant_t(s); }
_variant_t dateOf(double d) { return _variant_t(d, VT_DATE); }
// VT_NULL is not the same as an empty variant: empty converts to the number 0, whereas null is
// refused as a type mismatch.
_variant_t nullVariant() {
  _variant_t v;
  v.vt = VT_NULL;
  return v;
}

// Converts and gives the result's text (through a second conversion for
// non-text results, which the cases check separately), or the failure.
struct Conversion {
  _variant_t from;
  VARTYPE to;
  // Passed straight to VariantChangeType. VARIANT_ALPHABOOL, for instance, turns the text of true
  // from "-1" into "True".
  unsigned short flags;
  HRESULT hr;
  std::string expect;  // the converted value as text, when hr is S_OK
};

TEST(Variant, ChangeTypeTable) {
  // Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. True counts as -1, yet
  // becomes 255 in an unsigned byte, while an ordinary -1 overflows an unsigned type. Date numbers
  // count days from 30 December 1899: 38047 is 1 March 2004, and 3000000 lies past the last valid
  // day, 2958465. Day zero prints as a time alone. In -1.25 the whole part goes back one day and
  // the fraction still runs forward, giving 6 AM on 29 December.
  const Conversion cases[] = {
      {_variant_t(int32_t(42)), VT_BSTR, 0, S_OK, "42"},
      {_variant_t(-7.25), VT_BSTR, 0, S_OK, "-7.25"},
      {_variant_t(0.1), VT_BSTR, 0, S_OK, "0.1"},
      {_variant_t(1e20), VT_BSTR, 0, S_OK, "1E+20"},
      {_variant_t(true), VT_BSTR, 0, S_OK, "-1"},
      {_variant_t(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, "True"},
      {_variant_t(false), VT_BSTR, VARIANT_ALPHABOOL, S_OK, "False"},
      {_variant_t(), VT_BSTR, 0, S_OK, ""},
      {_variant_t(), VT_I4, 0, S_OK, "0"},
      {nullVariant(), VT_BSTR, 0, DISP_E_TYPEMISMATCH, ""},
      {nullVariant(), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {vtMissing, VT_BSTR, 0, DISP_E_TYPEMISMATCH, ""},
      {text(" 12 "), VT_I4, 0, S_OK, "12"},
      {text("1,000"), VT_I4, 0, S_OK, "1000"},
      {text("2.5"), VT_I4, 0, S_OK, "2"},  // halves round to even
      {text("3.5"), VT_I4, 0, S_OK, "4"},
      {text("-2.5"), VT_I2, 0, S_OK, "-2"},
      {text("&HFF"), VT_I4, 0, S_OK, "255"},
      {text("1e3"), VT_I4, 0, S_OK, "1000"},
      {text("abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {text(""), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {text("12abc"), VT_R8, 0, DISP_E_TYPEMISMATCH, ""},
      {text("40000"), VT_I2, 0, DISP_E_OVERFLOW, ""},
      {text("9223372036854775807"), VT_I8, 0, S_OK, "9223372036854775807"},
      {text("9223372036854775808"), VT_I8, 0, DISP_E_OVERFLOW, ""},
      {_variant_t(int32_t(-1)), VT_UI4, 0, DISP_E_OVERFLOW, ""},
      {_variant_t(int32_t(300)), VT_UI1, 0, DISP_E_OVERFLOW, ""},
      {_variant_t(true), VT_UI1, 0, S_OK, "255"},
      {_variant_t(true), VT_I4, 0, S_OK, "-1"},
      {_variant_t(1e10), VT_I4, 0, DISP_E_OVERFLOW, ""},
      {text("True"), VT_BOOL, 0, S_OK, "-1"},
      {text("false"), VT_BOOL, 0, S_OK, "0"},
      {text("5"), VT_BOOL, 0, S_OK, "-1"},
      {text("maybe"), VT_BOOL, 0, DISP_E_TYPEMISMATCH, ""},
      {_variant_t(0.0), VT_BOOL, 0, S_OK, "0"},
      {text("12.3456"), VT_CY, 0, S_OK, "12.3456"},
      {_variant_t(int32_t(3)), VT_CY, 0, S_OK, "3"},
      {text("3/1/2004 1:05:00 PM"), VT_DATE, 0, S_OK, "3/1/2004 1:05:00 PM"},
      {text("2004-03-01 13:05"), VT_DATE, 0, S_OK, "3/1/2004 1:05:00 PM"},
      {text("2004-03-01T13:05:07Z"), VT_DATE, 0, S_OK, "3/1/2004 1:05:07 PM"},
      {text("March 1, 2004"), VT_DATE, 0, S_OK, "3/1/2004"},
      {text("Mon, 1 Mar 2004 00:00:01"), VT_DATE, 0, S_OK, "3/1/2004 12:00:01 AM"},
      {text("13:05:00"), VT_DATE, 0, S_OK, "1:05:00 PM"},
      {text("2004-02-30"), VT_DATE, 0, DISP_E_TYPEMISMATCH, ""},
      {text("25:00"), VT_DATE, 0, DISP_E_TYPEMISMATCH, ""},
      {text("yesterday"), VT_DATE, 0, DISP_E_TYPEMISMATCH, ""},
      {text("38047"), VT_DATE, 0, S_OK, "3/1/2004"},
      {dateOf(0), VT_BSTR, 0, S_OK, "12:00:00 AM"},
      {dateOf(-1.25), VT_BSTR, 0, S_OK, "12/29/1899 6:00:00 AM"},
      {dateOf(38047.6), VT_I4, 0, S_OK, "38048"},
      {_variant_t(int32_t(38047)), VT_DATE, 0, S_OK, "3/1/2004"},
      {_variant_t(int32_t(3000000)), VT_DATE, 0, DISP_E_OVERFLOW, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "from vt " << c.from.vt << " to " << c.to << " expect "
                                    << c.expect);
    // Declared anew for each row, so it starts as VT_EMPTY and the failure branch can tell whether
    // the call wrote to it.
    VARIANT out;
    const HRESULT hr = VariantChangeType(&out, &c.from, c.flags, c.to);
    ASSERT_EQ(hr, c.hr);
    if (FAILED(hr)) {
      EXPECT_EQ(out.vt, VT_EMPTY);  // untouched on failure
      continue;
    }
    EXPECT_EQ(out.vt, c.to);
    VARIANT asText;
    // Text gives one way to compare every result type. A boolean result therefore appears as "-1"
    // or "0", because no flags are passed here.
    ASSERT_EQ(VariantChangeType(&asText, &out, 0, VT_BSTR), S_OK);
    EXPECT_EQ(asText.bstrVal, c.expect);
  }
}

TEST(Variant, ChangeTypeInPlaceAndStoredValues) {
  _variant_t v("-12");
  // Source and destination are the same object, so the string must be read before the result
  // replaces it.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I2), S_OK);
  EXPECT_EQ(v.vt, VT_I2);
  EXPECT_EQ(v.iVal, -12);
  _variant_t date("2004-03-01 13:05");
  date.ChangeType(VT_DATE);
  SYSTEMTIME st;
  ASSERT_TRUE(VariantTimeToSystemTime(date.date, &st));
  // The third field is the day of the week, with Sunday as 0, and the fourth is the day of the
  // month; here both are 1, a Monday.
  EXPECT_EQ(st, (SYSTEMTIME{2004, 3, 1, 1, 13, 5, 0, 0}));
  _variant_t cy("12.3456");
  cy.ChangeType(VT_CY);
  // Currency is an integer scaled by 10000, so 12.3456 is stored as 123456.
  EXPECT_EQ(cy.llVal, 123456);
}

TEST(ComUtil, ConversionsThrowComErrors) {
  EXPECT_EQ(int32_t(_variant_t("17")), 17);
  EXPECT_EQ(int64_t(_variant_t("-5")), -5);
  EXPECT_DOUBLE_EQ(double(_variant_t("2.5")), 2.5);
  EXPECT_TRUE(bool(_variant_t("True")));
  EXPECT_EQ(std::string(_variant_t(int32_t(8))), "8");
  try {
    (void)_bstr_t(static_cast<const VARIANT&>(vtMissing));
    // Reached only if the conversion did not throw. FAIL records the failure and returns; it does
    // not throw into the handler below.
    FAIL() << "missing converted to text";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(e.ErrorMessage(), "Type mismatch.");
  }
  EXPECT_THROW((void)int32_t(_variant_t("x")), _com_error);
  EXPECT_THROW((void)uint32_t(_variant_t(int32_t(-1))), _com_error);
  EXPECT_TRUE(vtMissing.isMissing());
  EXPECT_FALSE(_variant_t(int32_t(0)).isMissing());
}

TEST(ComUtil, ErrorInfo) {
  _com_error plain(E_FAIL);
  // An error made from a code alone has null texts, which differ from texts of length zero.
  EXPECT_TRUE(plain.Description().isNull());
  EXPECT_TRUE(plain.Source().isNull());
  try {
    _com_issue_errorex(E_INVALIDARG, "bad value", "Lumora.Thing");
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_INVALIDARG);
    EXPECT_EQ(e.Description(), "bad value");
    EXPECT_EQ(e.Source(), "Lumora.Thing");
  }
  EXPECT_THROW(_com_issue_error(E_NOTIMPL), _com_error);
  _bstr_t null;
  EXPECT_TRUE(null.isNull());
  EXPECT_FALSE(_bstr_t("").isNull());
  EXPECT_TRUE(!_bstr_t(""));
}

TEST(Times, TheCalendar) {
  const struct {
    int64_t year;
    unsigned month, day;
    int64_t days;  // since 1970-01-01
  } cases[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},        {1899, 12, 30, -25569},
      {2000, 2, 29, 11016},   {1601, 1, 1, -134774},     {100, 1, 1, -683003},
      {9999, 12, 31, 2932896}, {30827, 12, 31, 10540167}, {-1, 3, 1, -719834},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.year);
    // Both directions are checked from the same row. Years follow the Gregorian rules backwards
    // without a gap, with a year 0 that is a leap year: 1 March of year -1 is 366 days before 1
    // March of year 0.
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days);
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(c.days, y, m, d);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
  }
  // Years divisible by 400 are leap years, other centuries are not: 2000 has 29 days in February
  // and 1900 has 28.
  EXPECT_EQ(daysInMonth(2000, 2), 29u);
  EXPECT_EQ(daysInMonth(1900, 2), 28u);
  EXPECT_EQ(daysInMonth(2024, 2), 29u);
  EXPECT_EQ(daysInMonth(2023, 4), 30u);
  EXPECT_EQ(daysInMonth(2023, 12), 31u);
}

TEST(Times, OleDates) {
  struct Case {
    SYSTEMTIME st;
    double date;
  } cases[] = {
      {{1899, 12, 6, 30, 0, 0, 0, 0}, 0.0},
      {{1899, 12, 6, 30, 12, 0, 0, 0}, 0.5},
      {{1899, 12, 5, 29, 6, 0, 0, 0}, -1.25},
      {{1900, 1, 1, 1, 0, 0, 0, 0}, 2.0},
      {{2004, 3, 1, 1, 13, 5, 0, 0}, 38047.0 + (13 * 60 + 5) / 1440.0},
      {{100, 1, 5, 1, 0, 0, 0, 0}, -657434.0},
      {{9999, 12, 5, 31, 23, 59, 59, 0}, 2958465.0 + 86399 / 86400.0},
  };
  for (const auto& c : cases) {
    // A value no row expects, so a call that reports success without storing a date is noticed.
    DATE d = -99;
    ASSERT_TRUE(SystemTimeToVariantTime(&c.st, &d)) << c.date;
    EXPECT_NEAR(d, c.date, 1e-9);
    SYSTEMTIME back;
    // Starts from the table's date and not from d, so an error in the first conversion cannot
    // cancel one in the second.
    ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back));
    EXPECT_EQ(back, c.st) << c.date;  // day of the week included
  }
  // Milliseconds are dropped one way and rounded the other.
  SYSTEMTIME withMs{2004, 3, 0, 1, 13, 5, 7, 999};
  DATE d;
  ASSERT_TRUE(SystemTimeToVariantTime(&withMs, &d));
  SYSTEMTIME back;
  ASSERT_TRUE(VariantTimeToSystemTime(d, &back));
  // 7.999 seconds stay at 7 because the milliseconds are dropped before the date is formed. In the
  // other direction, 0.6 seconds past noon is rounded up to 1.
  EXPECT_EQ(back.wSecond, 7);
  ASSERT_TRUE(VariantTimeToSystemTime(0.5 + 0.6 / 86400, &back));
  EXPECT_EQ(back.wSecond, 1);
  // Out of range.
  SYSTEMTIME early{99, 12, 0, 31, 0, 0, 0, 0}, badDay{2003, 2, 0, 29, 0, 0, 0, 0};
  // Year 99 ends one day before the earliest date, 1 January 100, and 2003 has no 29 February.
  EXPECT_FALSE(SystemTimeToVariantTime(&early, &d));
  EXPECT_FALSE(SystemTimeToVariantTime(&badDay, &d));
  // One day past each end of the range: the last valid day is 2958465 and the first is -657434.
  EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &back));
  EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &back));
  // NaN compares false with both limits, so a check that only looks for values outside them would
  // let it through.
  EXPECT_FALSE(VariantTimeToSystemTime(NAN, &back));
}

TEST(Times, FileTimes) {
  SYSTEMTIME st{1601, 1, 1, 1, 0, 0, 0, 0};
  FILETIME ft{1, 1};
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  EXPECT_EQ(fileTimeTicks(ft), 0u);
  SYSTEMTIME unix{1970, 1, 4, 1, 0, 0, 0, 0};
  ASSERT_TRUE(SystemTimeToFileTime(&unix, &ft));
  EXPECT_EQ(fileTimeTicks(ft), kFileTimeUnixEpoch);
  // A second has 10000000 ticks and a millisecond 10000. This is one day plus 1.234 seconds after
  // the epoch, and the 5 spare ticks are too small to appear in the fields.
  const FILETIME later = fileTimeFromTicks(kFileTimeUnixEpoch + 10000000ull * 86400 + 1234 * 10000 + 5);
  SYSTEMTIME out;
  ASSERT_TRUE(FileTimeToSystemTime(&later, &out));
  EXPECT_EQ(out, (SYSTEMTIME{1970, 1, 5, 2, 0, 0, 1, 234}));
  SYSTEMTIME bad{2004, 13, 0, 1, 0, 0, 0, 0};
  // Cleared first so that the code read below must come from the failing call.
  SetLastError(0);
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // With the top bit set, the count would be negative as a signed 64-bit number, and the
  // conversion refuses it.
  const FILETIME huge = fileTimeFromTicks(0x8000000000000000ull);
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &out));
}

TEST(Times, LocalTimeFollowsTheZoneOfTheDate) {
  const char* old = std::getenv("TZ");
  // Copied because the pointer from getenv may stop being valid once setenv changes the variable.
  const std::string saved = old ? old : "";
  // One hour ahead of UTC in winter and two in summer, from the last Sunday of March to the last
  // Sunday of October. The rule is spelled out, so no time zone database is needed.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  SYSTEMTIME summer{2004, 7, 4, 1, 12, 0, 0, 0}, winter{2004, 1, 4, 1, 12, 0, 0, 0}, local, utc;
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &summer, &local));
  // The offset belongs to the converted date and not to the day the test runs: noon UTC is 14:00
  // in July and 13:00 in January.
  EXPECT_EQ(local.wHour, 14);
  ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
  EXPECT_EQ(utc, summer);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &winter, &local));
  EXPECT_EQ(local.wHour, 13);
  FILETIME ft, lft, back;
  ASSERT_TRUE(SystemTimeToFileTime(&winter, &ft));
  ASSERT_TRUE(FileTimeToLocalFileTime(&ft, &lft));
  // One hour is 3600 seconds of 10000000 ticks.
  EXPECT_EQ(fileTimeTicks(lft) - fileTimeTicks(ft), 36000000000ull);
  ASSERT_TRUE(LocalFileTimeToFileTime(&lft, &back));
  EXPECT_EQ(back, ft);
  // A variable that was not set is removed again instead of being left empty, and tzset makes the
  // C library read the zone anew.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Times, ClocksAgree) {
  SYSTEMTIME st;
  // Read before the file time, and cut to whole milliseconds, so the difference below should not
  // be negative.
  GetSystemTime(&st);
  FILETIME ft, now;
  GetSystemTimeAsFileTime(&now);
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  const int64_t diff = int64_t(fileTimeTicks(now)) - int64_t(fileTimeTicks(ft));
  EXPECT_GE(diff, 0);
  EXPECT_LT(diff, 50000000);  // within 5 s
  const ULONGLONG t1 = GetTickCount64();
  Sleep(20);
  // Allows one millisecond less than the sleep, since both readings are whole milliseconds.
  EXPECT_GE(GetTickCount64() - t1, 19u);
}

}  // namespace
