// The tabular mode's view: the table glance down the left side and the
// table list beside it, a header with resizable columns over one row per
// visible document in stream order, and a scrollbar while the rows do not
// fit. Clicks build the shared selection; Enter opens it; the context menu
// and the desktop's Delete act on it.
#pragma once

#include "visualview/toolkit/scrollbar.h"
#include "visualview/views/modeview.h"
#include "visualview/views/table.h"

#include <functional>
#include <vector>

class CTableGlance;

class CTableList : public CContainer, public CColumnListener, public CScrollListener {
 public:
  static constexpr int kDefaultWidths[4] = {220, 60, 110, 120};
  static constexpr int kWheelStep = 40;
  static constexpr int kArrowStep = 17;

  CTableList(int x, int y, int zOrder, int width, int height);
  ~CTableList() override;
  void prepare() override;
  void onMouseDown(CMouseEvent* event, CDirtyRegion* region) override;
  void onKey(int* code, CDirtyRegion* region) override;
  void onUserEvent(CUserEvent* event, CDirtyRegion* region) override;
  void setSize(int width, int height) override;
  // Rows paint their band whole: the fill goes only around it.
  void drawBackgroundIn(SDL_Surface* target, const SDL_Rect& clip) override;

  // True when the selection changed.
  virtual bool onDocumentClicked(CUserEvent* event, CDirtyRegion* region);
  virtual void showContextMenu(CUserEvent* event, CDirtyRegion* region);
  // The stream shown, or null; the list shows none afterwards. The
  // stream's current document becomes the first row shown, so that the
  // next view starts there.
  virtual CDocumentStream* releaseStream();

  void columnResized(int column, int rightEdge, CDirtyRegion* region) override;
  void autoSizeColumn(int column, CDirtyRegion* region) override;
  void scrolledTo(int position, CDirtyRegion* region) override;
  void scrolledBy(int delta, CDirtyRegion* region) override;

  // Takes the stream (rewound to its first document); false when it failed.
  bool setStream(CDocumentStream* stream);
  void clear();
  // After documents left the stream: the same stream again, at the same
  // scroll offset as far as the shorter content allows.
  void retakeStream(CDirtyRegion* region);

  // Told of each stream the list takes, and of null when it drops it: the
  // owner holds the reference.
  std::function<void(CDocumentStream*)> streamHolder;

  CDocumentStream* stream() const { return stream_; }
  bool loaded() const { return loaded_; }
  CTableHeader* header() const { return header_; }
  CScrollbar* scrollbar() const { return scrollbar_; }
  const std::vector<CTableRow*>& rows() const { return rows_; }
  CTableRow* rowOfIndex(int index) const;
  int firstRow() const { return firstRow_; }
  int lastRow() const { return lastRow_; }
  int scrollOffset() const { return scrollOffset_; }
  int visibleHeight() const { return visibleHeight_; }
  int contentHeight() const { return contentHeight_; }
  int rowHeight() const { return rowHeight_; }
  int columnWidth(int column) const { return widths_[column - 1]; }
  int rowsMade() const { return rowsMade_; }

 private:
  void layoutRows();
  bool scrollBy(int delta);
  // A scroll step of the keys or wheel: rows, thumb and the list redrawn.
  void scrollAndShow(int delta, CDirtyRegion* region);
  // What a scroll changes: the band of rows below the header, and the
  // scrollbar's thumb.
  void markScrolled(CDirtyRegion* region);
  void createScrollbar();
  void resizeScrollbar();
  void refreshExtent(CDirtyRegion* region);
  int computeVisibleRange() const;
  int columnLeft(int column) const;
  void dropRow(CTableRow* row);
  void markColumn(int column, CDirtyRegion* region);

  CDocumentStream* stream_ = nullptr;
  bool loaded_ = false;
  CTableHeader* header_ = nullptr;
  CScrollbar* scrollbar_ = nullptr;
  std::vector<CTableRow*> rows_;
  int firstRow_ = -1;
  int lastRow_ = -1;
  int scrollOffset_ = 0;
  int visibleHeight_ = 0;
  int contentHeight_ = 0;
  int rowHeight_ = 17;
  int widths_[4] = {220, 60, 110, 120};
  int rowsMade_ = 0;
};

class CTabularView : public CModeView {
 public:
  static constexpr int kGlanceWidth = 250;

  CTabularView(int x, int y, int zOrder, int width, int height);
  ~CTabularView() override;
  void prepare() override;
  void setSize(int width, int height) override;
  void onUserEvent(CUserEvent* event, CDirtyRegion* region) override;
  CDocumentStream* releaseStream() override;

  CTableList* list() const { return list_; }
  CTableGlance* glance() const { return glance_; }

 protected:
  void documentsRemoved(CDirtyRegion* region) override;

 private:
  CTableList* list_ = nullptr;
  CTableGlance* glance_ = nullptr;
};
