#include "runtime/zipper.h"

#include "runtime/files.h"

#include "platform/win/lazylibrary.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <new>
#include <set>

namespace {

// The zip library is loaded when the first archive is made: few programs
// make one, and every program linking the run time would load it (and the
// cryptographic library it needs) at its start.
#define LUMORA_ZIP_FUNCTIONS(X)                                                               \
  X(zip_open) X(zip_close) X(zip_discard) X(zip_file_add) X(zip_set_file_compression)          \
  X(zip_source_file) X(zip_source_free)

struct ZipLibrary {
#define LUMORA_ZIP_POINTER(name) decltype(&::name) name = nullptr;
  LUMORA_ZIP_FUNCTIONS(LUMORA_ZIP_POINTER)
#undef LUMORA_ZIP_POINTER
  bool loaded = false;
};

const ZipLibrary& zipLibrary() {
  static const ZipLibrary table = [] {
    ZipLibrary t;
    static LazyLibrary library("libzip.so." LUMORA_ZIP_SOVERSION);
#define LUMORA_ZIP_LOOKUP(name) library.bind(t.name, #name);
    LUMORA_ZIP_FUNCTIONS(LUMORA_ZIP_LOOKUP)
#undef LUMORA_ZIP_LOOKUP
    t.loaded = library.loaded();
    return t;
  }();
  return table;
}

class PkwareZipper : public Zipper {
 public:
  ~PkwareZipper() override { discard(); }

  bool createArchive(const std::string& archivePath) override {
    discard();
    if (!zip().loaded) return false;
    int error = 0;
    archive_ = zip().zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    return archive_ != nullptr;
  }

  bool addFile(const std::string& filePath) override {
    if (!archive_) return false;
    // The file is read only when the archive is completed: a file that
    // cannot be read fails here, where the caller learns of it.
    struct stat st;
    if (stat(filePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(filePath.c_str(), R_OK) != 0) return false;
    zip_source_t* source = zip().zip_source_file(archive_, filePath.c_str(), 0, -1);
    if (!source) return false;
    const std::string name = entryName(getFileName(filePath));
    const zip_int64_t index = zip().zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip().zip_source_free(source);
      return false;
    }
    names_.insert(name);
    return zip().zip_set_file_compression(archive_, zip_uint64_t(index), ZIP_CM_DEFLATE, 9) == 0;
  }

  bool completeArchive() override {
    if (!archive_) return false;
    if (zip().zip_close(archive_) != 0) {
      discard();
      return false;
    }
    archive_ = nullptr;
    return true;
  }

 private:
  static const ZipLibrary& zip() { return zipLibrary(); }
  void discard() {
    if (archive_) zip().zip_discard(archive_);
    archive_ = nullptr;
    names_.clear();
  }

  // Files of one name from several folders must all go in: a repeated
  // name takes " (2)", " (3)"... before its extension.
  std::string entryName(const std::string& name) const {
    if (!names_.count(name)) return name;
    const size_t dot = name.rfind('.');
    const bool split = dot != std::string::npos && dot > 0;
    const std::string stem = split ? name.substr(0, dot) : name;
    const std::string extension = split ? name.substr(dot) : std::string();
    for (int n = 2;; ++n) {
      std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
      if (!names_.count(candidate)) return candidate;
    }
  }

  zip_t* archive_ = nullptr;
  std::set<std::string> names_;
};

}  // namespace

Zipper* createZipper() { return new (std::nothrow) PkwareZipper(); }
