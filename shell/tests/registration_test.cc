// The library's registration read back: the registry keys of the scripts,
// the desktop entries that GIO names as the six types' defaults, no
// "SendFile" verb for every file, and removal.
#include "platform/com/testing/sessionenv.h"
#include "platform/win/module.h"
#include "platform/win/registry.h"
#include "runtime/registrykey.h"
#include "shell/registration.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qorshell {
namespace {

namespace fs = std::filesystem;

// A home and XDG folders of the program's own: the desktop's defaults are
// rewritten here.
const auto* const session =
    ::testing::AddGlobalTestEnvironment(new bustest::SessionEnvironment("shell-registration"));

// The registry values and the desktop entry are compared with this string as text, so the library
// has to be loaded by exactly this path.
const std::string kLibrary = LUMORA_TEST_BINARY_DIR "/libqorShell.so";

using Entry = HRESULT (*)();

// Reads a value below HKEY_CLASSES_ROOT, the key's default value when name is null. A missing key
// and a missing value give different marks, so a failed comparison tells which of the two it was.
std::string value(const std::string& path, const char* name = nullptr) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<none>";
  // Zero-filled, so the text is terminated even if the stored value is not. A value that does not
  // fit makes the query fail and reads as "<no value>".
  char buffer[2048] = {};
  DWORD size = sizeof buffer, type = 0;
  const LSTATUS s = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  return s == ERROR_SUCCESS ? std::string(buffer) : "<no value>";
}

bool exists(const std::string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Asks GIO rather than the files, so the answer is what the desktop would really use.
std::string defaultEntryFile(const char* mimeType) {
  GAppInfo* info = g_app_info_get_default_for_type(mimeType, FALSE);
  if (!info) return "<none>";
  // The id belongs to info, so it is copied before the reference is given up.
  const std::string id = g_app_info_get_id(info);
  g_object_unref(info);
  return id;
}

// Loads the library and calls its exported entry points, as a registration tool does. What they
// write outlasts a test, so each test that registers also unregisters at its end.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryExW(kLibrary.c_str(), nullptr, 0);
    ASSERT_NE(module_, nullptr);
    registerServer_ = reinterpret_cast<Entry>(GetProcAddress(module_, "DllRegisterServer"));
    unregisterServer_ = reinterpret_cast<Entry>(GetProcAddress(module_, "DllUnregisterServer"));
    ASSERT_NE(registerServer_, nullptr);
    ASSERT_NE(unregisterServer_, nullptr);
  }
  void TearDown() override { FreeLibrary(module_); }

  HMODULE module_ = nullptr;
  Entry registerServer_ = nullptr, unregisterServer_ = nullptr;
};

TEST_F(Registration, TheScriptsKeysAreWritten) {
  // An older registration's verb for every file.
  ASSERT_EQ(runScript(registryScript(104, kLibrary), true), S_OK);
  // Makes sure that the old verb is really there; otherwise its absence after the registration
  // would prove nothing.
  ASSERT_TRUE(exists("*\\shell\\SendFile\\command"));

  ASSERT_EQ(registerServer_(), S_OK);
  EXPECT_EQ(value(".qzm"), "Brevimark Lumora Message");
  EXPECT_EQ(value("Brevimark Lumora Message\\DefaultIcon"), kLibrary);
  EXPECT_EQ(value("Brevimark Lumora Message\\shell\\open\\command"),
            "rundll32 " + kLibrary + ",OpenMessage %f");
  // In an icon location a negative number names an icon by its resource id, not by its position in
  // the library.
  const std::pair<const char*, const char*> pim[] = {{".qzcontact", "-204"},
                                                     {".qzevent", "-205"},
                                                     {".qznote", "-206"},
                                                     {".qztask", "-207"}};
  for (const auto& [extension, icon] : pim) {
    const std::string type = value(extension);
    // Only the start of the type's name is fixed here; the full name read from the extension's key
    // leads to the icon and the command.
    EXPECT_EQ(type.rfind("Brevimark Lumora PIM ", 0), 0u) << extension;
    EXPECT_EQ(value(type + "\\DefaultIcon"), kLibrary + "," + icon);
    EXPECT_EQ(value(type + "\\shell\\open\\command"), "rundll32 " + kLibrary + ",OpenPim %f");
  }
  EXPECT_EQ(value(".qzarc"), "Brevimark Lumora Archive");
  EXPECT_EQ(value("Brevimark Lumora Archive\\DefaultIcon"), kLibrary + ",-208");
  EXPECT_EQ(value("Brevimark Lumora Archive\\shell\\open\\command"),
            "rundll32 " + kLibrary + ",OpenArchive %f");
  EXPECT_EQ(value("AppID\\{304A697E-57D9-4323-B13F-414FAB47CCCC}"), "qorShell");
  EXPECT_EQ(value("AppID\\qorShell.DLL", "AppID"), "{304A697E-57D9-4323-B13F-414FAB47CCCC}");
  EXPECT_TRUE(exists("TypeLib\\{A0D988A4-C73A-41B0-BE99-1F72802A4738}"));
  // Registration takes away the old verb but must leave its parent key, under which other programs
  // keep their verbs.
  EXPECT_FALSE(exists("*\\shell\\SendFile"));
  EXPECT_TRUE(exists("*\\shell"));
  // Script 108 stays in the library and is not run.
  EXPECT_FALSE(exists("Brevimark Lumora PIM Contact\\shell\\Send Email"));

  ASSERT_EQ(unregisterServer_(), S_OK);
  for (const char* gone : {".qzm", ".qzcontact", ".qzevent", ".qznote", ".qztask", ".qzarc",
                           "Brevimark Lumora Message", "Brevimark Lumora PIM Task",
                           "Brevimark Lumora Archive", "AppID\\qorShell.DLL",
                           "AppID\\{304A697E-57D9-4323-B13F-414FAB47CCCC}",
                           "TypeLib\\{A0D988A4-C73A-41B0-BE99-1F72802A4738}"})
    EXPECT_FALSE(exists(gone)) << gone;
  // The parent key is shared with other programs, so removal may delete only the library's own
  // entries below it.
  EXPECT_TRUE(exists("AppID"));
}

TEST_F(Registration, OurDesktopEntriesAreTheSixTypesDefaults) {
  ASSERT_EQ(registerServer_(), S_OK);
  for (const StubType& t : stubTypes()) {
    // GIO identifies an application by the file name of its desktop entry, so the folder is cut
    // off before comparing.
    EXPECT_EQ(defaultEntryFile(t.mimeType), fs::path(desktopEntryPath(t.verb)).filename().string())
        << t.mimeType;
    GFile* file = g_file_new_for_path((std::string("/tmp/x") + t.extension).c_str());
    gboolean uncertain = FALSE;
    // No content is passed, only a name, so the type must come from the extension's pattern in the
    // MIME database.
    gchar* type = g_content_type_guess((std::string("stub") + t.extension).c_str(), nullptr, 0,
                                       &uncertain);
    EXPECT_STREQ(type, t.mimeType);
    g_free(type);
    g_object_unref(file);
  }
  std::ostringstream entry;
  entry << std::ifstream(desktopEntryPath("OpenMessage")).rdbuf();
  // The library and the function form one quoted argument, as rundll32 expects, so a path with
  // blanks stays whole. The field code %f stands outside the quotes, where the desktop replaces it
  // by the file.
  EXPECT_NE(entry.str().find("Exec=\"" LUMORA_TEST_BINARY_DIR "/rundll32/rundll32\" \"" +
                             kLibrary + ",OpenMessage\" %f"),
            std::string::npos)
      << entry.str();

  ASSERT_EQ(unregisterServer_(), S_OK);
  for (const char* verb : {"OpenMessage", "OpenPim", "OpenArchive"})
    EXPECT_FALSE(fs::exists(desktopEntryPath(verb))) << verb;
  EXPECT_EQ(defaultEntryFile("application/x-lumora-message"), "<none>");
}

// A PNG file's size and RGBA pixels, as the desktop decodes it.
struct Picture {
  int width = 0, height = 0;
  std::string rgba;
  // Four bytes per pixel with alpha last: in a picture 32 wide, (16, 17) is pixel 17 * 32 + 16 =
  // 560, and its alpha is byte 2243. There is no range check, so the size must be asserted first.
  bool opaqueAt(int x, int y) const { return rgba[size_t((y * width + x) * 4 + 3)] == char(255); }
};
// A file that cannot be loaded, or a picture without alpha, gives a size of 0 by 0, which the
// caller's size check catches.
Picture decode(const std::string& path) {
  Picture out;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!picture) return out;
  if (gdk_pixbuf_get_has_alpha(picture) && gdk_pixbuf_get_n_channels(picture) == 4) {
    out.width = gdk_pixbuf_get_width(picture);
    out.height = gdk_pixbuf_get_height(picture);
    // Rows may be padded in memory, so they are copied one by one at width * 4 bytes. Otherwise
    // the padding would take part in the comparison and shift the offsets of opaqueAt.
    for (int y = 0; y < out.height; ++y)
      out.rgba.append(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(picture) +
                                                    y * gdk_pixbuf_get_rowstride(picture)),
                      size_t(out.width) * 4);
  }
  g_object_unref(picture);
  return out;
}

TEST_F(Registration, EachTypeShowsItsOwnIconThroughTheMimeDatabaseAndTheIconTheme) {
  ASSERT_EQ(registerServer_(), S_OK);
  // Equal pictures fall together in the set, so its size matches the number of types only if no
  // two icons have the same pixels.
  std::set<std::string> pictures;
  for (const StubType& t : stubTypes()) {
    // GIO names the package's icon for the type, and the theme holds it.
    GIcon* icon = g_content_type_get_icon(t.mimeType);
    ASSERT_TRUE(G_IS_THEMED_ICON(icon)) << t.mimeType;
    const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
    ASSERT_NE(names, nullptr);
    // The first name is the one a theme lookup tries before the fallbacks. The names belong to the
    // icon, so they are compared before it is released.
    EXPECT_EQ(std::string(names[0]), iconName(t)) << t.mimeType;
    g_object_unref(icon);
    const std::string themed = iconThemePath(t);
    EXPECT_EQ(themed, std::string(g_get_user_data_dir()) + "/icons/hicolor/32x32/mimetypes/" + iconName(t) + ".png");
    // The drawn picture itself: a 32-pixel page, transparent round it and
    // opaque in its middle, each type's its own.
    const Picture picture = decode(themed);
    // An assertion and not an expectation, because the pixel checks below would read outside an
    // empty picture.
    ASSERT_EQ(picture.width, 32) << themed;
    ASSERT_EQ(picture.height, 32) << themed;
    EXPECT_FALSE(picture.opaqueAt(0, 0)) << themed;
    EXPECT_TRUE(picture.opaqueAt(16, 17)) << themed;
    pictures.insert(picture.rgba);
  }
  EXPECT_EQ(pictures.size(), stubTypes().size());

  ASSERT_EQ(unregisterServer_(), S_OK);
  for (const StubType& t : stubTypes()) EXPECT_FALSE(fs::exists(iconThemePath(t))) << t.mimeType;
}

}  // namespace
}  // namespace qorshell
