// One dialog (template 230) for three commands: open a saved stream, save
// the current search as one, create one from the default order. Each
// lists the saved streams with their descriptions and query texts. It
// stores through the substreams model; opening the chosen stream is the
// caller's work.
#pragma once

#include "platform/ui/atlctrls.h"
#include "platform/ui/atldlg.h"
#include "platform/ui/commctrl.h"
#include "viewer/search/lumorastream.h"

#include <memory>
#include <string>
#include <vector>

class CSearchModel;
class CSubstreamsModel;

class CStreamDialog : public CDialogImpl<CStreamDialog> {
 public:
  enum { IDD = 230 };
  enum Mode { kSave = 1, kOpen = 2, kCreate = 4 };
  static constexpr int IDC_NAME = 201;
  static constexpr int IDC_LIST = 202;
  static constexpr int IDC_DESCRIPTION = 203;
  static constexpr int IDC_DESCRIPTION_LABEL = 204;
  static constexpr int IDC_TOOLBAR = 211;
  static constexpr int IDC_HOME = 212;

  CStreamDialog(CSearchModel* searchModel, int mode);

  // After IDOK: the trimmed name (or the row double-clicked) and the
  // description.
  const std::string& getName() const { return name_; }
  const std::string& getDescription() const { return description_; }

  static void registerTemplate();

  BEGIN_MSG_MAP(CStreamDialog)
  MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
  MESSAGE_HANDLER(WM_NOTIFY, OnNotify)
  COMMAND_HANDLER(IDC_NAME, EN_CHANGE, OnNameUpdate)
  COMMAND_ID_HANDLER(IDOK, OnOK)
  COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
  END_MSG_MAP()

 private:
  LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnNotify(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnNameUpdate(WORD, WORD, HWND, BOOL&);
  LRESULT OnOK(WORD, WORD, HWND, BOOL&);
  LRESULT OnCancel(WORD, WORD, HWND, BOOL&);
  bool exists(const std::string& name);
  const char* caption() const { return mode_ == kSave ? "Save Stream" : "Open Stream"; }
  void sort(int column);

  CSearchModel* searchModel_;
  CSubstreamsModel* substreams_;
  // What the list shows of each saved stream, read from its text; a text
  // that only a document can tell about is read through its stream.
  struct Row {
    CLumoraStream::Summary summary;
    std::unique_ptr<CLumoraStream> stream;
    std::string name() const { return stream ? stream->getName() : summary.name; }
    std::string description() const { return stream ? stream->getDescription() : summary.description; }
    std::string queryText() const { return stream ? stream->getQueryText() : summary.queryText; }
  };
  // Fills the list with every saved stream, in the order of its name.
  void fill();
  int mode_;
  bool typeAhead_ = false;
  bool ascending_ = true;
  int column_ = 0;
  std::string name_, description_;
  CListViewCtrl list_;
};
