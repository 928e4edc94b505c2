/*
 * Brings up and tears down the process-wide services behind the view, and reads and writes the
 * user settings that steer them. Each settings call creates its own COM properties object and
 * turns a failure into a fallback value or a quiet return, so an unreachable settings server does
 * not stop the start. initView stores the background choice in two globals under g_overrideLock,
 * and readBackgroundStyle reads them later to pick the picture and its layout. shutdownView stops
 * the background work before it frees the surfaces, cursors and fonts.
 */
#include "visualview/host/viewstart.h"

#include "indexsvc/qorlumorasvc.h"
#include "platform/com/com.h"
#include "runtime/document.h"
#include "settings/qorproperties.h"
#include "visualview/host/documents.h"
#include "visualview/host/documentstate.h"
#include "visualview/host/roster.h"
#include "visualview/host/utilities.h"
#include "visualview/toolkit/animation.h"
#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/views/card.h"
#include "visualview/views/hiddensound.h"
#include "visualview/views/mainframe.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>

namespace {

// Guards the path and the flag as a pair, so one hold of the lock sees both from the same call of
// setBackgroundOverride.
std::mutex g_overrideLock;
std::string g_overridePath;
bool g_override = false;

bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// A failed HRESULT and a thrown _com_error both end in `fallback`. An attribute that is read
// successfully but is empty comes back empty, not as the fallback.
std::string readUserAttribute(const std::string& xpath, const std::string& attribute, const std::string& fallback) {
  try {
    IPropertiesPtr properties;
    if (FAILED(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL)) || !properties) return fallback;
    BSTR value;
    if (FAILED(properties->getAttributeByPath(xpath.c_str(), attribute.c_str(), &value))) return fallback;
    return std::string(value);
  } catch (const _com_error&) {
    return fallback;
  }
}

std::string readUserXPath(const std::string& xpath, const std::string& fallback) {
  try {
    IqorPropertiesPtr properties;
    if (FAILED(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL)) || !properties) return fallback;
    VARIANT value;
    if (FAILED(properties->getXPath(xpath.c_str(), _variant_t(fallback.c_str()), &value))) return fallback;
    // Converting the VARIANT to text can itself throw _com_error, so it stays inside the try.
    return _bstr_t(value).str();
  } catch (const _com_error&) {
    return fallback;
  }
}

bool writeUserAttribute(const std::string& xpath, const std::string& attribute, const std::string& value) {
  try {
    IPropertiesPtr properties;
    if (FAILED(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL)) || !properties) return false;
    return SUCCEEDED(properties->setAttributeByPath(xpath.c_str(), attribute.c_str(), value.c_str()));
  } catch (const _com_error&) {
    return false;
  }
}

void setBackgroundOverride(const std::string& imagePath, bool overrideSkin) {
  std::lock_guard<std::mutex> hold(g_overrideLock);
  g_overridePath = imagePath;
  g_override = overrideSkin;
}

// Takes over `picture`: the caller must go on with the returned surface alone, since the old one
// may be freed. A stored backgrounds\background.jpg is checked as viewDataFolder() followed by
// backgrounds/background.jpg; a path starting with a slash is checked where it stands. The cache
// is given the path as stored.
SDL_Surface* loadBackgroundOverride(SDL_Surface* picture) {
  std::string path;
  {
    std::lock_guard<std::mutex> hold(g_overrideLock);
    if (!g_override) return picture;
    path = g_overridePath;
  }
  std::string file = path;
  for (char& c : file) {
    if (c == '\\') c = '/';
  }
  if (!file.empty() && file[0] != '/') file = viewDataFolder() + file;
  if (!fileExists(file)) return picture;
  SDL_Surface* loaded = CImageCache::instance().load(path);
  if (!loaded) return picture;
  // Freed only once the replacement is in hand, so a file that is missing or fails to load still
  // leaves the caller its picture.
  if (picture) SDL_FreeSurface(picture);
  return loaded;
}

CImageBackground* readBackgroundStyle(SDL_Surface* picture, const std::string& style) {
  bool overrideSkin;
  {
    // Held just for the copy: loadBackgroundOverride locks the same non-recursive mutex, so
    // calling it under this hold would deadlock.
    std::lock_guard<std::mutex> hold(g_overrideLock);
    overrideSkin = g_override;
  }
  picture = loadBackgroundOverride(picture);
  // The match is exact: "stretched" stretches, while any other text, such as "Stretched", tiles.
  // With the override on and no style stored, the fallback makes it stretched.
  const std::string chosen =
      overrideSkin ? readUserAttribute("view/viewer[@name='x']/background", "style", "stretched") : style;
  return new CImageBackground(picture, chosen == "stretched" ? CImageBackground::kStretched
                                                              : CImageBackground::kTiled);
}

namespace {

// The user's stored-mail folder as the settings server names it; empty
// when it cannot be asked, which leaves no document taken for stored mail.
std::string askUserEmailPath() {
  try {
    IPropertiesPtr properties;
    if (FAILED(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL)) || !properties) return {};
    BSTR folder;
    if (FAILED(properties->getUserEmailPath(&folder))) return {};
    return std::string(folder);
  } catch (const _com_error&) {
    return {};
  }
}

// The installation's application-data folder as its settings name it: the
// thumbnail files are looked up where the thumbnail service files them.
// Without an answer the process's own folder stays.
void adoptApplicationDataFolder() {
  try {
    IqorPropertiesPtr system;
    if (FAILED(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL)) || !system) return;
    BSTR folder;
    if (FAILED(system->getApplicationDataPath(&folder))) return;
    const std::string path = folder;
    if (path.empty()) return;
    // The lambda holds its own copy of the path because the resolver outlives this function.
    setApplicationDataPathResolver([path]() -> std::optional<std::string> { return path; });
  } catch (const _com_error&) {
  }
}

IMimeTypesPtr createMimeTypes() {
  IMimeTypesPtr mimeTypes;
  if (FAILED(mimeTypes.CreateInstance(CLSID_MimeTypes, nullptr, CLSCTX_ALL)) || !mimeTypes) return nullptr;
  if (FAILED(OleRun(mimeTypes.GetInterfacePtr()))) return nullptr;
  return mimeTypes;
}

}  // namespace

CRootFrame* initView(SDL_Surface* screen) {
  CRosterDocument::get();
  adoptApplicationDataFolder();
  setUserEmailPath(askUserEmailPath());
  std::string imagePath = readUserAttribute("view/viewer[@name='x']/background", "image", "");
  // Only the exact text "true" turns the override on; a missing attribute reads as off.
  const bool overrideSkin = readUserAttribute("view/viewer[@name='x']/background", "override-skin", "") == "true";
  if (overrideSkin && imagePath.empty()) imagePath = "backgrounds\\background.jpg";
  setViewMimeTypes(nullptr);
  setViewMimeTypes(createMimeTypes());
  createCursors();
  startAnimationHeartbeat();
  if (arrowCursor) SDL_SetCursor(arrowCursor);
  createSharedSurfaces();
  startDocumentStateMonitor();
  // Stored before the precache thread and the frame start, so a background read from then on sees
  // the user's choice instead of the initial "off".
  setBackgroundOverride(imagePath, overrideSkin);
  startImagePrecacheThread();
  auto* frame = new CMainFrame(screen);
  frame->prepare();
  return frame;
}

void shutdownView() {
  stopAnimationHeartbeat();
  stopDocumentStateMonitor();
  stopImagePrecache(std::chrono::seconds(10));
  // The widgets' picture workers, cancelled or woken by now, still decode
  // and post: SDL's queue, its surfaces and the process outlive them.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (CDocumentStateWorker::liveCount() > 0 && std::chrono::steady_clock::now() < bound) SDL_Delay(5);
  freeSharedSurfaces();
  freeStretchedBackgrounds();
  freeHiddenSound();
  freeCursors();
  freeFonts();
  CRosterDocument::release();
  setViewMimeTypes(nullptr);
}
