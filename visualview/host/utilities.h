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
// Paths compare exactly, the mail folder too.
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
