// Images by path: first from the resource archive, then from disk below
// the view's data folder; the images of "images\", "thumbnails\" and
// "glance\" (and any the caller asks to hold) are held, and every request
// for them is answered with a copy. One process-wide map under one lock;
// decoding runs outside it.
#pragma once

#include <SDL/SDL.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class CImageCache {
 public:
  static CImageCache& instance();

  // A new surface, owned by the caller, or null.
  SDL_Surface* load(const std::string& path, bool hold = false);
  // A copy of the held surface, or null.
  SDL_Surface* find(const std::string& path);
  // Takes the surface unless the path has one already.
  bool insert(const std::string& path, SDL_Surface* surface);

  // How many times the archive and disk were read (for the tests).
  int reads() const { return reads_; }
  size_t heldCount();
  ~CImageCache();

 private:
  CImageCache() = default;
  SDL_Surface* findLocked(const std::string& path);
  SDL_Surface* read(const std::string& path);

  std::mutex mutex_;
  std::map<std::string, SDL_Surface*> held_;
  std::atomic<int> reads_{0};
};

// The folder of the view's resource archive and built-in pictures, ending
// in "/": share/lumora/visualview/ of the install prefix unless set.
std::string viewDataFolder();
void setViewDataFolder(const std::string& folder);

// Starts the thread that loads the first glances' and thumbnails' pictures
// one second from now.
void startImagePrecacheThread();
// Asks every precache thread to stop after its current picture and waits
// for them at most `bound`; true when none runs any more.
bool stopImagePrecache(std::chrono::milliseconds bound);
// The seventeen paths it loads, in order.
const std::vector<std::string>& precachePaths();
void precacheImage(const std::string& path);
