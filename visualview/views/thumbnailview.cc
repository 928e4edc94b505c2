/*
 * Shows one page of a result stream as a grid of tiles and pages it by moving the stream's cursor.
 * firstIndex_ mirrors that cursor: step() moves both by the same amount, then rebuildTiles() makes
 * and drops tiles to fit the new index range, and layoutTiles() places them and refreshes the
 * navigation bar. A tile's tag is its index in the stream, which ties it to the shared selection;
 * that selection can also hold documents outside the page. Paging by buttons, wheel or keys ends
 * in step(), while streams, tile presses and menu requests arrive through onUserEvent().
 */
#include "visualview/views/thumbnailview.h"

#include "visualview/host/documents.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"
#include "visualview/views/navigationbar.h"
#include "visualview/views/thumbnailtile.h"

#include <algorithm>
#include <memory>

// Only whole cells count, and the bar's strip comes off the height first: 1000 by 800 gives 1000 /
// 220 = 4 columns and (800 - 32) / 236 = 3 rows, a page of 12.
CThumbnailView::CThumbnailView(int x, int y, int zOrder, int width, int height)
    : CModeView(x, y, zOrder, width, height, kSkinThumbnail, viewerSkin().loadThumbnailBackground(),
                viewerSkin().thumbnail.backgroundMode),
      columns_(width / kCellWidth),
      rows_((height - kBarHeight) / kCellHeight) {}

CThumbnailView::~CThumbnailView() {
  // The bar is added with false and deleted by this class, so it is detached first and the
  // container keeps no pointer to a deleted child.
  if (navigationBar_) {
    removeChild(navigationBar_);
    delete navigationBar_;
  }
}

CDocumentStream* CThumbnailView::releaseStream() { return CModeView::releaseStream(); }

void CThumbnailView::setSize(int width, int height) {
  CModeView::setSize(width, height);
  columns_ = std::max(0, width / kCellWidth);
  rows_ = std::max(0, (height - kBarHeight) / kCellHeight);
  // The first index stays and the page grows or shrinks behind it. Without room for one whole tile
  // the old tiles are left alone until a later size has room.
  if (!tiles_.empty() && columns_ > 0 && rows_ > 0) {
    rebuildTiles();
    layoutTiles();
  }
}

void CThumbnailView::dropTile(CThumbnailTile* tile) { removeChild(tile); }

// Clearing streamShown_ lets the next status or stream event take a stream again. The bar goes
// too, and rebuildTiles() makes a new one when the stream has documents.
void CThumbnailView::clearTiles() {
  streamShown_ = false;
  for (CThumbnailTile* tile : tiles_) dropTile(tile);
  tiles_.clear();
  if (navigationBar_) {
    removeChild(navigationBar_);
    delete navigationBar_;
    navigationBar_ = nullptr;
  }
}

bool CThumbnailView::takeStream(CDocumentStream* newStream) {
  try {
    // The same stream can be handed in again: its tiles stay and only the first index is read
    // anew. For another stream they must go, as their tags are indices into the old one.
    if (newStream != stream()) {
      CModeView::setStream(newStream);
      for (CThumbnailTile* tile : tiles_) dropTile(tile);
      tiles_.clear();
    }
    firstIndex_ = newStream ? newStream->getPrecedingCount() : -1;
    return newStream != nullptr;
  } catch (...) {
    // A stream that throws is treated like none, and the false result makes the callers skip the
    // rebuild.
    CModeView::setStream(nullptr);
    firstIndex_ = -1;
    return false;
  }
}

// Builds the tile at 0, 0 and leaves its place to layoutTiles(). The selected state is taken from
// the shared selection, so a document paged out and back in is still marked. Null when the stream
// gives no document for the index.
CThumbnailTile* CThumbnailView::makeTile(int index) {
  CResultDocument* document = stream()->getDocumentAt(index);
  if (!document) return nullptr;
  auto* tile = new CThumbnailTile(0, 0, 100, kTileWidth, kTileHeight, document);
  tile->setTag(index);
  if (selection().contains(index)) tile->select();
  tile->prepare();
  addChild(tile, true);
  ++tilesMade_;
  return tile;
}

void CThumbnailView::rebuildTiles() {
  CDocumentStream* s = stream();
  if (!s) return;
  const int count = s->getCount();
  if (count == 0) return;
  // The range is cut to what the stream holds: first index 10, a page of 6 and 13 documents give
  // 10 to 12.
  const int first = std::max(firstIndex_, 0);
  const int last = std::min(firstIndex_ + page() - 1, count - 1);
  // Tiles that stay keep their pictures and workers.
  for (auto it = tiles_.begin(); it != tiles_.end();) {
    if ((*it)->getTag() < first || (*it)->getTag() > last) {
      dropTile(*it);
      it = tiles_.erase(it);
    } else {
      ++it;
    }
  }
  size_t at = 0;
  // The remaining tiles are in index order, so one pass fills the gaps and keeps that order. Going
  // from 10 to 15 on to 11 to 16 keeps five tiles and makes only 16. An index without a document
  // is skipped and leaves no hole.
  for (int i = first; i <= last; ++i) {
    if (at < tiles_.size() && tiles_[at]->getTag() == i) {
      ++at;
      continue;
    }
    if (CThumbnailTile* tile = makeTile(i)) tiles_.insert(tiles_.begin() + long(at++), tile);
  }
  if (!navigationBar_) {
    navigationBar_ = new CNavigationBar(50, height() - 37, 50, 500, 28);
    navigationBar_->prepare();
    navigationBar_->setHAlign(3);
    for (CImageButton* button : {navigationBar_->homeButton, navigationBar_->backPageButton,
                                 navigationBar_->backButton, navigationBar_->endButton,
                                 navigationBar_->forwardPageButton, navigationBar_->forwardButton})
      button->setListener(this);
    addChild(navigationBar_, false);
  }
}

void CThumbnailView::layoutTiles() {
  if (tiles_.empty() || columns_ <= 0) return;
  // Spare space is shared among the gaps, including both edges. At width 1000 with 4 columns,
  // (1000 - 864) / 5 = 27, so the tiles start at 27, 274, 521 and 768.
  const int gapX = std::max(0, width() - columns_ * kTileWidth) / (columns_ + 1);
  const int gapY = std::max(0, height() - rows_ * kTileHeight - kBarHeight) / (rows_ + 1);
  for (size_t i = 0; i < tiles_.size(); ++i) {
    const int c = int(i) % columns_, r = int(i) / columns_;
    tiles_[i]->moveTo(c * kCellWidth + gapX * (c + 1), r * kCellHeight + gapY * (r + 1));
  }
  if (navigationBar_ && stream()) {
    // Back means towards higher indices, so the offset of minus one page asks for the document
    // just behind the last tile; offset 1 asks for the one before the first.
    const bool back = stream()->hasDocument(-page());
    const bool forward = stream()->hasDocument(1);
    for (CImageButton* b : {navigationBar_->homeButton, navigationBar_->backPageButton, navigationBar_->backButton}) {
      if (back) b->show();
      else b->hide();
    }
    for (CImageButton* b :
         {navigationBar_->endButton, navigationBar_->forwardPageButton, navigationBar_->forwardButton}) {
      if (forward) b->show();
      else b->hide();
    }
  }
  updateStatus();
}

void CThumbnailView::updateStatus() {
  if (!navigationBar_ || !stream()) return;
  // Indices count from 0 and the caption from 1: first index 14 with 6 tiles of 20 documents reads
  // 15 to 20 of 20.
  navigationBar_->setCaption("Showing documents " + std::to_string(firstIndex_ + 1) + " to " +
                             std::to_string(firstIndex_ + int(tiles_.size())) + " of " +
                             std::to_string(stream()->getCount()) + ".");
  navigationBar_->moveTo(0, height() - 37);
  navigationBar_->align(width(), height());
  // This bound has to follow align(), which may set a smaller x.
  if (navigationBar_->homeX() < 175) navigationBar_->moveTo(175, navigationBar_->homeY());
}

// moveNext() raises the index and movePrevious() lowers it, so moved is positive for the back
// steps and negative for the forward ones. When nothing moved, the tiles and the region stay
// untouched.
bool CThumbnailView::step(Step which, CDirtyRegion* region) {
  CDocumentStream* s = stream();
  const int pageSize = page();
  // Without room for a tile there is no page to move.
  if (!s || pageSize <= 0) return false;
  int moved = 0;
  switch (which) {
    case kOneBack:
      if (s->hasDocument(-pageSize) && s->moveNext()) moved = 1;
      break;
    case kOneForward:
      if (s->movePrevious()) moved = -1;
      break;
    // Stops early so that the last page stays full: from index 10 with a page of 6 and 20
    // documents it moves 4, not 6, and shows 14 to 19.
    case kPageBack:
      while (moved < pageSize && s->hasDocument(-pageSize) && s->moveNext()) ++moved;
      break;
    case kPageForward:
      while (-moved < pageSize && s->movePrevious()) --moved;
      break;
    case kBackAll:
      if (!s->hasDocument(-pageSize)) break;
      do {
        if (!s->moveNext()) break;
        ++moved;
      } while (s->hasDocument(-pageSize));
      break;
    case kForwardAll:
      while (s->movePrevious()) --moved;
      break;
  }
  if (moved == 0) return false;
  firstIndex_ += moved;
  rebuildTiles();
  layoutTiles();
  region->add(getBounds(), false);
  return true;
}

void CThumbnailView::clicked(CMouseEvent*, CDirtyRegion* region, CButton* button) {
  if (!navigationBar_) return;
  const CNavigationBar& bar = *navigationBar_;
  if (button == bar.backButton) step(kOneBack, region);
  else if (button == bar.forwardButton) step(kOneForward, region);
  else if (button == bar.backPageButton) step(kPageBack, region);
  else if (button == bar.forwardPageButton) step(kPageForward, region);
  else if (button == bar.homeButton) step(kBackAll, region);
  else if (button == bar.endButton) step(kForwardAll, region);
}

void CThumbnailView::held(CMouseEvent* event, CDirtyRegion* region, CButton* button) {
  clicked(event, region, button);
}

void CThumbnailView::onMouseDown(CMouseEvent* event, CDirtyRegion* region) {
  CModeView::onMouseDown(event, region);
  if (!stream() || !navigationBar_) return;
  // SDL reports the wheel as buttons 4 and 5. Each notch acts as a click on a single-step button,
  // so it moves one document and not a page.
  CImageButton* button = event->button == 5   ? navigationBar_->backButton
                         : event->button == 4 ? navigationBar_->forwardButton
                                              : nullptr;
  if (!button) return;
  CMouseEvent press{1, button->homeX(), button->homeY()};
  clicked(&press, region, button);
}

void CThumbnailView::onKey(int* code, CDirtyRegion* region) {
  CDocumentStream* s = stream();
  if (!s || !code) return;
  switch (*code) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      // The codes 0 to 5 are the values of Step itself, so renumbering the enum would change what
      // the keys do.
      step(static_cast<Step>(*code), region);
      break;
    case 7:
      // Works from the selection and not the tiles, so selected documents outside the page open
      // too. Each document fetched here is owned here and freed after open().
      for (int index : selection().selected) {
        std::unique_ptr<CResultDocument> document(s->getDocumentAt(index));
        if (document) document->open();
      }
      break;
    case 10: {
      const CSelection& chosen = selection();
      if (chosen.selected.empty()) break;
      CThumbnailTile* target = nullptr;
      // Prefers the anchor's tile, else the last selected one on the page: with 3, 4 and 5
      // selected, anchor 3 and a page starting at 4, the menu opens on 5.
      for (CThumbnailTile* tile : tiles_) {
        if (!tile->isSelected()) continue;
        target = tile;
        if (tile->getTag() == chosen.anchor) break;
      }
      if (target) {
        CMouseEvent press{3, target->x() + 40, target->y() + 5};
        target->onClick(&press, region);
      } else {
        postContextMenuAtPointer();
      }
      break;
    }
    case 11:
      if (!selection().selected.empty()) requestDeleteCommand();
      break;
    default:
      break;
  }
}

void CThumbnailView::onDocumentClicked(CUserEvent* event, CDirtyRegion* region) {
  // The tile may have left the page since the press was posted.
  auto it = std::find(tiles_.begin(), tiles_.end(), static_cast<CWidget*>(event->source));
  if (!event->source || it == tiles_.end()) return;
  CThumbnailTile* clicked = *it;
  const int i = clicked->getTag();
  CSelection& chosen = selection();
  const int modifiers = event->value;
  // Shift replaces the selection with the run from the anchor to the pressed tile, both included,
  // in either direction: anchor 5 and tile 2 give 5, 4, 3, 2. The anchor stays, so another shift
  // press spans from the same end.
  if (modifiers & KMOD_SHIFT) {
    chosen.selected.clear();
    const int stepDir = i >= chosen.anchor ? 1 : -1;
    for (int k = chosen.anchor;; k += stepDir) {
      chosen.selected.push_back(k);
      if (k == i) break;
    }
    for (CThumbnailTile* tile : tiles_) {
      const bool wanted = chosen.contains(tile->getTag());
      if (wanted == tile->isSelected()) continue;
      if (wanted) tile->select();
      else tile->deselect();
      region->addCopy(tile->getBounds());
    }
  } else if (modifiers & KMOD_CTRL) {
    // Ctrl toggles one document and moves the anchor to it, even when the press deselects it.
    chosen.anchor = i;
    if (clicked->isSelected()) {
      clicked->deselect();
      chosen.remove(i);
    } else {
      clicked->select();
      chosen.selected.push_back(i);
    }
    region->addCopy(clicked->getBounds());
  } else {
    chosen.anchor = i;
    if (clicked->isSelected() && chosen.selected.size() == 1 && chosen.selected[0] == i) return;
    for (CThumbnailTile* tile : tiles_) {
      if (!tile->isSelected()) continue;
      tile->deselect();
      region->addCopy(tile->getBounds());
    }
    chosen.selected.assign(1, i);
    clicked->select();
    region->addCopy(clicked->getBounds());
  }
  publishMenuTargets();
}

void CThumbnailView::showContextMenu(CUserEvent* event) {
  // Takes over the point and clears the payload, so it is freed once on every path, including the
  // early return.
  std::unique_ptr<CPoint> point(static_cast<CPoint*>(event->payload));
  event->payload = nullptr;
  if (!stream() || selection().selected.empty() || !point) return;
  auto it = std::find(tiles_.begin(), tiles_.end(), static_cast<CWidget*>(event->source));
  // -1 stands for a request that came from no tile on the page.
  const int primary = event->source && it != tiles_.end() ? (*it)->getTag() : -1;
  requestContextMenu(primary, point->x, point->y);
}

void CThumbnailView::documentsRemoved(CDirtyRegion* region) {
  // Removal shifts the indices behind it, so no tag can be kept and the whole page is made anew.
  // If the stream throws, the previous first index is used.
  clearTiles();
  if (CDocumentStream* s = stream()) {
    try {
      firstIndex_ = s->getPrecedingCount();
    } catch (...) {
    }
  }
  rebuildTiles();
  layoutTiles();
  region->add(getBounds(), false);
}

void CThumbnailView::onUserEvent(CUserEvent* event, CDirtyRegion* region) {
  switch (event->code) {
    case USER_EVENT_NEW_STREAM:
      clearTiles();
      CModeView::setStream(nullptr);
      firstIndex_ = -1;
      region->add(getBounds(), false);
      break;
    case USER_EVENT_SERVER_STATUS: {
      auto* payload = static_cast<CDocumentStream*>(event->payload);
      // Once a stream is shown, further status events only refresh the caption with the new count;
      // the tiles stay.
      if (streamShown_) {
        if (payload == stream()) {
          updateStatus();
          if (navigationBar_) region->addCopy(navigationBar_->getBounds());
        }
        break;
      }
      auto* status = reinterpret_cast<const CStatusEntryArray*>(event->value2);
      // Waits until the first status entry counts two full pages, 24 documents for a page of 12,
      // before showing the stream.
      if (!payload || !status || status->count() == 0 || status->at(0).count < 2 * page()) break;
      streamShown_ = true;
      if (takeStream(payload)) {
        rebuildTiles();
        layoutTiles();
        region->add(getBounds(), false);
      }
      break;
    }
    case USER_EVENT_STREAM_CHANGED:
      // Takes the stream however few documents it has, unless the status path has already shown
      // one.
      if (!streamShown_ && event->payload && takeStream(static_cast<CDocumentStream*>(event->payload))) {
        rebuildTiles();
        layoutTiles();
        region->add(getBounds(), false);
      }
      // Goes straight to the container and returns, bypassing the CModeView call below.
      CContainer::onUserEvent(event, region);
      return;
    case USER_EVENT_DOCUMENT_CLICKED:
      onDocumentClicked(event, region);
      return;
    case USER_EVENT_CONTEXT_MENU:
      showContextMenu(event);
      return;
    default:
      break;
  }
  CModeView::onUserEvent(event, region);
}
