// Contacts from vCard files; appointments, tasks and notes from iCalendar
// files (libical).
#include "platform/mail/provider.h"

#include <glib.h>
#include <libical/ical.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace mapi::provider {
namespace {

// out is written only on success. An empty file counts as read and gives an empty string, since
// only bad() is tested after the copy.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  out = text.str();
  return true;
}

// ---------------------------------------------------------------- vCard
struct VLine {
  std::string name;                // upper case, without its group
  std::vector<std::string> types;  // upper case: TYPE values and bare parameters
  std::string value;               // as written (escaped)
};

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string upper(std::string s) {
  for (char& c : s) c = char(g_ascii_toupper(c));
  return s;
}

// Splits and takes back the escapes in one pass, because an escaped separator must not split: with
// a comma, a\,b,c gives "a,b" and "c". Empty parts are kept, and there is at least one part even
// for an empty value, so callers may use [0]. A lone backslash at the end stays as it is.
std::vector<std::string> splitEscaped(const std::string& value, char separator) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      parts.back() += (n == 'n' || n == 'N') ? '\n' : n;
    } else if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}
// With NUL as the separator, commas and semicolons stay in the text, and the first part is the
// whole value up to any NUL.
std::string unescape(const std::string& value) { return splitEscaped(value, '\0')[0]; }

std::vector<VLine> parseVCard(const std::string& text) {
  // Unfold: a line break followed by a blank or a tab continues the line.
  std::string unfolded;
  for (size_t i = 0; i < text.size(); ++i) {
    // Carriage returns go first, so that folding looks the same with either kind of line ending.
    if (text[i] == '\r') continue;
    if (text[i] == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
      // Steps over the blank as well as the line break: "NOTE:ab", a break and " cd" become
      // "NOTE:abcd".
      ++i;
      continue;
    }
    unfolded += text[i];
  }
  std::vector<VLine> lines;
  std::istringstream in(unfolded);
  std::string line;
  while (std::getline(in, line)) {
    // Finds the colon that ends the name and parameters. One inside quotes belongs to a
    // parameter's value and must not end the search.
    bool quoted = false;
    size_t colon = std::string::npos;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      if (line[i] == ':' && !quoted) {
        colon = i;
        break;
      }
    }
    // Blank lines and others without a separating colon are dropped.
    if (colon == std::string::npos) continue;
    VLine v;
    v.value = line.substr(colon + 1);
    std::vector<std::string> head = splitEscaped(line.substr(0, colon), ';');
    // Drops a group prefix: item1.EMAIL becomes EMAIL.
    v.name = upper(head[0].substr(head[0].find('.') == std::string::npos ? 0 : head[0].find('.') + 1));
    // Both ways of giving a type end up in types: TEL;CELL adds CELL, and TEL;TYPE=work,voice adds
    // WORK and VOICE. A PREF parameter adds PREF whatever its number. Other parameters are
    // ignored.
    for (size_t i = 1; i < head.size(); ++i) {
      std::string param = upper(head[i]);
      const size_t eq = param.find('=');
      if (eq == std::string::npos) {
        v.types.push_back(param);
        continue;
      }
      const std::string key = param.substr(0, eq);
      std::string values = param.substr(eq + 1);
      // Without its quotes, TYPE="work,voice" splits at the comma like the unquoted form.
      values.erase(std::remove(values.begin(), values.end(), '"'), values.end());
      if (key == "TYPE") {
        for (const std::string& t : splitEscaped(values, ',')) v.types.push_back(t);
      } else if (key == "PREF") {
        v.types.push_back("PREF");
      }
    }
    lines.push_back(std::move(v));
  }
  return lines;
}

// The comparison is exact, so type must be given in upper case, as parseVCard stores it.
bool hasType(const VLine& line, const char* type) {
  return std::find(line.types.begin(), line.types.end(), type) != line.types.end();
}

// Empty fields leave no blank line or stray comma: ;;1 Main St;Springfield;IL;62701;USA gives the
// lines "1 Main St", "Springfield, IL 62701" and "USA", joined by CRLF.
std::string formatAddress(const std::string& value) {
  // post office box; extended; street; locality; region; postal code; country
  std::vector<std::string> f = splitEscaped(value, ';');
  // Pads a short value with empty fields, so that the fixed indexes below exist, and cuts off
  // surplus ones.
  f.resize(7);
  std::vector<std::string> lines;
  auto add = [&](std::string s) {
    if (!s.empty()) lines.push_back(std::move(s));
  };
  add(f[0]);
  add(f[1]);
  add(f[2]);
  std::string place = f[3];
  std::string regionCode = f[4];
  if (!f[5].empty()) regionCode += (regionCode.empty() ? "" : " ") + f[5];
  if (!regionCode.empty()) place += (place.empty() ? "" : ", ") + regionCode;
  add(place);
  add(f[6]);
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\r\n") + l;
  return out;
}

bool parseTimestamp(std::string text, FILETIME& out) {
  // Brings the extended form to the basic one that libical reads: 2024-03-05T10:20:30Z becomes
  // 20240305T102030Z. Fewer than 8 characters cannot hold a full date.
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '-' || c == ':'; }), text.end());
  if (text.size() < 8) return false;
  const icaltimetype t = icaltime_from_string(text.c_str());
  if (icaltime_is_null_time(t)) return false;
  out = fileTimeFromUnix(icaltime_as_timet_with_zone(t, icaltimezone_get_utc_timezone()));
  return true;
}

}  // namespace

// A time in UTC or with a zone is converted by that zone. A floating time or a bare date is read
// in the process's local zone, so a date means local midnight.
int64_t unixOfIcalTime(icaltimetype t) {
  t = boundedTime(t);
  if (!t.is_date && (icaltime_is_utc(t) || t.zone))
    return icaltime_as_timet_with_zone(t, t.zone ? t.zone : icaltimezone_get_utc_timezone());
  struct tm local {};
  // struct tm counts years from 1900 and months from 0.
  local.tm_year = t.year - 1900;
  local.tm_mon = t.month - 1;
  local.tm_mday = t.day;
  if (!t.is_date) {
    local.tm_hour = t.hour;
    local.tm_min = t.minute;
    local.tm_sec = t.second;
  }
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  return int64_t(mktime(&local));
}

namespace {

// The local wall-clock time of an instant, as a FILETIME read without zone.
FILETIME localWallClock(int64_t seconds) {
  const FILETIME utc = fileTimeFromUnix(seconds);
  FILETIME local{};
  FileTimeToLocalFileTime(&utc, &local);
  return local;
}

// A local automation date as the UTC instant it names.
FILETIME utcOfLocalDate(DATE date) {
  SYSTEMTIME local{}, utc{};
  // Stays zero if a conversion fails, and that zero is then returned.
  FILETIME ft{};
  if (VariantTimeToSystemTime(date, &local) && TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc))
    SystemTimeToFileTime(&utc, &ft);
  return ft;
}

// Returns false, with out untouched, if the property is missing or its time is null or invalid, so
// callers set a property only for a time they really have. The component is passed along so that
// libical can resolve a TZID from the calendar around it.
bool timeProperty(icalcomponent* c, icalproperty_kind kind, FILETIME& out) {
  icalproperty* p = icalcomponent_get_first_property(c, kind);
  if (!p) return false;
  const icaltimetype t = icalproperty_get_datetime_with_component(p, c);
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) return false;
  out = fileTimeFromUnix(unixOfIcalTime(t));
  return true;
}

// Takes the first property of the kind. A missing one gives an empty string, which callers treat
// as no value.
std::string textProperty(icalcomponent* c, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(c, kind);
  const char* text = p ? icalproperty_get_value_as_string(p) : nullptr;
  if (!text) return {};
  // The value as written: take the escapes back.
  return unescape(text);
}

// Gathers the names from all CATEGORIES lines, each of which may itself be a comma-separated list.
std::vector<std::string> categories(icalcomponent* c) {
  std::vector<std::string> out;
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_CATEGORIES_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_CATEGORIES_PROPERTY)) {
    const char* text = icalproperty_get_value_as_string(p);
    for (std::string& s : splitEscaped(text ? text : "", ','))
      if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Empty texts are not stored, so a later lookup finds nothing. noteProps relies on this to know
// when it must make up a subject.
void commonProps(icalcomponent* c, PropBag& bag) {
  const std::string summary = textProperty(c, ICAL_SUMMARY_PROPERTY);
  if (!summary.empty()) setString(bag, PR_SUBJECT_A, summary);
  const std::string description = textProperty(c, ICAL_DESCRIPTION_PROPERTY);
  if (!description.empty()) setString(bag, PR_BODY_A, description);
  std::vector<std::string> keywords = categories(c);
  if (!keywords.empty()) setStrings(bag, PROP_TAG(PT_MV_STRING8, named::Keywords), std::move(keywords));
  FILETIME modified{};
  if (timeProperty(c, ICAL_LASTMODIFIED_PROPERTY, modified)) setTime(bag, PR_LAST_MODIFICATION_TIME, modified);
}

// An occurrence of its series as an attachment: a changed one (`item` is
// the override) or an added one (`item` is the series, `seconds` its start).
Attachment exceptionAttachment(icalcomponent* item, LONG number, const int64_t* seconds = nullptr) {
  // The outer attachment carries number, method and start; the embedded message carries the
  // changed appointment. Attach::OpenProperty opens it as a message because embedded is set.
  Attachment a;
  setLong(a.props, PR_ATTACH_NUM, number);
  setLong(a.props, PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
  a.embedded = std::make_shared<MessageData>();
  PropBag& changed = a.embedded->props;
  setString(changed, PR_MESSAGE_CLASS_A, "IPM.OLE.CLASS.{00061055-0000-0000-C000-000000000046}");
  commonProps(item, changed);
  const std::string location = textProperty(item, ICAL_LOCATION_PROPERTY);
  if (!location.empty()) setString(changed, PROP_TAG(PT_STRING8, named::Location), location);
  int64_t at = 0;
  // A flag of its own is needed because 0 is a valid time, the start of 1970. Without a start,
  // both time properties stay unset.
  bool known = seconds != nullptr;
  if (seconds) {
    at = *seconds;
  } else if (icalproperty* p = icalcomponent_get_first_property(item, ICAL_DTSTART_PROPERTY)) {
    at = unixOfIcalTime(icalproperty_get_datetime_with_component(p, item));
    known = true;
  }
  if (known) {
    setTime(changed, PROP_TAG(PT_SYSTIME, named::AppointmentStartWhole), fileTimeFromUnix(at));
    // The same instant is stored twice: as UTC in the embedded message, and here as local
    // wall-clock time.
    setTime(a.props, PR_EXCEPTION_STARTTIME, localWallClock(at));
  }
  const Value* subject = lookup(changed, PR_SUBJECT_A);
  setString(a.props, PR_DISPLAY_NAME_A, subject ? subject->s : std::string());
  return a;
}

void eventProps(icalcomponent* calendar, icalcomponent* event, MessageData& data) {
  PropBag& bag = data.props;
  setString(bag, PR_MESSAGE_CLASS_A, "IPM.Appointment");
  commonProps(event, bag);
  const std::string location = textProperty(event, ICAL_LOCATION_PROPERTY);
  if (!location.empty()) setString(bag, PROP_TAG(PT_STRING8, named::Location), location);
  FILETIME start{};
  if (timeProperty(event, ICAL_DTSTART_PROPERTY, start))
    setTime(bag, PROP_TAG(PT_SYSTIME, named::AppointmentStartWhole), start);
  bool recurring = false;
  // Only an event with an RRULE is treated as a series. Recurring becomes true only if the pattern
  // could be encoded, so a refused series shows as a single appointment.
  if (icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY)) {
    RecurrencePattern pattern;
    const HRESULT hr = encodeRecurrencePattern(calendar, pattern);
    if (SUCCEEDED(hr)) {
      recurring = true;
      setBinary(bag, PROP_TAG(PT_BINARY, named::RecurrenceState), std::move(pattern.state));
      setTime(bag, PROP_TAG(PT_SYSTIME, named::ClipStart), utcOfLocalDate(pattern.rangeStart));
      setTime(bag, PROP_TAG(PT_SYSTIME, named::ClipEnd), utcOfLocalDate(pattern.rangeEnd));
      if (!pattern.timeZone.empty()) setString(bag, PROP_TAG(PT_STRING8, named::TimeZone), pattern.timeZone);
      const char* uid = icalcomponent_get_uid(event);
      // libical keeps the position of this loop inside calendar, so the body must not start
      // another walk over the calendar's components.
      for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); c;
           c = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
        // Passes over the series itself and components without a RECURRENCE-ID. A changed
        // occurrence then belongs here unless both UIDs are present and differ.
        if (c == event || !icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) continue;
        const char* other = icalcomponent_get_uid(c);
        if (uid && other && std::strcmp(uid, other) != 0) continue;
        // The number is the size before the push, thus the attachment's index, which
        // Message::OpenAttach expects. Added occurrences below carry on the same numbering.
        data.attachments.push_back(exceptionAttachment(c, LONG(data.attachments.size())));
      }
      for (const int64_t& added : pattern.addedStarts)
        data.attachments.push_back(exceptionAttachment(event, LONG(data.attachments.size()), &added));
    } else {
      // Shown at its start alone; the session says why in its log.
      setString(bag, PROP_TAG(PT_STRING8, named::RecurrenceRefused),
                pattern.refusal.empty() ? "the series has no occurrence" : pattern.refusal);
    }
  }
  setBool(bag, PROP_TAG(PT_BOOLEAN, named::Recurring), recurring);
}

void taskProps(icalcomponent* task, PropBag& bag) {
  setString(bag, PR_MESSAGE_CLASS_A, "IPM.Task");
  commonProps(task, bag);
  FILETIME start{}, due{};
  if (timeProperty(task, ICAL_DTSTART_PROPERTY, start)) setTime(bag, PROP_TAG(PT_SYSTIME, named::CommonStart), start);
  if (timeProperty(task, ICAL_DUE_PROPERTY, due)) setTime(bag, PROP_TAG(PT_SYSTIME, named::CommonEnd), due);
  // No status, or one without a case here, counts as 0; in process is 1 and completed is 2.
  LONG status = 0;
  if (icalcomponent_get_first_property(task, ICAL_STATUS_PROPERTY)) {
    switch (icalcomponent_get_status(task)) {
      case ICAL_STATUS_INPROCESS: status = 1; break;
      case ICAL_STATUS_COMPLETED: status = 2; break;
      default: status = 0;
    }
  }
  setLong(bag, PROP_TAG(PT_LONG, named::TaskStatus), status);
  // iCalendar priority runs from 1, the highest, to 9: 1 to 4 give 2 (high), 6 to 9 give 0 (low),
  // and 5, 0 or no priority stay at 1 (normal).
  LONG importance = 1;
  if (icalproperty* p = icalcomponent_get_first_property(task, ICAL_PRIORITY_PROPERTY)) {
    const int priority = icalproperty_get_priority(p);
    if (priority >= 1 && priority <= 4) importance = 2;
    else if (priority >= 6 && priority <= 9) importance = 0;
  }
  setLong(bag, PR_IMPORTANCE, importance);
}

void noteProps(icalcomponent* note, PropBag& bag) {
  setString(bag, PR_MESSAGE_CLASS_A, "IPM.StickyNote");
  commonProps(note, bag);
  // A note without a summary takes the first line of its body: "Buy milk", CRLF, "and eggs" gives
  // "Buy milk". The cut is at the line feed, so a carriage return before it is removed too. With
  // no body the subject is set but empty.
  if (!lookup(bag, PR_SUBJECT_A)) {
    const Value* body = lookup(bag, PR_BODY_A);
    std::string first = body ? body->s.substr(0, body->s.find('\n')) : std::string();
    if (!first.empty() && first.back() == '\r') first.pop_back();
    setString(bag, PR_SUBJECT_A, first);
  }
}

}  // namespace

// Collects names, e-mail addresses and categories while going through the lines and stores them
// after the loop, because display names and FileUnder need the complete name and the lines may
// come in any order. Returns null only if the file cannot be read.
std::shared_ptr<MessageData> readContact(const Store& store, const std::string& folder, const ItemRef& item) {
  std::string raw;
  if (!readFile(item.path, raw)) return nullptr;
  const std::vector<VLine> lines = parseVCard(toUtf8(raw));
  auto data = std::make_shared<MessageData>();
  PropBag& bag = data->props;
  setItemIdentity(bag, store, folder, item);
  setString(bag, PR_MESSAGE_CLASS_A, "IPM.Contact");
  std::string fullName, given, surname;
  std::vector<std::string> emails, keywords;
  // 0 means no preferred address; 1 is home, 2 work and 3 other.
  LONG preferred = 0;
  for (const VLine& l : lines) {
    if (l.name == "FN") {
      fullName = unescape(l.value);
    } else if (l.name == "N") {
      std::vector<std::string> n = splitEscaped(l.value, ';');
      // Only surname and given name are used; the resize also supplies an empty given name for a
      // value such as N:Smith.
      n.resize(2);
      surname = n[0];
      given = n[1];
    } else if (l.name == "TITLE") {
      setString(bag, PR_TITLE_A, unescape(l.value));
    } else if (l.name == "ORG") {
      setString(bag, PR_COMPANY_NAME_A, splitEscaped(l.value, ';')[0]);
    } else if (l.name == "TEL") {
      ULONG tag = 0;
      // FAX is tested first because a fax line often has WORK too and would otherwise be taken for
      // a voice number. A fax without WORK, or a line with none of these types, gets tag 0 and is
      // dropped.
      if (hasType(l, "FAX")) tag = hasType(l, "WORK") ? PR_BUSINESS_FAX_NUMBER_A : 0;
      else if (hasType(l, "CELL")) tag = PR_MOBILE_TELEPHONE_NUMBER_A;
      else if (hasType(l, "WORK")) tag = PR_BUSINESS_TELEPHONE_NUMBER_A;
      else if (hasType(l, "HOME")) tag = PR_HOME_TELEPHONE_NUMBER_A;
      // The first number of each kind wins.
      if (tag && !lookup(bag, tag)) setString(bag, tag, unescape(l.value));
    } else if (l.name == "ADR") {
      const ULONG id = hasType(l, "HOME") ? named::HomeAddress
                       : hasType(l, "WORK") ? named::WorkAddress
                                            : named::OtherAddress;
      // The first address of each kind wins. A later one is skipped before its PREF is looked at,
      // so it cannot become the preferred address.
      if (lookup(bag, PROP_TAG(PT_STRING8, id))) continue;
      setString(bag, PROP_TAG(PT_STRING8, id), formatAddress(l.value));
      if (hasType(l, "PREF") && !preferred)
        preferred = id == named::HomeAddress ? 1 : id == named::WorkAddress ? 2 : 3;
    } else if (l.name == "EMAIL") {
      emails.push_back(unescape(l.value));
    } else if (l.name == "URL") {
      setString(bag, PROP_TAG(PT_STRING8, named::Html), unescape(l.value));
    } else if (l.name == "CATEGORIES") {
      for (std::string& k : splitEscaped(l.value, ','))
        if (!k.empty()) keywords.push_back(std::move(k));
    } else if (l.name == "NOTE") {
      setString(bag, PR_BODY_A, unescape(l.value));
    } else if (l.name == "REV") {
      FILETIME revision{};
      if (parseTimestamp(unescape(l.value), revision)) setTime(bag, PR_LAST_MODIFICATION_TIME, revision);
    }
  }
  // Without an FN, the name is made from the parts: both joined by a blank, or whichever one there
  // is.
  if (fullName.empty()) fullName = given.empty() ? surname : surname.empty() ? given : given + " " + surname;
  if (!fullName.empty()) {
    setString(bag, PR_DISPLAY_NAME_A, fullName);
    setString(bag, PR_SUBJECT_A, fullName);
  }
  if (!given.empty()) setString(bag, PR_GIVEN_NAME_A, given);
  if (!surname.empty()) setString(bag, PR_SURNAME_A, surname);
  // With both parts it files as "Surname, Given", otherwise under the full name.
  const std::string fileAs = !surname.empty() && !given.empty() ? surname + ", " + given : fullName;
  if (!fileAs.empty()) setString(bag, PROP_TAG(PT_STRING8, named::FileUnder), fileAs);
  if (preferred) setLong(bag, PROP_TAG(PT_LONG, named::PostalAddressId), preferred);
  // At most three addresses are stored, in the order of the file; the rest are dropped.
  for (size_t n = 0; n < emails.size() && n < 3; ++n) {
    setString(bag, PROP_TAG(PT_STRING8, named::emailAddressType(int(n))), "SMTP");
    setString(bag, PROP_TAG(PT_STRING8, named::emailAddress(int(n))), emails[n]);
    setString(bag, PROP_TAG(PT_STRING8, named::emailDisplayName(int(n))),
              fullName.empty() ? emails[n] : fullName + " (" + emails[n] + ")");
  }
  if (!keywords.empty()) setStrings(bag, PROP_TAG(PT_MV_STRING8, named::Keywords), std::move(keywords));
  return data;
}

std::shared_ptr<MessageData> readCalendarItem(const Store& store, const std::string& folder,
                                              const ItemRef& item) {
  std::string raw;
  if (!readFile(item.path, raw)) return nullptr;
  const std::string text = toUtf8(raw);
  icalcomponent* calendar = icalparser_parse_string(text.c_str());
  if (!calendar) return nullptr;
  const FolderKind kind = folderKind(store, folder);
  // The folder's kind decides which component counts, so an event in a tasks folder is not found.
  // Kinds other than calendar and tasks look for a journal entry.
  const icalcomponent_kind wanted = kind == FolderKind::Calendar ? ICAL_VEVENT_COMPONENT
                                    : kind == FolderKind::Tasks  ? ICAL_VTODO_COMPONENT
                                                                 : ICAL_VJOURNAL_COMPONENT;
  icalcomponent* component = nullptr;
  // The parser returns a lone component as the root itself, without a VCALENDAR around it.
  if (icalcomponent_isa(calendar) == wanted) {
    component = calendar;
  } else {
    for (icalcomponent* c = icalcomponent_get_first_component(calendar, wanted); c;
         c = icalcomponent_get_next_component(calendar, wanted)) {
      // A component with a RECURRENCE-ID is one occurrence of a series, not the series. The first
      // one without it is the item; if there is none, the result is null.
      if (!icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) {
        component = c;
        break;
      }
    }
  }
  std::shared_ptr<MessageData> data;
  if (component) {
    data = std::make_shared<MessageData>();
    setItemIdentity(data->props, store, folder, item);
    if (wanted == ICAL_VEVENT_COMPONENT) eventProps(calendar, component, *data);
    else if (wanted == ICAL_VTODO_COMPONENT) taskProps(component, data->props);
    else noteProps(component, data->props);
  }
  // Frees the whole tree, component included, so this must come after the last use of either. data
  // holds its own strings and outlives it.
  icalcomponent_free(calendar);
  return data;
}

}  // namespace mapi::provider
