// What the tools tests share.
#include "tools_test_support.h"

#include "platform/win/registry.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace toolstest {

namespace fs = std::filesystem;

namespace {

std::string& rootFolder() {
  static std::string folder;
  return folder;
}

class OwnFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tools-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    rootFolder() = pattern;
    const struct {
      const char* variable;
      const char* folder;
    } folders[] = {{"HOME", "home"},           {"XDG_DATA_HOME", "data"},
                   {"XDG_CONFIG_HOME", "config"}, {"XDG_STATE_HOME", "state"},
                   {"XDG_CACHE_HOME", "cache"},  {"XDG_RUNTIME_DIR", "runtime"},
                   {"TMPDIR", "tmp"}};
    for (const auto& f : folders) {
      const std::string path = pattern + "/" + f.folder;
      fs::create_directories(path);
      setenv(f.variable, path.c_str(), 1);
    }
    chmod((pattern + "/runtime").c_str(), 0700);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!rootFolder().empty()) fs::remove_all(rootFolder(), ignored);
  }
};

const auto* const ownFolders [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new OwnFolders);

}  // namespace

std::string library() { return std::string(LUMORA_TEST_BINARY_DIR) + "/libqortools.so"; }

std::string root() { return rootFolder(); }

int run(const std::vector<std::string>& argv, std::string* err) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  gchar* errText = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                    &errText, &status, &error)) {
    if (err) *err = error->message;
    g_error_free(error);
    return -1;
  }
  if (err) *err = errText ? errText : "";
  g_free(errText);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool registerLibrary(const std::string& path, bool unregister) {
  std::vector<std::string> argv = {std::string(LUMORA_BUILD_DIR) + "/platform/com/qorregsvr"};
  if (unregister) argv.push_back("-u");
  argv.push_back(path);
  std::string err;
  const int status = run(argv, &err);
  if (status != 0) ADD_FAILURE() << "qorregsvr: " << err;
  return status == 0;
}

std::string classesValue(const std::string& key, const char* name) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
    return "<no key>";
  char buffer[1024];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  std::string value = "<no value>";
  if (RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) ==
      ERROR_SUCCESS)
    value.assign(buffer, size > 0 ? size - 1 : 0);
  RegCloseKey(handle);
  return value;
}

}  // namespace toolstest
