// Compound files of other programs: the summary information of an OLE2
// compound file (a word processor's or spreadsheet's document), read in
// place and read-only.
//
// Stands in for StgOpenStorageEx(STGFMT_ANY) + IPropertySetStorage on such
// a file, for the one property set the system reads: the summary
// information ("\005SummaryInformation", FMTID {F29F85E0-...}). Backed by
// libgsf. The system's own structured-storage files are not compound files
// (storage.h).
#pragma once

#include "platform/win/types.h"

#include <optional>
#include <string>

namespace storage {

// Whether the file begins with the compound-file signature
// D0 CF 11 E0 A1 B1 1A E1. False for a file that cannot be read.
bool isCompoundFile(const std::string& path);

// The text properties of the summary information set that the system
// reads: title (PIDSI_TITLE, 2), subject (3), author (4), keywords
// (PIDSI_KEYWORDS, 5) and comments (6). A property the set lacks stays
// empty (nullopt).
struct SummaryInformation {
  std::optional<std::string> title;
  std::optional<std::string> subject;
  std::optional<std::string> author;
  std::optional<std::string> keywords;
  std::optional<std::string> comments;
};

// Reads the summary information of the compound file at `path`, without
// copying or changing it. S_OK with `info` filled; S_FALSE when the file
// holds no summary information (info empty); STG_E_FILENOTFOUND when the
// file cannot be opened; STG_E_FILEALREADYEXISTS when it is not a compound
// file (the same answer StgOpenStorageEx gives); STG_E_DOCFILECORRUPT when
// the file or its property set cannot be read.
HRESULT readSummaryInformation(const std::string& path, SummaryInformation* info);

}  // namespace storage
