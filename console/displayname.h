// The short name of a document in the console's activity line.
#pragma once

#include <string>

namespace console {

// `path` shown in about `budget` characters: the kind of a mail, PIM,
// feeds or note item; "Archive file ..." for an archive shadow file in
// `archivesFolder`; otherwise the path with its middle cut out.
std::string getDocumentDisplayName(const std::string& path, int budget,
                                   const std::string& archivesFolder);

}  // namespace console
