// The right-hand side of the activity console: a container that paints
// the shown pane's title and description and places the pane below them;
// the four panes, each a report list with a check box in its first column
// keyed by the text of its second; the progress bars of percentage cells;
// the thumbnail strip of the Thumbnailing pane.
#pragma once

#include "platform/ui/atlctrls.h"
#include "platform/ui/atlwin.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/wingdi.h"

#include <deque>
#include <string>
#include <vector>

namespace console {

inline constexpr COLORREF kFrameColour = RGB(39, 127, 162);
inline constexpr COLORREF kTitleColour = RGB(231, 249, 253);

struct PaneLayout {
  RECT title{}, description{}, body{};
  bool hasTitle = false, hasDescription = false, hasBody = false;
};
// The boxes in a container of client rectangle `client` for a pane with
// or without title and description, the description taking `ratio` of the
// height below the title.
PaneLayout layoutPane(const RECT& client, bool hasTitle, bool hasDescription, double ratio);
// Column widths from percentages of max(listWidth, minimumWidth).
std::vector<int> columnWidths(const std::vector<int>& percents, int listWidth, int minimumWidth);

}  // namespace console

class CViewPane;

class CCheckListener {
 public:
  // A user changed the check box of the row `key`.
  virtual void onCheckChanged(CViewPane* pane, const std::string& key, bool checked) = 0;

 protected:
  ~CCheckListener() = default;
};

class CPaneContainer : public CWindowImpl<CPaneContainer> {
 public:
  DECLARE_WND_CLASS("CQORLACPaneContainer")

  void showPane(CViewPane* pane);
  CViewPane* currentPane() const { return current_; }
  void setDefaultImageIndex(int index) { defaultImage_ = index; }
  int defaultImageIndex() const { return defaultImage_; }
  // The tree's normal list; the container destroys it with itself.
  void setImageList(HIMAGELIST list, int width, int height);
  // Places the current pane and repaints.
  void layout();

  BEGIN_MSG_MAP(CPaneContainer)
    MESSAGE_HANDLER(WM_PAINT, OnPaint)
    MESSAGE_HANDLER(WM_ERASEBKGND, OnEraseBackground)
    MESSAGE_HANDLER(WM_SIZE, OnSize)
    MESSAGE_HANDLER(WM_DESTROY, OnDestroy)
  END_MSG_MAP()

 private:
  LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnEraseBackground(UINT, WPARAM, LPARAM, BOOL&) { return 1; }
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnDestroy(UINT, WPARAM, LPARAM, BOOL&);

  CViewPane* current_ = nullptr;
  HIMAGELIST images_ = nullptr;
  int imageWidth_ = 0, imageHeight_ = 0;
  int defaultImage_ = -1;
};

class CThumbnailStrip : public CWindowImpl<CThumbnailStrip> {
 public:
  DECLARE_WND_CLASS("CQORLACThumbnailStrip")
  ~CThumbnailStrip() override;

  static constexpr int kCellWidth = 58, kCellHeight = 75, kBorder = 4, kGap = 4, kMost = 16;

  // Only while the strip is shown: the picture at `path` goes first (the
  // oldest beyond 16 is dropped); a file that does not load is skipped.
  void addPicture(const std::string& path);
  // Newest first.
  const std::deque<HBITMAP>& pictures() const { return pictures_; }
  bool created() const { return created_; }
  // How many pictures fit in a strip `width` pixels wide.
  static int cellsThatFit(int width);
  // Draws the strip as its window shows it, `client` being its area.
  void paint(HDC dc, const RECT& client) const;

  BEGIN_MSG_MAP(CThumbnailStrip)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_PAINT, OnPaint)
    MESSAGE_HANDLER(WM_ERASEBKGND, OnEraseBackground)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnEraseBackground(UINT, WPARAM, LPARAM, BOOL&) { return 1; }

  bool created_ = false;
  std::deque<HBITMAP> pictures_;
};

class CViewPane : public CWindowImpl<CViewPane> {
 public:
  DECLARE_WND_CLASS("CQORLACViewPane")

  struct Column {
    const char* text;
    int percent;
    bool centred;
  };

  CViewPane(const char* listName, UINT listId, std::vector<Column> columns, int minimumWidth,
            std::vector<std::string> initialRows, bool withStrip);
  ~CViewPane() override;

  // Creates the pane hidden, as a child of the container.
  HWND create(CPaneContainer* container);

  const std::string& title() const { return title_; }
  const std::string& description() const { return description_; }
  double descriptionRatio() const { return ratio_; }
  int imageIndex() const { return image_; }
  void setTitle(const std::string& text);
  void setDescription(const std::string& text);
  // Accepted only when 0 < value <= 1.
  void setDescriptionRatio(double value);
  void setImageIndex(int index) { image_ = index; }
  void enableList(bool enable);
  bool listEnabled() const { return listEnabled_; }
  void setCheckListener(CCheckListener* listener) { listener_ = listener; }

  void setRows(const std::vector<std::string>& keys);
  // Value i goes to column firstValueColumn + 1 + i of the row whose
  // second column is `key` (exactly); nothing when there is none.
  void updateRow(const std::string& key, const std::vector<std::string>& values, int firstValueColumn);
  bool isChecked(const std::string& key) const;
  // Changes the box without telling the listener.
  void setChecked(const std::string& key, bool checked);
  // -1 when no row has the key.
  int findRow(const std::string& key) const;

  CListViewCtrl& list() { return list_; }
  CThumbnailStrip* strip() { return withStrip_ ? &strip_ : nullptr; }
  CPaneContainer* container() const { return container_; }

  BEGIN_MSG_MAP(CViewPane)
    MESSAGE_HANDLER(WM_CREATE, OnCreate)
    MESSAGE_HANDLER(WM_SIZE, OnSize)
    MESSAGE_HANDLER(WM_NOTIFY, OnNotify)
  END_MSG_MAP()

 private:
  LRESULT OnCreate(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnSize(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT OnNotify(UINT, WPARAM, LPARAM, BOOL&);
  LRESULT customDraw(NMHDR* hdr);
  void invalidateContainer();

  const char* listName_;
  UINT listId_;
  std::vector<Column> columns_;
  int minimumWidth_;
  std::vector<std::string> initialRows_;
  bool withStrip_;
  CPaneContainer* container_ = nullptr;
  std::string title_, description_;
  double ratio_ = 0.25;
  int image_ = -1;
  CListViewCtrl list_;
  CThumbnailStrip strip_;
  CCheckListener* listener_ = nullptr;
  bool listEnabled_ = true;
  bool suppress_ = false;
};

// The four panes with their lists' names, ids and columns.
class CActivityViewPane : public CViewPane {
 public:
  CActivityViewPane();
};
class CCatalogViewPane : public CViewPane {
 public:
  CCatalogViewPane();
};
class CMonitorViewPane : public CViewPane {
 public:
  CMonitorViewPane();
};
class CThumbnailViewPane : public CViewPane {
 public:
  CThumbnailViewPane();
};

// Draws a percentage cell ("NN%") into `cell` as a progress bar; false
// for any other text, which the list draws itself.
bool drawProgressCell(HDC dc, const RECT& cell, const std::string& text, bool selected);
