/*
 * Builds the names a note is offered under, prepares the editor's HTML for disk and writes it. In
 * noteFileText, findTag locates each meta tag, declaresCharset decides whether it is dropped, and
 * one UTF-8 declaration is then inserted. When an unattended save must not replace a file,
 * takeFreeName runs first and leaves an empty file, which writeNoteFile then fills. The functions
 * share no state, but takeFreeName reports its failures through errno.
 */
#include "scratchpad/notefile.h"

#include "runtime/documentcommandline.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace scratchpad {

const char kNewNoteHtml[] =
    "<html>\r\n\t<Head>\r\n\t\t<Title></Title>\r\n\t</Head>\r\n\t<Body>\r\n"
    "\t\t<DIV>&nbsp;</DIV>\r\n\t</Body>\r\n</html>\r\n";

namespace {

// A result that does not fit in the 64 bytes makes strftime return 0, so the caller gets an empty
// string. The month from %b follows the program's locale.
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
  // A subject holding a time is the usual case: "Call 14:15" is offered as "Call 14-15".
  std::replace(name.begin(), name.end(), ':', '-');
  return name;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Where `word` (lower case) stands at `at`, in any letter case.
bool wordAt(const std::string& text, size_t at, std::string_view word) {
  // The first test must come before the subtraction, which would wrap round to a huge size if `at`
  // lay past the end.
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lowerAscii(text[at + i]) != word[i]) return false;
  return true;
}

size_t skipSpaces(const std::string& text, size_t at, size_t end) {
  while (at < end && isSpace(text[at])) ++at;
  return at;
}

// A tag "<name" followed by white space (or, when `bare`, by ">" too),
// found from `from`: its start and the end just after its ">"; npos when
// there is none.
std::pair<size_t, size_t> findTag(const std::string& text, std::string_view name, bool bare, size_t from) {
  for (size_t at = text.find('<', from); at != std::string::npos; at = text.find('<', at + 1)) {
    const size_t after = at + 1 + name.size();
    if (!wordAt(text, at + 1, name) || after >= text.size()) continue;
    // Keeps longer names out: in "<header>" the character after "head" is "e", so the search moves
    // on.
    if (!isSpace(text[after]) && !(bare && text[after] == '>')) continue;
    const size_t close = text.find('>', after);
    // With no ">" from here to the end, no later tag could be closed either, so the search stops.
    if (close == std::string::npos) return {std::string::npos, std::string::npos};
    return {at, close + 1};
  }
  return {std::string::npos, std::string::npos};
}

// A meta tag's text that declares a character set.
bool declaresCharset(const std::string& text, size_t begin, size_t end) {
  for (size_t at = begin; at < end; ++at) {
    if (wordAt(text, at, "charset")) {
      const size_t next = skipSpaces(text, at + 7, end);
      if (next < end && text[next] == '=') return true;
    } else if (wordAt(text, at, "http-equiv")) {
      size_t next = skipSpaces(text, at + 10, end);
      if (next >= end || text[next] != '=') continue;
      next = skipSpaces(text, next + 1, end);
      if (next < end && (text[next] == '"' || text[next] == '\'')) ++next;
      // A content-type tag counts even when it names no charset; 12 is the length of
      // "content-type".
      if (next < end && wordAt(text, next, "content-type") && next + 12 <= end) return true;
    }
  }
  return false;
}

}  // namespace

// The tags are scanned by hand: a regular expression engine that recurses
// per character runs out of stack on a long attribute (a data: address).
std::string noteFileText(const std::string& documentHtml) {
  // Declarations of another character set would misname the UTF-8 bytes.
  std::string text;
  text.reserve(documentHtml.size() + 32);
  size_t copied = 0;
  for (size_t from = 0;;) {
    const auto [begin, end] = findTag(documentHtml, "meta", false, from);
    if (begin == std::string::npos) break;
    // The range leaves out "<meta" (5 characters) and the closing ">".
    if (declaresCharset(documentHtml, begin + 5, end - 1)) {
      // `copied` is where the text not yet taken over begins. With a dropped tag at 10 to 30 and a
      // kept one at 40 to 60, this appends 0 to 10, and the final append takes everything from 30.
      text.append(documentHtml, copied, begin - copied);
      copied = end;
    }
    from = end;
  }
  text.append(documentHtml, copied, std::string::npos);
  static constexpr char kDeclaration[] = "<meta charset=\"utf-8\">";
  const size_t head = findTag(text, "head", true, 0).second;
  if (head != std::string::npos)
    text.insert(head, kDeclaration);
  else
    text.insert(0, kDeclaration);
  return text;
}

std::string takeFreeName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot counts only after the last slash: "/a.b/note" becomes "/a.b/note-2", while
  // "/a/note.qzpd" becomes "/a/note-2.qzpd".
  const size_t split = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : path.size();
  for (int number = 1; number <= 1000; ++number) {
    const std::string candidate =
        number == 1 ? path : path.substr(0, split) + "-" + std::to_string(number) + path.substr(split);
    // O_EXCL makes the test and the creation one step, so two programs cannot take the same name.
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return candidate;
    }
    // Another error, such as a missing folder, would not be cured by a new number.
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

HRESULT writeNoteFile(const std::string& path, const std::string& text) {
  GError* error = nullptr;
  if (g_file_set_contents(path.c_str(), text.data(), gssize(text.size()), &error)) return S_OK;
  // The error must be classified before it is freed; a full disk, for example, gives E_FAIL.
  const bool denied = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_ACCES) ||
                      g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_PERM) ||
                      g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_ROFS);
  g_error_free(error);
  return denied ? E_ACCESSDENIED : E_FAIL;
}

}  // namespace scratchpad
