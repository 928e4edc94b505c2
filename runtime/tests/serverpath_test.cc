// The server path of a class, read from the class registration.
#include "runtime/files.h"

#include "platform/win/registry.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Writes the unnamed value of a key under HKEY_CLASSES_ROOT. A failed ASSERT leaves only this
// helper; the calling test goes on.
void setDefault(const std::string& key, const std::string& value, DWORD type = REG_SZ) {
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &h, nullptr),
            ERROR_SUCCESS);
  // Only an empty value together with REG_NONE creates the bare key. An empty REG_SZ is still
  // written, as a single zero byte, because the size below includes the terminator.
  if (!value.empty() || type != REG_NONE) {
    ASSERT_EQ(RegSetValueExW(h, "", 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             DWORD(value.size() + 1)),
              ERROR_SUCCESS);
  }
  RegCloseKey(h);
}

TEST(GetServerPath, PrefersTheInProcessServer) {
  ScopedHome home;
  // Three registrations: one class has both servers, one has only a local server, and one has an
  // in-process key without a value.
  const std::string both = "{A5D7817E-ECEA-4562-9A2D-7B8BC7CCC549}";
  const std::string local = "{25B006F1-C78C-4F97-BB23-60CCBF045242}";
  const std::string bare = "{E81B43AF-CD15-46DE-8A9D-15DD4CCA3AE9}";
  setDefault("CLSID\\" + both + "\\InprocServer32", "/usr/lib/libqortools.so");
  setDefault("CLSID\\" + both + "\\LocalServer32", "/usr/bin/qorTMonitor");
  setDefault("CLSID\\" + local + "\\LocalServer32", "/usr/bin/qorTMonitor -Embedding", REG_EXPAND_SZ);
  setDefault("CLSID\\" + bare + "\\InprocServer32", "", REG_NONE);

  EXPECT_EQ(getServerPath(both), "/usr/lib/libqortools.so");
  // The registered command line comes back whole, argument included, and REG_EXPAND_SZ is read
  // like REG_SZ.
  EXPECT_EQ(getServerPath(local), "/usr/bin/qorTMonitor -Embedding");
  EXPECT_EQ(getServerPath(bare), "") << "a key without its value does not fall back";
  EXPECT_EQ(getServerPath("{00000000-0000-0000-0000-000000000000}"), "");
}

}  // namespace
