// Disc images for tests: a folder tree made into an ISO 9660 image by
// xorriso, with a fixed volume date so that its descriptor (and so the
// serial number) depends on the tree and the options alone.
#pragma once

#include <glib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace isoimage {

// Extensions of the image.
enum Names { kRockRidgeAndJoliet, kJolietOnly, kPlain };

// Runs `argv` (no shell); true on exit code 0. `output` gets stderr.
inline bool run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* err = nullptr;
  gint status = -1;
  GError* error = nullptr;
  const bool ok = g_spawn_sync(nullptr, args.data(), nullptr,
                               GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr,
                               nullptr, nullptr, &err, &status, &error);
  if (output) *output = err ? err : (error ? error->message : "");
  g_free(err);
  if (error) g_error_free(error);
  return ok && g_spawn_check_wait_status(status, nullptr);
}

// Makes `image` of the folder `tree` labelled `label`. False (with
// xorriso's complaint in `output`) when it fails.
inline bool make(const std::string& tree, const std::string& image, const std::string& label,
                 Names names = kRockRidgeAndJoliet, std::string* output = nullptr) {
  std::vector<std::string> argv = {"xorriso", "-as", "mkisofs", "-quiet"};
  if (names == kRockRidgeAndJoliet) argv.insert(argv.end(), {"-R", "-J"});
  // xorriso writes Rock Ridge unless told not to.
  if (names == kJolietOnly) argv.insert(argv.end(), {"--norock", "-J"});
  if (names == kPlain) argv.push_back("--norock");
  // A volume date (and so a descriptor) that does not change with the clock.
  argv.insert(argv.end(), {"--modification-date=2004061512000000", "-V", label, "-o", image, tree});
  return run(argv, output);
}

// Sets a file's (or folder's, or link's) access and write time.
inline bool touch(const std::string& path, const std::string& when) {
  return run({"touch", "-h", "-d", when, path});
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace isoimage
