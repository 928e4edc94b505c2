/*
 * Turns stored document data into what the view shows: local times, size texts, mail flags,
 * archive pictures and file icons. The functions are independent apart from two pieces of shared
 * state. The mail folder must be set before classifyMail can report stored mail, and file icons go
 * through the image cache, keyed by extension. Bad input mostly yields an invalid date, an empty
 * text, a null or a stock picture.
 */
#include "visualview/host/utilities.h"

#include "platform/ui/shlobj.h"
#include "runtime/files.h"
#include "runtime/utf16.h"
#include "visualview/host/qdat.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/picturestream.h"
#include "visualview/toolkit/textwidgets.h"

#include <SDL/SDL_image.h>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <unistd.h>

namespace {

// Empty until setUserEmailPath is called; classifyMail then finds no mail stored or sent.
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
  // The fraction is optional and its value is dropped: "2024-03-05T14:07:09" fills six fields,
  // which is enough.
  int fields = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%d", &year, &month, &day, &hours, &minutes,
                           &seconds, &fraction);
  CDate result;
  // The month is tested before the day, so daysInMonth is only asked about months 1 to 12.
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
  // Marked valid only once the conversion has worked; the earlier returns hand back the date as it
  // was constructed.
  result.status = CDate::kValid;
  return toLocalTime(result);
}

void setUserEmailPath(const std::string& folder) { g_userEmailPath = folder; }

const std::string& userEmailPath() { return g_userEmailPath; }

MailClass classifyMail(const std::string& path, const std::string& contentType) {
  MailClass result;
  // Six UTF-16 units take at least six bytes in UTF-8, so taking the last four bytes below cannot
  // run off the front. Shorter paths are not mail, whatever their content type.
  if (utf8ToUtf16(path).size() < 6) {
    return result;
  }
  const std::string suffix = path.substr(path.size() - 4);
  // The suffix test is case-sensitive: "a12.EML" counts as mail only through its content type.
  result.isMail = suffix == ".qzm" || suffix == ".eml" || contentType == "message/rfc822";
  if (result.isMail) {
    // Only what lies inside the folder: no folder known means no stored
    // mail, and a sibling folder whose name merely begins like it holds
    // none either (deleting stored mail deletes the message behind it).
    const std::string& folder = userEmailPath();
    result.isStored = !folder.empty() && isPathUnder(folder, path, true);
  }
  if (result.isStored) {
    // Searching back from position 0 tests the first character alone: "s12.qzm" is sent, "as1.qzm"
    // is not.
    result.isSent = getFileBaseName(path).rfind('s', 0) == 0;
  }
  return result;
}

std::string formatSizeText(const std::string& countText) {
  // Like the 32-bit reading, but 64 bits wide: leading digits, else 0.
  long long count = std::strtoll(countText.c_str(), nullptr, 10);
  // Negative counts end here as well, so "-5" gives "-5 bytes".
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
  // Cut off, not rounded. 1536 leaves 512, and 5120 / 1024 gives 5, so "1.5 KB"; 1048575 gives
  // "1023.9 KB" and never "1024.0 KB".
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
  // The 1 makes the loader close the stream, which happens before the local archive is destroyed
  // on return.
  return IMG_LoadTyped_RW(stream, 1, type.data());
}

std::string formatDate(const CDate& date, const char* format) {
  if (date.status != CDate::kValid) return {};
  SYSTEMTIME st;
  if (!VariantTimeToSystemTime(date.date, &st)) return {};
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  // Sunday is 0. Day 0 gives 11 % 7 = 4, Thursday; 11 is 4 plus a full week, which keeps the sum
  // positive for days before 1970, where the remainder is negative: day -1 gives 10 % 7 = 3.
  tm.tm_wday = int(daysFromCivil(st.wYear, st.wMonth, st.wDay) % 7 + 11) % 7;  // 1970-01-01 was a Thursday
  tm.tm_isdst = -1;
  // A locale object of its own leaves the process-wide locale alone; "C" steps in when the
  // environment names a locale that is not installed.
  locale_t locale = newlocale(LC_TIME_MASK, "", nullptr);
  if (!locale) locale = newlocale(LC_TIME_MASK, "C", nullptr);
  char text[256];
  // A text too long for the buffer returns length 0, and so an empty string.
  const size_t length = strftime_l(text, sizeof text, format, &tm, locale);
  freelocale(locale);
  return std::string(text, length);
}

namespace {

constexpr char kDocumentGlyph[] = "glance\\doc.gif";

SDL_Surface* iconOfPng(const std::string& png) {
  // The stream reads the string's bytes in place, so png must outlive the decoding.
  SDL_RWops* rw = SDL_RWFromConstMem(png.data(), int(png.size()));
  if (!rw) return nullptr;
  SDL_Surface* decoded = IMG_LoadTyped_RW(rw, 1, const_cast<char*>("PNG"));
  if (!decoded) return nullptr;
  SDL_Surface* icon = SDL_CreateRGBSurface(SDL_SWSURFACE, decoded->w, decoded->h, 32, 0x000000FF, 0x0000FF00,
                                           0x00FF0000, 0xFF000000);
  if (!icon) {
    SDL_FreeSurface(decoded);
    return nullptr;
  }
  // Every pixel as it is (no blending), then transparency as the view's
  // colour key.
  SDL_SetAlpha(decoded, 0, 255);
  SDL_BlitSurface(decoded, nullptr, icon, nullptr);
  SDL_FreeSurface(decoded);
  if (SDL_MUSTLOCK(icon)) SDL_LockSurface(icon);
  for (int y = 0; y < icon->h; ++y) {
    // The pitch is the row length in bytes and may exceed the width times four, so each row is
    // found through it.
    auto* row = reinterpret_cast<Uint32*>(static_cast<Uint8*>(icon->pixels) + y * icon->pitch);
    for (int x = 0; x < icon->w; ++x) {
      Uint8 r, g, b, a;
      SDL_GetRGBA(row[x], icon->format, &r, &g, &b, &a);
      // Only fully transparent pixels take the key colour; partly transparent ones keep their
      // colour and alpha.
      if (a == 0) row[x] = SDL_MapRGBA(icon->format, 255, 0, 255, 0);
    }
  }
  if (SDL_MUSTLOCK(icon)) SDL_UnlockSurface(icon);
  return icon;
}

}  // namespace

SDL_Surface* getFileIconSurface(const std::string& path) {
  // Checked before the cache, so a missing file gets the document picture even when its extension
  // has an icon held.
  if (path.empty() || access(path.c_str(), F_OK) != 0) return CImageCache::instance().load(kDocumentGlyph);
  const std::string ext = getFileExtension(path);
  const bool shared = ext != "exe" && ext != "dll" && ext != "ico" && ext != "url";
  if (shared) {
    if (SDL_Surface* held = CImageCache::instance().find(ext)) return held;
  }
  std::string png;
  int width = 0, height = 0;
  SDL_Surface* icon = GetFileSmallIcon(path, &png, &width, &height) ? iconOfPng(png) : nullptr;
  if (!icon) return CImageCache::instance().load(kDocumentGlyph);
  // Once inserted, the icon itself is not returned; the caller gets what the cache finds. An icon
  // that is not shared, or that the cache refuses, goes straight to the caller.
  if (shared && CImageCache::instance().insert(ext, icon)) {
    SDL_Surface* copy = CImageCache::instance().find(ext);
    return copy ? copy : CImageCache::instance().load(kDocumentGlyph);
  }
  return icon;
}

void exploreDocument(const std::string& path) { viewShell().exploreDocument(path); }
