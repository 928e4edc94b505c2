// A file's own keywords, read in place: the summary information keywords
// of an OLE2 compound file followed by the tags that the desktop and the
// viewer keep in the file's extended attribute "user.xdg.tags"
// (comma-separated; given here separated by "; "). Empty when the file has
// none or cannot be read.
#pragma once

#include <string>

namespace qorfilters {

std::string readFileKeywords(const std::string& path);

}  // namespace qorfilters
