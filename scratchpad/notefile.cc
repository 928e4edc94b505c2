#include "scratchpad/notefile.h"

#include "runtime/documentcommandline.h"

#include <glib.h>

#include <algorithm>
#include <regex>

namespace scratchpad {

const char kNewNoteHtml[] =
    "<html>\r\n\t<Head>\r\n\t\t<Title></Title>\r\n\t</Head>\r\n\t<Body>\r\n"
    "\t\t<DIV>&nbsp;</DIV>\r\n\t</Body>\r\n</html>\r\n";

namespace {

std::string formatted(const std::tm& time, const char* format) {
  char text[64];
  const size_t n = strftime(text, sizeof text, format, &time);
  return std::string(text, n);
}

}  // namespace

DefaultNames makeDefaultNames(const std::tm& localTime) {
  DefaultNames names;
  names.fileName = "L-Note-" + formatted(localTime, "%Y%b%d-%H%M%S") + ".qzpd";
  names.subject = "L-Note " + formatted(localTime, "%Y %b %d - %H:%M:%S");
  names.exportName = "L-Note_" + formatted(localTime, "%Y-%b-%d_%H%M%S");
  return names;
}

std::string offeredName(bool exportAsHtml, const std::string& subject, const std::string& currentFileName,
                        const std::string& defaultExportName) {
  std::string name = currentFileName;
  if (exportAsHtml) {
    name = QOR::trimWhiteSpace(subject);
    if (name.empty()) name = defaultExportName;
  }
  std::replace(name.begin(), name.end(), ':', '-');
  return name;
}

std::string noteFileText(const std::string& documentHtml) {
  // Declarations of another character set would misname the UTF-8 bytes.
  static const std::regex declaration(
      "<meta\\s[^>]*(charset\\s*=|http-equiv\\s*=\\s*[\"']?content-type)[^>]*>",
      std::regex::icase);
  std::string text = std::regex_replace(documentHtml, declaration, "");
  static const std::regex head("<head(\\s[^>]*)?>", std::regex::icase);
  std::smatch match;
  if (std::regex_search(text, match, head))
    text.insert(size_t(match.position(0) + match.length(0)), "<meta charset=\"utf-8\">");
  else
    text = "<meta charset=\"utf-8\">" + text;
  return text;
}

HRESULT writeNoteFile(const std::string& path, const std::string& text) {
  GError* error = nullptr;
  if (g_file_set_contents(path.c_str(), text.data(), gssize(text.size()), &error)) return S_OK;
  const bool denied = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_ACCES) ||
                      g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_PERM) ||
                      g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_ROFS);
  g_error_free(error);
  return denied ? E_ACCESSDENIED : E_FAIL;
}

}  // namespace scratchpad
