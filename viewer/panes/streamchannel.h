// The "Streams" pane: the saved streams with their descriptions; opens one
// as the current search, deletes the selected ones after asking.
#pragma once

#include "viewer/panes/panebase.h"
#include "viewer/search/events.h"

class CSearchModel;
class CSubstreamsModel;

// Both receiver bases are hooked in OnCreate and unhooked in OnDestroy, so model events are meant
// for the pane only while its window lives.
class CStreamChannel : public CChannelPaneImpl<CStreamChannel>,
                       public CSearchEventReceiver,
                       public CSubstreamsEventReceiver {
 public:
  DECLARE_WND_CLASS("BrevimarkLumoraStreamsChannel")
  static constexpr int kList = 100;
  // The values are also the toolbar's command ids. kManage is posted on to the top window as well,
  // so the frame must handle the same number.
  static constexpr WORD kSearch = 102, kDelete = 278, kManage = 279;

  // The bar may be null; open() then has no pane to hide.
  explicit CStreamChannel(CChannelBar* bar) : CChannelPaneImpl(bar) {}

  bool create(HWND container, COLORREF background) override;
  std::string getTitle() override { return "Streams"; }
  void show() override;
  void setAvailableSources(const AvailableSources&) override {}

  void onSearch(int mode, int saved, bool docFilterOn, bool crmOn, CLumoraStream& stream) override;
  void onStreamAdded(std::string) override { reloadUnlessBusy(); }
  void onSubstreamsChanged() override { reloadUnlessBusy(); }

  HWND getList() const { return list_; }
  HWND getToolbar() const { return toolbar_; }

  BEGIN_MSG_MAP(CStreamChannel)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_ERASEBKGND, OnEraseBackground)
  COMMAND_ID_HANDLER(kSearch, OnOpen)
  COMMAND_ID_HANDLER(kDelete, OnDelete)
  COMMAND_ID_HANDLER(kManage, OnManage)
  NOTIFY_HANDLER(kList, NM_DBLCLK, OnDoubleClick)
  NOTIFY_HANDLER(kList, NM_CLICK, OnClick)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnOpen(WORD, WORD, HWND, BOOL&);
  LRESULT OnDelete(WORD, WORD, HWND, BOOL&);
  LRESULT OnManage(WORD, WORD, HWND, BOOL&);
  LRESULT OnDoubleClick(int, NMHDR*, BOOL&);
  LRESULT OnClick(int, NMHDR*, BOOL&);

  void fillList();
  void open();
  void reloadUnlessBusy();
  CSearchModel* model() const;

  HWND toolbar_ = nullptr, list_ = nullptr;
  // True while the pane itself opens or deletes streams. reloadUnlessBusy() does nothing then,
  // which keeps row numbers in use from shifting.
  bool busy_ = false;
  // Starts true so that the first show() fills the list; later changes arrive through the
  // substreams events.
  bool listStale_ = true;
  // The models hooked in OnCreate, null when there was none; OnDestroy unhooks from these and
  // clears them.
  CSearchModel* hookedSearch_ = nullptr;
  CSubstreamsModel* hookedStreams_ = nullptr;
};
