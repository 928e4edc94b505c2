// Documents made on the spot for the maker's tests: pictures of every
// kind the picture strategy reads, and PDF files of a given page size.
#pragma once

#include <SDL/SDL.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace thumbtest {

// The colour of pixel (x, y) of every test picture.
inline void colourAt(int x, int y, unsigned char rgb[3]) {
  rgb[0] = static_cast<unsigned char>(x * 7);
  rgb[1] = static_cast<unsigned char>(y * 5);
  rgb[2] = 160;
}

inline bool makeBmp(const std::string& path, int width, int height) {
  SDL_Surface* surface =
      SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, 24, 0xFF, 0xFF00, 0xFF0000, 0);
  if (!surface) return false;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      colourAt(x, y, static_cast<unsigned char*>(surface->pixels) + y * surface->pitch + x * 3);
  const bool saved = SDL_SaveBMP(surface, path.c_str()) == 0;
  SDL_FreeSurface(surface);
  return saved;
}

inline bool makePng(const std::string& path, int width, int height) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char rgb[3];
      colourAt(x, y, rgb);
      reinterpret_cast<uint32_t*>(data + y * stride)[x] =
          uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2];
    }
  cairo_surface_mark_dirty(surface);
  const bool saved = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return saved;
}

inline bool makeJpeg(const std::string& path, int width, int height) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(size_t(width) * 3);
  while (info.next_scanline < info.image_height) {
    for (int x = 0; x < width; ++x) colourAt(x, int(info.next_scanline), &row[size_t(x) * 3]);
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
  return true;
}

// A grey GIF: 9-bit LZW codes, a clear code often enough that the code
// width never grows.
inline bool makeGif(const std::string& path, int width, int height) {
  std::string out = "GIF89a";
  auto word = [&](int v) {
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
  };
  word(width);
  word(height);
  out += char(0xF7);  // global table of 256 colours
  out += '\0';
  out += '\0';
  for (int i = 0; i < 256; ++i) out += std::string(3, char(i));
  out += ',';
  word(0);
  word(0);
  word(width);
  word(height);
  out += '\0';
  out += char(8);  // minimum code size
  std::string codes;
  uint32_t bits = 0;
  int count = 0;
  auto put = [&](int code) {
    bits |= uint32_t(code) << count;
    count += 9;
    while (count >= 8) {
      codes += char(bits & 0xFF);
      bits >>= 8;
      count -= 8;
    }
  };
  int sinceClear = 0;
  put(256);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (sinceClear == 250) {
        put(256);
        sinceClear = 0;
      }
      unsigned char rgb[3];
      colourAt(x, y, rgb);
      put(rgb[0]);
      ++sinceClear;
    }
  put(257);
  if (count) codes += char(bits & 0xFF);
  for (size_t at = 0; at < codes.size(); at += 255) {
    const size_t size = std::min<size_t>(255, codes.size() - at);
    out += char(size);
    out += codes.substr(at, size);
  }
  out += '\0';
  out += ';';
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  std::fclose(file);
  return written;
}

// ---------------------------------------------------------------- hostile
// Small files whose headers claim pictures far larger than their data.

inline uint32_t crc32Of(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline bool writeBytes(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  std::fclose(file);
  return written;
}

// A 24-bit OS/2 bitmap (its core header holds 16-bit sizes).
inline bool makeOs2Bmp(const std::string& path, int width, int height) {
  auto le16 = [](unsigned v) { return std::string{char(v & 0xFF), char(v >> 8 & 0xFF)}; };
  auto le32 = [&](unsigned v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  const int row = (width * 3 + 3) / 4 * 4;
  std::string pixels;
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width; ++x) {
      unsigned char rgb[3];
      colourAt(x, y, rgb);
      pixels += {char(rgb[2]), char(rgb[1]), char(rgb[0])};
    }
    pixels.append(size_t(row - width * 3), '\0');
  }
  const unsigned offset = 14 + 12;
  std::string out = "BM" + le32(offset + unsigned(pixels.size())) + le32(0) + le32(offset);
  out += le32(12) + le16(unsigned(width)) + le16(unsigned(height)) + le16(1) + le16(24);
  return writeBytes(path, out + pixels);
}

// An 8-bit RGB PNG of the claimed size with one short row of data.
inline bool makePngClaiming(const std::string& path, uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(uint32_t(data.size())) + type + data + be32(crc32Of(type + data));
  };
  const std::string ihdr = be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};
  // A zlib stream of one stored block: a filter byte and three zero bytes.
  const std::string idat{0x78, 0x01, 0x01, 0x04, 0x00, char(0xFB), char(0xFF), 0, 0, 0, 0};
  return writeBytes(path, "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", ""));
}

// A GIF whose screen and first frame have the claimed size, with no pixels.
inline bool makeGifClaiming(const std::string& path, uint16_t width, uint16_t height) {
  auto le16 = [](uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  std::string out = "GIF89a" + le16(width) + le16(height) + std::string{char(0x80), 0, 0} + std::string(6, '\0');
  out += "," + le16(0) + le16(0) + le16(width) + le16(height) + std::string(1, '\0');
  out += std::string{8, 3, 0x00, 0x03, 0x02, 0};  // 9-bit clear and end codes
  out += ";";
  return writeBytes(path, out);
}

// A 16 by 16 JPEG (progressive or baseline) whose frame header is patched
// to claim `width` by `height`.
inline bool makeJpegClaiming(const std::string& path, uint16_t width, uint16_t height, bool progressive) {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = 16;
  info.image_height = 16;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(16 * 3, 128);
  while (info.next_scanline < info.image_height) {
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  const size_t frame = bytes.find(progressive ? "\xFF\xC2" : "\xFF\xC0");
  if (frame == std::string::npos) return false;
  bytes[frame + 5] = char(height >> 8);
  bytes[frame + 6] = char(height & 0xFF);
  bytes[frame + 7] = char(width >> 8);
  bytes[frame + 8] = char(width & 0xFF);
  return writeBytes(path, bytes);
}

// A PDF whose first page is `width` by `height` points, with a second page.
inline bool makePdf(const std::string& path, double width, double height) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.1, 0.2, 0.8);
  cairo_rectangle(cr, 20, 20, width / 2, height / 3);
  cairo_fill(cr);
  cairo_show_page(cr);
  cairo_destroy(cr);
  const bool made = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return made;
}

}  // namespace thumbtest
