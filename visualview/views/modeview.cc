/*
 * Holds what the three mode views share: the reference to the shown stream, the handling of user
 * events about streams, thumbnails and host commands, and the removal of deleted documents. The
 * view's stream is also published as the current one, and the code here withdraws it before giving
 * up the reference. User events pass through the view first and then, for the most part, on to its
 * child widgets. Factory and setting functions turn a stored mode name into a view and back.
 */
#include "visualview/views/modeview.h"

#include "visualview/host/commands.h"
#include "visualview/host/documents.h"
#include "visualview/host/eventloop.h"
#include "visualview/host/viewwindow.h"
#include "platform/win/window.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/thumbnailworker.h"
#include "visualview/host/viewstart.h"
#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/views/streamview.h"
#include "visualview/views/tabularview.h"
#include "visualview/views/thumbnailview.h"

#include <algorithm>
#include <memory>
#include <vector>

CModeView::CModeView(int x, int y, int zOrder, int width, int height, SkinViewMode mode, SDL_Surface* picture,
                     const std::string& backgroundMode)
    : CContainer(x, y, zOrder, width, height), mode_(mode) {
  setBackground(readBackgroundStyle(picture, backgroundMode));
  CContainer::setSize(width, height);
}

// The current stream is cleared before the release, so it can't name a freed object. If another
// stream has become current meanwhile, it is left alone.
CModeView::~CModeView() {
  if (stream_) {
    if (currentStream() == stream_) setCurrentStream(nullptr);
    stream_->release();
  }
}

// The reference moves to the caller without a release; the destructor then finds null and has
// nothing to give back.
CDocumentStream* CModeView::releaseStream() {
  CDocumentStream* stream = stream_;
  stream_ = nullptr;
  // The caller may drop the stream's last reference: nothing may still
  // name it as the current one.
  if (stream && currentStream() == stream) setCurrentStream(nullptr);
  return stream;
}

// Setting the same stream again is a no-op, so the view holds one reference at most. Null is
// allowed and leaves the view and the current stream empty.
void CModeView::setStream(CDocumentStream* stream) {
  if (stream == stream_) return;
  if (stream) stream->addRef();
  if (stream_) stream_->release();
  stream_ = stream;
  setCurrentStream(stream);
  publishMenuTargets();
}

void CModeView::removeDeletedDocuments(HWND keyWindow, CDirtyRegion* region) {
  if (!stream_) return;
  std::vector<int> gone;
  for (int index : selection().selected) {
    // The document object belongs to this loop and is freed after the check; just the index is
    // remembered.
    std::unique_ptr<CResultDocument> document(stream_->getDocumentAt(index));
    if (document && document->removeIfMissing()) gone.push_back(index);
  }
  if (gone.empty()) return;
  // Removal shifts the later indices down. With 2 and 5 gone, removing 5 first leaves 2 valid,
  // while removing 2 first would turn 5 into 4.
  std::sort(gone.rbegin(), gone.rend());
  for (int index : gone) stream_->removeDocument(index, true);
  // The remaining indices may now stand for other documents, so the whole selection is dropped
  // before the view is rebuilt.
  selection().selected.clear();
  documentsRemoved(region);
  publishMenuTargets();
  if (HWND host = viewHostWindow())
    PostMessageW(host, kHostMessageSelectionChanged, 0, reinterpret_cast<LPARAM>(keyWindow));
  region->add(getBounds(), false);
}

void CModeView::setSize(int width, int height) { CContainer::setSize(width, height); }

void CModeView::onUserEvent(CUserEvent* event, CDirtyRegion* region) {
  if (event->code == USER_EVENT_NEW_STREAM) {
    selection().selected.clear();
    publishMenuTargets();
  } else if (event->code == USER_EVENT_STREAM_CHANGED && event->payload) {
    // The call is virtual, so a derived view builds its widgets for the stream here.
    setStream(static_cast<CDocumentStream*>(event->payload));
    region->add(getBounds(), false);
  } else if (event->code == USER_EVENT_GLANCE_READY) {
    // A glance task of a view that is gone: nobody shows its document.
    delete static_cast<CResultDocument*>(event->payload);
    // The payload is cleared after the delete so that nothing further along can use or free it
    // again.
    event->payload = nullptr;
    return;
  } else if (event->code == USER_EVENT_HOST_COMMAND) {
    // The host's menu chose the item: carried out on the selection.
    if (isDeleteLabel(handleHostCommand(*event)))
      removeDeletedDocuments(event->value == 1 ? viewHostWindow() : nullptr, region);
    region->add(getBounds(), false);
    return;
  }
  CContainer::onUserEvent(event, region);
  if (event->code == USER_EVENT_THUMBNAIL_READY) {
    // Pictures no widget took are freed here, after everyone saw them.
    auto* result = static_cast<CThumbnailResult*>(event->payload);
    // A widget that keeps the pictures sets the taken mark; the result object itself is freed
    // either way.
    if (result && !result->taken) {
      if (result->picture) SDL_FreeSurface(result->picture);
      if (result->scaled) SDL_FreeSurface(result->scaled);
    }
    delete result;
    event->payload = nullptr;
  }
}

// The point travels with the event and belongs to whoever handles it; if the event can't be
// queued, it is freed here. Without a view window the coordinates stay as given.
void postContextMenuEvent(void* source, int clientX, int clientY) {
  auto* point = new CPoint{clientX, clientY};
  if (HWND window = viewWindow()) {
    POINT p{clientX, clientY};
    ClientToScreen(window, &p);
    point->x = p.x;
    point->y = p.y;
  }
  if (!pushUserEvent(USER_EVENT_CONTEXT_MENU, 0, source, point, 0)) delete point;
}

void postContextMenuAtPointer() {
  int x = 0, y = 0;
  viewMouseState(&x, &y);
  postContextMenuEvent(nullptr, x, y);
}

CModeView* createModeView(SkinViewMode mode, int width, int height) {
  switch (mode) {
    case kSkinThumbnail:
      return new CThumbnailView(0, 0, 100, width, height);
    case kSkinTabular:
      return new CTabularView(0, 0, 100, width, height);
    default:
      return new CStreamView(0, 0, 100, width, height);
  }
}

// An unknown or empty name gives the stream view. settingOfMode() is the inverse, so a stored mode
// reads back as the same one.
SkinViewMode modeOfSetting(const std::string& value) {
  if (value == "tabular") return kSkinTabular;
  if (value == "thumbnail") return kSkinThumbnail;
  return kSkinStream;
}

const char* settingOfMode(SkinViewMode mode) {
  return mode == kSkinTabular ? "tabular" : mode == kSkinThumbnail ? "thumbnail" : "stream";
}
