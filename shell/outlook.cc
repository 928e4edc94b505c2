/*
 * Opens mail messages and PIM items through the Outlook object model and starts mails to contacts.
 * Each road makes a wait window, runs a worker daemon with runModal and destroys the window
 * afterwards. The worker's open fetches a stored record by key, splits the Outlook id in it into
 * entry and store ids, and asks the MAPI namespace for the item. Failures are thrown up to
 * reported, which logs and shows them, while PIM items are retried first. The process search at
 * the end serves the sending of files.
 */
#include "shell/outlook.h"

#include "monitors/qormonitor.h"
#include "platform/mail/mapi.h"
#include "platform/win/folders.h"
#include "runtime/datetime.h"
#include "runtime/document.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "shell/comobjects.h"
#include "shell/openmessage.h"
#include "shell/shellcommon.h"
#include "runtime/mailto.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace qorshell {

namespace {

constexpr const char kOpeningMessage[] = "opening the message";
constexpr const char kOpeningItem[] = "opening the item";
constexpr const char kNotOutlookMessage[] = "This is not a Microsoft Outlook message.";
constexpr const char kNotOutlookItem[] = "This is not a Microsoft Outlook item.";

using IDispatchPtr = _com_ptr_t<IDispatch>;

void check(HRESULT hr) {
  // Turns a failed HRESULT into a _com_error, the kind that reported and the retry loop recognize.
  if (FAILED(hr)) _com_issue_error(hr);
}

std::string printed(const CMapiDateTime& date) {
  std::ostringstream text;
  date.print(text);
  return text.str();
}

IDispatchPtr itemFromId(const _ApplicationPtr& application, const std::string& entry,
                        const std::string& store) {
  if (!application) _com_issue_error(E_POINTER);
  _NameSpacePtr ns;
  check(application->GetNamespace("MAPI", &ns));
  if (!ns) _com_issue_error(E_POINTER);
  IDispatchPtr item;
  // The item comes back as a plain IDispatch and may be null. Callers convert it to the kind they
  // expect and test that pointer.
  check(ns->GetItemFromID(entry, _variant_t(store), &item));
  return item;
}

// The record of a PIM item from the PIM monitor's store.
CLumoraDocument pimRecord(const std::string& key) {
  IPimStoreAccessorPtr store = createRunning<IPimStoreAccessor>(CLSID_PimStoreAccessor);
  if (!store) _com_issue_error(E_POINTER);
  BSTR xml;
  check(store->get(key, &xml));
  return CLumoraDocument(_bstr_t(xml));
}

// The object model's Display: the copy is written beside the ".eml" files
// and stays there.
HRESULT displayItem(const std::string& extension, const std::string& text) {
  try {
    // Cleared first so that an old error is not taken for this one's. If the call fails without
    // setting it, EIO stands in, and the result is still a failure code.
    errno = 0;
    const std::string path = createUniqueTempPath(repositoryTempFolder(), "item", extension);
    if (path.empty()) return HRESULT_FROM_WIN32(win32ErrorFromErrno(errno ? errno : EIO));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings a write error, such as a full disk, to light before the desktop is
    // given the file.
    if (!out.flush()) return E_FAIL;
    out.close();
    openWithDesktop(path);
    return S_OK;
  } catch (HRESULT hr) {
    return hr;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

_ApplicationPtr createApplication() {
  // The hook is set before the application object is made, so it is in place for any Display call
  // on that object's items.
  mapi::setItemDisplay(&displayItem);
  _ApplicationPtr application;
  check(application.CreateInstance(CLSID_Application, nullptr, CLSCTX_ALL));
  return application;
}

// The worker's handling of one failure, logged (when a log is given) and shown.
template <class Body>
void reported(MailLog* log, const char* source, const std::string& action, const char* unknown,
              Body body) {
  // Runs the body and picks the text by exception type: a thrown text is shown as it is, the
  // others are worded around the action. The catch-all also receives a plain HRESULT, which has no
  // clause of its own. The log entry is written before the box is shown.
  try {
    body();
  } catch (const ThrownText& t) {
    if (log) log->log(t.text, source, __LINE__);
    showError(t.text);
  } catch (const CLumoraDocumentException& e) {
    if (log) log->logComError(_com_error(e.getCode()), source, __LINE__);
    showError(lumoraErrorText(action, e.getCode(), e.getMessage()));
  } catch (const _com_error& e) {
    if (log) log->logComErrorWithText("COM Error", e, source, __LINE__);
    showError(comErrorText(action, e));
  } catch (...) {
    if (log) log->log(unknown, source, __LINE__);
    showError(unknownErrorText(action));
  }
}

}  // namespace

// ---------------------------------------------------------------- messages
void COpenOutlookMessageDaemon::splitId(const std::string& id, std::string* entry,
                                        std::string* store) {
  splitOutlookId(id, entry, store, kNotOutlookMessage);
}

void COpenOutlookMessageDaemon::open() {
  CMailLog log;
  reported(&log, "OpenMessage", kOpeningMessage, "COpenOutlookMessageDaemon::open: unknown exception",
           [&] {
             IMailStoreAccessorPtr store = createRunning<IMailStoreAccessor>(CLSID_MailStoreAccessor);
             if (!store) _com_issue_error(E_POINTER);
             BSTR xml;
             check(store->get(key_, &xml));
             const CLumoraDocument record{_bstr_t(xml)};
             std::string entry, storeId;
             splitId(record.getProperty("message-id"), &entry, &storeId);
             // The constructor asks the object for the mail interface; an item of another kind
             // leaves the pointer null and is reported as E_POINTER.
             _MailItemPtr item(itemFromId(createApplication(), entry, storeId));
             if (!item) _com_issue_error(E_POINTER);
             check(item->Display(vtMissing));
           });
}

void openMessageThroughOutlook(const std::string& key) {
  // The daemon keeps the address of the window handle inside this object, so the object is
  // declared first and outlives it. runModal returns when the worker has ended or the wait has
  // failed, and the window is destroyed after that.
  CWaitDialog wait(IDD_OPENMESSAGE);
  COpenOutlookMessageDaemon daemon(wait.handle(), key);
  daemon.runModal();
  wait.destroy();
}

// ---------------------------------------------------------------- PIM items
void COutlookApplication::ensureApplication() {
  // One application object serves all attempts. After a failed creation the pointer is still null,
  // so the next attempt creates it again.
  if (application_) return;
  // The object model is served in process: there is no program to start,
  // and every process may take the foreground.
  mapi::setItemDisplay(&displayItem);
  const HRESULT hr = application_.CreateInstance(CLSID_Application, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) {
    log_.logComErrorWithText("Outlook::_ApplicationPtr::CreateInstance failed", _com_error(hr),
                             "OutlookApplication", __LINE__);
    _com_issue_error(hr);
  }
}

_AppointmentItemPtr getOccurrence(CPimLog& log, const _AppointmentItemPtr& appointment,
                                  uint32_t minutes) {
  // Finds one occurrence of a series in two steps. The pattern is asked for the date first; an
  // occurrence that was moved is not on the pattern's own dates, so the exceptions are then
  // searched by the start time of their items.
  const CMapiDateTime target{LONG(minutes)};
  log.log("COpenOutlookItemDaemon::getOccurrence: looking for " + printed(target), "OpenPim",
          __LINE__);
  RecurrencePatternPtr pattern;
  check(appointment->GetRecurrencePattern(&pattern));
  if (!pattern) _com_issue_error(E_POINTER);
  const DATE targetDate = target.toVariantTime();
  try {
    _AppointmentItemPtr item;
    // A date without a regular occurrence is an error to the pattern. It is swallowed below
    // because the exceptions may still hold the date.
    check(pattern->GetOccurrence(targetDate, &item));
    if (item) return item;
  } catch (const _com_error&) {
  }
  ExceptionsPtr exceptions;
  check(pattern->get_Exceptions(&exceptions));
  if (!exceptions) _com_issue_error(E_POINTER);
  LONG count = 0;
  check(exceptions->get_Count(&count));
  // Outlook collections count from 1, so the last index is count itself.
  for (LONG i = 1; i <= count; ++i) {
    // Each exception has its own try block: one without a readable item, such as a deleted
    // occurrence, is skipped and the rest are still checked.
    try {
      ExceptionPtr exception;
      check(exceptions->Item(_variant_t(int32_t(i), VT_INT), &exception));
      if (!exception) _com_issue_error(E_POINTER);
      _AppointmentItemPtr item;
      check(exception->get_AppointmentItem(&item));
      if (!item) _com_issue_error(E_POINTER);
      DATE start = 0;
      check(item->get_Start(&start));
      // The start goes through CMapiDateTime and back just as the target did, so the exact
      // comparison of doubles below sets two values from the same conversion side by side.
      const CMapiDateTime startDate(start);
      log.log("getOccurrence: checking exception " + std::to_string(i) + " at " + printed(startDate),
              "OpenPim", __LINE__);
      if (startDate.toVariantTime() == targetDate) return item;
    } catch (const _com_error&) {
    }
  }
  throw ThrownText{"Unable to locate the specific occurrence for that date: getOccurrence."};
}

void COutlookApplication::openItem(const std::string& entry, const std::string& store, int type,
                                   uint32_t minutes) {
  // Each kind of item is converted to its own interface before Display, so a type number that does
  // not fit the item ends in E_POINTER rather than in a call on the wrong interface.
  ensureApplication();
  IDispatchPtr item = itemFromId(application_, entry, store);
  switch (type) {
    case 1: {
      _ContactItemPtr contact(item);
      if (!contact) _com_issue_error(E_POINTER);
      check(contact->Display(vtMissing));
      break;
    }
    case 2: {
      _AppointmentItemPtr appointment(item);
      if (!appointment) _com_issue_error(E_POINTER);
      VARIANT_BOOL recurring = VARIANT_FALSE;
      // Zero minutes means that no occurrence was named, and the item is shown as it is. Otherwise
      // the series is replaced by the single occurrence, but only when the appointment really
      // recurs.
      if (minutes) check(appointment->get_IsRecurring(&recurring));
      if (minutes && recurring != VARIANT_FALSE) appointment = getOccurrence(log_, appointment, minutes);
      check(appointment->Display(vtMissing));
      break;
    }
    case 4:
      // Type 4 covers notes and posts. The note interface is tried first, and a refused interface
      // or a failed Display leads to the post; a failure there goes to the caller.
      try {
        _NoteItemPtr note(item);
        if (!note) _com_issue_error(E_POINTER);
        check(note->Display(vtMissing));
      } catch (const _com_error&) {
        _PostItemPtr post(item);
        if (!post) _com_issue_error(E_POINTER);
        check(post->Display(vtMissing));
      }
      break;
    case 8: {
      _TaskItemPtr task(item);
      if (!task) _com_issue_error(E_POINTER);
      check(task->Display(vtMissing));
      break;
    }
    default:
      throw ThrownText{"Unrecognized item type."};
  }
}

void COpenOutlookItemDaemon::open() {
  reported(&log_, "OpenPim", kOpeningItem, "COpenOutlookItemDaemon::open: unknown exception", [&] {
    const CLumoraDocument record = pimRecord(key_);
    std::string entry, store;
    splitOutlookId(record.getProperty("item-id"), &entry, &store, kNotOutlookItem);
    uint32_t minutes = 0;
    // The entry id may carry an occurrence after a semicolon: "ABC;12345" gives minutes 12345 and
    // entry "ABC". The digits are copied out before the entry is cut, since the cut removes them.
    if (const size_t semicolon = entry.find(';'); semicolon != std::string::npos) {
      const std::string digits = entry.substr(semicolon + 1);
      const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
      // A number above 32 bits becomes 0, as does text without digits, so the item is then opened
      // without picking an occurrence.
      minutes = value > UINT32_MAX ? 0 : uint32_t(value);
      entry.resize(semicolon);
    }
    // Text that is not a number gives 0, which openItem rejects as an unrecognized type.
    const int type = int(std::strtol(record.getProperty("item-type").c_str(), nullptr, 10));
    // Kept outside the loop so that the application object survives from one attempt to the next.
    COutlookApplication outlook;
    // Makes up to 20 attempts with 100 ms between them, so the pauses add up to at most 1.9
    // seconds. Each failure is logged here; the twentieth is thrown on to reported, which shows
    // it. Exceptions of other types leave at the first attempt.
    for (int attempt = 1;; ++attempt) {
      try {
        outlook.openItem(entry, store, type, minutes);
        return;
      } catch (const _com_error& e) {
        log_.logComErrorWithText("COM Error", e, "OpenPim", __LINE__);
        if (attempt == 20) throw;
      } catch (const ThrownText& t) {
        log_.log(t.text, "OpenPim", __LINE__);
        if (attempt == 20) throw;
      }
      log_.log("COpenOutlookItemDaemon::open: retry " + std::to_string(attempt), "OpenPim", __LINE__);
      Sleep(100);
    }
  });
}

void openPimItem(const std::string& key) {
  CWaitDialog wait(IDD_OPENITEM);
  COpenOutlookItemDaemon daemon(wait.handle(), key);
  daemon.runModal();
  wait.destroy();
}

void openPim(const std::string& commandLine) {
  // The same named mutex as in openMessage, taken before the wait window is made, so no window
  // appears while another process holds it.
  CNamedMutex logon(kMapiLogonMutex, INFINITE);
  openPimItem(stubKey(commandLine));
}

// ---------------------------------------------------------------- sending
void CSendEmailDaemon::splitId(const std::string& id, std::string* entry, std::string* store) {
  splitOutlookId(id, entry, store, kNotOutlookItem);
}

void CSendEmailDaemon::open() {
  // No log is given, so failures are shown but not recorded, and the text for unknown exceptions,
  // which only the log would receive, is left empty.
  reported(nullptr, "SendEmail", kOpeningItem, "", [&] {
    const CLumoraDocument record = pimRecord(key_);
    std::string entry, store;
    splitId(record.getProperty("item-id"), &entry, &store);
    _ContactItemPtr contact(itemFromId(createApplication(), entry, store));
    if (!contact) _com_issue_error(E_POINTER);
    BSTR address;
    check(contact->get_Email1Address(&address));
    const std::string link = QOR::mailtoUrl(address);
    // ShellExecute reports success with a value above 32; the values up to 32 are error codes.
    if (reinterpret_cast<intptr_t>(desktop().shellExecute("open", link.c_str())) <= 32) {
      // The wait window is closed first so that it does not stay on the screen beside the error
      // box.
      COpenDaemon::closeWaitWindow();
      desktop().messageBox("Unable to open email client.", "Brevimark Lumora - Send Email",
                           MB_ICONERROR);
    }
  });
}

void sendEmail(const std::string& commandLine) {
  CWaitDialog wait(IDD_OPENITEM);
  CSendEmailDaemon daemon(wait.handle(), stubKey(commandLine));
  daemon.runModal();
  wait.destroy();
}

// ---------------------------------------------------------------- processes
DWORD findProcessByModulePath(const std::string& path) {
  // Looks for a process that has the file as its program or among its mapped files, and returns
  // its id or 0. Ids are tried from the highest down, so of several matches the highest is
  // returned.
  std::vector<DWORD> pids;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(e->d_name, &end, 10);
      // Requires the whole name to be a number, which leaves out entries such as "self" and
      // "meminfo".
      if (end && *end == 0 && pid > 0) pids.push_back(DWORD(pid));
    }
    closedir(proc);
  }
  std::sort(pids.begin(), pids.end());
  for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
    const std::string base = "/proc/" + std::to_string(*it);
    char target[PATH_MAX];
    // readlink writes no terminating NUL, so the text is built from the returned length. A process
    // that has ended or may not be read gives -1, and its maps file then yields no lines either.
    const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, size_t(n)) == path) return *it;
    // The other modules of the process: its mapped files.
    std::ifstream maps(base + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      // The fields before the path contain no slash, so the first one starts it: a line ending in
      // "08:01 123 /opt/app/tool" gives "/opt/app/tool". Anonymous mappings have no slash and are
      // passed over.
      const size_t slash = line.find('/');
      if (slash != std::string::npos && line.substr(slash) == path) return *it;
    }
  }
  return 0;
}

}  // namespace qorshell
