/*
 * Turns a document path into display text by trying three rules in turn: a fixed phrase chosen by
 * extension, an archive phrase built from the path below the archives folder, and last a cut
 * through the path's middle. It works on the strings alone and opens no file.
 */
#include "console/displayname.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace {

// The first occurrence of `extension` ends exactly at the end of `path`.
bool endsWithFirst(const std::string& path, const std::string& extension) {
  const size_t at = path.find(extension);
  return at != std::string::npos && at + extension.size() == path.size();
}

// Keeps the start and the end of the path. With a budget of 20, "/home/user/docs/report.txt" (26
// characters) keeps the tail "/report.txt" (11), which leaves room for 6 beside the dots; the last
// slash within that is at 5, so the result is "/home/.../report.txt". A budget of zero or less
// returns the whole path.
std::string shortened(const std::string& path, int budget) {
  const long length = long(path.size());
  if (budget <= 0 || budget >= length) return path;
  const size_t lastSlash = path.rfind('/');
  const long tailLength = lastSlash == std::string::npos ? 20 : length - long(lastSlash);
  const long most = long(std::floor(0.8 * budget));
  const std::string tail = path.substr(size_t(length - std::min(tailLength, most)));
  const long room = std::max(0L, budget - long(tail.size() + 3));
  long cut = 0;
  for (size_t at = path.find('/', 1); at != std::string::npos && long(at) <= room; at = path.find('/', at + 1))
    cut = long(at);
  const std::string head = cut < 1 ? path.substr(0, size_t(room)) : path.substr(0, size_t(cut + 1));
  return head + "..." + tail;
}

}  // namespace

std::string console::getDocumentDisplayName(const std::string& path, int budget,
                                            const std::string& archivesFolder) {
  static const std::pair<const char*, const char*> kKinds[] = {
      {".qzm", "Email messages."}, {".qzevent", "Appointments & Events."}, {".qzcontact", "Contacts."},
      {".qztask", "Tasks."},       {".qzpim", "PIM documents."},           {".qzpd", "L-Notes."},
      {".qzitem", "Feeds."},       {".qznote", "Notes."}};
  for (const auto& [extension, text] : kKinds)
    if (endsWithFirst(path, extension)) return text;
  const std::string& folder = archivesFolder;
  // Only a shadow file inside the archives folder has the parts the rule
  // cuts out; any other is shortened like other documents.
  if (endsWithFirst(path, ".qzarc") && path.size() > folder.size() &&
      path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
    const size_t a = folder.size(), l = path.size();
    if (a + 8 >= l) return "Archive File";
    // Drops the slash after the folder and the 6 characters of ".qzarc": with the folder "/arc",
    // "/arc/work/a/b.qzarc" leaves "work/a/b", which becomes "'WORK' archive file /a/b".
    const std::string rel = path.substr(a + 1, l - a - 7);
    const size_t slash = rel.find('/');
    if (slash == std::string::npos) return "Archive file " + rel;
    std::string archive = rel.substr(0, slash);
    std::transform(archive.begin(), archive.end(), archive.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    return "'" + archive + "' archive file " + rel.substr(slash);
  }
  return shortened(path, budget);
}
