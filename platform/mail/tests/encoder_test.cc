// The recurrence pattern encoder: the layout of the bytes it writes for each
// covered rule, the range and the changed occurrences, and the rules it refuses.
#include "platform/mail/mapi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// An empty rule leaves the RRULE line out altogether, which gives the refusal test an event that
// does not recur. The extra text lands just before END:VEVENT, so it must be whole lines, each
// with its own CRLF.
std::string calendar(const std::string& dtstart, const std::string& rule, const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brevimark//Lumora tests//EN\r\n"
         "BEGIN:VEVENT\r\nUID:s@lumora.test\r\nSUMMARY:Review\r\nDTSTART:" + dtstart + "\r\n" +
         (rule.empty() ? "" : "RRULE:" + rule + "\r\n") + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Frees the component before returning, so the tests read the pattern when its source is already
// gone. Text that does not parse reaches the encoder as a null component.
HRESULT encode(const std::string& text, mapi::RecurrencePattern& pattern) {
  icalcomponent* component = icalparser_parse_string(text.c_str());
  const HRESULT hr = mapi::encodeRecurrencePattern(component, pattern);
  if (component) icalcomponent_free(component);
  return hr;
}

// After the deleted instances: modified count, range, versions, times of
// day, exception count and two reserved sizes.
constexpr size_t kExtension = 7 * 4 + 2 + 2 * 4;

// Reads the lowest byte first. The checked at() throws when the state is too short, so a truncated
// encoding fails the test instead of reading past the buffer.
ULONG u32(const std::vector<BYTE>& b, size_t at) {
  return ULONG(b.at(at)) | ULONG(b.at(at + 1)) << 8 | ULONG(b.at(at + 2)) << 16 | ULONG(b.at(at + 3)) << 24;
}
WORD u16(const std::vector<BYTE>& b, size_t at) { return WORD(b.at(at) | b.at(at + 1) << 8); }

// Counts days, with the time of day as a fraction: 09:30 adds 570/1440 to the value of midnight.
DATE date(int y, int m, int d, int h = 0, int min = 0) {
  SYSTEMTIME st{};
  st.wYear = WORD(y), st.wMonth = WORD(m), st.wDay = WORD(d), st.wHour = WORD(h), st.wMinute = WORD(min);
  DATE value = 0;
  SystemTimeToVariantTime(&st, &value);
  return value;
}

// Runs each test in UTC, since floating times would otherwise depend on the machine's zone, and
// restores the former zone afterwards.
class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    saved_ = tz ? tz : "";
    hadZone_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one can mean different zones; the saved text alone could not tell
    // them apart.
    if (hadZone_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool hadZone_ = false;
};

TEST_F(EncoderTest, Layouts) {
  // Weekday sets are masks with Sunday as bit 0: MO to FR is 2+4+8+16+32 = 0x3E. A plain daily
  // period counts minutes (3 days are 4320), a yearly one months (2 years are 24). The start, 4
  // May 2004, is a Tuesday and supplies what a rule omits: mask 0x04 or day 4. The UNTIL row
  // counts nine: 4, 6, 18 and 20 May, then 1, 3, 15, 17 and 29 June.
  const struct {
    const char* rule;
    WORD frequency, patternType;
    ULONG period;
    std::vector<ULONG> data;
    ULONG endType, count;
  } cases[] = {
      {"FREQ=DAILY;INTERVAL=3", 0x200A, 0, 4320, {}, 0x2023, 0},
      {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;COUNT=5", 0x200A, 1, 1, {0x3E}, 0x2022, 5},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,TH;UNTIL=20040629T235959Z", 0x200B, 1, 2, {0x14}, 0x2021, 9},
      {"FREQ=WEEKLY", 0x200B, 1, 1, {0x04}, 0x2023, 0},
      {"FREQ=MONTHLY;BYMONTHDAY=21", 0x200C, 2, 1, {21}, 0x2023, 0},
      {"FREQ=MONTHLY", 0x200C, 2, 1, {4}, 0x2023, 0},
      {"FREQ=MONTHLY;INTERVAL=3;BYDAY=-1FR", 0x200C, 3, 3, {0x20, 5}, 0x2023, 0},
      {"FREQ=MONTHLY;BYDAY=TU;BYSETPOS=2", 0x200C, 3, 1, {0x04, 2}, 0x2023, 0},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", 0x200C, 3, 1, {0x3E, 5}, 0x2023, 0},
      {"FREQ=YEARLY;INTERVAL=2", 0x200D, 2, 24, {4}, 0x2023, 0},
      {"FREQ=YEARLY;BYMONTH=5;BYDAY=1TU", 0x200D, 3, 12, {0x04, 1}, 0x2023, 0},
      // Exact patterns of rules written otherwise.
      {"FREQ=DAILY;BYDAY=SA,SU", 0x200B, 1, 1, {0x41}, 0x2023, 0},
      {"FREQ=MONTHLY;BYDAY=MO,WE", 0x200B, 1, 1, {0x0A}, 0x2023, 0},
      {"FREQ=MONTHLY;BYMONTHDAY=-1", 0x200C, 4, 1, {31}, 0x2023, 0},
      {"FREQ=YEARLY;BYMONTH=6;BYMONTHDAY=3", 0x200D, 2, 12, {3}, 0x2023, 0},
  };
  for (const auto& c : cases) {
    mapi::RecurrencePattern p;
    ASSERT_EQ(encode(calendar("20040504T093000Z", c.rule), p), S_OK) << c.rule << " " << p.refusal;
    const std::vector<BYTE>& b = p.state;
    // The data words sit between 22 fixed bytes and four more words: end type, count, first day of
    // the week and deleted count. One data word gives 22 + 4 + 16 + 38 = 80.
    ASSERT_EQ(b.size(), 22 + 4 * c.data.size() + 16 + kExtension) << c.rule;
    EXPECT_EQ(u32(b, 0), 0x30043004u) << c.rule;
    EXPECT_EQ(u16(b, 4), c.frequency) << c.rule;
    EXPECT_EQ(u16(b, 6), c.patternType) << c.rule;
    EXPECT_EQ(u32(b, 14), c.period) << c.rule;
    for (size_t i = 0; i < c.data.size(); ++i) EXPECT_EQ(u32(b, 22 + 4 * i), c.data[i]) << c.rule;
    const size_t e = 22 + 4 * c.data.size();
    EXPECT_EQ(u32(b, e), c.endType) << c.rule;
    EXPECT_EQ(u32(b, e + 4), c.count) << c.rule;
    EXPECT_EQ(u32(b, e + 8), 1u) << c.rule;  // libical's default week start, Monday
    EXPECT_EQ(u32(b, e + 12), 0u) << c.rule;
    EXPECT_EQ(p.subject, "Review");
  }
}

TEST_F(EncoderTest, RangeStartEndAndFirstDayOfWeek) {
  mapi::RecurrencePattern p;
  ASSERT_EQ(encode(calendar("20040504T093000Z", "FREQ=WEEKLY;BYDAY=TU;COUNT=3;WKST=SU"), p), S_OK);
  EXPECT_EQ(p.start, date(2004, 5, 4, 9, 30));
  EXPECT_EQ(p.rangeStart, date(2004, 5, 4));
  // Three Tuesdays from 4 May are 4, 11 and 18 May; the range ends at midnight of the last one,
  // without the 09:30.
  EXPECT_EQ(p.rangeEnd, date(2004, 5, 18));
  EXPECT_EQ(u32(p.state, 34), 0u);

  ASSERT_EQ(encode(calendar("20040504T093000Z", "FREQ=DAILY"), p), S_OK);
  // A rule without an end gets this fixed date as its range end.
  EXPECT_EQ(p.rangeEnd, date(4500, 8, 31));
}

TEST_F(EncoderTest, ExcludedDaysAndOverridesBecomeDeletedInstances) {
  // The override stands before its series, so the order of events must not matter, and the event
  // with another UID must leave 17 May alone. 24 May is excluded twice, as a time and as a date,
  // yet counts once. That leaves 3, 10 and 24 May as deleted days; 10 May also yields the changed
  // start.
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brevimark//Lumora tests//EN\r\n"
      "BEGIN:VEVENT\r\nUID:s@lumora.test\r\nRECURRENCE-ID:20040510T093000Z\r\n"
      "DTSTART:20040511T141500Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:other@lumora.test\r\nRECURRENCE-ID:20040517T093000Z\r\n"
      "DTSTART:20040517T160000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:s@lumora.test\r\nDTSTART:20040503T093000Z\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO\r\nEXDATE:20040524T093000Z,20040503T093000Z\r\n"
      "EXDATE;VALUE=DATE:20040524\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  mapi::RecurrencePattern p;
  ASSERT_EQ(encode(text, p), S_OK);
  const std::vector<BYTE>& b = p.state;
  ASSERT_EQ(b.size(), 26u + 16 + 12 + kExtension);
  EXPECT_EQ(u32(b, 38), 3u);
  // Minutes since 1601 of each day's midnight, ascending, each day once.
  EXPECT_EQ(u32(b, 42), 212133600u);
  EXPECT_EQ(u32(b, 46), 212133600u + 7 * 1440);
  EXPECT_EQ(u32(b, 50), 212133600u + 21 * 1440);
  EXPECT_EQ(p.changedStarts, std::vector<DATE>{date(2004, 5, 11, 14, 15)});
  EXPECT_EQ(p.subject, "");
}

// The event has no VCALENDAR around it, and its times carry no zone, so they come out as written.
TEST_F(EncoderTest, ALoneEventAndFloatingTimes) {
  icalcomponent* event = icalparser_parse_string(
      "BEGIN:VEVENT\r\nUID:x\r\nDTSTART:20040503T093000\r\nRRULE:FREQ=DAILY;COUNT=2\r\nEND:VEVENT\r\n");
  ASSERT_NE(event, nullptr);
  mapi::RecurrencePattern p;
  EXPECT_EQ(mapi::encodeRecurrencePattern(event, p), S_OK);
  icalcomponent_free(event);
  EXPECT_EQ(p.start, date(2004, 5, 3, 9, 30));
  EXPECT_EQ(p.rangeEnd, date(2004, 5, 4));
}

TEST_F(EncoderTest, RefusesWhatThePatternCannotHold) {
  // E_INVALIDARG marks input without a usable series: no rule, or an UNTIL before the start.
  // E_NOTIMPL marks rules the pattern cannot express exactly. A fifth Friday is one, because
  // ordinal 5 stands for the last, which in many months is the fourth.
  const struct {
    std::string text;
    HRESULT result;
  } cases[] = {
      {calendar("20040503T093000Z", ""), E_INVALIDARG},
      {calendar("20040503T093000Z", "FREQ=HOURLY"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=MONTHLY;BYDAY=1MO,1FR"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=MONTHLY;BYDAY=5FR"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=MONTHLY;INTERVAL=2;BYDAY=MO"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=YEARLY;BYDAY=20MO"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=YEARLY;BYMONTH=1,6"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=WEEKLY", "RDATE;VALUE=PERIOD:20040505T100000Z/PT1H\r\n"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=DAILY;INTERVAL=2;BYDAY=MO,TU,WE,TH,FR"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=WEEKLY;BYDAY=1MO"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=MONTHLY;BYDAY=1MO,2TU"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=MONTHLY;BYMONTHDAY=-2"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=MONTHLY;BYMONTHDAY=1,15"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=-2"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=DAILY;BYHOUR=9,17"), E_NOTIMPL},
      {calendar("20040503T093000Z", "FREQ=DAILY;UNTIL=20040501T000000Z"), E_INVALIDARG},
  };
  for (const auto& c : cases) {
    mapi::RecurrencePattern p;
    EXPECT_EQ(encode(c.text, p), c.result) << c.text;
    // A refusal says which rule and why.
    if (c.result == E_NOTIMPL) EXPECT_NE(p.refusal.find("RRULE:FREQ="), std::string::npos) << p.refusal;
  }
  mapi::RecurrencePattern p;
  EXPECT_EQ(mapi::encodeRecurrencePattern(nullptr, p), E_INVALIDARG);
}

}  // namespace
