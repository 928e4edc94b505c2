// "Manage Streams" (template 255): every saved stream at once: names and
// descriptions, deletions, the home stream and whether the viewer starts
// with it, and the streams toolbar's list and order.
//
// The dialog works on a copy (CStreamsWorkingCopy, which has no windows)
// and writes nothing until Apply, which writes in a fixed order and raises
// one substreams-changed event. It is the name validator of its edit
// dialog and of in-place renaming.
#pragma once

#include "platform/ui/atlctrls.h"
#include "platform/ui/atldlg.h"
#include "platform/ui/commctrl.h"
#include "viewer/shell/program/streamvalidator.h"

#include <functional>
#include <string>
#include <vector>

class CSearchModel;
class CSubstreamsModel;

class CStreamsWorkingCopy {
 public:
  explicit CStreamsWorkingCopy(CSearchModel* searchModel);

  // Reads the saved streams, the home, the start flag and the toolbar.
  void load();

  StreamEntry* findByName(const std::string& name);
  StreamEntry* findByGuid(const std::string& guid);
  bool isUnique(const std::string& name) const;

  // The names the home combo box offers after "All Documents" (entries
  // named so are left out); `homeName` empties when no entry has it.
  std::vector<std::string> homeChoices();
  // Chosen in the combo box; "All Documents" is no home.
  void chooseHome(const std::string& text);
  void useAllDocuments();
  void setStartWithHome(bool on);

  // An edit of one entry found by its old name; false when none has it.
  bool applyEdit(const std::string& oldName, const std::string& newName, const std::string& description,
                 bool descriptionKept);
  // Deletes the entries named, pending until Apply.
  void remove(const std::vector<std::string>& names);
  void addToToolbar(const std::vector<std::string>& names);
  void removeFromToolbar(const std::vector<std::string>& names);
  // The toolbar list's drop: `selected` the dragged rows (row index and
  // name, in list order), `target` the row they were dropped on.
  void drop(const std::vector<std::pair<int, std::string>>& selected, int target);
  // Names in the order of a list of identifiers (unknown ones skipped).
  std::vector<std::string> namesOf(const std::vector<std::string>& guids) const;

  // Writes the changes. `confirm` is asked with the number of pending
  // deletions (when there are any); false from it writes nothing and
  // returns false. `toolbarFailed` tells that the toolbar list was refused,
  // `renameFailed` (old name, new name) that a stream kept its old name.
  bool apply(const std::function<bool(size_t)>& confirm, const std::function<void()>& toolbarFailed,
             const std::function<void(const std::string&, const std::string&)>& renameFailed = {});

  CSearchModel* searchModel;
  CSubstreamsModel* substreams;
  std::vector<StreamEntry> entries;
  std::vector<std::string> toolbarGuids, availableGuids;
  std::vector<StreamEntry> pendingDeletes;
  std::string homeName;
  bool startWithHome = false;
  bool dirty = false, toolbarChanged = false, streamsEdited = false;

 private:
  void recomputeAvailable();
  void markDirty() { dirty = true; }
};

class CManageStreamsDialog : public CDialogImpl<CManageStreamsDialog>, public CStreamValidator {
 public:
  enum { IDD = 255 };
  static constexpr int IDC_USE_ALL = 3;
  static constexpr int IDC_EDIT = 4;
  static constexpr int IDC_DELETE = 5;
  static constexpr int IDC_ADD = 6;
  static constexpr int IDC_REMOVE = 7;
  static constexpr int IDC_APPLY = 8;
  static constexpr int IDC_HOME = 205;
  static constexpr int IDC_STREAMS = 207;
  static constexpr int IDC_AVAILABLE = 208;
  static constexpr int IDC_TOOLBAR = 209;
  static constexpr int IDC_START = 213;

  explicit CManageStreamsDialog(CSearchModel* searchModel);

  bool checkNotEmpty(HWND owner, std::string& name) override;
  bool checkCharacters(HWND owner, const std::string& name) override;
  bool checkUnique(HWND owner, const std::string& name) override;

  CStreamsWorkingCopy& workingCopy() { return copy_; }
  static void registerTemplate();

  BEGIN_MSG_MAP(CManageStreamsDialog)
  MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
  MESSAGE_HANDLER(WM_NOTIFY, OnNotify)
  MESSAGE_HANDLER(WM_MOUSEMOVE, OnMouseMove)
  MESSAGE_HANDLER(WM_LBUTTONUP, OnLButtonUp)
  COMMAND_ID_HANDLER(IDOK, OnOK)
  COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
  COMMAND_ID_HANDLER(IDC_APPLY, OnApply)
  COMMAND_ID_HANDLER(IDC_EDIT, OnEdit)
  COMMAND_ID_HANDLER(IDC_DELETE, OnDelete)
  COMMAND_ID_HANDLER(IDC_ADD, OnAdd)
  COMMAND_ID_HANDLER(IDC_REMOVE, OnRemove)
  COMMAND_ID_HANDLER(IDC_USE_ALL, OnUseAll)
  COMMAND_ID_HANDLER(IDC_START, OnStart)
  COMMAND_ID_HANDLER(IDC_HOME, OnHome)
  END_MSG_MAP()

 private:
  LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnNotify(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnMouseMove(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnLButtonUp(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnOK(WORD, WORD, HWND, BOOL&);
  LRESULT OnCancel(WORD, WORD, HWND, BOOL&);
  LRESULT OnApply(WORD, WORD, HWND, BOOL&);
  LRESULT OnEdit(WORD, WORD, HWND, BOOL&);
  LRESULT OnDelete(WORD, WORD, HWND, BOOL&);
  LRESULT OnAdd(WORD, WORD, HWND, BOOL&);
  LRESULT OnRemove(WORD, WORD, HWND, BOOL&);
  LRESULT OnUseAll(WORD, WORD, HWND, BOOL&);
  LRESULT OnStart(WORD, WORD, HWND, BOOL&);
  LRESULT OnHome(WORD code, WORD, HWND, BOOL&);

  HWND makeList(int id, const char* text, DWORD style, bool twoColumns);
  void fillStreams();
  void fillHome();
  void fillToolbarLists();
  void refresh();
  void markDirty();
  bool apply();
  void sortStreams(int column);
  std::vector<std::pair<int, std::string>> selectedRows(HWND list) const;
  void updateButtons(HWND list);

  CStreamsWorkingCopy copy_;
  CListViewCtrl streams_, available_, toolbar_;
  HWND home_ = nullptr;
  bool ascending_ = true;
  int column_ = 0;
  bool dragging_ = false;
  int dropTarget_ = -1;
};
