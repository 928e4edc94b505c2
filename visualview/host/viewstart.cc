#include "visualview/host/viewstart.h"

#include "platform/com/com.h"
#include "settings/qorproperties.h"
#include "visualview/host/documentstate.h"
#include "visualview/host/roster.h"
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

namespace {

std::mutex g_overrideLock;
std::string g_overridePath;
bool g_override = false;

bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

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
  if (picture) SDL_FreeSurface(picture);
  return loaded;
}

CImageBackground* readBackgroundStyle(SDL_Surface* picture, const std::string& style) {
  bool overrideSkin;
  {
    std::lock_guard<std::mutex> hold(g_overrideLock);
    overrideSkin = g_override;
  }
  picture = loadBackgroundOverride(picture);
  const std::string chosen =
      overrideSkin ? readUserAttribute("view/viewer[@name='x']/background", "style", "stretched") : style;
  return new CImageBackground(picture, chosen == "stretched" ? CImageBackground::kStretched
                                                              : CImageBackground::kTiled);
}

CRootFrame* initView(SDL_Surface* screen) {
  CRosterDocument::get();
  std::string imagePath = readUserAttribute("view/viewer[@name='x']/background", "image", "");
  const bool overrideSkin = readUserAttribute("view/viewer[@name='x']/background", "override-skin", "") == "true";
  if (overrideSkin && imagePath.empty()) imagePath = "backgrounds\\background.jpg";
  createCursors();
  startAnimationHeartbeat();
  if (arrowCursor) SDL_SetCursor(arrowCursor);
  createSharedSurfaces();
  startDocumentStateMonitor();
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
  CRosterDocument::release();
}
