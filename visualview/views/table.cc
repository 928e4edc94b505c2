/*
 * Draws a table's column header, whose columns can be dragged wider or narrower, and the document
 * rows below it. A drag runs up a chain of listeners: the grip reports its column's new right
 * edge, the header shifts what lies to the right, then passes the report to its own listener. A
 * row holds its texts and column widths from the start but has widgets only between prepare and
 * release. It draws from a cached picture, which must be dropped whenever its look or size
 * changes. A press on a row posts a user event with the row's index and leaves the row itself
 * unchanged.
 */
#include "visualview/views/table.h"

#include "visualview/host/documents.h"
#include "visualview/host/selection.h"
#include "visualview/host/utilities.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/buttons.h"
#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/modeview.h"

#include <algorithm>

namespace {

CColorBackground* colourBackground(const CSkinColour& colour, int style) {
  auto* background = new CColorBackground(colour.r(), colour.g(), colour.b());
  background->style = style;
  return background;
}

// A skin font entry may have no font loaded; the default font then stands in, so callers can use
// the result unchecked.
CFont* fontOr(const CSkinFont& font) { return font.font ? font.font : defaultFont(); }

}  // namespace

CColumnHeader::CColumnHeader(int x, int y, int zOrder, int width, int height, CColumnListener* listener)
    : CContainer(x, y, zOrder, width, height), listener_(listener) {}

CColumnHeader::~CColumnHeader() = default;

// Deliberately empty: the grip stays where the header put it when the parent is laid out.
void CColumnHeader::align(int, int) {}

void CColumnHeader::onMouseEnter(CDirtyRegion*) {
  if (columnCursor) SDL_SetCursor(columnCursor);
}

void CColumnHeader::onMouseLeave(CDirtyRegion*) {
  if (arrowCursor) SDL_SetCursor(arrowCursor);
}

void CColumnHeader::onMouseDown(CMouseEvent* event, CDirtyRegion*) {
  if (event->button != 1) return;
  // Remembers where inside the grip the press fell, so that the grip does not jump to the pointer
  // on the first move.
  grabOffset_ = event->x - x();
  dragging_ = true;
}

void CColumnHeader::onMouseUp(CMouseEvent*, CDirtyRegion*) { dragging_ = false; }

void CColumnHeader::onDragEnd(CDirtyRegion*) { dragging_ = false; }

void CColumnHeader::onDrag(CMouseEvent* event, CDirtyRegion* region) {
  if (!dragging_) return;
  region->addCopy(getBounds());
  // With the grip at 192 and a press at 197 the offset is 5; a move to 230 shifts the grip by 230
  // - 5 - 192 = 33, to 225.
  translate(event->x - grabOffset_ - x(), 0);
  // The limit is kept in home coordinates, so it is checked and applied with homeX and moveTo, not
  // x. Both the old and the new bounds go to the region, since the grip leaves one and enters the
  // other.
  if (homeX() < minimumX) moveTo(minimumX, homeY());
  region->addCopy(getBounds());
  // The column's right edge is the grip's middle.
  if (listener_) listener_->columnResized(getTag(), homeX() + width() / 2, region);
}

void CColumnHeader::onDoubleClick(CMouseEvent*, CDirtyRegion* region) {
  if (listener_) listener_->autoSizeColumn(getTag(), region);
}

CTableHeader::CTableHeader(int x, int y, int zOrder, int width, int height, CColumnListener* listener)
    : CContainer(x, y, zOrder, width, height), listener_(listener) {
  // The filler covers the header to the right of the last column; with no columns yet it starts at
  // 0.
  filler_ = makeCell(0, width);
  addChild(filler_, true);
}

CTableHeader::~CTableHeader() = default;

CContainer* CTableHeader::makeCell(int x, int width) {
  auto* cell = new CContainer(x, 0, 50, width, height());
  cell->setBackground(colourBackground(viewerSkin().tabular.headerBackground, CDecoration::kRaised));
  return cell;
}

void CTableHeader::addColumn(const std::string& name, int width, CFont* font) {
  CContainer* cell = makeCell(nextColumnX_, width);
  // The grip is 16 wide and straddles the column's right edge: for a column at 0 of width 200 it
  // spans 192 to 208, with its middle on 200. onDrag relies on this when it reports the edge.
  auto* grip = new CColumnHeader(nextColumnX_ + width - 8, 0, 0, 16, height(), this);
  // Tags count columns from 1, while cells_ and grips_ count from 0; the listener calls carry the
  // tag.
  grip->setTag(int(grips_.size()) + 1);
  // The grip's middle lies 8 past its left edge, so dragging cannot make a column narrower than
  // 48.
  grip->minimumX = cell->homeX() + 40;
  grips_.push_back(grip);
  addChild(grip, true);
  auto* label = new CTextLabel(4, 0, 50, name, font);
  std::copy(viewerSkin().tabular.header.colour.rgb, viewerSkin().tabular.header.colour.rgb + 3, label->colour);
  cell->addChild(label, true);
  addChild(cell, true);
  cells_.push_back(cell);
  nextColumnX_ += width;
  filler_->moveTo(nextColumnX_, 0);
}

// Sets a width from code, without telling the listener. Nothing has moved the column's own grip
// yet, so the grips shift from column - 1 on, but the cells only from the next column on.
void CTableHeader::setColumnWidth(int column, int width) {
  if (column < 1 || column > int(cells_.size())) return;
  CContainer* resized = cells_[size_t(column - 1)];
  const int delta = width - resized->width();
  resized->setSize(width, resized->height());
  for (size_t i = size_t(column); i < cells_.size(); ++i) cells_[i]->translate(delta, 0);
  filler_->translate(delta, 0);
  for (size_t i = size_t(column - 1); i < grips_.size(); ++i) {
    grips_[i]->translate(delta, 0);
    grips_[i]->minimumX = cells_[i]->homeX() + 40;
  }
}

// Called by a grip during its drag. That grip has already moved itself, so only the grips of later
// columns are shifted here; moving it again would double the step.
void CTableHeader::columnResized(int column, int rightEdge, CDirtyRegion* region) {
  if (column < 1 || column > int(cells_.size())) return;
  CContainer* resized = cells_[size_t(column - 1)];
  // A cell at 100 of width 80 whose edge is dragged to 200 gives 200 - 100 - 80 = 20, and all that
  // follows moves by 20.
  const int delta = rightEdge - resized->homeX() - resized->width();
  resized->setSize(resized->width() + delta, resized->height());
  for (size_t i = size_t(column); i < cells_.size(); ++i) {
    cells_[i]->translate(delta, 0);
    grips_[i]->translate(delta, 0);
    grips_[i]->minimumX = cells_[i]->homeX() + 40;
  }
  filler_->translate(delta, 0);
  region->addCopy(getBounds());
  // Passes on the right edge as the grip gave it, not the column's width.
  if (listener_) listener_->columnResized(column, rightEdge, region);
}

void CTableHeader::autoSizeColumn(int column, CDirtyRegion* region) {
  if (listener_) listener_->autoSizeColumn(column, region);
}

void CTableHeader::setSize(int width, int height) {
  filler_->setSize(width + 4, height);
  CContainer::setSize(width, height);
}

void CTableHeader::align(int parentWidth, int) { setSize(parentWidth, height()); }

void CTableHeader::prepare() { CContainer::prepare(); }

// Takes ownership of the document, which the destructor deletes. The texts are copied here so that
// widths can be measured before the row is prepared; a null document gives four empty texts.
CTableRow::CTableRow(int x, int y, int zOrder, int width, int height, CResultDocument* document, int index)
    : CContainer(x, y, zOrder, width, height),
      document_(document),
      index_(index),
      selected_(selection().contains(index)) {
  setTag(index);
  if (document_) {
    texts_ = {document_->getTitle(), document_->getSizeText(), document_->getContentType(),
              formatDate(parseIsoDateTime(document_->getCreationTime()), "%x %X")};
  } else {
    texts_.assign(4, std::string());
  }
}

CTableRow::~CTableRow() {
  dropPicture();
  // The children go first, while the document that supplied the icon still exists.
  removeAllChildren();
  delete document_;
}

// Needs colour_ to be set; callers check it or create it first.
void CTableRow::setStripeColour() {
  const CTabularTheme& t = viewerSkin().tabular;
  // The stream's first document is the first "odd" row.
  const CSkinColour& c = index_ % 2 == 0 ? t.rowOdd : t.rowEven;
  colour_->setColour(c.r(), c.g(), c.b());
  dropPicture();
}

void CTableRow::dropPicture() {
  if (picture_) SDL_FreeSurface(picture_);
  picture_ = nullptr;
}

void CTableRow::setSize(int width, int height) {
  dropPicture();
  CContainer::setSize(width, height);
}

// Draws through a cached picture of the whole row, so repeated repaints cost one blit instead of
// rendering the cells again. A row that is not prepared or has no area is drawn directly by the
// container.
void CTableRow::drawRect(SDL_Surface* target, const SDL_Rect* clip) {
  if (isHidden() || !clip || !target) return;
  if (!prepared_ || !colour_ || width() <= 0 || height() <= 0) {
    CContainer::drawRect(target, clip);
    return;
  }
  const SDL_PixelFormat* format = target->format;
  // The picture is made in the target's pixel format; if a target with another depth or other
  // masks comes along, it is rendered anew.
  if (picture_ && (picture_->format->BitsPerPixel != format->BitsPerPixel || picture_->format->Rmask != format->Rmask ||
                   picture_->format->Gmask != format->Gmask || picture_->format->Bmask != format->Bmask))
    dropPicture();
  if (!picture_) {
    picture_ = SDL_CreateRGBSurface(SDL_SWSURFACE, width(), height(), format->BitsPerPixel, format->Rmask,
                                    format->Gmask, format->Bmask, 0);
    // Without memory for the picture the row still appears, drawn straight to the target.
    if (!picture_) {
      CContainer::drawRect(target, clip);
      return;
    }
    // Drawn at the picture's origin: the row and its cells move there and back.
    const int atX = x();
    const int atY = y();
    translate(-atX, -atY);
    CContainer::draw(picture_);
    translate(atX, atY);
    ++renders_;
  }
  // Only the overlap of clip and row is copied. For a 200 by 20 row at (10, 40) and a 100 by 100
  // clip at (0, 50), the overlap runs from (10, 50) to (100, 60), so a 90 by 10 piece is taken
  // from (0, 10) of the picture.
  const int left = std::max<int>(clip->x, x());
  const int top = std::max<int>(clip->y, y());
  const int right = std::min<int>(clip->x + clip->w, x() + width());
  const int bottom = std::min<int>(clip->y + clip->h, y() + height());
  if (right <= left || bottom <= top) return;
  SDL_Rect from{Sint16(left - x()), Sint16(top - y()), Uint16(right - left), Uint16(bottom - top)};
  // SDL ignores the destination's width and height in a blit; only the position counts.
  SDL_Rect to{Sint16(left), Sint16(top), 0, 0};
  SDL_BlitSurface(picture_, &from, target, &to);
}

// Builds the background, icon and labels from the stored texts, widths and selected state.
// Repeated calls do nothing until release has run, so the cells are never added twice.
void CTableRow::prepare() {
  if (prepared_) return;
  const CTabularTheme& t = viewerSkin().tabular;
  if (!colour_) {
    colour_ = new CColorBackground(255, 255, 255);
    setBackground(colour_);
    setOwnsBackground(true);
  }
  setStripeColour();
  if (selected_) colour_->setColour(t.rowSelected.r(), t.rowSelected.g(), t.rowSelected.b());
  const CSkinFont& look = selected_ ? t.selectedRow : t.row;
  CFont* font = fontOr(look);
  const int textY = std::max(0, (height() - font->height()) / 2);
  const int iconY = std::max(0, (height() - 16) / 2);
  auto* icon = new CImageWidget(1, iconY, 50);
  if (document_) icon->setImage(document_->getIcon());
  addChild(icon, true);
  while (columnWidths_.size() < 4) columnWidths_.push_back(0);
  int left = 0;
  for (int column = 1; column <= 4; ++column) {
    const int w = columnWidths_[size_t(column - 1)];
    // The first column leaves 20 pixels for the icon. With widths 200 and 80, the first label
    // starts at 20 with 178 to fill and the second at 202 with 78; a column too narrow for its
    // margins is clamped to 0.
    const int labelX = column == 1 ? 20 : left + 2;
    const int maxWidth = column == 1 ? w - 22 : w - 2;
    auto* label = new CTextLabel(labelX, textY, 50, texts_[size_t(column - 1)], font, std::max(maxWidth, 0));
    std::copy(look.colour.rgb, look.colour.rgb + 3, label->colour);
    addChild(label, true);
    cells_.push_back(label);
    left += w;
  }
  prepared_ = true;
  dropPicture();
  // Renders each cell's text once.
  CContainer::prepare();
}

// Gives up the widgets and the picture but keeps texts, widths and selected state, so a later
// prepare restores the same row.
void CTableRow::release() {
  dropPicture();
  if (!prepared_) return;
  // cells_ only borrows the labels, so it is emptied before removeAllChildren to leave no stale
  // pointers behind.
  cells_.clear();
  removeAllChildren();
  if (colour_) {
    // Detached before it is deleted, so the container does not keep a pointer to a dead
    // background.
    setBackground(nullptr);
    delete colour_;
    colour_ = nullptr;
  }
  prepared_ = false;
}

// The width is stored even while the row is not prepared, and prepare then uses it. In a prepared
// row the labels of later columns move by the difference.
void CTableRow::setColumnWidth(int column, int width) {
  if (column < 1 || column > 4) return;
  while (columnWidths_.size() < 4) columnWidths_.push_back(0);
  const int old = columnWidths_[size_t(column - 1)];
  columnWidths_[size_t(column - 1)] = width;
  dropPicture();
  if (!prepared_ || cells_.size() < 4) return;
  cells_[size_t(column - 1)]->setMaxWidth(std::max(column == 1 ? width - 24 : width - 2, 0));
  for (size_t i = size_t(column); i < cells_.size(); ++i) cells_[i]->translate(width - old, 0);
}

// Changes only this row's look, not the shared selection, and marks nothing dirty: the caller must
// add the row's bounds to a region. An unprepared row has no labels, so just the flag changes and
// prepare reads it later.
void CTableRow::select() {
  selected_ = true;
  dropPicture();
  const CTabularTheme& t = viewerSkin().tabular;
  if (colour_) colour_->setColour(t.rowSelected.r(), t.rowSelected.g(), t.rowSelected.b());
  for (CTextLabel* label : cells_) {
    label->setFont(fontOr(t.selectedRow));
    std::copy(t.selectedRow.colour.rgb, t.selectedRow.colour.rgb + 3, label->colour);
    // The label must be prepared again, as its text was rendered with the old font and colour.
    label->prepare();
  }
}

void CTableRow::unselect() {
  selected_ = false;
  dropPicture();
  const CTabularTheme& t = viewerSkin().tabular;
  if (colour_) setStripeColour();
  for (CTextLabel* label : cells_) {
    label->setFont(fontOr(t.row));
    std::copy(t.row.colour.rgb, t.row.colour.rgb + 3, label->colour);
    label->prepare();
  }
}

// Works on unprepared rows too, as it measures the stored text. A text of 100 pixels gives 126 in
// the first column, which has the icon, and 106 elsewhere; under prepare's margins either leaves 4
// pixels to spare.
int CTableRow::preferredWidth(int column) {
  if (column < 1 || column > 4) return 0;
  const CTabularTheme& t = viewerSkin().tabular;
  CFont* font = fontOr(selected_ ? t.selectedRow : t.row);
  return font->textWidth(texts_[size_t(column - 1)]) + (column == 1 ? 26 : 6);
}

void CTableRow::align(int parentWidth, int) { setSize(parentWidth - 2, height()); }

void CTableRow::onMouseEnter(CDirtyRegion* region) {
  // A selected row keeps its selection colour under the pointer, but the glance event below is
  // posted for it all the same.
  if (!selected_ && prepared_ && colour_) {
    const CSkinColour& hover = viewerSkin().tabular.rowHover;
    colour_->setColour(hover.r(), hover.g(), hover.b());
    dropPicture();
    region->addCopy(getBounds());
  }
  // The glance reads the document from the stream by its index: the row
  // may be gone when the event arrives.
  pushUserEvent(USER_EVENT_TABLE_GLANCE, 2, this, nullptr, index_);
}

void CTableRow::onMouseLeave(CDirtyRegion* region) {
  // colour_ alone is enough to test, since release clears it together with prepared_.
  // setStripeColour also drops the picture.
  if (!selected_ && colour_) {
    setStripeColour();
    region->addCopy(getBounds());
  }
  pushUserEvent(USER_EVENT_TABLE_GLANCE, 3, this, nullptr, 0);
}

void CTableRow::onMouseDown(CMouseEvent* event, CDirtyRegion*) {
  if (event->button != 1) return;
  // The modifier keys are read at the press and travel with the event, because they may have
  // changed by the time it is handled.
  pushUserEvent(USER_EVENT_DOCUMENT_CLICKED, viewModState(), this, nullptr, index_);
}

void CTableRow::onClick(CMouseEvent* event, CDirtyRegion*) {
  if (event->button != 3) return;
  // A right click on an unselected row reports it as clicked before asking for the menu. On a
  // selected row this is skipped, so a selection of several rows is not disturbed.
  if (!selected_) pushUserEvent(USER_EVENT_DOCUMENT_CLICKED, viewModState(), this, nullptr, index_);
  postContextMenuEvent(this, event->x, event->y);
}

void CTableRow::onDoubleClick(CMouseEvent* event, CDirtyRegion* region) {
  if (event->button != 1) return;
  select();
  if (document_) document_->open();
  // select leaves the repaint to its caller, so the bounds are added here.
  region->addCopy(getBounds());
}
