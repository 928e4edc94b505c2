// What the maker's tests share: a private folder with the XDG folders in
// it, pictures made on the spot, and reading JPEG files back.
#pragma once

#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace thumbtest {

// A fresh folder holding HOME, TMPDIR and the XDG folders for the test's
// life; the old values come back afterwards.
class PrivateHome {
 public:
  PrivateHome() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumora-thumb-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    for (const char* name : {"HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      const std::string folder = path_ + "/" + name;
      std::filesystem::create_directories(folder);
      setenv(name, folder.c_str(), 1);
    }
  }
  ~PrivateHome() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  // Creates the log folder, which switches the maker's logs on.
  std::string enableLogs() const {
    const std::string folder = path_ + "/XDG_DATA_HOME/Brevimark/Lumora/Debug";
    std::filesystem::create_directories(folder);
    return folder;
  }

 private:
  std::string path_;
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every log file of a folder, one after the other.
inline std::string readLogs(const std::string& folder) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    all += readFile(entry.path());
  return all;
}

// What a JPEG file says of itself.
struct JpegFacts {
  bool read = false;
  int width = 0;
  int height = 0;
  int components = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;
  int sampling[3][2] = {};
  int firstLumaQuant = 0;
  // The first pixel of the top and of the bottom row, red, green, blue.
  int top[3] = {};
  int bottom[3] = {};
  // Pixels darker than light grey in every colour: ink on a page.
  int inkPixels = 0;
};

inline JpegFacts readJpeg(const std::string& path) {
  JpegFacts facts;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return facts;
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
    facts.read = true;
    facts.width = int(info.image_width);
    facts.height = int(info.image_height);
    facts.components = info.num_components;
    facts.space = info.jpeg_color_space;
    for (int c = 0; c < info.num_components && c < 3; ++c) {
      facts.sampling[c][0] = info.comp_info[c].h_samp_factor;
      facts.sampling[c][1] = info.comp_info[c].v_samp_factor;
    }
    if (info.quant_tbl_ptrs[0]) facts.firstLumaQuant = info.quant_tbl_ptrs[0]->quantval[0];
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    std::string row(size_t(info.output_width) * 3, '\0');
    while (info.output_scanline < info.output_height) {
      JSAMPROW line = reinterpret_cast<JSAMPROW>(row.data());
      jpeg_read_scanlines(&info, &line, 1);
      int* target = info.output_scanline == 1 ? facts.top : facts.bottom;
      for (int c = 0; c < 3; ++c) target[c] = static_cast<unsigned char>(row[size_t(c)]);
      for (size_t x = 0; x + 2 < row.size(); x += 3)
        if (static_cast<unsigned char>(row[x]) < 200 && static_cast<unsigned char>(row[x + 1]) < 200 &&
            static_cast<unsigned char>(row[x + 2]) < 200)
          ++facts.inkPixels;
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return facts;
}

}  // namespace thumbtest
