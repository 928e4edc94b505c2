// Dates of RSS feeds: the RFC 822 form of RSS 0.9x and 2.0 (pubDate,
// lastBuildDate) and the ISO 8601 profile of dc:date, each read with a
// table of named time zones and normalised to UTC.
//
// A reading never throws for text that does not fit its grammar: it yields
// a null date whose `failure` says why. A text that fits a grammar but names
// no real time (30 February, hour 25) is a failed reading too ("Invalid
// date"), so one bad date costs its item its own date and nothing more.
// Every entry point answers a null date with an empty failure for an empty
// text.
#pragma once

#include "runtime/datetime.h"

#include <string>

class CRSSDateTime : public CMapiDateTime {
 public:
  CRSSDateTime() = default;
  CRSSDateTime(int year, int month, int day, int hour, int minute, int second);
  explicit CRSSDateTime(DATE date);
  explicit CRSSDateTime(const FILETIME& ft);
  explicit CRSSDateTime(const SYSTEMTIME& st);
  explicit CRSSDateTime(const CMapiDateTime& date);
  // A failed reading: the null date carrying why.
  explicit CRSSDateTime(const std::string& failureText);
  CRSSDateTime(const CRSSDateTime& other) = default;
  CRSSDateTime& operator=(const CRSSDateTime& other) = default;
  virtual ~CRSSDateTime() = default;

  // "Tue, 07 Oct 2003 10:00:00 GMT"; a two-digit year YY is 20YY.
  static CRSSDateTime fromRFC822(const std::string& text);
  // "2003-10-07T10:00:00.123+02:00"; no zone is UTC.
  static CRSSDateTime fromISO8601(const std::string& text);
  // RFC 822, else ISO 8601, else the locale reading.
  static CRSSDateTime fromAny(const std::string& text);
  // What the VARIANT text-to-date conversion accepts, taken as UTC.
  static CRSSDateTime fromLocaleText(const std::string& text);

  // Minutes east of UTC of a zone text: "" (0), "+hh[:]mm", a military
  // letter or a name of the zone table. Throws the failure text
  // (std::string) for anything else.
  static int parseTimeZone(const std::string& text);

  // This date minus `minutes` (a local time with that offset, as UTC).
  CRSSDateTime toUTC(int minutes) const;
  static CRSSDateTime now();
  // This UTC time in the machine's time zone.
  CRSSDateTime toLocal() const;

  // Why the last reading failed; empty for a good reading or an empty text.
  std::string failure;
};
