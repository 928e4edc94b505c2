// The query box: an editable combo box whose list holds the queries of
// the search history, newest first. Enter runs the typed text as a new
// search of the current search model and empties the box.
//
// The box is a window of its own holding the combo control; its edit
// field and its list are that one control here, so getEditWindow and
// getComboWindow both answer it. Main thread only.
#pragma once

#include "platform/ui/atlwin.h"
#include "viewer/search/events.h"

#include <string>

class CSearchHistory;
class CSearchModel;

class CLumoraQueryWindow : public CWindowImpl<CLumoraQueryWindow>,
                           public CMessageFilter,
                           public CSearchHistoryEventReceiver,
                           public CSearchEventReceiver {
 public:
  DECLARE_WND_CLASS("BrevimarkLumoraQueryBox")
  static constexpr UINT kRunSearch = WM_USER + 100;

  CLumoraQueryWindow() = default;
  ~CLumoraQueryWindow() override = default;

  // Registers the box with `loop` (the thread's), which must outlive it.
  HWND create(HWND parent, int width, CMessageLoop* loop);
  void setModel(CSearchModel* model);
  void setQueryText(const std::string& text);
  std::string getQueryText() const;
  HWND getComboWindow() const { return combo_; }
  HWND getEditWindow() const { return combo_; }

  void onHistoryChange(int index) override;
  void onQueryChanged(std::string query) override;
  BOOL PreTranslateMessage(MSG* msg) override;

  BEGIN_MSG_MAP(CLumoraQueryWindow)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_SETFOCUS, OnSetFocus)
  MESSAGE_HANDLER(kRunSearch, OnRunSearch)
  END_MSG_MAP()

 private:
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSetFocus(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnRunSearch(UINT, WPARAM, LPARAM, BOOL&);
  void refill();

  HWND parentWindow_ = nullptr;
  HWND combo_ = nullptr;
  CMessageLoop* loop_ = nullptr;
  CSearchModel* searchModel_ = nullptr;
  CSearchHistory* history_ = nullptr;
};
