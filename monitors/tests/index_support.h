// What the content-index tests of the roads share: the content index, its
// administration library and the filter library registered into the test
// session, a catalog over one scope, and the catalog's full-text matches.
#pragma once

#include <set>
#include <string>

namespace montest {

// Registers ciservice, the index administration library, the tools and the
// filter library (once per program), then makes the catalog `catalog` at
// `location` with `scope` as its one scope.
void prepareIndex(const std::string& catalog, const std::string& location,
                  const std::string& scope);

// The paths of the documents of the catalog at `location` whose content
// holds `word`; empty while the catalog has no database yet.
std::set<std::string> indexMatch(const std::string& location, const std::string& word);

// Every document path of the catalog at `location` with its filter status
// columns, one a line (a failing test's diagnostics).
std::string indexDocuments(const std::string& location);

// Stops the indexer when it runs and waits up to 30 s for it to end;
// failures are ignored (a tear-down's clean-up).
void stopIndexerQuietly();

}  // namespace montest
