// The mail layer: what the system's mail and PIM code expects of Extended
// MAPI, Simple MAPI and the Outlook object model, served by a provider of
// the project's own over local stores: Maildir for mail, vCard for contacts,
// iCalendar for appointments and tasks (libical).
//
// The provider's objects and entry points are declared in mapidefs.h; this
// header adds the profile they read and the recurrence pattern encoder.
//
// The recurrence pattern encoder: appointments are
// iCalendar events, and a recurring appointment's series is handed to the
// PIM code as the values a recurring appointment message carries: the
// binary recurrence pattern, the range's first and last day, the start and
// the start of each changed occurrence. The PIM code reads them as it
// reads a message's recurrence properties.
#pragma once

#include "platform/mail/mapidefs.h"
#include "platform/win/types.h"

#include <libical/ical.h>

#include <functional>
#include <string>
#include <vector>

namespace mapi {

// The profile: the user's local stores, read from HKEY_CURRENT_USER
// "Software\Brevimark\Lumora\Mail Layer\Profile" when a session logs on
// (nothing is cached between processes). A missing value takes its default.
struct Profile {
  // "Maildirs" (REG_MULTI_SZ): Maildir++ roots, the first being the default
  // store, which also holds the PIM folders. Default: ~/Maildir.
  std::vector<std::string> maildirs;
  // "Public Folders" (REG_SZ): a Maildir++ root served as the public
  // folders store; none when empty.
  std::string publicFolders;
  // "Contacts" (one ".vcf" per contact), "Calendar", "Tasks", "Notes" (one
  // ".ics" per VEVENT, VTODO or VJOURNAL). Defaults: folders of the
  // layer's data folder.
  std::string contacts, calendar, tasks, notes;
  // "Offline" (REG_DWORD, non-zero): the transport reports itself offline.
  bool offline = false;
  // "Compose Command" (REG_SZ): the program that MAPISendMail hands a new
  // message to, with xdg-email's arguments. Default "xdg-email".
  std::string composeCommand;

  static Profile read();
  // Writes every value (tests always write the profile).
  HRESULT write() const;
};

// Buffer chains of the allocator that are still live (allocated and not
// yet freed by MAPIFreeBuffer).
size_t liveBufferChains();

// The object model refuses its next `count` calls with `hr` (tests).
void refuseObjectModelCalls(int count, HRESULT hr);

// Where the object model's Display shows an item: it is handed a copy of
// the item (its file's text, or for one occurrence of a series a calendar
// of that occurrence alone) and the copy's extension ("eml", "vcf",
// "ics"). Without one, Display fails with E_NOTIMPL.
using ItemDisplay = std::function<HRESULT(const std::string& extension, const std::string& text)>;
void setItemDisplay(ItemDisplay display);

// The recurrence values of one recurring appointment. Dates are automation
// dates in the process's local time.
struct RecurrencePattern {
  // The binary recurrence pattern, little-endian: version word 0x30043004,
  // frequency (0x200A daily, 0x200B weekly, 0x200C monthly, 0x200D yearly),
  // pattern type and its data, period (minutes for daily, 1 for every
  // weekday, weeks, months), end type (0x2021 on a date, 0x2022 after a
  // count, 0x2023 never), occurrence count, first day of the week (0
  // Sunday), and the deleted instances as minutes since 1601-01-01 00:00 of
  // their days, ascending. Calendar type, first date-time and sliding flag
  // are 0; nothing follows the deleted instances.
  std::vector<BYTE> state;
  // The series' first start (date and time of day).
  DATE start = 0;
  // The first day of the range at 00:00.
  DATE rangeStart = 0;
  // The day of the last occurrence at 00:00; 4500-08-31 when the series never ends.
  DATE rangeEnd = 0;
  std::string subject;
  // The local start of each changed occurrence (a RECURRENCE-ID override)
  // and of each added one (an RDATE), ascending.
  std::vector<DATE> changedStarts;
  // The instants (seconds since 1970) of the added occurrences.
  std::vector<int64_t> addedStarts;
  // The zone the pattern's days and times are in: an Olson name, "UTC", or
  // for a zone no system knows its VTIMEZONE; empty for local time.
  std::string timeZone;
  // Why the series was refused (E_NOTIMPL): its rule and what the pattern cannot hold.
  std::string refusal;
};

// Encodes the recurring event of `component`, a VCALENDAR that holds the
// series' VEVENT (the one with an RRULE and no RECURRENCE-ID) and its
// overrides (VEVENTs of the same UID with a RECURRENCE-ID), or that VEVENT
// alone. The pattern gives exactly the occurrences libical's expansion
// gives: its days and time of day are civil times of the series' own zone
// (`timeZone`), the range starts at the first occurrence, EXDATEs that are
// occurrences and the original days of the overrides become deleted
// instances, RDATEs added occurrences.
// Covered rules: daily; some weekdays every day; weekly on a set of weekdays
// from any first day of the week; monthly on a day (months without it have
// no occurrence), on the last day, on the nth (1 to 4) or last of a set of
// weekdays, or on every such weekday; yearly the same within one month;
// ending on UNTIL, after COUNT, or never.
// Returns S_OK; E_INVALIDARG when there is no recurring event or it has no
// usable start or no occurrence; E_NOTIMPL with `refusal` for a series the
// pattern cannot hold.
HRESULT encodeRecurrencePattern(icalcomponent* component, RecurrencePattern& pattern);

}  // namespace mapi
