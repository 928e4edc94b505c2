/*
 * Loads pictures by path from the archive or, failing that, from disk, and keeps those of certain
 * folders in memory. Callers get a surface of their own, either a copy of the held one or the
 * freshly read one, and free it themselves. A background thread fills the cache with a fixed list
 * of pictures. The precache mutex guards that thread's running count and stop flag, separately
 * from the cache's own mutex.
 */
#include "visualview/toolkit/imagecache.h"

#include "platform/win/folders.h"
#include "runtime/daemon.h"
#include "visualview/host/utilities.h"

#include <SDL/SDL_image.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::mutex g_folderMutex;
std::string g_dataFolder;

// The match is exact on case and backslash: "images\a.png" is held, "images/a.png" is not.
bool isHeldFolder(const std::string& path) {
  for (const char* folder : {"images\\", "thumbnails\\", "glance\\"}) {
    if (path.rfind(folder, 0) == 0) {
      return true;
    }
  }
  return false;
}

bool isAbsolute(const std::string& path) {
  // Accepts a leading slash of either kind or a drive letter, as in "C:\a.png".
  return (!path.empty() && (path[0] == '\\' || path[0] == '/')) || (path.size() > 1 && path[1] == ':');
}

// The precache threads running and whether they are asked to stop: the
// view's shutdown ends them before SDL and the process go away.
std::mutex g_precacheMutex;
std::condition_variable g_precacheChanged;
int g_precacheRunning = 0;
bool g_precacheStop = false;

class CImagePrecacheThread : public CDaemon {
 public:
  CImagePrecacheThread() : CDaemon("ImagePrecacheThread", true, false, false) {}

 protected:
  DWORD run() override {
    {
      std::unique_lock<std::mutex> hold(g_precacheMutex);
      // Waits up to a second before loading, but a stop request ends the wait at once.
      g_precacheChanged.wait_for(hold, std::chrono::milliseconds(1000), [] { return g_precacheStop; });
    }
    for (const std::string& path : precachePaths()) {
      {
        // The lock is dropped while a picture loads, so a stop request takes effect after the
        // current picture at the latest. The break leaves just the loop, so the count below still
        // goes down.
        std::lock_guard<std::mutex> hold(g_precacheMutex);
        if (g_precacheStop) break;
      }
      precacheImage(path);
    }
    std::lock_guard<std::mutex> hold(g_precacheMutex);
    --g_precacheRunning;
    g_precacheChanged.notify_all();
    return 0;
  }
};

}  // namespace

std::string viewDataFolder() {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  if (g_dataFolder.empty()) {
    return folders::program() + "/share/lumora/visualview/";
  }
  return g_dataFolder;
}

void setViewDataFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  // Callers append file names directly, so a missing final slash is added: "data" becomes "data/".
  // An empty folder brings back the default.
  g_dataFolder = folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

CImageCache& CImageCache::instance() {
  static CImageCache cache;
  return cache;
}

CImageCache::~CImageCache() {
  for (auto& [path, surface] : held_) {
    SDL_FreeSurface(surface);
  }
}

size_t CImageCache::heldCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

// The caller must already hold `mutex_`, which cannot be locked twice by one thread; that is why
// load calls this and not find.
SDL_Surface* CImageCache::findLocked(const std::string& path) {
  auto it = held_.find(path);
  if (it == held_.end()) {
    return nullptr;
  }
  // Converting to the surface's own format makes a separate copy, so the caller may change or free
  // it without touching the held one.
  return SDL_ConvertSurface(it->second, it->second->format, 0);
}

SDL_Surface* CImageCache::find(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return findLocked(path);
}

// On true the cache owns the surface and frees it at the end. On false the path was already held
// and the surface stays with the caller.
bool CImageCache::insert(const std::string& path, SDL_Surface* surface) {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.emplace(path, surface).second;
}

SDL_Surface* CImageCache::read(const std::string& path) {
  ++reads_;
  SDL_Surface* surface = nullptr;
  try {
    surface = loadImageFromArchive(path);
  } catch (const std::exception&) {
    // No archive, or a damaged one: the disk may still have the picture.
  }
  if (surface) {
    return surface;
  }
  std::string file = path;
  // The archive was asked with the path as given; for the disk "images\a.png" becomes the data
  // folder followed by "images/a.png". Absolute paths are used unchanged.
  if (!isAbsolute(path)) {
    std::replace(file.begin(), file.end(), '\\', '/');
    file = viewDataFolder() + file;
  }
  return IMG_Load(file.c_str());
}

SDL_Surface* CImageCache::load(const std::string& path, bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.count(path)) {
      return findLocked(path);
    }
  }
  // Reading happens without the lock so that slow files do not block other threads. Two threads
  // may therefore read the same picture, which the emplace below settles.
  SDL_Surface* surface = read(path);
  if (!surface) {
    return nullptr;
  }
  if (!isHeldFolder(path) && !hold) {
    return surface;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_.emplace(path, surface).second) {
    return findLocked(path);
  }
  // Another thread held it first: this one's own surface goes to the caller.
  return surface;
}

const std::vector<std::string>& precachePaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> list;
    for (const char* name : {"mailIn.png", "mailInAttach.png", "mailOut.png", "mailOutAttach.png"}) {
      list.push_back(std::string("glance\\") + name);
    }
    for (const char* name : {"audio-tn.png", "email-tn.png", "generic-tn.png", "html-tn.gif", "image-tn.png",
                             "memo.gif", "message-sent.gif", "pdf-tn.png", "photoshop-tn.gif", "qzs-tn.gif",
                             "text-tn.png", "texturl.gif", "video-tn.png"}) {
      list.push_back(std::string("thumbnails\\") + name);
    }
    return list;
  }();
  return paths;
}

// The returned copy is not needed. This helps only for paths in the held folders, since load keeps
// no others by default.
void precacheImage(const std::string& path) {
  if (SDL_Surface* surface = CImageCache::instance().load(path)) {
    SDL_FreeSurface(surface);
  }
}

void startImagePrecacheThread() {
  {
    std::lock_guard<std::mutex> hold(g_precacheMutex);
    g_precacheStop = false;
    // Counted before the thread starts, so that a stop arriving in between waits for it.
    ++g_precacheRunning;
  }
  auto* thread = new CImagePrecacheThread;
  if (thread->start(nullptr, THREAD_PRIORITY_NORMAL) == 0) {
    delete thread;
    std::lock_guard<std::mutex> hold(g_precacheMutex);
    --g_precacheRunning;
  }
}

// Returns false if threads are still running when `bound` runs out. The stop flag stays set until
// startImagePrecacheThread clears it.
bool stopImagePrecache(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> hold(g_precacheMutex);
  g_precacheStop = true;
  g_precacheChanged.notify_all();
  return g_precacheChanged.wait_for(hold, bound, [] { return g_precacheRunning == 0; });
}
