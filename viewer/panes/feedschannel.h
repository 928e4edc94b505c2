// The "RSS Feeds" pane: the feeds of the user settings with a check box
// each; the checked ones make the search model's feed query. The pane
// keeps its own copy of the list with its marks and never writes the
// settings.
#pragma once

#include "platform/xml/msxml.h"
#include "viewer/panes/panebase.h"

class CSearchModel;

class CFeedsChannel : public CChannelPaneImpl<CFeedsChannel> {
 public:
  DECLARE_WND_CLASS("BrevimarkLumoraFeedsChannel")
  static constexpr int kList = 100;
  static constexpr WORD kSearch = 101, kClose = 102, kUpdateAll = 103, kSettings = 104, kSelectAll = 105,
                        kSelectNone = 106;

  explicit CFeedsChannel(CChannelBar* bar);

  bool create(HWND container, COLORREF background) override;
  std::string getTitle() override { return "RSS Feeds"; }
  void show() override;
  void setAvailableSources(const AvailableSources& sources) override { sources_ = sources; }

  HWND getList() const { return list_; }
  HWND getToolbar() const { return toolbar_; }
  HWND getButton(int id) const { return GetDlgItem(id); }
  MSXML2::IXMLDOMDocument2Ptr getFeeds() const { return feeds_; }
  // The query the checks make, as the pane passes it to the model.
  std::string currentFeedQuery();
  void refresh();

  BEGIN_MSG_MAP(CFeedsChannel)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_ERASEBKGND, OnEraseBackground)
  COMMAND_ID_HANDLER(kSearch, OnSearch)
  COMMAND_ID_HANDLER(kClose, OnClose)
  COMMAND_ID_HANDLER(kUpdateAll, OnUpdateAll)
  COMMAND_ID_HANDLER(kSettings, OnSettings)
  COMMAND_ID_HANDLER(kSelectAll, OnSelectAll)
  COMMAND_ID_HANDLER(kSelectNone, OnSelectNone)
  NOTIFY_HANDLER(kList, LVN_ITEMCHANGED, OnItemChanged)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSearch(WORD, WORD, HWND, BOOL&);
  LRESULT OnClose(WORD, WORD, HWND, BOOL&);
  LRESULT OnUpdateAll(WORD, WORD, HWND, BOOL&);
  LRESULT OnSettings(WORD, WORD, HWND, BOOL&);
  LRESULT OnSelectAll(WORD, WORD, HWND, BOOL&);
  LRESULT OnSelectNone(WORD, WORD, HWND, BOOL&);
  LRESULT OnItemChanged(int, NMHDR*, BOOL&);

  void selectAll(bool on);
  void applyFeedQuery();
  void updateButtons();
  MSXML2::IXMLDOMElementPtr findFeed(const std::string& name) const;
  CSearchModel* model() const;

  HWND toolbar_ = nullptr, list_ = nullptr;
  MSXML2::IXMLDOMDocument2Ptr feeds_;
  AvailableSources sources_;
  bool firstLoad_ = true;
};
