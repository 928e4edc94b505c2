// A fresh folder for one test, removed with everything in it afterwards,
// and a scope that points the XDG folders and HOME into it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets HOME, TMPDIR and the XDG data, config, state and cache variables to folders inside a TempFolder for its
// life and restores the old values after. The runtime folder is left alone:
// named kernel objects keep theirs for the life of the process.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const TempFolder& root() const { return root_; }

 private:
  TempFolder root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Whole file as text; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> listFolder(const std::string& path);
