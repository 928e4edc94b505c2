/*
 * Turns the command line into a single option by cutting it at separators and comparing each piece
 * with a table, and passes the second user's text through from oneUserMessage.
 */
#include "tray/trayprogram.h"

#include "runtime/oneuser.h"

#include <strings.h>

namespace trayprogram {

Option parseCommandLine(const std::string& commandLine) {
  static const struct {
    const char* token;
    Option option;
  } kOptions[] = {{"UnregServer", Option::UnregServer},
                  {"RegServer", Option::RegServer},
                  {"install", Option::Install},
                  {"viewer", Option::Viewer},
                  {"quiet", Option::Quiet}};
  size_t start = 0;
  // A start equal to the size is allowed: the last piece is then empty, matches nothing and ends
  // the loop. For "/unknown/Install" the pieces are "", "unknown" and "Install".
  while (start <= commandLine.size()) {
    const size_t end = commandLine.find_first_of("-/", start);
    std::string token = commandLine.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Blanks between options belong to no token.
    const size_t first = token.find_first_not_of(" \t");
    const size_t last = token.find_last_not_of(" \t");
    token = first == std::string::npos ? std::string() : token.substr(first, last - first + 1);
    for (const auto& o : kOptions)
      if (strcasecmp(token.c_str(), o.token) == 0) return o.option;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Option::None;
}

std::string otherUserMessage(const std::string& name, const std::string& domain) {
  return oneUserMessage(name, domain);
}

}  // namespace trayprogram
