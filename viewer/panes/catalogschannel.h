// The "Catalogs" pane: one check box per catalog the search model offers,
// written straight into the model's catalog filter. It refuses to close
// while no catalog is checked and slides shut on every search.
#pragma once

#include "viewer/panes/panebase.h"
#include "viewer/search/events.h"

class CSearchModel;

// The pane side comes from CChannelPaneImpl and the search side from CSearchEventReceiver, so one
// object answers both the channel bar's calls and the search model's events.
class CCatalogsChannel : public CChannelPaneImpl<CCatalogsChannel>, public CSearchEventReceiver {
 public:
  DECLARE_WND_CLASS("BrevimarkLumoraCatalogsChannel")
  static constexpr int kList = 100;
  // The message map matches these by id alone, whatever notification code comes with the command.
  static constexpr WORD kSearch = 101, kSelectAll = 102, kSettings = 103;

  explicit CCatalogsChannel(CChannelBar* bar) : CChannelPaneImpl(bar) {}

  bool create(HWND container, COLORREF background) override;
  std::string getTitle() override { return "Catalogs"; }
  void show() override;
  // Source availability makes no difference to this pane.
  void setAvailableSources(const AvailableSources&) override {}
  // Receives the rectangle proposed by CChannelRules::containerRect, 230 wide and as tall as the
  // bar's parent, and may change it in place.
  void adjustRect(RECT& r) override;
  // Replaces the base class's constant true. When the bar's hidePane answers false,
  // CChannelRules::select stops before it changes the current channel.
  bool canHide() override;

  void onSearch(int mode, int saved, bool docFilterOn, bool crmOn, CLumoraStream& stream) override;
  void onCatalogsChanged() override;

  // Null until the control exists, as are the two getters below.
  HWND getList() const { return list_; }
  HWND getToolbar() const { return toolbar_; }
  HWND getSearchButton() const { return searchButton_; }

  BEGIN_MSG_MAP(CCatalogsChannel)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_ERASEBKGND, OnEraseBackground)
  COMMAND_ID_HANDLER(kSearch, OnSearchCommand)
  COMMAND_ID_HANDLER(kSelectAll, OnSelectAll)
  COMMAND_ID_HANDLER(kSettings, OnSettings)
  NOTIFY_HANDLER(kList, LVN_ITEMCHANGED, OnItemChanged)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSearchCommand(WORD, WORD, HWND, BOOL&);
  LRESULT OnSelectAll(WORD, WORD, HWND, BOOL&);
  LRESULT OnSettings(WORD, WORD, HWND, BOOL&);
  LRESULT OnItemChanged(int, NMHDR*, BOOL&);

  void fillList();
  void checksFromModel();
  void updateCommands();
  void checksToModel();
  CSearchModel* model() const;

  HWND toolbar_ = nullptr, list_ = nullptr, searchButton_ = nullptr;
  bool updating_ = false;
  bool searchedHere_ = false;
  // Starts true, unlike the other flags, because a new pane has nothing in its list.
  bool listStale_ = true;
  CSearchModel* hooked_ = nullptr;
};
