// The sheet's "File Types" page: per file extension, the document filter
// that reads it and the program that makes its thumbnails, as the document
// type manager registers them. Add, Edit and Remove change the page's list
// only; OK writes it all; Restore Default acts at once.
#pragma once

#include "admin/setup/configpage.h"
#include "platform/ui/atldlg.h"
#include "platform/xml/msxml.h"

#include <functional>
#include <string>
#include <vector>

// The report list of extensions with its in-place filter drop-down, which
// opens over the filter cell of an activated row.
class CFilterListCtrl {
 public:
  enum { kId = 1005, kComboId = 1251 };
  static constexpr const char* kHiddenExtensions[] = {".qzpd", ".qzarc", ".qzitem"};

  CFilterListCtrl() = default;
  ~CFilterListCtrl();
  CFilterListCtrl(const CFilterListCtrl&) = delete;
  CFilterListCtrl& operator=(const CFilterListCtrl&) = delete;

  // The list window over `rect` (page client coordinates) of `page`.
  void create(HWND page, const RECT& rect, const MSXML2::IXMLDOMDocument2Ptr& filters,
              const MSXML2::IXMLDOMDocument2Ptr& extensions);
  void setDocuments(const MSXML2::IXMLDOMDocument2Ptr& filters, const MSXML2::IXMLDOMDocument2Ptr& extensions);
  // The drop-down, filled with `filterElements` (text, item data the code).
  void createFilterCombo(const MSXML2::IXMLDOMNodeListPtr& filterElements);
  void addRow(const std::string& extension, const std::string& filter, const std::string& thumbnailer,
              long code);
  void hideCombo();

  // The list's message map; true when consumed.
  bool ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

  HWND hwnd() const { return list_; }
  HWND combo() const { return combo_; }
  int currentRow() const { return current_; }
  void setCurrentRow(int row) { current_ = row; }
  int rowCount() const;
  long rowCode(int row) const;
  void setRowCode(int row, long code);
  void deleteAll();

 private:
  void onFilterComboChange();
  void showComboAt(int row);
  static LRESULT listProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND page_ = nullptr;
  HWND list_ = nullptr;
  HWND combo_ = nullptr;
  WNDPROC listProc_ = nullptr;
  int current_ = -1;
  MSXML2::IXMLDOMDocument2Ptr filters_;
  MSXML2::IXMLDOMDocument2Ptr extensions_;
};

// "Internal Thumbnailer", else a program path; "Browse..." in a dialog's
// thumbnailer list asks for a program.
class CThumbnailerChoice {
 public:
  // Asks the user for a program over `owner`: its path, or empty on
  // Cancel. Tests replace the file dialog; null brings it back.
  using Chooser = std::function<std::string(HWND owner)>;
  static void setChooser(Chooser chooser);
  static std::string choose(HWND owner);
};

class CAddExtensionDlg : public CDialogImpl<CAddExtensionDlg> {
 public:
  enum { IDD = 138, kExtension = 1007, kFilter = 1256, kThumbnailer = 1263 };
  CAddExtensionDlg();

  std::string filterName;
  std::string extension;
  std::string thumbnailer;
  long filterCode = -1;

  BEGIN_MSG_MAP(CAddExtensionDlg)
  MESSAGE_HANDLER(WM_INITDIALOG, onInitDialog)
  COMMAND_HANDLER(kThumbnailer, CBN_SELCHANGE, onThumbnailerChange)
  COMMAND_ID_HANDLER(IDOK, onOk)
  COMMAND_ID_HANDLER(IDCANCEL, onCancel)
  END_MSG_MAP()

 private:
  LRESULT onInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onThumbnailerChange(WORD, WORD, HWND, BOOL&);
  LRESULT onOk(WORD, WORD, HWND, BOOL&);
  LRESULT onCancel(WORD, WORD, HWND, BOOL&);
};

class CEditExtensionDlg : public CDialogImpl<CEditExtensionDlg> {
 public:
  enum { IDD = 310, kExtension = 1264, kFilter = 1265, kThumbnailer = 1266 };
  CEditExtensionDlg(const std::string& extension, long code, const std::string& thumbnailer);

  std::string filterName;
  std::string thumbnailer;
  std::string extension;
  long filterCode = -1;

  // 0 after OK, -1 after Cancel.
  INT_PTR DoModal(HWND owner);

  BEGIN_MSG_MAP(CEditExtensionDlg)
  MESSAGE_HANDLER(WM_INITDIALOG, onInitDialog)
  COMMAND_HANDLER(kThumbnailer, CBN_SELCHANGE, onThumbnailerChange)
  COMMAND_ID_HANDLER(IDOK, onOk)
  COMMAND_ID_HANDLER(IDCANCEL, onCancel)
  END_MSG_MAP()

 private:
  LRESULT onInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onThumbnailerChange(WORD, WORD, HWND, BOOL&);
  LRESULT onOk(WORD, WORD, HWND, BOOL&);
  LRESULT onCancel(WORD, WORD, HWND, BOOL&);
};

class CRestoreDefaultsDlg : public CDialogImpl<CRestoreDefaultsDlg> {
 public:
  enum { IDD = 311 };
  CRestoreDefaultsDlg();
  // IDOK once the defaults are back, -1 after Cancel.
  INT_PTR DoModal(HWND owner);

  BEGIN_MSG_MAP(CRestoreDefaultsDlg)
  MESSAGE_HANDLER(WM_INITDIALOG, onInitDialog)
  COMMAND_ID_HANDLER(IDOK, onOk)
  COMMAND_ID_HANDLER(IDCANCEL, onCancel)
  END_MSG_MAP()

 private:
  LRESULT onInitDialog(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT onOk(WORD, WORD, HWND, BOOL&);
  LRESULT onCancel(WORD, WORD, HWND, BOOL&);
};

class CDocumentFiltersPage : public CConfigPage {
 public:
  enum { IDD = 249 };
  enum { kRestoreDefault = 1259, kAdd = 1255, kEdit = 1267, kRemove = 1260, kList = CFilterListCtrl::kId };

  CDocumentFiltersPage();
  ~CDocumentFiltersPage() override;

  BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                            DWORD mapId) override;

  const std::vector<std::string>& removedExtensions() const { return removed_; }
  CFilterListCtrl& list() { return list_; }

 protected:
  // Writes the list through the document type manager; a failure is shown
  // and the rest still written.
  LRESULT onApply() override;

 private:
  void onInitDialog();
  MSXML2::IXMLDOMNodeListPtr loadFilters();
  void onAdd();
  void onEdit();
  void onRemove();
  void onRestoreDefault();
  void selectFirstRowIfNone();

  CFilterListCtrl list_;
  HWND addButton_ = nullptr;
  std::vector<std::string> removed_;
  MSXML2::IXMLDOMDocument2Ptr filters_;
  MSXML2::IXMLDOMElementPtr filtersRoot_;
  MSXML2::IXMLDOMDocument2Ptr extensions_;
  MSXML2::IXMLDOMElementPtr extensionsRoot_;
};
