// The two warnings the main frame shows around a search, each with
// "Don't show this message again." (check box 213), which the answer
// stores as the warning's switch in the user settings.
#pragma once

#include "platform/ui/atldlg.h"

class CWarningDialog : public CAxDialogImpl<CWarningDialog> {
 public:
  static constexpr int kDontShow = 213;

  // `id` 269 is the query warning, 270 the document filter warning.
  CWarningDialog(int id, const char* settingKey) : id_(id), settingKey_(settingKey) {}
  INT_PTR run(HWND parent);

  BEGIN_MSG_MAP(CWarningDialog)
  MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
  COMMAND_ID_HANDLER(IDOK, OnClose)
  COMMAND_ID_HANDLER(IDCANCEL, OnClose)
  END_MSG_MAP()

 private:
  LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnClose(WORD, WORD id, HWND, BOOL&);

  int id_;
  const char* settingKey_;
};

inline constexpr char kShowQueryWarning[] = "/*/view/@show-query-warning";
inline constexpr char kShowDocFilterWarning[] = "/*/view/@show-docfilter-warning";

// The document filter warning when its switch is on: the dialog's answer,
// else 1.
INT_PTR showDocFilterWarning(HWND parent);
