// Document keywords: the Document Keywords dialog over a list of target
// files, and the keywords of one file.
//
// A file's keywords live in its extended attribute "user.xdg.tags", the
// desktop's tags: comma-separated UTF-8, shown and typed as words separated
// by blanks. A file system without user attributes answers
// STG_E_FILEALREADYEXISTS (what a volume without property sets gives), a
// file without the owner's write bit, or one the system refuses to change,
// STG_E_ACCESSDENIED. Writing keywords puts the file's modification and
// access times back.
#pragma once

#include "platform/ui/atldlg.h"
#include "platform/xml/msxml.h"

#include <string>
#include <vector>

constexpr HRESULT STG_E_LOCKVIOLATION = HRESULT(0x80030021u);

// The keywords of one file. Every failure throws _com_error with its
// HRESULT.
class CSummaryProperties {
 public:
  explicit CSummaryProperties(const std::string& path) : path_(path) {}

  // Checks that the file can carry keywords at all (as opening its
  // property storage would).
  void open();
  // The keywords, words separated by single blanks; `defaultText` when the
  // file has none.
  std::string getKeywords(const std::string& defaultText = "");
  // Replaces the keywords; an empty text removes the attribute.
  void setKeywords(const std::string& text);

 private:
  std::string path_;
  bool opened_ = false;
};

// "C:\a\...\tail"-style shortening for display: at most about `maximum`
// characters, keeping the last component; `separator` is the path's
// separator character.
std::string shortenPath(const std::string& path, int maximum, char separator = '/');

class CKeywordTargets {
 public:
  // Empties the list and takes the text of every "//target" of the
  // document, in document order.
  void load(MSXML2::IXMLDOMNodePtr targets);
  // 0 for an empty list; else the dialog's answer (IDOK or IDCANCEL).
  int showDialog();
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::vector<std::string> paths_;
};

class CKeywordsDialog : public CDialogImpl<CKeywordsDialog> {
 public:
  enum { IDD = 327, kKeywords = 218, kSummary = 219, kMessage = 220, kApply = 221 };
  static constexpr char kTitle[] = "Lumora Document Keywords";
  static constexpr UINT kLoadOne = WM_USER + 100;

  explicit CKeywordsDialog(const std::vector<std::string>& targets);

  // The probe's counters, the summary line and the message of the opening.
  void probe();
  std::string summaryText() const;
  std::string messageText() const;
  // Saves the text as OK and Apply do (without the modified check). False
  // when a target that the probe found able to take keywords did not take
  // them; the error is in the summary box and `lastError`.
  bool save(const std::string& typed);
  // Stores into one file: replacing, or adding the words not there yet.
  // False after a failure, whose text went to `error`.
  bool store(const std::string& path, const std::string& text, bool add, std::string* error);

  int totalCount = 0, unavailableCount = 0, readOnlyCount = 0, fatCount = 0, lockedCount = 0,
      excludedCount = 0;
  bool modified = false;
  std::string lastError;

  BEGIN_MSG_MAP(CKeywordsDialog)
  MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
  MESSAGE_HANDLER(kLoadOne, OnLoadOne)
  COMMAND_HANDLER(kKeywords, EN_CHANGE, OnKeywordsChanged)
  COMMAND_ID_HANDLER(IDOK, OnOK)
  COMMAND_ID_HANDLER(kApply, OnApply)
  COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
  END_MSG_MAP()

 private:
  LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnLoadOne(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnKeywordsChanged(WORD, WORD, HWND, BOOL&);
  LRESULT OnOK(WORD, WORD, HWND, BOOL&);
  LRESULT OnApply(WORD, WORD, HWND, BOOL&);
  LRESULT OnCancel(WORD, WORD, HWND, BOOL&);
  // What save answers; true when there is nothing to save.
  bool saveFromBox();

  std::vector<std::string> targets_;
  // Per target: whether the probe found that it can take keywords.
  std::vector<bool> available_;
  bool loading_ = false;
};
