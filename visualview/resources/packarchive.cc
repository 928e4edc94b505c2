// Packs the view's built-in pictures and sounds into its resource archive:
//   packarchive <archive> <data folder> <subfolder>...
// Every file below each subfolder becomes one compressed entry named by its
// path relative to the data folder, in name order, so a build of the same
// files gives the same archive.
#include "visualview/host/qdat.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <archive> <data folder> <subfolder>...\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path root = argv[2];
  std::vector<std::string> names;
  try {
    for (int i = 3; i < argc; ++i) {
      for (const auto& item : fs::recursive_directory_iterator(root / argv[i])) {
        if (item.is_regular_file()) names.push_back(item.path().lexically_relative(root).generic_string());
      }
    }
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::sort(names.begin(), names.end());
  std::vector<QDAT::EntrySource> entries;
  for (const std::string& name : names) {
    std::ifstream in(root / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", name.c_str());
      return 1;
    }
    entries.push_back({name, bytes.str()});
  }
  // Written beside and renamed, so an interrupted build leaves no half archive.
  const std::string target = argv[1];
  const std::string partial = target + ".part";
  try {
    QDAT::writeArchive(partial, "qorLumoraQ", entries, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::remove(partial.c_str());
    return 1;
  }
  if (std::rename(partial.c_str(), target.c_str()) != 0) {
    std::perror(target.c_str());
    return 1;
  }
  return 0;
}
