// The PIM benchmarks' data: 5,000 vCards, 2,000 events (200 of them weekly
// series from a year ago), 1,000 tasks and 500 notes in the folders of a
// mail layer profile, written the same way for every PIM benchmark so that
// their numbers compare.
#pragma once

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace pimbench {

inline constexpr int kContacts = 5000;
inline constexpr int kEvents = 2000;
inline constexpr int kSeries = 200;
inline constexpr int kTasks = 1000;
inline constexpr int kNotes = 500;

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// "YYYYMMDDThhmmss" of a local day `offset` days from today.
inline std::string icalDay(int offset, int hour, int minute) {
  std::time_t now = std::time(nullptr);
  std::tm day{};
  localtime_r(&now, &day);
  day.tm_mday += offset;
  day.tm_hour = 12;
  day.tm_isdst = -1;
  std::time_t noon = std::mktime(&day);
  localtime_r(&noon, &day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d00", day.tm_year + 1900, day.tm_mon + 1,
                day.tm_mday, hour, minute);
  return text;
}

inline constexpr char kHead[] = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brevimark//Lumora bench//EN\r\n";

inline void generate(const std::string& root) {
  for (const char* sub : {"/Mail/cur", "/Mail/new", "/Mail/tmp", "/Contacts", "/Calendar", "/Tasks", "/Notes"})
    std::filesystem::create_directories(root + sub);
  for (int i = 0; i < kContacts; ++i) {
    const std::string n = std::to_string(i);
    writeFile(root + "/Contacts/c" + n + ".vcf",
              "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Person " + n + "\r\nN:Person;" + n +
                  ";;;\r\nORG:Company " + std::to_string(i % 50) + "\r\nTEL;TYPE=WORK:+49 30 " + n +
                  "\r\nTEL;TYPE=HOME:+49 40 " + n + "\r\nEMAIL;TYPE=INTERNET:person" + n +
                  "@example.org\r\nADR;TYPE=HOME:;;" + n + " Main St;Berlin;;10115;Germany\r\n"
                  "NOTE:Contact number " + n + "\r\nREV:2026-02-01T08:00:00Z\r\nEND:VCARD\r\n");
  }
  for (int i = 0; i < kEvents; ++i) {
    const std::string n = std::to_string(i);
    std::string event = std::string(kHead) + "BEGIN:VEVENT\r\nUID:e" + n +
                        "@lumora.bench\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Event " + n +
                        "\r\nLOCATION:Room " + std::to_string(i % 9) +
                        "\r\nLAST-MODIFIED:20260201T100000Z\r\n";
    if (i < kSeries) {
      // Weekly from a year ago, without end, one date excluded.
      const int first = -364 + i % 7;
      event += "DTSTART:" + icalDay(first, 9, 0) + "\r\nDTEND:" + icalDay(first, 10, 0) +
               "\r\nRRULE:FREQ=WEEKLY\r\nEXDATE:" + icalDay(first + 14, 9, 0) + "\r\n";
    } else {
      event += "DTSTART:" + icalDay(-(i % 700), 8 + i % 10, 0) + "\r\nDTEND:" +
               icalDay(-(i % 700), 9 + i % 10, 0) + "\r\n";
    }
    writeFile(root + "/Calendar/e" + n + ".ics", event + "END:VEVENT\r\nEND:VCALENDAR\r\n");
  }
  for (int i = 0; i < kTasks; ++i) {
    const std::string n = std::to_string(i);
    writeFile(root + "/Tasks/t" + n + ".ics",
              std::string(kHead) + "BEGIN:VTODO\r\nUID:t" + n +
                  "@lumora.bench\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Task " + n + "\r\nDUE:" +
                  icalDay(i % 300, 17, 0) + "\r\nSTATUS:NEEDS-ACTION\r\n"
                  "LAST-MODIFIED:20260201T100000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
  }
  for (int i = 0; i < kNotes; ++i) {
    const std::string n = std::to_string(i);
    writeFile(root + "/Notes/n" + n + ".ics",
              std::string(kHead) + "BEGIN:VJOURNAL\r\nUID:n" + n +
                  "@lumora.bench\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Note " + n +
                  "\r\nDESCRIPTION:Line one\\nLine two\r\nLAST-MODIFIED:20260201T100000Z\r\n"
                  "END:VJOURNAL\r\nEND:VCALENDAR\r\n");
  }
}

}  // namespace pimbench
