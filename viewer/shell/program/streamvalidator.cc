/*
 * Trims, checks and shortens the text of stream names and descriptions, and shows the warning box.
 */
#include "viewer/shell/program/streamvalidator.h"

#include "platform/ui/dialog.h"

namespace streamnames {

std::string uniqueMessage(const std::string& name) {
  return "A Stream with name " + name + " already exisits. Please choose a different name.";
}

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  // Empty or all-blank text ends here, since substr would throw on npos.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Each control character becomes its own blank, so an inner "\r\n" leaves two.
std::string clean(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return trim(out);
}

bool hasForbiddenCharacter(const std::string& name) {
  return name.find_first_of("\\/:*?\"<>|") != std::string::npos;
}

// Bytes of the form 10xxxxxx continue a character, so cutting "éa" to 1 keeps two bytes.
std::string cut(const std::string& text, size_t count) {
  size_t at = 0;
  for (size_t n = 0; at < text.size() && n < count; ++n) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

void warn(HWND owner, const std::string& text, const char* caption) {
  MessageBoxW(owner, text.c_str(), caption, MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace streamnames
