// The ".qzitem" stub of a stored item: its bytes made from the item XML
// without building a document, and its file written so that a reader, or
// the folder after a failed write, sees the old whole file or the new one.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace stubfile {

// The bytes that loading `xml` into a document (whitespace-only text
// dropped) and saving it would write, and the text of the root's first
// "feed-url" child as "/*/feed-url/text()" finds it. False when `xml` holds
// markup whose loaded-and-saved form this does not know (a declaration,
// instructions, a DOCTYPE, xml:space, references other than the ones a
// save writes, quoting or spacing a save would change...): the caller then
// takes the document road.
bool directBytes(const std::string& xml, std::string& bytes, std::string& feedUrl);

// Writes `bytes` as the file `path`, whose folder exists. A new stub is
// written unnamed (O_TMPFILE) and linked at `path` once whole; a stub that
// is there (`replacing`, or a link that finds one) is written beside it and
// renamed over it, keeping its permissions. Leaves no flush to disk: the
// caller flushes once for many stubs. With `when`, the file's last-access
// and last-write times are `when` (seconds since 1970) as it appears at
// `path`; false when they could not be set (the stub is written all the
// same). Throws _com_error; nothing is left at `path` but the old file then.
bool write(const std::string& path, const std::string& bytes, bool replacing,
           std::optional<time_t> when = std::nullopt);

// Whether new stubs may be written unnamed; when not, as on a file system
// without O_TMPFILE, every stub takes the rename road. For tests.
void allowUnnamedFiles(bool allowed);

}  // namespace stubfile
