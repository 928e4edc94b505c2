// The note file (".qzpd"): an HTML document as the editor serialises it,
// and the names a note is offered under.
#pragma once

#include "platform/win/types.h"

#include <ctime>
#include <string>

namespace scratchpad {

// A new note starts from this document (resource 206).
extern const char kNewNoteHtml[];

// The three names of a note made at one moment (the local time given).
struct DefaultNames {
  std::string fileName;    // "L-Note-2004Mar05-141503.qzpd"
  std::string subject;     // "L-Note 2004 Mar 05 - 14:15:03"
  std::string exportName;  // "L-Note_2004-Mar-05_141503"
};
DefaultNames makeDefaultNames(const std::tm& localTime);

// The name the Save As dialog offers: for an export the trimmed subject or
// else the default export name, for a note the current file name; every
// colon becomes a hyphen.
std::string offeredName(bool exportAsHtml, const std::string& subject, const std::string& currentFileName,
                        const std::string& defaultExportName);

// The editor's document as the file holds it: UTF-8, with a charset
// declaration of its own in place of any it had.
std::string noteFileText(const std::string& documentHtml);

// Takes a name no file has yet, by creating it empty: `path` itself, else
// its base name followed by "-2", "-3", ... before the extension. The
// name taken; empty when none could be (errno says why).
std::string takeFreeName(const std::string& path);

// Writes the text to `path` in one step (a failed write leaves the old
// file); S_OK, or the failure's HRESULT.
HRESULT writeNoteFile(const std::string& path, const std::string& text);

}  // namespace scratchpad
