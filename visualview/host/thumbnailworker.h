// The worker thread that loads a document's picture away from the view
// thread and hands it over as user event 13 (`USER_EVENT_THUMBNAIL_READY`,
// value the document index, payload a new `CThumbnailResult`). Workers are
// made on the view thread with the delete-on-exit flag and delete
// themselves when their thread ends.
//
// Listeners: `workerFinished` is called on the worker's thread under one
// process-wide lock, which owners also take to cancel a worker
// (`cancelWorker`): an owner that cancelled its worker is never called
// back, and never cancels a worker that has told it that it finished.
#pragma once

#include "runtime/daemon.h"

#include <atomic>
#include <string>

struct SDL_Surface;
class CResultDocument;

// What user event 13 carries: the receiver sets `taken` for the pictures it
// keeps; the rest are freed after the broadcast. `scaled` is in the fixed
// RGBA format (createRgbaSurface), never the display's.
struct CThumbnailResult {
  SDL_Surface* picture = nullptr;
  SDL_Surface* scaled = nullptr;
  bool taken = false;
};

class CThumbnailWorkerListener {
 public:
  // On the worker's thread, when its run ends.
  virtual void workerFinished() = 0;

 protected:
  virtual ~CThumbnailWorkerListener() = default;
};

class CThumbnailWorker : public CDaemon {
 public:
  CThumbnailWorker(CResultDocument& document, int documentIndex, int width, int height, bool autoDelete);
  ~CThumbnailWorker() override;

  void setListener(CThumbnailWorkerListener* listener);
  void clearListener();
  // The owner gives the worker up: nothing more is delivered or told.
  virtual void cancel();

  // Cancels `*worker` when set and forgets it, under the listeners' lock.
  static void cancelWorker(CThumbnailWorker** worker);

 protected:
  DWORD run() override;
  virtual void fetch() = 0;
  void loadImage(const std::string& path);
  void loadGenericThumbnail();
  void deliver();
  bool isCancelled() const { return cancelled_.load(); }
  const std::string& defaultThumbnailPath() const { return defaultThumbnailPath_; }
  // Tells the listener, if any, that the worker is done.
  void tellFinished();

 private:
  void freePictures();

  CThumbnailWorkerListener* listener_ = nullptr;  // under the listeners' lock
  std::string defaultThumbnailPath_;
  int documentIndex_;
  SDL_Surface* picture_ = nullptr;
  SDL_Surface* scaled_ = nullptr;
  bool loaded_ = false;
  std::atomic<bool> cancelled_{false};
  int width_;
  int height_;
};
