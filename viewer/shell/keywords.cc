/*
 * Keeps a file's keywords in an extended attribute and lets the user edit them for one or several
 * files in a dialog. The attribute holds them separated by commas, while callers and the edit box
 * see spaces. The target list supplies the paths, the dialog probes each one to choose its
 * messages, and saving replaces the keywords of a single file but appends to those of several.
 * File errors travel as _com_error up to the dialog, which counts them while probing and shows
 * them as text when saving.
 */
#include "viewer/shell/keywords.h"

#include "platform/ui/cursor.h"
#include "platform/ui/dialog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

namespace {

constexpr char kAttribute[] = "user.xdg.tags";

// The dialog's probe sorts files by these results, so the two must stay in step: a file system
// without user attributes is reported as STG_E_FILEALREADYEXISTS, and probe counts exactly that
// code in fatCount.
HRESULT errnoResult(int error) {
  switch (error) {
    case ENOTSUP:
      return STG_E_FILEALREADYEXISTS;
    case EACCES:
    case EPERM:
    case EROFS:
      return STG_E_ACCESSDENIED;
    case ENOENT:
    case ENOTDIR:
      return STG_E_FILENOTFOUND;
    default:
      return HRESULT_FROM_WIN32(DWORD(error));
  }
}

[[noreturn]] void fail(int error) { throw _com_error(errnoResult(error)); }

// Runs of separators yield no empty words: "a,, b" split at commas and spaces gives "a" and "b".
// After the last word the position is npos, from which the next search finds nothing, and the loop
// ends.
std::vector<std::string> split(const std::string& text, const char* separators) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(separators, at)) != std::string::npos) {
    const size_t end = text.find_first_of(separators, at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  return words;
}

std::string join(const std::vector<std::string>& words, char separator) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Upper case of ASCII letters; other bytes (UTF-8) as they are.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

// Eight digits without a prefix for a failure code: STG_E_ACCESSDENIED gives "80030005".
std::string hexCode(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", unsigned(uint32_t(hr)));
  return text;
}

bool endsWith(const std::string& text, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

std::string plural(int count, const char* one, const char* many) {
  return std::to_string(count) + (count == 1 ? one : many);
}

std::string windowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  // One byte more than the length leaves room for the terminating zero, and the text is then cut
  // at the first zero actually written.
  std::string text(size_t(length) + 1, '\0');
  GetWindowTextW(window, text.data(), length + 1);
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

void registerTemplate() {
  // The initialiser of a local static runs once, so later dialogs find the template already
  // registered.
  static const bool registered = [] {
    DialogTemplate t;
    t.title = CKeywordsDialog::kTitle;
    t.cx = 280;
    t.cy = 125;
    t.items = {
        {"Static", CKeywordsDialog::kMessage, "Keywords:", 0, 7, 7, 266, 26},
        {"Edit", CKeywordsDialog::kKeywords, "",
         ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER | WS_TABSTOP, 7, 35, 266, 46},
        {"Edit", CKeywordsDialog::kSummary, "", ES_READONLY | ES_AUTOHSCROLL | WS_BORDER, 7, 85, 266, 14},
        {"Button", IDOK, "&OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 115, 104, 50, 14},
        {"Button", IDCANCEL, "&Cancel", BS_PUSHBUTTON | WS_TABSTOP, 169, 104, 50, 14},
        {"Button", CKeywordsDialog::kApply, "&Apply", BS_PUSHBUTTON | WS_TABSTOP, 223, 104, 50, 14},
    };
    RegisterDialogTemplate(nullptr, CKeywordsDialog::IDD, t);
    return true;
  }();
  (void)registered;
}

}  // namespace

// ---------------------------------------------------------------- one file

void CSummaryProperties::open() {
  // The checks run once per object. The flag is set after the last of them, so a failed call is
  // tried afresh the next time.
  if (opened_) return;
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) fail(errno);
  // Read-only is the owner's missing write bit, whoever runs this.
  if (!(st.st_mode & S_IWUSR)) throw _com_error(STG_E_ACCESSDENIED);
  // Asked without opening the file for writing: closing such a descriptor
  // tells the content index that the file changed, which re-reads it.
  if (!S_ISDIR(st.st_mode) && access(path_.c_str(), W_OK) != 0) fail(errno);
  // Whether the file system takes user attributes at all.
  const ssize_t size = getxattr(path_.c_str(), kAttribute, nullptr, 0);
  // ENODATA only says that this file has no keywords yet, which also shows that the attribute can
  // be asked for here.
  if (size < 0 && errno != ENODATA) fail(errno);
  opened_ = true;
}

std::string CSummaryProperties::getKeywords(const std::string& defaultText) {
  open();
  // The size is asked for first and the value read second, and the attribute may change in
  // between. If it grew, the read fails with ERANGE and both steps are repeated, at most three
  // times; if it shrank, the resize below cuts the text.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t size = getxattr(path_.c_str(), kAttribute, nullptr, 0);
    if (size < 0) {
      if (errno == ENODATA) return defaultText;
      fail(errno);
    }
    std::string value(size_t(size), '\0');
    size = getxattr(path_.c_str(), kAttribute, value.data(), value.size());
    if (size < 0) {
      if (errno == ERANGE) continue;  // grew meanwhile
      if (errno == ENODATA) return defaultText;
      fail(errno);
    }
    value.resize(size_t(size));
    // White space separates words as well as commas do, so a value "red,blue sky" is returned as
    // "red blue sky". A value made of separators alone counts as no keywords.
    const std::vector<std::string> words = split(value, ", \t\r\n");
    return words.empty() ? defaultText : join(words, ' ');
  }
  fail(ERANGE);
}

void CSummaryProperties::setKeywords(const std::string& text) {
  open();
  const std::vector<std::string> words = split(text, " \t\r\n,");
  if (words.empty()) {
    // No words means no attribute, and removing one that is not there counts as success.
    if (removexattr(path_.c_str(), kAttribute) != 0 && errno != ENODATA) fail(errno);
    return;
  }
  const std::string value = join(words, ',');
  if (setxattr(path_.c_str(), kAttribute, value.data(), value.size(), 0) != 0) fail(errno);
}

// Keeps the end from the last separator on and as many whole leading folders as fit. For 100
// characters, a maximum of 75 and the last separator at 80, the tail is 20 and the budget 75 - 20
// - 3 = 52. With a separator at 40 as the last one within the budget, the left part is 41
// characters and the result 64.
std::string shortenPath(const std::string& path, int maximum, char separator) {
  const int length = int(path.size());
  if (maximum < 1 || length <= maximum) return path;
  const size_t last = path.rfind(separator);
  int tail = last == std::string::npos ? 20 : length - int(last);
  // A long file name may take at most four fifths of the maximum, 60 of 75, so that some of the
  // beginning can still be shown.
  if (tail > int(0.8 * maximum)) tail = int(0.8 * maximum);
  if (tail > length) tail = length;
  const std::string right = path.substr(size_t(length - tail));
  const int budget = std::max(0, maximum - int(right.size()) - 3);
  int p = 0;
  // Starts at 1, so a leading separator alone does not count as a folder; without a later one the
  // left part is simply cut at the budget.
  for (int i = 1; i <= budget && i < length; ++i)
    if (path[size_t(i)] == separator) p = i;
  const std::string left = p >= 1 ? path.substr(0, size_t(p) + 1) : path.substr(0, size_t(budget));
  return left + "..." + right;
}

// ---------------------------------------------------------------- targets

void CKeywordTargets::load(MSXML2::IXMLDOMNodePtr targets) {
  // A new load replaces the earlier paths. A null node leaves the list empty, and showDialog then
  // returns 0 without opening anything.
  paths_.clear();
  if (!targets) return;
  MSXML2::IXMLDOMNodeListPtr nodes = targets->selectNodes("//target");
  for (long i = 0; i < nodes->get_length(); ++i) paths_.push_back(nodes->get_item(i)->get_text());
}

int CKeywordTargets::showDialog() {
  if (paths_.empty()) return 0;
  CKeywordsDialog dialog(paths_);
  return int(dialog.DoModal(GetActiveWindow()));
}

// ---------------------------------------------------------------- dialog

CKeywordsDialog::CKeywordsDialog(const std::vector<std::string>& targets) : targets_(targets) { registerTemplate(); }

// Sorts the targets by trying to read their keywords, which also runs the write checks of open. An
// error of another kind raises unavailableCount alone, so the separate counts need not add up to
// it.
void CKeywordsDialog::probe() {
  totalCount = int(targets_.size());
  unavailableCount = readOnlyCount = fatCount = lockedCount = excludedCount = 0;
  available_.assign(targets_.size(), false);
  size_t index = 0;
  static const char* const kStored[] = {".qzm", ".qzevent", ".qzcontact", ".qztask",
                                        ".qznote", ".qzitem", ".qzpim", ".qzarc"};
  for (const std::string& path : targets_) {
    // Taken before the early continue, so that the entries of available_ stay aligned with
    // targets_.
    const size_t at = index++;
    bool stored = false;
    for (const char* suffix : kStored) stored = stored || endsWith(path, suffix);
    if (stored) {
      ++excludedCount;
      ++unavailableCount;
      continue;
    }
    try {
      CSummaryProperties(path).getKeywords();
      available_[at] = true;
    } catch (const _com_error& e) {
      ++unavailableCount;
      if (e.Error() == STG_E_FILEALREADYEXISTS) ++fatCount;
      else if (e.Error() == STG_E_ACCESSDENIED) ++readOnlyCount;
      else if (e.Error() == STG_E_LOCKVIOLATION) ++lockedCount;
    }
  }
}

// With three files of which one is read-only the text is "3 total files. 1 read-only file. ".
std::string CKeywordsDialog::summaryText() const {
  std::string text = plural(totalCount, " total file. ", " total files. ");
  if (unavailableCount > 0) {
    if (readOnlyCount) text += plural(readOnlyCount, " read-only file. ", " read-only files. ");
    if (fatCount) text += plural(fatCount, " non-supported file. ", " non-supported files. ");
    if (lockedCount) text += plural(lockedCount, " locked file. ", " locked files. ");
    if (excludedCount) text += plural(excludedCount, " non-supported file. ", " non-supported files. ");
    // Covers files that failed only with errors outside the four counted kinds.
    if (!readOnlyCount && !fatCount && !lockedCount && !excludedCount)
      text += plural(unavailableCount, " non-supported file. ", " non-supported files. ");
  }
  return text;
}

std::string CKeywordsDialog::messageText() const {
  // The test for a positive total matters: with no targets both counts are 0 and would match.
  // Inside, the first fitting case wins; one read-only and one unsupported file fit none of the
  // specific ones and get the general text at the end.
  if (totalCount > 0 && unavailableCount == totalCount) {
    if (readOnlyCount >= 1 && fatCount == 0) return "Keywords are not available for read-only file types.";
    if (readOnlyCount == 0 && fatCount == 1)
      return "Keywords are not available for this file type on a FAT32 File System.";
    if (readOnlyCount == 0 && fatCount > 1)
      return "Keywords are not available for these file types on a FAT32 File System.";
    if (lockedCount == 1) return "Keywords are not available for this file as it may be in use by another program.";
    if (lockedCount > 1)
      return "Keywords are not available for these files as they may be in use by other programs.";
    return "Keywords are not available for these file types.";
  }
  if (totalCount == 0) return "0 Documents selected. Keywords cannot be set.";
  if (totalCount == 1) return "Set or update keywords.";
  if (fatCount > 0)
    return std::string("Multiple documents selected. ") +
           "Keywords are not available for one or more of these file types on a " +
           "FAT32 File System.  Hit OK to assign the keyword(s) to the supported files you " + "selected.:";
  if (unavailableCount > 0)
    return std::string("Multiple documents selected. ") +
           "Keywords are not available for one or more of these file types. " +
           "Hit OK to assign the keyword(s) to the supported files you selected.";
  return "Multiple documents selected. You can only append keywords.";
}

// Replaces the keywords, or with `add` appends to them, ignoring the case of ASCII letters. With
// "Red blue" stored and "red green Green" typed, only "green" is new, and "Red blue green" is
// written. A COM error becomes false and a message.
bool CKeywordsDialog::store(const std::string& path, const std::string& text, bool add, std::string* error) {
  try {
    CSummaryProperties properties(path);
    std::string result = text;
    if (add && !text.empty()) {
      result = properties.getKeywords();
      std::set<std::string> present;
      for (const std::string& word : split(result, " ")) present.insert(upper(word));
      // Each new word once, however often it was typed.
      for (const std::string& word : split(text, " "))
        if (present.insert(upper(word)).second) result += " " + word;
    }
    // Appending to a file without keywords leaves a leading space, which goes here. An empty
    // result is still written when replacing, where it clears the keywords, but not when
    // appending.
    result = trim(result);
    // An attribute's change leaves the file's times as they are.
    if (!add || !result.empty()) properties.setKeywords(result);
    return true;
  } catch (const _com_error& e) {
    if (error) *error = "COM ERROR: Unable to access keywords. Code=" + hexCode(e.Error());
    return false;
  }
}

// An empty text clears the keywords of a single target but changes nothing when there are several.
// With several, a failure does not stop the loop, and the last error is the one shown.
bool CKeywordsDialog::save(const std::string& typed) {
  std::string text = typed;
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  text = trim(text);
  if (targets_.empty()) return true;
  lastError.clear();
  bool saved = true;
  // A file the probe already reported as unable to take keywords does not
  // make the save a failure: the user was told, and chose OK.
  auto expected = [this](size_t i) { return available_.size() != targets_.size() || available_[i]; };
  std::string error;
  if (targets_.size() == 1) {
    if (!store(targets_.front(), text, false, &error)) {
      lastError = error;
      // The error is shown in any case, but it makes the save fail only if the probe had found
      // this file usable, or if no probe has filled available_ yet.
      saved = saved && !expected(0);
    }
  } else if (!text.empty()) {
    for (size_t i = 0; i < targets_.size(); ++i)
      if (!store(targets_[i], text, true, &error)) {
        lastError = error;
        saved = saved && !expected(i);
      }
  }
  if (!lastError.empty() && m_hWnd) SetDlgItemTextW(m_hWnd, kSummary, lastError.c_str());
  return saved;
}

LRESULT CKeywordsDialog::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  ::EnableWindow(GetDlgItem(kApply), FALSE);
  ::SendMessageW(GetDlgItem(kKeywords), EM_LIMITTEXT, 258, 0);
  // Setting the edit box raises a change notification. While this flag is set, OnKeywordsChanged
  // ignores it, so filling the box does not count as the user's edit.
  loading_ = true;
  SetDlgItemTextW(m_hWnd, kKeywords, "");
  SetDlgItemTextW(m_hWnd, kSummary, "");
  loading_ = false;
  CenterWindow();
  // Has to run before the two texts and the availability check below, which all read its counts.
  probe();
  SetDlgItemTextW(m_hWnd, kSummary, summaryText().c_str());
  SetDlgItemTextW(m_hWnd, kMessage, messageText().c_str());
  const bool available = unavailableCount < totalCount;
  ::EnableWindow(GetDlgItem(kKeywords), available);
  ::SetFocus(GetDlgItem(kKeywords));
  // Posted, so the keywords are read after this handler has returned. With several targets the box
  // stays empty, since what is typed there gets appended.
  if (totalCount == 1 && available) PostMessageW(m_hWnd, kLoadOne, 0, 0);
  modified = false;
  // FALSE tells the dialog manager that the focus was already set here.
  return FALSE;
}

LRESULT CKeywordsDialog::OnLoadOne(UINT, WPARAM, LPARAM, BOOL&) {
  if (targets_.empty()) return 0;
  try {
    const std::string keywords = CSummaryProperties(targets_.front()).getKeywords();
    loading_ = true;
    SetDlgItemTextW(m_hWnd, kKeywords, keywords.c_str());
    loading_ = false;
    SetDlgItemTextW(m_hWnd, kSummary, shortenPath(targets_.front(), 75).c_str());
  } catch (const _com_error& e) {
    loading_ = false;
    SetDlgItemTextW(m_hWnd, kSummary, ("COM ERROR: Unable to access keywords. Code=" + hexCode(e.Error())).c_str());
  }
  return 0;
}

LRESULT CKeywordsDialog::OnKeywordsChanged(WORD, WORD, HWND, BOOL&) {
  // Any change counts, typed or pasted.
  if (loading_) return 0;
  if (!modified) ::EnableWindow(GetDlgItem(kApply), TRUE);
  modified = true;
  return 0;
}

bool CKeywordsDialog::saveFromBox() {
  // Nothing was edited, so OK closes the dialog without writing to any file.
  if (!modified || targets_.empty()) return true;
  CWaitCursor wait;
  return save(windowText(GetDlgItem(kKeywords)));
}

LRESULT CKeywordsDialog::OnOK(WORD, WORD, HWND, BOOL&) {
  // A save that failed stays open with its error shown, the typed text
  // kept for another try.
  if (!saveFromBox()) return 0;
  EndDialog(IDOK);
  return 0;
}

LRESULT CKeywordsDialog::OnApply(WORD, WORD, HWND, BOOL&) {
  if (!saveFromBox()) return 0;
  // Cleared only after a successful save: a following OK then does not save the same text again,
  // and the next edit enables Apply once more.
  modified = false;
  ::EnableWindow(GetDlgItem(kApply), FALSE);
  return 0;
}

LRESULT CKeywordsDialog::OnCancel(WORD, WORD, HWND, BOOL&) {
  // Discards what is in the box; keywords already stored with Apply stay.
  EndDialog(IDCANCEL);
  return 0;
}
