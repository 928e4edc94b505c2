// Disc images for tests: a folder tree made into an ISO 9660 image by
// xorriso, with a fixed volume date so that its descriptor (and so the
// serial number) depends on the tree and the options alone.
#pragma once

#include <glib.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace isoimage {

// Extensions of the image.
enum Names { kRockRidgeAndJoliet, kJolietOnly, kPlain };

// Runs `argv` (no shell); true on exit code 0. `output` gets stderr;
// `signalled` whether a signal ended the program.
inline bool run(const std::vector<std::string>& argv, std::string* output = nullptr,
                bool* signalled = nullptr) {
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
  if (signalled) *signalled = ok && WIFSIGNALED(status);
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
  // xorriso has been seen to crash now and then on a busy machine (SIGSEGV
  // at start, the same image made at once when run again): a run a signal
  // ended is tried again; a complaint of its own is not.
  bool signalled = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (run(argv, output, &signalled)) return true;
    if (!signalled) return false;
  }
  return false;
}

// Sets a file's (or folder's, or link's) access and write time.
inline bool touch(const std::string& path, const std::string& when) {
  return run({"touch", "-h", "-d", when, path});
}

// ---- hostile images: bytes a made image is patched with, as a disc
// could hold them

// Replaces in the image the Rock Ridge name `from` (an NM entry of its own)
// by `to`, of the same length. False when there is no such entry.
inline bool patchRockRidgeName(const std::string& image, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) return false;
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(file), {});
  const std::string entry = std::string("NM") + char(5 + from.size()) + std::string("\x01\x00", 2) + from;
  const size_t at = bytes.find(entry);
  if (at == std::string::npos) return false;
  file.clear();
  file.seekp(std::streamoff(at + 5));
  file.write(to.data(), std::streamsize(to.size()));
  return bool(file);
}

// Points every Rock Ridge continuation entry (CE) of the image at the
// continuation area it names itself, from its start, `length` bytes long:
// each record's name then goes on in a loop over that area. The number of
// entries patched; 0 when the image has none.
inline int loopContinuations(const std::string& image, uint32_t length);

namespace detail {
inline uint32_t le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}
// Both-endian 32-bit field.
inline void put733(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + i] = char(v >> (8 * i));
    b[at + 7 - i] = char(v >> (8 * i));
  }
}
// The offset of the record named `name` (its ISO 9660 name) in the folder
// whose extent is (lsn, size); npos when it has none.
inline size_t recordIn(const std::string& b, uint32_t lsn, uint32_t size, const std::string& name) {
  const size_t start = size_t(lsn) * 2048, end = start + size;
  for (size_t at = start; at < end && at < b.size();) {
    const auto length = uint8_t(b[at]);
    if (length == 0) {
      at = (at / 2048 + 1) * 2048;
      continue;
    }
    const auto nameLength = uint8_t(b[at + 32]);
    if (b.compare(at + 33, nameLength, name) == 0 && nameLength == name.size()) return at;
    at += length;
  }
  return std::string::npos;
}
}  // namespace detail

// Points the record of the folder `name` (ISO 9660 name) inside the folder
// reached by the ISO 9660 names of `parent` (empty: the root) at the
// extent of the folder reached by `target`: a folder record leading back
// up the tree.
inline bool pointFolderAt(const std::string& image, const std::vector<std::string>& parent, const std::string& name,
                          const std::vector<std::string>& target) {
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(file), {});
  if (bytes.size() < 17 * 2048) return false;
  const size_t rootRecord = 16 * 2048 + 156;
  const auto extentOf = [&](const std::vector<std::string>& path, uint32_t* lsn, uint32_t* size) {
    *lsn = detail::le32(bytes, rootRecord + 2);
    *size = detail::le32(bytes, rootRecord + 10);
    for (const std::string& part : path) {
      const size_t at = detail::recordIn(bytes, *lsn, *size, part);
      if (at == std::string::npos) return false;
      *lsn = detail::le32(bytes, at + 2);
      *size = detail::le32(bytes, at + 10);
    }
    return true;
  };
  uint32_t parentLsn = 0, parentSize = 0, targetLsn = 0, targetSize = 0;
  if (!extentOf(parent, &parentLsn, &parentSize) || !extentOf(target, &targetLsn, &targetSize)) return false;
  const size_t at = detail::recordIn(bytes, parentLsn, parentSize, name);
  if (at == std::string::npos) return false;
  detail::put733(bytes, at + 2, targetLsn);
  detail::put733(bytes, at + 10, targetSize);
  file.clear();
  file.seekp(std::streamoff(at));
  file.write(bytes.data() + at, 18);
  return bool(file);
}

inline int loopContinuations(const std::string& image, uint32_t length) {
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(file), {});
  int patched = 0;
  const std::string entry("CE\x1c\x01", 4);
  for (size_t at = bytes.find(entry); at != std::string::npos; at = bytes.find(entry, at + 4)) {
    const uint32_t block = detail::le32(bytes, at + 4);
    detail::put733(bytes, at + 12, 0);
    detail::put733(bytes, at + 20, length);
    detail::put733(bytes, at + 4, block);
    ++patched;
  }
  file.clear();
  file.seekp(0);
  file.write(bytes.data(), std::streamsize(bytes.size()));
  return file ? patched : 0;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace isoimage
