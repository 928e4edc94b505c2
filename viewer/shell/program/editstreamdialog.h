// "Edit Stream" (template 258): a saved stream's name and description,
// checked by the validator it is given. Writes nothing itself: the caller
// applies the edit when isModified says so.
#pragma once

#include "platform/ui/atldlg.h"
#include "viewer/shell/program/streamvalidator.h"

#include <string>

class CEditStreamDialog : public CDialogImpl<CEditStreamDialog> {
 public:
  enum { IDD = 258 };
  static constexpr int IDC_NAME = 214;
  static constexpr int IDC_DESCRIPTION = 215;

  CEditStreamDialog(CStreamValidator* validator, const std::string& name, const std::string& description);
  CEditStreamDialog(CStreamValidator* validator, const StreamEntry& entry);

  const std::string& getName() const { return name_; }
  const std::string& getDescription() const { return description_; }
  bool isModified() const { return modified_; }

  static void registerTemplate();

  BEGIN_MSG_MAP(CEditStreamDialog)
  MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
  COMMAND_ID_HANDLER(IDOK, OnOK)
  COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
  END_MSG_MAP()

 private:
  LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnOK(WORD, WORD, HWND, BOOL&);
  LRESULT OnCancel(WORD, WORD, HWND, BOOL&);
  void refuse();

  CStreamValidator* validator_;
  std::string name_, description_;
  bool modified_ = false;
  HWND nameBox_ = nullptr, descriptionBox_ = nullptr;
};
