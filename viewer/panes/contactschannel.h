// The "Contacts" pane: the contacts the PIM monitor stored, with one entry
// per company, in one alphabetical list with an "A-Z" index and a card of
// the selected entry; searches for everything about the entry or for its
// mail only, and opens a contact through the shell integration.
#pragma once

#include "runtime/logger.h"
#include "viewer/panes/contactdata.h"
#include "viewer/panes/contactpreview.h"
#include "viewer/panes/panebase.h"

#include <memory>

class CSearchModel;

class CContactsChannel : public CChannelPaneImpl<CContactsChannel> {
 public:
  DECLARE_WND_CLASS("BrevimarkLumoraContactsChannel")
  static constexpr int kList = 100, kIndex = 103;
  static constexpr WORD kSettings = 106, kSearchAll = 107, kSearchEmail = 108, kOpen = 109;
  static constexpr UINT kLoadDone = WM_USER + 200;
  static constexpr UINT kFillMore = WM_USER + 201;

  // The readers default to the PIM store accessor of the monitor program.
  explicit CContactsChannel(CChannelBar* bar, ContactsReader reader = {},
                            std::function<long()> modifiedCount = {});
  ~CContactsChannel() override;

  bool create(HWND container, COLORREF background) override;
  std::string getTitle() override { return "Contacts"; }
  void show() override;
  void setAvailableSources(const AvailableSources& sources) override;
  void adjustRect(RECT& r) override;

  // The program and library that open a contact (rundll32 and the shell
  // integration's library beside the program unless set).
  void setOpenCommand(std::string program, std::string library);

  // What tests look at.
  bool isLoading() const { return loading_; }
  int loadCount() const { return loads_; }
  long getModifiedCount() const { return modifiedCount_; }
  const std::vector<ContactRecord>& getContacts() const { return contacts_; }
  const std::vector<ContactIndexEntry>& getIndex() const { return index_; }
  const ContactRecord& getSelected() const { return selected_; }
  CContactPreview& getCard() { return card_; }
  HWND getList() const { return list_; }
  HWND getCombo() const { return combo_; }
  HWND getToolbar() const { return toolbar_; }
  HWND getOpenButton() const { return open_; }
  std::weak_ptr<ContactsHandOver> handOver() const { return handOver_; }

  BEGIN_MSG_MAP(CContactsChannel)
  MESSAGE_HANDLER(WM_CREATE, OnCreate)
  MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  MESSAGE_HANDLER(WM_SIZE, OnSize)
  MESSAGE_HANDLER(WM_ERASEBKGND, OnEraseBackground)
  MESSAGE_HANDLER(kLoadDone, OnLoadDone)
  MESSAGE_HANDLER(kFillMore, OnFillMore)
  NOTIFY_HANDLER(kList, LVN_ITEMCHANGED, OnItemChanged)
  NOTIFY_HANDLER(kList, NM_DBLCLK, OnDoubleClick)
  COMMAND_HANDLER(kIndex, CBN_SELENDOK, OnIndexJump)
  COMMAND_ID_HANDLER(kSearchAll, OnSearchAll)
  COMMAND_ID_HANDLER(kSearchEmail, OnSearchEmail)
  COMMAND_ID_HANDLER(kSettings, OnSettings)
  COMMAND_ID_HANDLER(kOpen, OnOpen)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnLoadDone(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnFillMore(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnItemChanged(int, NMHDR*, BOOL&);
  LRESULT OnDoubleClick(int, NMHDR*, BOOL&);
  LRESULT OnIndexJump(WORD, WORD, HWND, BOOL&);
  LRESULT OnSearchAll(WORD, WORD, HWND, BOOL&);
  LRESULT OnSearchEmail(WORD, WORD, HWND, BOOL&);
  LRESULT OnSettings(WORD, WORD, HWND, BOOL&);
  LRESULT OnOpen(WORD, WORD, HWND, BOOL&);

  bool available() const { return sources_.pim && sources_.pimServiceEnabled; }
  void applyAvailability();
  bool storeChanged();
  void startLoad();
  void search(bool emailOnly);
  CSearchModel* model() const;

  CSimpleLogger log_{"CRM", true, true};
  ContactsReader reader_;
  std::function<long()> modifiedCountReader_;
  HWND toolbar_ = nullptr, list_ = nullptr, combo_ = nullptr, open_ = nullptr;
  bool firstShow_ = true;
  long modifiedCount_ = -1;
  bool loading_ = false;
  int loads_ = 0;
  AvailableSources sources_;
  CContactPreview card_;
  ContactRecord selected_;
  int companyCount_ = 0;
  std::vector<ContactRecord> contacts_;
  std::vector<ContactIndexEntry> index_;
  size_t filled_ = 0;  // list items made of the contacts
  std::shared_ptr<ContactsHandOver> handOver_;
  std::string openProgram_, openLibrary_;
};
