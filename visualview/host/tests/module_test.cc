#include "platform/win/registry.h"
#include "platform/win/types.h"

#include <gtest/gtest.h>

#include <string>

extern "C" HRESULT DllRegisterServer();
extern "C" HRESULT DllUnregisterServer();
extern "C" HRESULT DllCanUnloadNow();

namespace {

// The text of a value, or "(none)".
std::string valueOf(const std::string& path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "(none)";
  char text[256] = {};
  DWORD size = sizeof text, type = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? std::string(text) : "(none)";
}

TEST(ViewModule, RegistrationWritesTheTypeLibraryAndTheApplicationIdOnly) {
  const std::string appId = "AppID\\{9F79BA86-DF3B-46BE-AC83-8D869ED38D97}";
  ASSERT_EQ(DllRegisterServer(), S_OK);
  EXPECT_EQ(valueOf(appId, nullptr), "qorLumoraQ");
  EXPECT_EQ(valueOf("AppID\\qorLumoraQ.DLL", "AppID"), "{9F79BA86-DF3B-46BE-AC83-8D869ED38D97}");
  EXPECT_EQ(valueOf("TypeLib\\{9F79BA86-DF3B-46BE-AC83-8D869ED38D97}\\1.0", nullptr), "qorLumoraQ 1.0 Type Library");
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  ASSERT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_EQ(valueOf(appId, nullptr), "(none)");
  EXPECT_EQ(valueOf("AppID\\qorLumoraQ.DLL", "AppID"), "(none)");
  EXPECT_EQ(valueOf("TypeLib\\{9F79BA86-DF3B-46BE-AC83-8D869ED38D97}\\1.0", nullptr), "(none)");
}

}  // namespace
