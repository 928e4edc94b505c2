// Helpers of the hashtable store tests: a private folder (with its own log
// folder), and a look into a hashtable file through the storage layer.
#pragma once

#include "platform/storage/storage.h"
#include "runtime/exceptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using Bytes = std::vector<BYTE>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline uint32_t longAt(const Bytes& bytes, size_t at) {
  return uint32_t(bytes.at(at)) | uint32_t(bytes.at(at + 1)) << 8 |
         uint32_t(bytes.at(at + 2)) << 16 | uint32_t(bytes.at(at + 3)) << 24;
}

// A folder of its own per test; the storage's logger writes into its
// "Debug" folder (the data folder is pointed there for the test).
class HashtableFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/lumora-hsh-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    const char* data = std::getenv("XDG_DATA_HOME");
    savedData_ = data ? std::optional<std::string>(data) : std::nullopt;
    setenv("XDG_DATA_HOME", (folder_ + "/data").c_str(), 1);
    std::filesystem::create_directories(logFolder());
  }
  void TearDown() override {
    if (savedData_) setenv("XDG_DATA_HOME", savedData_->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(folder_);
  }

  std::string path(const std::string& name = "table.stg") const { return folder_ + "/" + name; }
  std::string logFolder() const { return folder_ + "/data/Brevimark/Lumora/Debug"; }

  // Everything the storages of this test logged.
  std::string logText() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(logFolder())) {
      std::ifstream in(entry.path());
      std::ostringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  // The element at a '/'-separated path of the file, read without
  // disturbing its writer; nullopt when it is missing.
  std::optional<Bytes> stream(const std::string& file, const std::string& elementPath) const {
    // The root's last reference would close the file under the walk.
    const IStoragePtr root = openForReading(file);
    IStoragePtr storage = root;
    if (!storage) return std::nullopt;
    std::string rest = elementPath;
    for (size_t slash; (slash = rest.find('/')) != std::string::npos;) {
      IStoragePtr inner;
      if (FAILED(storage->OpenStorage(rest.substr(0, slash).c_str(), nullptr,
                                      STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &inner)))
        return std::nullopt;
      storage = inner;
      rest = rest.substr(slash + 1);
    }
    IStreamPtr s;
    if (FAILED(storage->OpenStream(rest.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s)))
      return std::nullopt;
    Bytes bytes(1 << 17);
    ULONG read = 0;
    if (FAILED(s->Read(bytes.data(), ULONG(bytes.size()), &read))) return std::nullopt;
    bytes.resize(read);
    return bytes;
  }

  // The names in a storage of the file, in order.
  std::vector<std::string> names(const std::string& file, const std::string& storagePath) const {
    const IStoragePtr root = openForReading(file);
    IStoragePtr storage = root;
    std::vector<std::string> out;
    if (!storage) return out;
    std::string rest = storagePath;
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      IStoragePtr inner;
      if (FAILED(storage->OpenStorage(rest.substr(0, slash).c_str(), nullptr,
                                      STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &inner)))
        return out;
      storage = inner;
      rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
    }
    IEnumSTATSTGPtr walk;
    if (FAILED(storage->EnumElements(0, nullptr, 0, &walk))) return out;
    STATSTG stat;
    while (walk->Next(1, &stat, nullptr) == S_OK) out.push_back(stat.pwcsName);
    return out;
  }

  // Changes the closed file through the storage layer: `edit` gets its root.
  void damage(const std::string& file, const std::function<void(IStorage*)>& edit) const {
    IStoragePtr root;
    ASSERT_EQ(StgOpenStorageEx(file.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                               STGFMT_STORAGE, 0, nullptr, nullptr, IID_IStorage,
                               reinterpret_cast<void**>(&root)),
              S_OK);
    edit(root);
  }

  static IStoragePtr openForReading(const std::string& file) {
    IStoragePtr root;
    StgOpenStorageEx(file.c_str(), STGM_READ | STGM_SHARE_DENY_NONE, STGFMT_STORAGE, 0, nullptr,
                     nullptr, IID_IStorage, reinterpret_cast<void**>(&root));
    return root;
  }

  std::string folder_;
  std::optional<std::string> savedData_;
};

// What a call throws: "storage: <message>|<code in hex>", "key not found",
// "value not found", "document not found: <key>", or "no exception".
inline std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const CLumoraDocumentNotFoundException& e) {
    return "document not found: " + e.getKey();
  } catch (const CLumoraStorageException& e) {
    char code[16];
    snprintf(code, sizeof code, "%08x", unsigned(e.getCode()));
    return "storage: " + e.getMessage() + "|" + code;
  } catch (const CLumoraKeyNotFoundException& e) {
    return "key not found";
  } catch (const CLumoraValueNotFoundException& e) {
    return "value not found";
  }
  return "no exception";
}
