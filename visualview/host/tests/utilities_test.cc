#include "visualview/host/utilities.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

TEST(FormatSizeText, WritesWholeUnitsAndOneTruncatedDecimal) {
  struct Case {
    const char* count;
    const char* text;
  } cases[] = {
      {"512", "512 bytes"},          {"1023", "1023 bytes"},     {"1024", "1.0 KB"},
      {"1536", "1.5 KB"},            {"1048575", "1023.9 KB"},   {"1048576", "1.0 MB"},
      {"1073741824", "1.0 GB"},      {"1610612736", "1.5 GB"},   {"2147483648", "2.0 GB"},
      {"5368709120", "5.0 GB"},      {"-5", "-5 bytes"},         {"x", "0 bytes"},
      {"", "0 bytes"},               {" 2048", "2.0 KB"},        {"1099511627776", "1024.0 GB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatSizeText(c.count), c.text) << "\"" << c.count << "\"";
  }
}

class ClassifyMail : public ::testing::Test {
 protected:
  void SetUp() override { setUserEmailPath("/home/u/.local/share/Brevimark/Lumora/mail"); }
  void TearDown() override { setUserEmailPath(""); }
};

TEST_F(ClassifyMail, ByLengthSuffixAndFolder) {
  const std::string stored = "/home/u/.local/share/Brevimark/Lumora/mail/";
  struct Case {
    std::string path;
    const char* type;
    bool mail, stored, sent;
  } cases[] = {
      {"abcd.eml", "", true, false, false},
      {"a.eml", "message/rfc822", false, false, false},
      {"/tmp/n.qzm", "text/plain", true, false, false},
      {"/tmp/n.QZM", "text/plain", false, false, false},
      {"/tmp/n.QZM", "message/rfc822", true, false, false},
      {"/tmp/note.txt", "", false, false, false},
      {stored + "sent1.qzm", "", true, true, true},
      {stored + "Sent1.qzm", "", true, true, false},
      {stored + "in1.eml", "", true, true, false},
      {stored + "s.txt", "", false, false, false},
      {"/home/u/.local/share/Brevimark/Lumora/MAIL/s1.qzm", "", true, false, false},
      {"/home/u/.local/share/Brevimark/Lumora/mail-copy/s1.qzm", "", true, false, false},
  };
  for (const Case& c : cases) {
    MailClass k = classifyMail(c.path, c.type);
    EXPECT_EQ(k.isMail, c.mail) << c.path;
    EXPECT_EQ(k.isStored, c.stored) << c.path;
    EXPECT_EQ(k.isSent, c.sent) << c.path;
  }
}

// Before the view knows the folder, no path begins "inside" it.
TEST_F(ClassifyMail, WithoutAMailFolderNoMailIsStored) {
  setUserEmailPath("");
  for (const char* path : {"/backup/s0001.qzm", "/home/u/rx17.qzm", "s0002.eml"}) {
    MailClass k = classifyMail(path, "message/rfc822");
    EXPECT_TRUE(k.isMail) << path;
    EXPECT_FALSE(k.isStored) << path;
    EXPECT_FALSE(k.isSent) << path;
  }
}

class ParseIsoDateTime : public ::testing::Test {
 protected:
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  static SYSTEMTIME fields(const CDate& date) {
    SYSTEMTIME st{};
    EXPECT_TRUE(VariantTimeToSystemTime(date.date, &st));
    return st;
  }
};

TEST_F(ParseIsoDateTime, UniversalTimeBecomesLocal) {
  struct Case {
    const char* zone;
    int hour;
  } cases[] = {{"UTC", 7}, {"Europe/Berlin", 9}, {"America/New_York", 3}};
  for (const Case& c : cases) {
    SetZone(c.zone);
    CDate date = parseIsoDateTime("2004-05-06T07:08:09.123");
    ASSERT_EQ(date.status, CDate::kValid) << c.zone;
    SYSTEMTIME st = fields(date);
    EXPECT_EQ(st.wYear, 2004) << c.zone;
    EXPECT_EQ(st.wMonth, 5) << c.zone;
    EXPECT_EQ(st.wDay, 6) << c.zone;
    EXPECT_EQ(st.wHour, c.hour) << c.zone;
    EXPECT_EQ(st.wMinute, 8) << c.zone;
    EXPECT_EQ(st.wSecond, 9) << c.zone;
  }
}

TEST_F(ParseIsoDateTime, BadTextGivesAnInvalidDate) {
  SetZone("UTC");
  for (const char* text : {"2004-13-06T07:08:09.1", "not a date", "2004-02-30T00:00:00", "2004-05-06T24:00:00",
                           "2004-05-06", "0099-01-01T00:00:00", "2004-05-06T07:60:00", ""}) {
    EXPECT_EQ(parseIsoDateTime(text).status, CDate::kInvalid) << text;
  }
  EXPECT_EQ(parseIsoDateTime("2004-02-29T23:59:59").status, CDate::kValid);
  EXPECT_EQ(parseIsoDateTime("2004-05-06T07:08:09").status, CDate::kValid);
}

TEST_F(ParseIsoDateTime, LocalToUniversalGoesBack) {
  SetZone("Europe/Berlin");
  SYSTEMTIME local{};
  local.wYear = 2004;
  local.wMonth = 5;
  local.wDay = 6;
  SYSTEMTIME universal = localToUniversalTime(local);
  EXPECT_EQ(universal.wDay, 5);
  EXPECT_EQ(universal.wHour, 22);
}

}  // namespace
