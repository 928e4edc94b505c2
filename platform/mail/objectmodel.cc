// The object model: the application, its "MAPI" namespace and the items it
// finds, over the profile's stores. Deleting moves a message to its store's
// ".Trash" and a contact, task, note or series file to the trash folder
// beside its collection; deleting an occurrence adds an EXDATE to its series.
#include "platform/mail/objectmodel.h"

#include "platform/mail/provider.h"

#include <libical/ical.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace mapi {
namespace {
// Implements the automation objects through which a client opens, shows and deletes items and
// walks the occurrences of a calendar series. CApplication hands out a CNameSpace, whose
// GetItemFromID decodes the entry IDs and builds an item object around a Target; pattern,
// exception and occurrence objects get copies of that Target. Calendar objects parse the event
// file again when they need it, so they see changes made on disk between calls. Two settings are
// shared by the whole process, each under its own mutex: the injected refusals, which the COM
// methods here consult first, and the display handler.
std::mutex refusalLock;
int refusalsLeft = 0;
HRESULT refusalResult = S_OK;
}  // namespace

// Replaces a refusal count still pending instead of adding to it. With a count of 2, the next two
// object model calls return `hr` and the third runs normally, whichever objects they are made on.
// Callers test the result with FAILED, so a success code in `hr` uses up the count without
// stopping anything.
void refuseObjectModelCalls(int count, HRESULT hr) {
  std::lock_guard<std::mutex> hold(refusalLock);
  refusalsLeft = count;
  refusalResult = hr;
}

namespace {
std::mutex displayLock;
ItemDisplay itemDisplay;
}  // namespace

void setItemDisplay(ItemDisplay display) {
  std::lock_guard<std::mutex> hold(displayLock);
  itemDisplay = std::move(display);
}

}  // namespace mapi

namespace mapi::provider::om {
namespace fs = std::filesystem;

// The injected refusal of this call, S_OK when none is left.
HRESULT refusal() {
  std::lock_guard<std::mutex> hold(refusalLock);
  if (refusalsLeft <= 0) return S_OK;
  --refusalsLeft;
  return refusalResult;
}

namespace {

// What an item object needs to find its file again. `store` points into the data `session` owns,
// so the two must be copied together: the shared pointer keeps the store alive for as long as an
// object holds the Target.
struct Target {
  std::shared_ptr<const SessionData> session;
  const Store* store = nullptr;
  std::string folder;
  ItemRef item;
};

// Moves the file into a sibling folder named after its collection: an item of ".../work" goes to
// ".../work.Trash". The move is a rename, so the content is not read or rewritten.
HRESULT trashFile(const Target& t) {
  const fs::path collection = folderPath(*t.store, t.folder);
  const fs::path trash = collection.parent_path() / (collection.filename().string() + ".Trash");
  std::error_code ec;
  // An error here is not tested by itself; without the folder the rename below fails and reports
  // it.
  fs::create_directories(trash, ec);
  fs::path destination = trash / t.item.key;
  // A name already taken in the trash gets a number before its extension: if "a.ics" and "a-2.ics"
  // exist there, the file becomes "a-3.ics". Without this the rename would replace the item
  // trashed earlier.
  for (int n = 2; fs::exists(destination, ec) && n < 1000; ++n)
    destination = trash / (fs::path(t.item.key).stem().string() + "-" + std::to_string(n) +
                           fs::path(t.item.key).extension().string());
  fs::rename(t.item.path, destination, ec);
  return ec ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : S_OK;
}

HRESULT deleteTarget(const Target& t) {
  // The file may have gone since the item was opened, as the Target keeps just its path.
  if (!fs::exists(t.item.path)) return MAPI_E_NOT_FOUND;
  const FolderKind kind = folderKind(*t.store, t.folder);
  if (kind == FolderKind::MailRoot || kind == FolderKind::Mail) return moveToTrash(*t.store, t.item);
  return trashFile(t);
}

// ---------------------------------------------------------------- series
struct Calendar {
  icalcomponent* root = nullptr;
  Calendar() = default;
  Calendar(const Calendar&) = delete;
  Calendar& operator=(const Calendar&) = delete;
  ~Calendar() {
    if (root) icalcomponent_free(root);
  }
  // Reads the whole file and converts it to UTF-8 before parsing. False stands for an unreadable
  // file as well as for text the parser makes nothing of, and callers turn both into
  // MAPI_E_NOT_FOUND.
  bool load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) return false;
    root = icalparser_parse_string(toUtf8(text.str()).c_str());
    return root != nullptr;
  }
  // Collects the events into a list first because libical keeps its iteration position inside the
  // component. Callers can then search the tree again or remove events while they walk the list.
  std::vector<icalcomponent*> events() const {
    std::vector<icalcomponent*> out;
    if (!root) return out;
    // A file may hold a bare VEVENT with no VCALENDAR around it.
    if (icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT) return {root};
    for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT))
      out.push_back(c);
    return out;
  }
  // The first event without a RECURRENCE-ID is the series itself, or the single appointment. Null
  // when the file has no such event, which callers must handle.
  icalcomponent* master() const {
    for (icalcomponent* c : events())
      if (!icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) return c;
    return nullptr;
  }
  // The changed occurrences: events with a RECURRENCE-ID that belong to the master's series.
  std::vector<icalcomponent*> overrides() const {
    std::vector<icalcomponent*> out;
    icalcomponent* m = master();
    const char* uid = m ? icalcomponent_get_uid(m) : nullptr;
    for (icalcomponent* c : events()) {
      if (c == m || !icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY)) continue;
      const char* other = icalcomponent_get_uid(c);
      // An event is left out only if both UIDs are present and differ; a missing UID on either
      // side counts as a match.
      if (uid && other && std::string(uid) != other) continue;
      out.push_back(c);
    }
    return out;
  }
  // Writes the calendar back through a new file, so that a reader never
  // sees half of it.
  HRESULT save(const std::string& path) const {
    // The temporary file lies beside the target, so the rename stays within one file system and
    // can replace the old file in one step. The process ID keeps two processes from writing the
    // same temporary file.
    const std::string temporary = path + ".tmp-" + std::to_string(getpid());
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      // libical owns this string and recycles it later, so it is not freed here.
      char* text = icalcomponent_as_ical_string(root);
      out << (text ? text : "");
      // Flushing brings out a write error, such as a full disk, while the old calendar is still
      // untouched.
      if (!out.flush()) {
        std::remove(temporary.c_str());
        return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
      }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
      std::remove(temporary.c_str());
      return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    return S_OK;
  }
};

// Passing the component lets libical resolve a TZID against the time zones of the surrounding
// calendar. A missing property gives the null time, not an error.
icaltimetype propertyTime(icalcomponent* c, icalproperty_kind kind) {
  icalproperty* p = icalcomponent_get_first_property(c, kind);
  return p ? boundedTime(icalproperty_get_datetime_with_component(p, c)) : icaltime_null_time();
}

// Only an RRULE makes a series here; an event that repeats through RDATE alone counts as single. A
// null master is accepted and gives false.
bool isRecurring(icalcomponent* master) {
  return master && icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY);
}

// The starts of the series' calculated occurrences (EXDATEs and the
// original starts of changed occurrences left out) up to `until`.
std::vector<int64_t> calculatedStarts(const Calendar& cal, int64_t until) {
  std::vector<int64_t> out;
  icalcomponent* master = cal.master();
  if (!isRecurring(master)) return out;
  const icaltimetype start = propertyTime(master, ICAL_DTSTART_PROPERTY);
  if (icaltime_is_null_time(start)) return out;
  std::vector<int64_t> removed;
  for (icalproperty* p = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); p;
       p = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
    icaltimetype t = icalproperty_get_datetime_with_component(p, master);
    if (t.is_date && !start.is_date) {
      // A whole day: whatever starts on it.
      t.is_date = 0;
      // Takes the series' time of day and zone, so that the comparison by instant can match: an
      // EXDATE of 10 June on a series starting at 09:30 removes the occurrence of 10 June, 09:30.
      t.hour = start.hour;
      t.minute = start.minute;
      t.second = start.second;
      t.zone = start.zone;
    }
    removed.push_back(unixOfIcalTime(t));
  }
  // A changed occurrence is excluded under its original start. If the one of Monday 10:00 was
  // moved to 15:00, neither time is in the result, as the rule never produces 15:00.
  for (icalcomponent* o : cal.overrides()) removed.push_back(unixOfIcalTime(propertyTime(o, ICAL_RECURRENCEID_PROPERTY)));
  icalproperty* rule = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY);
  const icalrecurrencetype recurrence = icalproperty_get_rrule(rule);
  icalrecur_iterator* it = icalrecur_iterator_new(recurrence, start);
  if (!it) return out;
  constexpr int kMaxOccurrences = 100000;
  // The limit ends the walk for a rule without COUNT or UNTIL when `until` lies far ahead. Removed
  // occurrences count towards it too.
  for (int n = 0; n < kMaxOccurrences; ++n) {
    icaltimetype t = icalrecur_iterator_next(it);
    if (icaltime_is_null_time(t)) break;
    // The instant must be worked out in the series' zone, so the zone of DTSTART is set on the
    // iterator's result.
    t.zone = start.zone;
    const int64_t at = unixOfIcalTime(t);
    // The iterator runs forward in time, so nothing after this point can still be within `until`.
    if (at > until) break;
    if (std::find(removed.begin(), removed.end(), at) == removed.end()) out.push_back(at);
  }
  icalrecur_iterator_free(it);
  return out;
}

// Adds an EXDATE for the occurrence at `start` to the series, in the zone
// of its DTSTART, and removes a changed occurrence of that original start.
HRESULT excludeOccurrence(const std::string& path, int64_t originalStart) {
  Calendar cal;
  if (!cal.load(path)) return MAPI_E_NOT_FOUND;
  icalcomponent* master = cal.master();
  if (!isRecurring(master)) return MAPI_E_NOT_FOUND;
  for (icalcomponent* o : cal.overrides()) {
    if (unixOfIcalTime(propertyTime(o, ICAL_RECURRENCEID_PROPERTY)) != originalStart) continue;
    // Removing detaches the component and passes its ownership to this code, hence the free. The
    // loop runs over a separate list, so it is not disturbed.
    icalcomponent_remove_component(cal.root, o);
    icalcomponent_free(o);
  }
  const icaltimetype start = propertyTime(master, ICAL_DTSTART_PROPERTY);
  icalproperty* exdate = nullptr;
  // The form of DTSTART decides the form of the EXDATE. UTC has to be tested before the general
  // zone case, because a UTC time can carry a zone pointer too.
  if (start.is_date) {
    icaltimetype day = icaltime_from_timet_with_zone(time_t(originalStart), 1, nullptr);
    struct tm local {};
    const time_t t = time_t(originalStart);
    // An all-day occurrence needs its local date, while the conversion above counts in UTC: at
    // UTC+2, midnight on 10 June is still 22:00 on 9 June there. The year, month and day are
    // therefore replaced.
    localtime_r(&t, &local);
    day.year = local.tm_year + 1900;
    day.month = local.tm_mon + 1;
    day.day = local.tm_mday;
    exdate = icalproperty_new_exdate(day);
    // EXDATE holds a date with time by default, so a plain date has to be marked as such.
    icalproperty_add_parameter(exdate, icalparameter_new_value(ICAL_VALUE_DATE));
  } else if (icaltime_is_utc(start)) {
    exdate = icalproperty_new_exdate(icaltime_from_timet_with_zone(time_t(originalStart), 0,
                                                                   icaltimezone_get_utc_timezone()));
  } else if (start.zone) {
    // The wall-clock time of the series' zone, under the TZID its start names.
    auto* zone = const_cast<icaltimezone*>(start.zone);
    icaltimetype at = icaltime_from_timet_with_zone(time_t(originalStart), 0, zone);
    // With the zone cleared the value is written as bare wall-clock time, and the TZID copied from
    // DTSTART gives it its meaning.
    at.zone = nullptr;
    exdate = icalproperty_new_exdate(at);
    icalproperty* dtstart = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
    icalparameter* tzid = icalproperty_get_first_parameter(dtstart, ICAL_TZID_PARAMETER);
    if (tzid) icalproperty_add_parameter(exdate, icalparameter_new_tzid(icalparameter_get_tzid(tzid)));
  } else {
    // A floating series: the local wall-clock time.
    const time_t t = time_t(originalStart);
    struct tm local {};
    localtime_r(&t, &local);
    icaltimetype at = icaltime_null_time();
    at.year = local.tm_year + 1900;
    at.month = local.tm_mon + 1;
    at.day = local.tm_mday;
    at.hour = local.tm_hour;
    at.minute = local.tm_min;
    at.second = local.tm_sec;
    exdate = icalproperty_new_exdate(at);
  }
  icalcomponent_add_property(master, exdate);
  return cal.save(path);
}

// Converts an automation date, read as local time, to Unix seconds. False is returned only when
// the date cannot be split into calendar fields.
bool fromLocalDate(DATE date, int64_t& seconds) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) return false;
  struct tm local {};
  // `tm` counts years from 1900 and months from 0: June 2024 becomes 124 and 5.
  local.tm_year = st.wYear - 1900;
  local.tm_mon = st.wMonth - 1;
  local.tm_mday = st.wDay;
  local.tm_hour = st.wHour;
  local.tm_min = st.wMinute;
  local.tm_sec = st.wSecond;
  // A negative value lets mktime work out whether summer time applies on that date; a fixed 0
  // would put summer starts off by an hour.
  local.tm_isdst = -1;
  seconds = int64_t(mktime(&local));
  return true;
}

// The instant as a time of the same form as `like`.
icaltimetype timeLike(int64_t seconds, const icaltimetype& like) {
  // Zoned and UTC models keep their zone. What remains is a floating time or a date without a
  // zone, which is expressed in the machine's local time below.
  if (icaltime_is_utc(like) || like.zone) {
    return icaltime_from_timet_with_zone(time_t(seconds), like.is_date,
                                         like.zone ? like.zone : icaltimezone_get_utc_timezone());
  }
  const time_t at = time_t(seconds);
  struct tm local {};
  localtime_r(&at, &local);
  icaltimetype t = icaltime_null_time();
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.is_date = like.is_date;
  if (!like.is_date) {
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec;
  }
  return t;
}

// ---------------------------------------------------------------- items
HRESULT display(const std::string& extension, const std::string& text) {
  ItemDisplay handler;
  {
    std::lock_guard<std::mutex> hold(displayLock);
    handler = itemDisplay;
  }
  return handler ? handler(extension, text) : E_NOTIMPL;
}

// The item's own file, as the display's copy.
HRESULT displayFile(const Target& t) {
  std::ifstream in(t.item.path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return MAPI_E_NOT_FOUND;
  // Stays in use for calendar items, tasks and notes, which take the default branch below.
  const char* extension = "ics";
  switch (folderKind(*t.store, t.folder)) {
    case FolderKind::MailRoot:
    case FolderKind::Mail: extension = "eml"; break;
    case FolderKind::Contacts: extension = "vcf"; break;
    default: break;
  }
  return display(extension, text.str());
}

// Delete and Display for an item that is one whole file. `I` is the item's automation interface.
// init has to run before any other method, since both work on target_; make sees to that.
template <class I>
class CItem : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<I, &uuidof<I>(), &LIBID_Outlook> {
 public:
  void init(Target target) { target_ = std::move(target); }
  HRESULT Delete() override {
    if (HRESULT hr = refusal(); FAILED(hr)) return hr;
    return deleteTarget(target_);
  }
  HRESULT Display(VARIANT) override {
    if (HRESULT hr = refusal(); FAILED(hr)) return hr;
    return displayFile(target_);
  }

 protected:
  Target target_;
};

class CMailItem : public CItem<_MailItem> {
 public:
  BEGIN_COM_MAP(CMailItem)
  COM_INTERFACE_ENTRY(_MailItem)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
};
class CContactItem : public CItem<_ContactItem> {
 public:
  BEGIN_COM_MAP(CContactItem)
  COM_INTERFACE_ENTRY(_ContactItem)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT get_Email1Address(BSTR* address) override {
    if (HRESULT hr = refusal(); FAILED(hr)) return hr;
    if (!address) return E_POINTER;
    // Parses the contact file on each call, so the address reflects the file as it is now. A
    // contact without an address gives an empty string and S_OK; MAPI_E_NOT_FOUND means the
    // contact could not be read.
    const std::shared_ptr<MessageData> contact = readContact(*target_.store, target_.folder, target_.item);
    if (!contact) return MAPI_E_NOT_FOUND;
    const Value* value = lookup(contact->props, PROP_TAG(PT_STRING8, named::emailAddress(0)));
    *address = value ? value->s : std::string();
    return S_OK;
  }
};
class CNoteItem : public CItem<_NoteItem> {
 public:
  BEGIN_COM_MAP(CNoteItem)
  COM_INTERFACE_ENTRY(_NoteItem)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
};
class CTaskItem : public CItem<_TaskItem> {
 public:
  BEGIN_COM_MAP(CTaskItem)
  COM_INTERFACE_ENTRY(_TaskItem)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
};

// Creates a `T`, lets `setUp` fill it in and returns it as interface `I`. The object is complete
// before the caller can see it, and *out is null whenever creation fails.
template <class T, class I>
HRESULT make(I** out, const std::function<void(T&)>& setUp) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CComObject<T>* p = nullptr;
  const HRESULT hr = CComObject<T>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  setUp(*p);
  // CreateInstance leaves the reference count at 0; this reference is the caller's.
  p->AddRef();
  *out = static_cast<I*>(p);
  return S_OK;
}

// CException and CRecurrencePattern return appointments, while CAppointmentItem creates patterns.
// Their methods that need its full definition are therefore defined after it.
class CAppointmentItem;

// One changed occurrence, held as two instants read when it was looked up: the start the rule gave
// it and the start it has now.
class CException : public CComObjectRootEx<CComMultiThreadModel>,
                   public IDispatchImpl<Exception, &IID_Exception, &LIBID_Outlook> {
 public:
  BEGIN_COM_MAP(CException)
  COM_INTERFACE_ENTRY(Exception)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  void init(Target target, int64_t originalStart, int64_t start) {
    target_ = std::move(target);
    originalStart_ = originalStart;
    start_ = start;
  }
  HRESULT get_AppointmentItem(_AppointmentItem** item) override;

 private:
  Target target_;
  int64_t originalStart_ = 0;
  int64_t start_ = 0;
};

class CExceptions : public CComObjectRootEx<CComMultiThreadModel>,
                    public IDispatchImpl<Exceptions, &IID_Exceptions, &LIBID_Outlook> {
 public:
  BEGIN_COM_MAP(CExceptions)
  COM_INTERFACE_ENTRY(Exceptions)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  void init(Target target) { target_ = std::move(target); }
  // Counts the changed occurrences stored in the file. Deleted ones exist only as EXDATEs and are
  // not included.
  HRESULT get_Count(LONG* count) override {
    if (HRESULT hr = refusal(); FAILED(hr)) return hr;
    if (!count) return E_POINTER;
    Calendar cal;
    if (!cal.load(target_.item.path)) return MAPI_E_NOT_FOUND;
    *count = LONG(cal.overrides().size());
    return S_OK;
  }
  HRESULT Item(VARIANT index, Exception** item) override {
    if (HRESULT hr = refusal(); FAILED(hr)) return hr;
    VARIANT number;
    if (FAILED(VariantChangeType(&number, &index, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
    Calendar cal;
    if (!cal.load(target_.item.path)) return MAPI_E_NOT_FOUND;
    const std::vector<icalcomponent*> list = cal.overrides();
    // Indexes start at 1: with three changes, 1 to 3 are valid, while 0 and 4 give
    // DISP_E_BADINDEX. The file is parsed anew here, so an index refers to its present content and
    // not to an earlier get_Count.
    if (number.lVal < 1 || size_t(number.lVal) > list.size()) return DISP_E_BADINDEX;
    icalcomponent* o = list[size_t(number.lVal - 1)];
    const int64_t original = unixOfIcalTime(propertyTime(o, ICAL_RECURRENCEID_PROPERTY));
    const int64_t start = unixOfIcalTime(propertyTime(o, ICAL_DTSTART_PROPERTY));
    return make<CException, Exception>(item, [&](CException& e) { e.init(target_, original, start); });
  }

 private:
  Target target_;
};

// Gives access to the occurrences of a series: GetOccurrence finds those that still follow the
// rule, and get_Exceptions leads to those that were changed.
class CRecurrencePattern : public CComObjectRootEx<CComMultiThreadModel>,
                           public IDispatchImpl<::RecurrencePattern, &IID_RecurrencePattern, &LIBID_Outlook> {
 public:
  BEGIN_COM_MAP(CRecurrencePattern)
  COM_INTERFACE_ENTRY(::RecurrencePattern)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  void init(Target target) { target_ = std::move(target); }
  HRESULT GetOccurrence(DATE startDate, _AppointmentItem** item) override;
  HRESULT get_Exceptions(Exceptions** exceptions) override {
    if (HRESULT hr = refusal(); FAILED(hr)) return hr;
    return make<CExceptions, Exceptions>(exceptions, [&](CExceptions& e) { e.init(target_); });
  }

 private:
  Target target_;
};

// Stands either for a whole event file or, after setOccurrence, for one occurrence of the series
// in it. `occurrence_` selects the behaviour, and target_ names the series' file in both cases.
class CAppointmentItem : public CItem<_AppointmentItem> {
 public:
  BEGIN_COM_MAP(CAppointmentItem)
  COM_INTERFACE_ENTRY(_AppointmentItem)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  // One occurrence of the series: its original start and its start now.
  void setOccurrence(int64_t originalStart, int64_t start) {
    occurrence_ = true;
    originalStart_ = originalStart;
    start_ = start;
  }

  HRESULT Delete() override {
    if (HRESULT hr = refusal(); FAILED(hr)) return hr;
    // The file holds the whole series, so one occurrence must not go through deleteTarget, which
    // would move all of it to the trash.
    if (occurrence_) return excludeOccurrence(target_.item.path, originalStart_);
    // Calls deleteTarget directly because the base class's Delete would use up a second injected
    // refusal.
    return deleteTarget(target_);
  }
  HRESULT get_IsRecurring(VARIANT_BOOL* recurring) override {
    if (HRESULT hr = refusal(); FAILED(hr)) return hr;
    if (!recurring) return E_POINTER;
    // An occurrence reports false although its file contains the rule, so callers can tell it from
    // the series.
    Calendar cal;
    if (!cal.load(target_.item.path)) return MAPI_E_NOT_FOUND;
    *recurring = !occurrence_ && isRecurring(cal.master()) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT GetRecurrencePattern(::RecurrencePattern** pattern) override {
    if (HRESULT hr = refusal(); FAILED(hr)) return hr;
    // A pattern is returned for a single appointment too; its GetOccurrence then finds nothing,
    // because calculatedStarts needs an RRULE.
    return make<CRecurrencePattern, ::RecurrencePattern>(pattern, [&](CRecurrencePattern& p) { p.init(target_); });
  }
  HRESULT Display(VARIANT) override {
    if (HRESULT hr = refusal(); FAILED(hr)) return hr;
    if (!occurrence_) return displayFile(target_);
    Calendar cal;
    if (!cal.load(target_.item.path) || !cal.master()) return MAPI_E_NOT_FOUND;
    // The changed occurrence as stored, else the series' event moved to
    // the occurrence's start, without its rule.
    icalcomponent* event = nullptr;
    for (icalcomponent* o : cal.overrides())
      if (unixOfIcalTime(propertyTime(o, ICAL_RECURRENCEID_PROPERTY)) == originalStart_)
        event = icalcomponent_new_clone(o);
    if (!event) {
      event = icalcomponent_new_clone(cal.master());
      // With these left in, the copy would show as a series again. The inner loop asks for the
      // first property each time because the one just found is removed, and an event can have
      // several EXDATEs.
      for (icalproperty_kind kind : {ICAL_RRULE_PROPERTY, ICAL_RDATE_PROPERTY, ICAL_EXDATE_PROPERTY,
                                     ICAL_EXRULE_PROPERTY})
        while (icalproperty* p = icalcomponent_get_first_property(event, kind)) {
          icalcomponent_remove_property(event, p);
          icalproperty_free(p);
        }
      // The times keep their form (zone, or the local time of a TZID
      // without VTIMEZONE, which is how the layer reads them).
      const int64_t shift =
          start_ - unixOfIcalTime(propertyTime(cal.master(), ICAL_DTSTART_PROPERTY));
      for (icalproperty_kind kind : {ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY}) {
        icalproperty* p = icalcomponent_get_first_property(event, kind);
        // DTEND is optional; an event that gives a DURATION keeps its length without it.
        if (!p) continue;
        // Reads the time from the master, which is still inside its calendar, where libical can
        // look up the TZID. The clone has no parent to search.
        const icaltimetype was = propertyTime(cal.master(), kind);
        icaltimetype now = timeLike(unixOfIcalTime(was) + shift, was);
        // The TZID parameter names the zone; the value is its wall clock.
        if (icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER)) now.zone = nullptr;
        icalproperty_set_value(p, icalvalue_new_datetime(now));
      }
    }
    icalcomponent* calendar = icalcomponent_new(ICAL_VCALENDAR_COMPONENT);
    icalcomponent_add_property(calendar, icalproperty_new_version("2.0"));
    icalcomponent_add_property(calendar, icalproperty_new_prodid("-//Brevimark//Lumora//EN"));
    // The copy needs the zone definitions that its TZIDs refer to. A bare VEVENT as root has none
    // to offer.
    if (icalcomponent_isa(cal.root) == ICAL_VCALENDAR_COMPONENT)
      for (icalcomponent* z = icalcomponent_get_first_component(cal.root, ICAL_VTIMEZONE_COMPONENT); z;
           z = icalcomponent_get_next_component(cal.root, ICAL_VTIMEZONE_COMPONENT))
        icalcomponent_add_component(calendar, icalcomponent_new_clone(z));
    // The calendar takes ownership of the event, so freeing the calendar below releases both.
    icalcomponent_add_component(calendar, event);
    const std::string text = icalcomponent_as_ical_string(calendar);
    icalcomponent_free(calendar);
    return display("ics", text);
  }
  HRESULT get_Start(DATE* start) override {
    if (HRESULT hr = refusal(); FAILED(hr)) return hr;
    if (!start) return E_POINTER;
    // An occurrence answers from the stored instant without opening the file; the series' own
    // DTSTART would be the start of its first occurrence.
    if (occurrence_) {
      *start = localVariantTimeFromUnix(start_);
      return S_OK;
    }
    Calendar cal;
    if (!cal.load(target_.item.path) || !cal.master()) return MAPI_E_NOT_FOUND;
    const icaltimetype t = propertyTime(cal.master(), ICAL_DTSTART_PROPERTY);
    if (icaltime_is_null_time(t)) return MAPI_E_NOT_FOUND;
    *start = localVariantTimeFromUnix(unixOfIcalTime(t));
    return S_OK;
  }

 private:
  bool occurrence_ = false;
  int64_t originalStart_ = 0;
  int64_t start_ = 0;
};

HRESULT CException::get_AppointmentItem(_AppointmentItem** item) {
  if (HRESULT hr = refusal(); FAILED(hr)) return hr;
  return make<CAppointmentItem, _AppointmentItem>(item, [&](CAppointmentItem& a) {
    a.init(target_);
    a.setOccurrence(originalStart_, start_);
  });
}

// Finds the occurrence whose calculated start equals the given local date and time to the second.
// A changed occurrence is not found under its original or its new time, as calculatedStarts leaves
// it out; it is reached through get_Exceptions.
HRESULT CRecurrencePattern::GetOccurrence(DATE startDate, _AppointmentItem** item) {
  if (HRESULT hr = refusal(); FAILED(hr)) return hr;
  if (!item) return E_POINTER;
  *item = nullptr;
  int64_t wanted = 0;
  if (!fromLocalDate(startDate, wanted)) return E_INVALIDARG;
  Calendar cal;
  if (!cal.load(target_.item.path)) return MAPI_E_NOT_FOUND;
  // The wanted start is also the upper limit, so the rule is expanded no further than needed.
  const std::vector<int64_t> starts = calculatedStarts(cal, wanted);
  if (std::find(starts.begin(), starts.end(), wanted) == starts.end()) return MAPI_E_NOT_FOUND;
  return make<CAppointmentItem, _AppointmentItem>(item, [&](CAppointmentItem& a) {
    a.init(target_);
    a.setOccurrence(wanted, wanted);
  });
}

// Turns pairs of hex digits into bytes: "1aF0" gives 26 and 240. One invalid digit empties the
// whole result, so a damaged ID is never decoded in part.
std::vector<BYTE> fromHex(const std::string& text) {
  std::vector<BYTE> out;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return {};
    out.push_back(BYTE(high * 16 + low));
  }
  return out;
}

// Has no members of its own; whatever an item needs later is put into its Target.
class CNameSpace : public CComObjectRootEx<CComMultiThreadModel>,
                   public IDispatchImpl<_NameSpace, &IID__NameSpace, &LIBID_Outlook> {
 public:
  BEGIN_COM_MAP(CNameSpace)
  COM_INTERFACE_ENTRY(_NameSpace)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT GetItemFromID(BSTR entryIDItem, VARIANT entryIDStore, IDispatch** item) override {
    if (HRESULT hr = refusal(); FAILED(hr)) return hr;
    if (!item) return E_POINTER;
    *item = nullptr;
    VARIANT storeText;
    if (FAILED(VariantChangeType(&storeText, &entryIDStore, 0, VT_BSTR))) return E_INVALIDARG;
    const std::vector<BYTE> entry = fromHex(entryIDItem), storeId = fromHex(storeText.bstrVal);
    EntryRef ref, storeRef;
    // The first ID must name an item, the second a store, and both the same store. A valid item ID
    // paired with another store's ID is refused.
    if (!decodeEntryId(entry.data(), entry.size(), ref) || ref.kind != EntryKind::Item ||
        !decodeEntryId(storeId.data(), storeId.size(), storeRef) || storeRef.kind != EntryKind::Store ||
        storeRef.store != ref.store)
      return MAPI_E_INVALID_ENTRYID;
    // Read anew: the object model keeps nothing between calls.
    Target target;
    target.session = SessionData::fromProfile(Profile::read());
    // The pointer refers into the session just stored in the Target, so the session has to be set
    // first.
    target.store = target.session->find(ref.store);
    if (!target.store || !folderExists(*target.store, ref.folder) ||
        !findItem(*target.store, ref.folder, ref.item, target.item))
      return MAPI_E_NOT_FOUND;
    target.folder = ref.folder;
    // The folder's kind, not the file's content, decides which class the item gets. A public
    // container holds no items of its own here and ends in MAPI_E_NOT_FOUND.
    switch (folderKind(*target.store, ref.folder)) {
      case FolderKind::MailRoot:
      case FolderKind::Mail:
        return make<CMailItem, IDispatch>(item, [&](CMailItem& i) { i.init(target); });
      case FolderKind::Contacts:
        return make<CContactItem, IDispatch>(item, [&](CContactItem& i) { i.init(target); });
      case FolderKind::Calendar:
        return make<CAppointmentItem, IDispatch>(item, [&](CAppointmentItem& i) { i.init(target); });
      case FolderKind::Tasks:
        return make<CTaskItem, IDispatch>(item, [&](CTaskItem& i) { i.init(target); });
      case FolderKind::Notes:
        return make<CNoteItem, IDispatch>(item, [&](CNoteItem& i) { i.init(target); });
      case FolderKind::PublicContainer: break;
    }
    return MAPI_E_NOT_FOUND;
  }
};

}  // namespace

HRESULT CApplication::GetNamespace(BSTR type, _NameSpace** ns) {
  if (HRESULT hr = refusal(); FAILED(hr)) return hr;
  if (!ns) return E_POINTER;
  *ns = nullptr;
  if (type != "MAPI") return E_INVALIDARG;
  // Each call creates a new namespace object, and with no state to fill in the set-up function is
  // empty.
  return make<CNameSpace, _NameSpace>(ns, [](CNameSpace&) {});
}

}  // namespace mapi::provider::om
