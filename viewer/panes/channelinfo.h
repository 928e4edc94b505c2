// The paragraph each channel shows the first time it is opened, with
// "Don't show this message again." kept in the user settings.
#pragma once

#include "platform/ui/atldlg.h"

#include <string>

class CCatalogInformationDialog : public CAxDialogImpl<CCatalogInformationDialog> {
 public:
  enum { IDD = 345 };
  static constexpr int kDontShow = 213;
  static constexpr int kText = 346;

  // Shows the dialog for "catalogs", "feeds", "streams" or "contacts"
  // unless the user turned it off; any other name shows nothing.
  static void showChannelInfo(const std::string& channel);
  // The setting's path, and the title and text of a channel (false for a
  // name outside the four).
  static std::string settingPath(const std::string& channel);
  static bool channelTexts(const std::string& channel, std::string& title, std::string& help);

  CCatalogInformationDialog(std::string channel, std::string title, std::string help);

  BEGIN_MSG_MAP(CCatalogInformationDialog)
  MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
  COMMAND_ID_HANDLER(IDOK, OnClose)
  COMMAND_ID_HANDLER(IDCANCEL, OnClose)
  END_MSG_MAP()

 private:
  LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnClose(WORD, WORD, HWND, BOOL&);

  std::string channel_, title_, help_;
  HWND ok_ = nullptr, check_ = nullptr;
};
