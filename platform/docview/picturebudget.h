// What one picture may cost to decode, for every process that decodes
// pictures from the user's files (the thumbnail maker, the preview's viewer
// component). The size a picture declares comes from its file: a few hundred
// bytes can claim a picture of gigabytes, and some decoders trust the rest of
// the header without looking. Header-only: the viewer component loads its
// picture library at the first picture and links nothing of it.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace picturebudget {

// Pictures larger than this are refused before they are decoded.
constexpr uint64_t kMaxPicturePixels = uint64_t(50) << 20;

// The address space a decode may take above what the process maps before it
// (memorybound::Headroom): past this its allocations fail instead of growing.
constexpr uint64_t kDecodeHeadroom = uint64_t(1) << 30;

inline bool affordable(uint64_t width, uint64_t height) { return width * height <= kMaxPicturePixels; }

namespace detail {
inline uint32_t bigEndian(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}
inline uint32_t littleEndian(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
}  // namespace detail

// The size a picture's header declares, for the kinds whose header says it
// at a fixed place (the largest frame a GIF's descriptors name counts);
// false when the header does not say.
inline bool declaredSize(const std::string& path, uint64_t& width, uint64_t& height) {
  using detail::bigEndian;
  using detail::littleEndian;
  std::ifstream in(path, std::ios::binary);
  unsigned char head[32] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  const std::streamsize got = in.gcount();
  if (got >= 24 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) {
    width = bigEndian(head + 16, 4);
    height = bigEndian(head + 20, 4);
    return true;
  }
  if (got >= 26 && head[0] == 'B' && head[1] == 'M') {
    // An OS/2 bitmap's core header (12 bytes) holds 16-bit sizes.
    if (littleEndian(head + 14, 4) == 12) {
      width = littleEndian(head + 18, 2);
      height = littleEndian(head + 20, 2);
      return true;
    }
    width = littleEndian(head + 18, 4);
    const int32_t h = int32_t(littleEndian(head + 22, 4));
    height = uint64_t(h < 0 ? -int64_t(h) : h);
    return true;
  }
  if (got >= 12 && head[0] == 0x0A && head[2] == 1) {  // PCX
    width = littleEndian(head + 8, 2) - littleEndian(head + 4, 2) + 1;
    height = littleEndian(head + 10, 2) - littleEndian(head + 6, 2) + 1;
    return true;
  }
  if (got >= 13 && std::memcmp(head, "GIF8", 4) == 0) {
    width = littleEndian(head + 6, 2);
    height = littleEndian(head + 8, 2);
    // The first frame is decoded at its own size: walk the blocks to it.
    in.clear();
    in.seekg(13 + ((head[10] & 0x80) ? 3 << ((head[10] & 7) + 1) : 0));
    auto skipSubBlocks = [&] {
      for (int size = in.get(); in && size > 0; size = in.get()) in.seekg(size, std::ios::cur);
    };
    for (int block = in.get(); in && block == 0x21; block = in.get()) {
      in.get();
      skipSubBlocks();
    }
    unsigned char frame[9] = {};
    if (in.read(reinterpret_cast<char*>(frame), sizeof frame)) {
      width = std::max<uint64_t>(width, littleEndian(frame + 4, 2));
      height = std::max<uint64_t>(height, littleEndian(frame + 6, 2));
    }
    return true;
  }
  return false;
}

// Whether a file is an XPM picture ("/* XPM */" first).
inline bool isXpm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[9] = {};
  in.read(head, sizeof head);
  return in.gcount() == 9 && std::memcmp(head, "/* XPM */", 9) == 0;
}

// Whether an XPM holds what its values line declares: the colours and rows
// it names, each row as long as the width says. The picture library reads
// the declared rows without looking, past the end of the file's text.
inline bool xpmComplete(const std::string& path) {
  constexpr std::streamsize kMaxXpmBytes = 64 << 20;
  std::ifstream in(path, std::ios::binary);
  std::string text;
  text.reserve(4096);
  char block[65536];
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    text.append(block, size_t(in.gcount()));
    if (std::streamsize(text.size()) > kMaxXpmBytes) return false;
  }
  // The quoted strings in order, outside comments.
  std::vector<std::string> strings;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "/*") == 0) {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) break;
      i = end + 2;
    } else if (text[i] == '"') {
      const size_t end = text.find('"', i + 1);
      if (end == std::string::npos) return false;
      strings.push_back(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      ++i;
    }
  }
  if (strings.empty()) return false;
  unsigned long long width = 0, height = 0, colours = 0, perPixel = 0;
  if (std::sscanf(strings[0].c_str(), "%llu %llu %llu %llu", &width, &height, &colours, &perPixel) != 4)
    return false;
  if (width == 0 || height == 0 || perPixel == 0 || perPixel > 8 || !affordable(width, height)) return false;
  if (strings.size() < 1 + colours + height) return false;
  for (unsigned long long row = 0; row < height; ++row)
    if (strings[1 + colours + row].size() < width * perPixel) return false;
  return true;
}

// Why a picture must not be decoded; empty when it may be.
inline std::string refusal(const std::string& path) {
  uint64_t width = 0, height = 0;
  if (declaredSize(path, width, height) && !affordable(width, height))
    return "The picture is too large to decode: " + std::to_string(width) + " by " + std::to_string(height);
  if (isXpm(path) && !xpmComplete(path)) return "The picture's rows are not all there";
  return {};
}

}  // namespace picturebudget
