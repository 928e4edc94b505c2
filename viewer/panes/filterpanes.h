// The two panes that drop down from the main toolbar: document types
// (button 118) and dates (button 119). Each turns its controls into one of
// the search model's filters (an XML document and a query text) on Set and
// removes it on Clear; each hides when it loses activation.
#pragma once

#include "platform/ui/atlwin.h"
#include "platform/xml/msxml.h"

#include <string>
#include <vector>

class CSearchModel;

// ---- the documents' rules, apart from the windows
struct DocumentKind {
  const char* label;
  int id;
  const char* name;
  const char* query;
};
extern const std::vector<DocumentKind> kDocumentKinds;
// Writes the choice into the DocFilter document and answers the query text.
std::string buildDocFilter(const MSXML2::IXMLDOMDocument2Ptr& doc, bool include, const std::vector<bool>& chosen);
// Reads the choice; `checked` in table order.
void readDocFilter(const MSXML2::IXMLDOMDocument2Ptr& doc, bool& include, std::vector<bool>& checked);

// Modes of the date pane: 0 none, 1 between, 2 after, 3 before.
std::string buildDateFilter(const MSXML2::IXMLDOMDocument2Ptr& doc, int mode, const SYSTEMTIME& start,
                            const SYSTEMTIME& end);
// Reads the mode and the two days, each starting from `today`.
void readDateFilter(const MSXML2::IXMLDOMDocument2Ptr& doc, const SYSTEMTIME& today, int& mode, SYSTEMTIME& start,
                    SYSTEMTIME& end);
// "2004/03/07 00:00:00".
std::string dateText(const SYSTEMTIME& day);

// Checks or unchecks a toolbar button, changing its state only when it differs.
void setFilterButton(CWindow* toolbar, int command, bool checked);

class CDocumentFiltersWindow : public CWindowImpl<CDocumentFiltersWindow> {
 public:
  DECLARE_WND_CLASS_EX("DocumentFiltersWindow", 0, COLOR_BTNFACE)
  static constexpr int kButton = 118;
  static constexpr WORD kInclude = 115, kExclude = 116, kSet = 112, kClear = 114;

  CDocumentFiltersWindow() = default;
  ~CDocumentFiltersWindow();
  void setModel(CSearchModel* model);
  void setToolbar(CWindow* toolbar) { toolbar_ = toolbar; }
  HWND create(HWND owner);
  void setTitle(const std::string& title) { title_ = title; }
  void toggleAt(int x, int y);
  // The frame's drop-down of button 118: at the button's lower left.
  void dropDownBelow(HWND toolbar, int command);

  BEGIN_MSG_MAP(CDocumentFiltersWindow)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_ACTIVATE, OnActivate)
  MESSAGE_HANDLER(WM_COMMAND, OnCommand)
  END_MSG_MAP()

  void refresh();
  void reset();

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnActivate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnCommand(UINT, WPARAM, LPARAM, BOOL&);
  void setGroup(int group, bool checked);
  void showInclude(bool include);
  std::string build();
  void onSet();
  void onClear();

  CSearchModel* model_ = nullptr;
  MSXML2::IXMLDOMDocument2Ptr doc_;
  CWindow* toolbar_ = nullptr;
  HWND owner_ = nullptr;
  std::string title_;
  bool include_ = true;
};

class CDateFilterWindow : public CWindowImpl<CDateFilterWindow> {
 public:
  DECLARE_WND_CLASS_EX("DateFilterWindow", 0, COLOR_BTNFACE)
  static constexpr int kButton = 119;
  static constexpr WORD kBetween = 263, kAfter = 264, kBefore = 265, kSet = 259, kClear = 261;
  static constexpr int kStartCalendar = 1001, kEndCalendar = 1002;

  CDateFilterWindow() = default;
  ~CDateFilterWindow();
  void setModel(CSearchModel* model);
  void setToolbar(CWindow* toolbar) { toolbar_ = toolbar; }
  HWND create(HWND owner);
  void setTitle(const std::string& title) { title_ = title; }
  void toggleAt(int x, int y);
  // The frame's drop-down of button 119: 200 pixels left of its lower left.
  void dropDownBelow(HWND toolbar, int command);
  int getMode() const { return mode_; }

  BEGIN_MSG_MAP(CDateFilterWindow)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_ACTIVATE, OnActivate)
  MESSAGE_HANDLER(WM_COMMAND, OnCommand)
  END_MSG_MAP()

  void refresh();

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnActivate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnCommand(UINT, WPARAM, LPARAM, BOOL&);
  void followRadios();
  void showMode();
  void enableCalendars();
  std::string build();
  void onSet();
  void onClear();

  CSearchModel* model_ = nullptr;
  MSXML2::IXMLDOMDocument2Ptr doc_;
  CWindow* toolbar_ = nullptr;
  HWND owner_ = nullptr;
  HWND start_ = nullptr, end_ = nullptr;
  int mode_ = 3;
  std::string title_;
};
