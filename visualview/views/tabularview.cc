#include "visualview/views/tabularview.h"

#include "visualview/host/documents.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/tableglance.h"

#include <algorithm>
#include <memory>

CTableList::CTableList(int x, int y, int zOrder, int width, int height) : CContainer(x, y, zOrder, width, height) {
  const CTabularTheme& t = viewerSkin().tabular;
  const int normal = t.row.font ? t.row.font->height() : defaultFont()->height();
  const int selected = t.selectedRow.font ? t.selectedRow.font->height() : defaultFont()->height();
  rowHeight_ = std::max({normal, selected, 17});
  visibleHeight_ = height - rowHeight_ - 4;
  std::copy(kDefaultWidths, kDefaultWidths + 4, widths_);
}

CTableList::~CTableList() {
  if (header_) {
    removeChild(header_);
    delete header_;
  }
}

void CTableList::prepare() {
  const CTabularTheme& t = viewerSkin().tabular;
  if (!background()) {
    auto* fill = new CColorBackground(t.tableBackground.r(), t.tableBackground.g(), t.tableBackground.b());
    fill->style = CDecoration::kSunken;
    setBackground(fill);
    setOwnsBackground(true);
  }
  if (!header_) {
    header_ = new CTableHeader(2, 2, 10, width() - 4, rowHeight_, this);
    CFont* font = t.header.font ? t.header.font : defaultBoldFont();
    const char* names[4] = {"Title", "Size", "Type", "Date/Time"};
    for (int i = 0; i < 4; ++i) header_->addColumn(names[i], widths_[i], font);
    addChild(header_, false);
  }
  CContainer::prepare();
}

void CTableList::setSize(int width, int height) {
  CContainer::setSize(width, height);
  visibleHeight_ = height - rowHeight_ - 4;
  resizeScrollbar();
  if (scrollbar_) scrollbar_->moveTo(width - scrollbar_->width() - 2, 2);
  if (stream_) layoutRows();
}

CTableRow* CTableList::rowOfIndex(int index) const {
  for (CTableRow* row : rows_)
    if (row->index() == index) return row;
  return nullptr;
}

int CTableList::columnLeft(int column) const {
  int left = 0;
  for (int i = 1; i < column; ++i) left += widths_[i - 1];
  return left;
}

void CTableList::dropRow(CTableRow* row) { removeChild(row); }

void CTableList::drawBackgroundIn(SDL_Surface* target, const SDL_Rect& clip) {
  // The rows of the window lie one under the other without gaps, each
  // painting all of its rectangle.
  const bool whole = !rows_.empty() && firstRow_ >= 0 && int(rows_.size()) == lastRow_ - firstRow_ + 1 &&
                     rows_.front()->index() == firstRow_ && rows_.back()->index() == lastRow_ &&
                     std::all_of(rows_.begin(), rows_.end(), [](CTableRow* row) { return !row->isHidden(); });
  if (!whole) {
    CContainer::drawBackgroundIn(target, clip);
    return;
  }
  const int left = std::max<int>(clip.x, rows_.front()->x());
  const int right = std::min<int>(clip.x + clip.w, rows_.front()->x() + rows_.front()->width());
  const int top = std::max<int>(clip.y, rows_.front()->y());
  const int bottom = std::min<int>(clip.y + clip.h, rows_.back()->y() + rows_.back()->height());
  if (right <= left || bottom <= top) {
    CContainer::drawBackgroundIn(target, clip);
    return;
  }
  // The clip less the band: above, below, left and right of it.
  const int clipRight = clip.x + clip.w;
  const int clipBottom = clip.y + clip.h;
  const SDL_Rect around[4] = {
      {clip.x, clip.y, clip.w, Uint16(top - clip.y)},
      {clip.x, Sint16(bottom), clip.w, Uint16(clipBottom - bottom)},
      {clip.x, Sint16(top), Uint16(left - clip.x), Uint16(bottom - top)},
      {Sint16(right), Sint16(top), Uint16(clipRight - right), Uint16(bottom - top)}};
  for (const SDL_Rect& part : around)
    if (part.w > 0 && part.h > 0) CContainer::drawBackgroundIn(target, part);
}

bool CTableList::setStream(CDocumentStream* stream) {
  firstRow_ = lastRow_ = -1;
  if (stream_ != stream) {
    for (CTableRow* row : rows_) dropRow(row);
    rows_.clear();
  }
  stream_ = stream;
  if (streamHolder) streamHolder(stream);
  if (!stream) return false;
  try {
    // The table counts from the stream's first document; the place the
    // stream was at becomes the scroll offset.
    const int place = stream->getPrecedingCount();
    while (stream->hasDocument(1)) {
      if (!stream->movePrevious()) break;
    }
    scrollOffset_ = 0;
    visibleHeight_ = height() - rowHeight_ - 4;
    contentHeight_ = stream->getCount() * rowHeight_;
    if (place > 0) scrollBy(place * rowHeight_);
    layoutRows();
    if (visibleHeight_ < contentHeight_) createScrollbar();
    if (scrollbar_) scrollbar_->setPosition(scrollOffset_);
    return true;
  } catch (...) {
    stream_ = nullptr;
    if (streamHolder) streamHolder(nullptr);
    clear();
    return false;
  }
}

void CTableList::clear() {
  loaded_ = false;
  rows_.clear();
  rows_.shrink_to_fit();
  removeAllChildren();
  scrollbar_ = nullptr;
  if (header_) addChild(header_, false);
  firstRow_ = lastRow_ = -1;
  scrollOffset_ = 0;
  if (stream_) {
    stream_ = nullptr;
    if (streamHolder) streamHolder(nullptr);
  }
}

CDocumentStream* CTableList::releaseStream() {
  CDocumentStream* stream = stream_;
  if (stream && firstRow_ >= 0) {
    try {
      while (stream->getPrecedingCount() < firstRow_ && stream->moveNext()) {
      }
      while (stream->getPrecedingCount() > firstRow_ && stream->movePrevious()) {
      }
    } catch (...) {
    }
  }
  stream_ = nullptr;
  return stream;
}

void CTableList::retakeStream(CDirtyRegion* region) {
  CStreamRef hold(stream_);
  if (!hold) return;
  const int oldOffset = scrollOffset_;
  clear();
  loaded_ = true;
  if (setStream(hold.get())) {
    scrollBy(oldOffset);
    layoutRows();
    if (scrollbar_) scrollbar_->setPosition(scrollOffset_);
  }
  region->addCopy(getBounds());
}

void CTableList::layoutRows() {
  if (!stream_) return;
  const int count = stream_->getCount();
  const int first = std::max(0, scrollOffset_ / rowHeight_);
  const int last = std::min((scrollOffset_ + visibleHeight_) / rowHeight_, count - 1);
  // Rows that left the window go with their documents.
  for (auto it = rows_.begin(); it != rows_.end();) {
    if ((*it)->index() < first || (*it)->index() > last) {
      dropRow(*it);
      it = rows_.erase(it);
    } else {
      ++it;
    }
  }
  // Rows that came into it are made, in index order.
  size_t at = 0;
  for (int i = first; i <= last; ++i) {
    if (at < rows_.size() && rows_[at]->index() == i) {
      ++at;
      continue;
    }
    CResultDocument* document = stream_->getDocumentAt(i);
    if (!document) continue;
    auto* row = new CTableRow(2, (rowHeight_ + 1) * (i - first), 50, width() - 4, rowHeight_, document, i);
    for (int w : widths_) row->addColumnWidth(w);
    addChild(row, true);
    row->prepare();
    ++rowsMade_;
    rows_.insert(rows_.begin() + long(at), row);
    ++at;
  }
  firstRow_ = first;
  lastRow_ = last;
  // The first row starts below the header, shifted up by what of it is
  // scrolled away.
  const int partial = scrollOffset_ % rowHeight_;
  for (CTableRow* row : rows_) row->moveTo(2, (row->index() - first) * rowHeight_ + rowHeight_ + 4 - partial);
}

bool CTableList::scrollBy(int delta) {
  if (!stream_ || delta == 0) return false;
  scrollOffset_ += delta;
  scrollOffset_ = std::min(scrollOffset_, stream_->getCount() * rowHeight_ - visibleHeight_);
  scrollOffset_ = std::max(scrollOffset_, 0);
  return true;
}

void CTableList::scrollAndShow(int delta, CDirtyRegion* region) {
  if (!scrollBy(delta)) return;
  layoutRows();
  if (scrollbar_) scrollbar_->setPosition(scrollOffset_);
  markScrolled(region);
}

void CTableList::markScrolled(CDirtyRegion* region) {
  const int top = y() + 2 + rowHeight_;
  const int bottom = y() + height() - 2;
  if (bottom > top && width() > 4) {
    SDL_Rect rows{Sint16(x() + 2), Sint16(top), Uint16(width() - 4), Uint16(bottom - top)};
    region->addCopy(&rows);
  }
  if (scrollbar_ && !scrollbar_->isHidden()) region->addCopy(scrollbar_->getBounds());
}

void CTableList::createScrollbar() {
  if (scrollbar_) return;
  scrollbar_ = new CScrollbar(width() - 18, 2, 5, 16, height() - 4);
  scrollbar_->prepare();
  scrollbar_->setListener(this);
  scrollbar_->setRange(contentHeight_, visibleHeight_);
  scrollbar_->setStep(kArrowStep);
  addChild(scrollbar_, true);
}

void CTableList::resizeScrollbar() {
  if (!scrollbar_) return;
  scrollbar_->setSize(scrollbar_->width(), height() - 4);
  scrollbar_->setRange(contentHeight_, visibleHeight_);
}

void CTableList::refreshExtent(CDirtyRegion* region) {
  if (!stream_) return;
  visibleHeight_ = height() - rowHeight_ - 4;
  contentHeight_ = stream_->getCount() * rowHeight_;
  if (!scrollbar_ && visibleHeight_ < contentHeight_) createScrollbar();
  resizeScrollbar();
  // The offset stays: the rows on screen stay, rows for documents that now
  // reach into the window are added below them.
  const size_t before = rows_.size();
  layoutRows();
  if (scrollbar_) {
    scrollbar_->setPosition(scrollOffset_);
    region->addCopy(scrollbar_->getBounds());
  }
  if (rows_.size() != before) region->addCopy(getBounds());
}

int CTableList::computeVisibleRange() const {
  return (scrollOffset_ + visibleHeight_) / rowHeight_ - scrollOffset_ / rowHeight_;
}

void CTableList::onMouseDown(CMouseEvent* event, CDirtyRegion* region) {
  CContainer::onMouseDown(event, region);
  if (event->button == 5) {
    scrollAndShow(kWheelStep, region);
  } else if (event->button == 4) {
    scrollAndShow(-kWheelStep, region);
  }
}

void CTableList::onKey(int* code, CDirtyRegion* region) {
  switch (*code) {
    case 6:
      return;
    case 7:
      if (!stream_) return;
      for (int index : selection().selected) {
        std::unique_ptr<CResultDocument> document(stream_->getDocumentAt(index));
        if (document) document->open();
      }
      return;
    case 10: {
      const CSelection& chosen = selection();
      if (chosen.selected.empty()) return;
      CTableRow* target = nullptr;
      for (CTableRow* row : rows_) {
        if (!row->isPrepared() || !row->isSelected()) continue;
        target = row;
        if (row->index() == chosen.anchor) break;
      }
      if (target) {
        CMouseEvent press{3, target->x() + 40, target->y() + 5};
        target->onClick(&press, region);
      } else {
        postContextMenuAtPointer();
      }
      return;
    }
    case 11:
      if (!selection().selected.empty()) requestDeleteCommand();
      return;
    default:
      break;
  }
  CContainer::onKey(code, region);
  const int count = stream_ ? stream_->getCount() : 0;
  int delta = 0;
  switch (*code) {
    case 2:
      delta = -height();
      break;
    case 3:
      delta = height();
      break;
    case 4:
      delta = -scrollOffset_;
      break;
    case 5:
      delta = count * rowHeight_;
      break;
    case 8:
      delta = -kArrowStep;
      break;
    case 9:
      delta = kArrowStep;
      break;
    default:
      break;
  }
  if (delta != 0) scrollAndShow(delta, region);
}

bool CTableList::onDocumentClicked(CUserEvent* event, CDirtyRegion* region) {
  if (!stream_) return false;
  const int i = int(event->value2);
  CSelection& chosen = selection();
  const int modifiers = event->value;
  auto mark = [&](CTableRow* row, bool selected) {
    if (!row || row->isSelected() == selected) return;
    if (selected) row->select();
    else row->unselect();
    region->addCopy(row->getBounds());
  };
  if (modifiers & KMOD_SHIFT) {
    chosen.selected.clear();
    const int step = i >= chosen.anchor ? 1 : -1;
    for (int k = chosen.anchor; k != i; k += step) chosen.selected.push_back(k);
    if (!chosen.contains(i)) chosen.selected.push_back(i);
    for (CTableRow* row : rows_) mark(row, chosen.contains(row->index()));
  } else {
    chosen.anchor = i;
    CTableRow* clicked = rowOfIndex(i);
    if (modifiers & KMOD_CTRL) {
      if (chosen.contains(i)) {
        chosen.remove(i);
        mark(clicked, false);
      } else {
        chosen.selected.push_back(i);
        mark(clicked, true);
      }
    } else {
      if (chosen.selected.size() == 1 && chosen.selected[0] == i) return false;
      for (CTableRow* row : rows_) mark(row, false);
      chosen.selected.assign(1, i);
      mark(clicked, true);
    }
    if (clicked) region->addCopy(clicked->getBounds());
  }
  publishMenuTargets();
  return true;
}

void CTableList::showContextMenu(CUserEvent* event, CDirtyRegion*) {
  std::unique_ptr<CPoint> point(static_cast<CPoint*>(event->payload));
  event->payload = nullptr;
  if (!stream_ || selection().selected.empty() || !point) return;
  auto it = std::find(rows_.begin(), rows_.end(), static_cast<CWidget*>(event->source));
  const int primary = event->source && it != rows_.end() ? (*it)->index() : -1;
  requestContextMenu(primary, point->x, point->y);
}

void CTableList::onUserEvent(CUserEvent* event, CDirtyRegion* region) {
  switch (event->code) {
    case USER_EVENT_NEW_STREAM:
      clear();
      region->addCopy(getBounds());
      break;
    case USER_EVENT_SERVER_STATUS: {
      auto* payload = static_cast<CDocumentStream*>(event->payload);
      if (loaded_) {
        if (payload == stream_) refreshExtent(region);
        break;
      }
      auto* status = reinterpret_cast<const CStatusEntryArray*>(event->value2);
      // Without a first server to compare, the stream's change brings it.
      if (!payload || !status || status->count() == 0) break;
      if (status->at(0).count < computeVisibleRange()) break;
      loaded_ = true;
      if (setStream(payload)) region->addCopy(getBounds());
      break;
    }
    case USER_EVENT_STREAM_CHANGED:
      if (!loaded_ && event->payload) {
        loaded_ = true;
        if (setStream(static_cast<CDocumentStream*>(event->payload))) region->addCopy(getBounds());
      }
      break;
    case USER_EVENT_DOCUMENT_CLICKED:
      // The glance shows the new selection.
      if (onDocumentClicked(event, region)) pushUserEvent(USER_EVENT_TABLE_GLANCE, 0, this, nullptr, 0);
      break;
    case USER_EVENT_CONTEXT_MENU:
      showContextMenu(event, region);
      break;
    default:
      break;
  }
  CContainer::onUserEvent(event, region);
}

void CTableList::markColumn(int column, CDirtyRegion* region) {
  SDL_Rect rect{Sint16(x() + columnLeft(column)), Sint16(y()), Uint16(std::max(0, width() - columnLeft(column))),
                Uint16(height())};
  region->addCopy(&rect);
}

void CTableList::columnResized(int column, int rightEdge, CDirtyRegion* region) {
  if (column < 1 || column > 4) return;
  const int width = rightEdge - columnLeft(column);
  for (CTableRow* row : rows_) row->setColumnWidth(column, width);
  widths_[column - 1] = width;
  markColumn(column, region);
}

void CTableList::autoSizeColumn(int column, CDirtyRegion* region) {
  if (column < 1 || column > 4) return;
  int width = 0;
  for (CTableRow* row : rows_) width = std::max(width, row->preferredWidth(column));
  if (header_) header_->setColumnWidth(column, width);
  for (CTableRow* row : rows_) row->setColumnWidth(column, width);
  widths_[column - 1] = width;
  markColumn(column, region);
}

void CTableList::scrolledTo(int position, CDirtyRegion* region) {
  if (!scrollBy(position - scrollOffset_)) return;
  layoutRows();
  markScrolled(region);
}

void CTableList::scrolledBy(int delta, CDirtyRegion* region) {
  if (delta == 0) return;
  scrollAndShow(delta, region);
}

CTabularView::CTabularView(int x, int y, int zOrder, int width, int height)
    : CModeView(x, y, zOrder, width, height, kSkinTabular, viewerSkin().loadTabularBackground(),
                viewerSkin().tabular.backgroundMode) {}

CTabularView::~CTabularView() {
  // The list goes before the view's reference to the stream.
  if (list_) list_->streamHolder = nullptr;
}

void CTabularView::prepare() {
  if (!list_) {
    list_ = new CTableList(kGlanceWidth + 5, 5, 50, width() - kGlanceWidth - 20, height() - 10);
    list_->streamHolder = [this](CDocumentStream* stream) { CModeView::setStream(stream); };
    glance_ = new CTableGlance(5, 5, 50, kGlanceWidth - 10, height() - 58);
    addChild(list_, true);
    addChild(glance_, true);
  }
  CContainer::prepare();
}

void CTabularView::setSize(int width, int height) {
  if (list_) {
    list_->moveTo(kGlanceWidth + 5, 5);
    list_->setSize(width - kGlanceWidth - 20, height - 10);
    glance_->setSize(kGlanceWidth - 10, height - 58);
  }
  CModeView::setSize(width, height);
}

void CTabularView::onUserEvent(CUserEvent* event, CDirtyRegion* region) {
  // The list takes the stream when it wants it.
  if (event->code == USER_EVENT_STREAM_CHANGED) {
    CContainer::onUserEvent(event, region);
    return;
  }
  CModeView::onUserEvent(event, region);
}

CDocumentStream* CTabularView::releaseStream() {
  if (list_) list_->releaseStream();
  return CModeView::releaseStream();
}

void CTabularView::documentsRemoved(CDirtyRegion* region) {
  if (list_) list_->retakeStream(region);
}
