/*
 * Loads one document's picture on its own thread and hands it to the view as a user event. The run
 * calls the derived class's fetch, tries the generic picture if that loaded nothing, delivers, and
 * tells the listener last. The surfaces belong to the worker until an event carrying them has been
 * pushed. One process-wide lock orders cancelling, delivery and the listener call.
 */
#include "visualview/host/thumbnailworker.h"

#include "visualview/host/documents.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/sprite.h"

#include <SDL/SDL.h>

#include <mutex>

namespace {

constexpr const char* kGenericThumbnail = "thumbnails\\generic-tn.png";

// Serialises listener calls with the owners' cancels.
std::recursive_mutex& listenersLock() {
  // Recursive because cancelWorker holds it while cancel takes it again on the same thread.
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace

CThumbnailWorker::CThumbnailWorker(CResultDocument& document, int documentIndex, int width, int height,
                                   bool autoDelete)
    : CDaemon("ThumbnailWorker", autoDelete, true, false),
      documentIndex_(documentIndex),
      width_(width),
      height_(height) {
  // A failure here only leaves the path empty, and loadImage copes with that.
  try {
    defaultThumbnailPath_ = document.getDefaultThumbnailPath();
  } catch (...) {
  }
}

CThumbnailWorker::~CThumbnailWorker() { freePictures(); }

void CThumbnailWorker::setListener(CThumbnailWorkerListener* listener) {
  std::lock_guard<std::recursive_mutex> hold(listenersLock());
  listener_ = listener;
}

void CThumbnailWorker::clearListener() { setListener(nullptr); }

void CThumbnailWorker::cancel() {
  std::lock_guard<std::recursive_mutex> hold(listenersLock());
  // Set under the lock that deliver holds while it checks the flag, so a delivery is either
  // already pushed or sees the cancel.
  cancelled_ = true;
  listener_ = nullptr;
}

void CThumbnailWorker::cancelWorker(CThumbnailWorker** worker) {
  std::lock_guard<std::recursive_mutex> hold(listenersLock());
  if (worker && *worker) {
    (*worker)->cancel();
    *worker = nullptr;
  }
}

void CThumbnailWorker::tellFinished() {
  std::lock_guard<std::recursive_mutex> hold(listenersLock());
  if (listener_) listener_->workerFinished();
  listener_ = nullptr;
}

void CThumbnailWorker::freePictures() {
  // Both pointers may name one surface, which must be freed once.
  if (scaled_ && scaled_ != picture_) SDL_FreeSurface(scaled_);
  if (picture_) SDL_FreeSurface(picture_);
  picture_ = scaled_ = nullptr;
}

DWORD CThumbnailWorker::run() {
  if (!isCancelled()) {
    fetch();
    if (loaded_) {
      deliver();
    } else if (!isCancelled()) {
      loadGenericThumbnail();
      if (loaded_) deliver();
    }
  }
  // Reached after a cancel too, but cancel has cleared the listener, so nobody is called.
  tellFinished();
  return 0;
}

void CThumbnailWorker::loadImage(const std::string& path) {
  freePictures();
  CImageCache& cache = CImageCache::instance();
  try {
    if (!path.empty()) {
      picture_ = cache.load(path);
      if (picture_) {
        // Set only when the requested path itself loaded; a substitute leaves it false, and run
        // then goes on to the generic picture.
        loaded_ = true;
        // With the alpha flag off, a blit copies the alpha channel instead of blending by it.
        SDL_SetAlpha(picture_, 0, SDL_ALPHA_OPAQUE);
        SDL_Rect box{0, 0, static_cast<Uint16>(width_), static_cast<Uint16>(height_)};
        // Not in the display's format: the view thread's resize replaces
        // that format while workers run.
        scaled_ = scaleSurfaceRgba(picture_, box);
        if (scaled_) SDL_SetAlpha(scaled_, 0, SDL_ALPHA_OPAQUE);
        return;
      }
      picture_ = defaultThumbnailPath_.empty() ? nullptr : cache.load(defaultThumbnailPath_);
      return;
    }
    picture_ = cache.load(defaultThumbnailPath_.empty() ? std::string(kGenericThumbnail) : defaultThumbnailPath_);
  } catch (...) {
    // The throw may come after picture_ was set, so it is freed before being replaced.
    freePictures();
    try {
      picture_ = defaultThumbnailPath_.empty() ? nullptr : cache.load(defaultThumbnailPath_);
    } catch (...) {
      picture_ = nullptr;
    }
  }
}

void CThumbnailWorker::loadGenericThumbnail() { loadImage(kGenericThumbnail); }

void CThumbnailWorker::deliver() {
  // A cancel that came while the picture was read holds all the same: the
  // owner's widget, or whichever shows its index now, takes nothing more.
  std::lock_guard<std::recursive_mutex> hold(listenersLock());
  if (isCancelled()) {
    freePictures();
    return;
  }
  auto* result = new CThumbnailResult{picture_, scaled_, false};
  if (pushUserEvent(USER_EVENT_THUMBNAIL_READY, documentIndex_, nullptr, result, 0)) {
    // The event now owns the surfaces; clearing the pointers keeps the destructor from freeing
    // them.
    picture_ = scaled_ = nullptr;
  } else {
    // Deleting the result frees only the struct, so the surfaces are freed separately.
    delete result;
    freePictures();
  }
}
