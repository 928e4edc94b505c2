// Small functions the view shares: document times, mail stubs, byte counts
// for people.
#pragma once

#include "visualview/toolkit/localtime.h"

#include <string>

// The document time text "YYYY-MM-DDThh:mm:ss[.fraction]", universal time,
// as a local date; bad text gives an invalid date.
CDate parseIsoDateTime(const std::string& text);

struct MailClass {
  bool isMail = false;
  bool isSent = false;
  bool isStored = false;
};
// Paths compare exactly, the mail folder too; stored mail lies below the
// mail folder, and without one no mail is stored.
MailClass classifyMail(const std::string& path, const std::string& contentType);

// The user's stored-mail folder, set at view start-up.
void setUserEmailPath(const std::string& folder);
const std::string& userEmailPath();

// "512 bytes", "1.5 KB", "1023.9 KB", "1.0 MB", "5.0 GB". The count is read
// as a 64-bit integer (leading blanks, a sign, digits; anything else ends
// it), so sizes of 2 GiB and more are written right.
std::string formatSizeText(const std::string& countText);

struct SDL_Surface;
// The picture stored under `path` ("\" read as "/") in the view's archive,
// "qorLumoraQ.dat" in the view's data folder, decoded by the path's
// extension; null when the entry is missing or cannot be decoded. A
// missing or damaged archive raises QDAT::Exception.
SDL_Surface* loadImageFromArchive(const std::string& path);

// A date shown to the user, in the user's locale (LC_TIME of the
// environment): "%x %X" in tables and details, "%c" for calendar events.
// Empty for an invalid date.
std::string formatDate(const CDate& date, const char* format);

// The small icon of a file as a new 32-bit surface with alpha (the colour
// key 0xFF00FF where it is transparent), owned by the caller. Icons are
// shared per extension through the image cache, except for programs,
// libraries, icons and links, which have their own; a missing file, or
// one the desktop has no icon for, gives the picture "glance\doc.gif".
SDL_Surface* getFileIconSurface(const std::string& path);

// Shows the document in the file manager, selected in its folder; a
// failure is told to the user ("Failed to explore document.").
void exploreDocument(const std::string& path);
