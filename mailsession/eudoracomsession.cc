#include "mailsession/eudoracomsession.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

namespace {

std::vector<std::string> tokens(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string token; in >> token;) out.push_back(token);
  return out;
}

int number(const std::string& text) { return std::atoi(text.c_str()); }

int monthOf(std::string name) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < 12; ++i)
    if (name == kMonths[i]) return i + 1;
  return 1;
}

// "h:m:s": each part at most 7 characters; any out of range gives 0:0:0.
void readClock(const std::string& text, int* hour, int* minute, int* second) {
  const size_t first = text.find(':');
  const size_t next = first == std::string::npos ? std::string::npos : text.find(':', first + 1);
  const std::string h = text.substr(0, first).substr(0, 7);
  const std::string m =
      first == std::string::npos ? "" : text.substr(first + 1, next - first - 1).substr(0, 7);
  const std::string s = next == std::string::npos ? "" : text.substr(next + 1).substr(0, 7);
  *hour = number(h);
  *minute = number(m);
  *second = number(s);
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 || *second > 59)
    *hour = *minute = *second = 0;
}

int dayIn(int day) { return day >= 1 && day <= 31 ? day : 1; }
int yearIn(int year) { return year >= 1970 && year <= 2999 ? year : 1970; }

std::string field(int n) { return std::to_string(n); }

}  // namespace

// ---------------------------------------------------------------- dates
CEudoraCOMSession::LocalTime CEudoraCOMSession::currentTime() {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

CEudoraCOMSession::LocalTime CEudoraCOMSession::readCTime(const std::string& text,
                                                          const LocalTime& now) {
  const std::vector<std::string> t = tokens(text);
  auto at = [&](size_t i) { return i < t.size() ? t[i] : std::string(); };
  LocalTime result{};
  if (!t.empty() && t[0].size() == 4) {
    // "Sun, 8 Mar 2026 15:30:00 -0500"
    result.day = dayIn(number(at(1)));
    result.month = monthOf(at(2));
    result.year = yearIn(number(at(3)));
    readClock(at(4), &result.hour, &result.minute, &result.second);
  } else if (!t.empty() && t[0].size() == 3) {
    // "Sun Mar 8 15:30:00 EST 2026" or "Sun Mar 8 15:30:00 2026"
    result.month = monthOf(at(1));
    result.day = dayIn(number(at(2)));
    readClock(at(3), &result.hour, &result.minute, &result.second);
    result.year = yearIn(number(t.size() > 5 ? at(5) : at(4)));
  } else {
    return now;
  }
  return result;
}

CEudoraCOMSession::LocalTime CEudoraCOMSession::getCTime(const IClientMessagePtr& message) {
  try {
    BSTR text;
    HRESULT hr = message->slot13(5, &text);
    if (FAILED(hr)) _com_issue_error(hr);
    return readCTime(text, currentTime());
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logException(e, __FILE__, __LINE__);
  } catch (...) {
    log("Unknown Error in getCTime", __FILE__, __LINE__);
  }
  return {1980, 4, 2, 3, 0, 0};
}

// ---------------------------------------------------------------- the walk
void CEudoraCOMSession::fillMessageIDs(const IMailStorePtr& store) {
  if (!application_) throw std::runtime_error("CEudoraSession:fillMessageIDs: not connected");
  IClientFoldersPtr folders;
  HRESULT hr = application_->slot10(&folders);
  if (FAILED(hr)) _com_issue_error(hr);
  walk(store, folders, "");
}

void CEudoraCOMSession::walk(const IMailStorePtr& store, const IClientFoldersPtr& folders,
                             const std::string& path, int depth) {
  if (!folders) return;
  if (depth >= kMaxFolderDepth) {
    log("CEudoraCOMSession::walk: folders deeper than " + std::to_string(kMaxFolderDepth) +
            " levels are left out",
        __FILE__, __LINE__);
    listingIncomplete();
    return;
  }
  LONG count = 0;
  HRESULT hr = folders->slot9(&count);
  if (FAILED(hr)) _com_issue_error(hr);
  for (LONG i = 1; i <= count; ++i) {
    VARIANT item;
    hr = folders->slot7(_variant_t(i), &item);
    if (FAILED(hr)) _com_issue_error(hr);
    IClientFolderPtr folder(item);
    if (!folder) _com_issue_error(E_NOINTERFACE);
    const std::string folderPath = path + std::to_string(i) + " ";
    VARIANT_BOOL holdsFolders = VARIANT_FALSE;
    hr = folder->slot8(&holdsFolders);
    if (FAILED(hr)) _com_issue_error(hr);
    if (holdsFolders) {
      IClientFoldersPtr children;
      hr = folder->slot12(&children);
      if (FAILED(hr)) _com_issue_error(hr);
      walk(store, children, folderPath, depth + 1);
    }
    VARIANT_BOOL holdsMessages = VARIANT_FALSE;
    hr = folder->slot7(&holdsMessages);
    if (FAILED(hr)) _com_issue_error(hr);
    if (!holdsMessages) continue;
    IClientMessagesPtr messages;
    hr = folder->slot16(&messages);
    if (FAILED(hr)) _com_issue_error(hr);
    LONG messageCount = 0;
    hr = messages->slot9(&messageCount);
    if (FAILED(hr)) _com_issue_error(hr);
    for (LONG j = 1; j <= messageCount; ++j) {
      try {
        VARIANT messageItem;
        hr = messages->slot7(_variant_t(j), &messageItem);
        if (FAILED(hr)) _com_issue_error(hr);
        IClientMessagePtr message(messageItem);
        if (!message) _com_issue_error(E_NOINTERFACE);
        LONG messageNumber = 0;
        hr = message->slot14(&messageNumber);
        if (FAILED(hr)) _com_issue_error(hr);
        LONG status = 0;
        hr = message->slot19(&status);
        if (FAILED(hr)) _com_issue_error(hr);
        const LocalTime local = getCTime(message);
        SYSTEMTIME st{};
        st.wYear = WORD(local.year);
        st.wMonth = WORD(local.month);
        st.wDay = WORD(local.day);
        st.wHour = WORD(local.hour);
        st.wMinute = WORD(local.minute);
        st.wSecond = WORD(local.second);
        DATE date = 0;
        if (!SystemTimeToVariantTime(&st, &date))
          throw std::runtime_error("SystemTimeToVariantTime failed");
        hr = store->insert(folderPath + std::to_string(messageNumber) + " ", date,
                           status == 8 ? VARIANT_TRUE : VARIANT_FALSE);
        if (FAILED(hr)) _com_issue_error(hr);
      } catch (const _com_error& e) {
        logComError(e, __FILE__, __LINE__);
        listingIncomplete();
      } catch (const std::exception& e) {
        logException(e, __FILE__, __LINE__);
        listingIncomplete();
      } catch (...) {
        log("Unknown error in fillMessageIDs", __FILE__, __LINE__);
        listingIncomplete();
      }
    }
  }
}

IClientMessagePtr CEudoraCOMSession::findMessage(const std::string& messageID) {
  if (!application_ || messageID.empty()) return nullptr;
  try {
    std::vector<std::string> numbers = tokens(messageID);
    if (numbers.size() < 2) return nullptr;
    IClientFoldersPtr folders;
    HRESULT hr = application_->slot10(&folders);
    if (FAILED(hr)) _com_issue_error(hr);
    IClientFolderPtr folder;
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
      if (!folders) return nullptr;
      VARIANT item;
      hr = folders->slot7(_variant_t(LONG(number(numbers[i]))), &item);
      if (FAILED(hr)) _com_issue_error(hr);
      folder = IClientFolderPtr(item);
      if (!folder) return nullptr;
      if (i + 2 < numbers.size()) {
        folders = nullptr;
        hr = folder->slot12(&folders);
        if (FAILED(hr)) _com_issue_error(hr);
      }
    }
    IClientMessagesPtr messages;
    hr = folder->slot16(&messages);
    if (FAILED(hr)) _com_issue_error(hr);
    if (!messages) return nullptr;
    VARIANT item;
    hr = messages->slot7(_variant_t(LONG(number(numbers.back()))), &item);
    if (FAILED(hr)) _com_issue_error(hr);
    return IClientMessagePtr(item);
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
  }
  return nullptr;
}

// ---------------------------------------------------------------- one message
void CEudoraCOMSession::fillHeaders(const std::string& messageID, MailHeaders& headers) {
  IClientMessagePtr message = findMessage(messageID);
  if (!message) _com_issue_error(E_POINTER);
  // The builder reads the date as UTC.
  const LocalTime local = getCTime(message);
  struct tm fields {};
  fields.tm_year = local.year - 1900;
  fields.tm_mon = local.month - 1;
  fields.tm_mday = local.day;
  fields.tm_hour = local.hour;
  fields.tm_min = local.minute;
  fields.tm_sec = local.second;
  fields.tm_isdst = -1;
  const time_t t = mktime(&fields);
  struct tm utc;
  if (t != time_t(-1) && gmtime_r(&t, &utc)) {
    const std::string date = field(utc.tm_year + 1900) + "/" + field(utc.tm_mon + 1) + "/" +
                             field(utc.tm_mday) + " " + field(utc.tm_hour) + ":" +
                             field(utc.tm_min) + ":" + field(utc.tm_sec);
    headers["Date"] = date;
    headers["Received-Date"] = date;
  }
  auto set = [&](const char* name, HRESULT hr, const BSTR& value) {
    if (FAILED(hr)) _com_issue_error(hr);
    if (!value.empty()) headers[name] = value;
  };
  BSTR value;
  set("From", message->slot12(&value), value);
  set("Subject", message->slot21(&value), value);
  set("To", message->slot22(&value), value);
  set("cc", message->slot13(2, &value), value);
  set("bcc", message->slot13(1, &value), value);
}

void CEudoraCOMSession::fillParts(const std::string& messageID, MailParts& parts, bool) {
  IClientMessagePtr message = findMessage(messageID);
  if (!message) _com_issue_error(E_POINTER);
  BSTR body;
  HRESULT hr = message->slot10(&body);
  if (FAILED(hr)) _com_issue_error(hr);
  parts.push_back({saveStream(body), "", "text/plain"});
  BSTR list;
  hr = message->slot7(&list);
  if (FAILED(hr)) _com_issue_error(hr);
  std::istringstream entries(list);
  for (std::string entry; std::getline(entries, entry, ';');) {
    const size_t first = entry.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    entry = entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    if (entry.size() > 256) {
      log("CEudoraCOMSession::fillParts: attachment name too long: " + entry, __FILE__, __LINE__);
      continue;
    }
    // The builder deletes what it reads: it gets a copy, never the client's file.
    const std::string copy = getTempFile();
    try {
      copyFile(entry, copy);
    } catch (...) {
      unlink(copy.c_str());
      throw;
    }
    const size_t slash = entry.find_last_of('/');
    parts.push_back({copy, slash == std::string::npos ? entry : entry.substr(slash + 1), ""});
  }
}

// ---------------------------------------------------------------- the client operations
HRESULT CEudoraCOMSession::connect(BSTR, BSTR) {
  IClientApplicationPtr application;
  if (FAILED(application.CreateInstance(CLSID_ClientApplication, nullptr, CLSCTX_SERVER)))
    application = nullptr;
  application_ = application;
  return application_ ? S_OK : E_FAIL;
}

HRESULT CEudoraCOMSession::disconnect() {
  application_ = nullptr;
  return S_OK;
}

HRESULT CEudoraCOMSession::sendFile(BSTR, BSTR, BSTR) { return S_OK; }
HRESULT CEudoraCOMSession::setClient(BSTR, BSTR) { return S_OK; }

HRESULT CEudoraCOMSession::getClientLibrary(BSTR* pClientLibrary) {
  if (!pClientLibrary) return E_POINTER;
  pClientLibrary->clear();
  return S_OK;
}

HRESULT CEudoraCOMSession::getClientName(BSTR* pClientName) {
  if (!pClientName) return E_POINTER;
  *pClientName = "Eudora";
  return S_OK;
}

HRESULT CEudoraCOMSession::online(VARIANT_BOOL* pOnline) {
  if (!pOnline) return E_POINTER;
  *pOnline = VARIANT_TRUE;
  return S_OK;
}
