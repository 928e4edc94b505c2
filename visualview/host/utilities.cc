#include "visualview/host/utilities.h"

#include "runtime/files.h"
#include "runtime/utf16.h"
#include "visualview/host/qdat.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/picturestream.h"

#include <SDL/SDL_image.h>

#include <cstdio>
#include <cstdlib>

namespace {

std::string g_userEmailPath;

}  // namespace

CDate parseIsoDateTime(const std::string& text) {
  int year = 0;
  int month = 0;
  int day = 0;
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int fraction = 0;
  int fields = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%d", &year, &month, &day, &hours, &minutes,
                           &seconds, &fraction);
  CDate result;
  if (fields < 6 || year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > static_cast<int>(daysInMonth(year, static_cast<unsigned>(month))) || hours < 0 || hours > 23 ||
      minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) {
    return result;
  }
  SYSTEMTIME universal{};
  universal.wYear = static_cast<WORD>(year);
  universal.wMonth = static_cast<WORD>(month);
  universal.wDay = static_cast<WORD>(day);
  universal.wHour = static_cast<WORD>(hours);
  universal.wMinute = static_cast<WORD>(minutes);
  universal.wSecond = static_cast<WORD>(seconds);
  if (!SystemTimeToVariantTime(&universal, &result.date)) {
    return result;
  }
  result.status = CDate::kValid;
  return toLocalTime(result);
}

void setUserEmailPath(const std::string& folder) { g_userEmailPath = folder; }

const std::string& userEmailPath() { return g_userEmailPath; }

MailClass classifyMail(const std::string& path, const std::string& contentType) {
  MailClass result;
  if (utf8ToUtf16(path).size() < 6) {
    return result;
  }
  const std::string suffix = path.substr(path.size() - 4);
  result.isMail = suffix == ".qzm" || suffix == ".eml" || contentType == "message/rfc822";
  if (result.isMail) {
    const std::string& folder = userEmailPath();
    result.isStored = path.compare(0, folder.size(), folder) == 0;
  }
  if (result.isStored) {
    result.isSent = getFileBaseName(path).rfind('s', 0) == 0;
  }
  return result;
}

std::string formatSizeText(const std::string& countText) {
  // Like the 32-bit reading, but 64 bits wide: leading digits, else 0.
  long long count = std::strtoll(countText.c_str(), nullptr, 10);
  if (count < 1024) {
    return std::to_string(count) + " bytes";
  }
  long long unit;
  const char* name;
  if (count < 1048576LL) {
    unit = 1024;
    name = " KB";
  } else if (count < 1073741824LL) {
    unit = 1048576;
    name = " MB";
  } else {
    unit = 1073741824LL;
    name = " GB";
  }
  long long whole = count / unit;
  long long tenth = (count % unit) * 10 / unit;  // the remainder is below 2^30: no overflow
  return std::to_string(whole) + "." + std::to_string(tenth) + name;
}

SDL_Surface* loadImageFromArchive(const std::string& path) {
  QDAT::Archive archive(viewDataFolder() + "qorLumoraQ.dat", false);
  QDAT::Stream* entry = archive.openEntry(path);
  if (!entry) {
    return nullptr;
  }
  SDL_RWops* stream = archivePictureStream(entry);
  if (!stream) {
    return nullptr;
  }
  std::string type = getFileExtension(path);
  return IMG_LoadTyped_RW(stream, 1, type.data());
}
