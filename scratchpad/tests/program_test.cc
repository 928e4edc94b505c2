// qorScratchPad as a program: registration and the desktop's default.
#include "platform/com/testing/bustest.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace {

std::string program() { return std::string(LUMORA_BUILD_DIR) + "/scratchpad/qorScratchPad"; }

TEST(Program, RegistrationInEitherSpellingWritesTheTypeAndTheDesktopsDefault) {
  for (const char* spelling : {"/RegServer", "-regserver"}) {
    SCOPED_TRACE(spelling);
    ASSERT_EQ(bustest::run({program(), "-UnregServer"}), 0);
    EXPECT_EQ(bustest::classesValue(".qzpd", nullptr), "<no key>");
    ASSERT_EQ(bustest::run({program(), spelling}), 0);
    EXPECT_EQ(bustest::classesValue(".qzpd", nullptr), "Brevimark Lumora Scratchpad");
    EXPECT_EQ(bustest::classesValue(".qzpd", "content-type"), "application/x-lumora-scratchpad");
    EXPECT_EQ(bustest::classesValue("Brevimark Lumora Scratchpad\\shell\\open\\command", nullptr),
              "\"" + program() + "\" %1 %2");
    EXPECT_EQ(bustest::classesValue("Brevimark Lumora Scratchpad\\DefaultIcon", nullptr),
              "\"" + program() + "\",0");
    EXPECT_EQ(bustest::classesValue("AppID\\qorScratchPad.EXE", "AppID"),
              "{43E1F901-9238-4E14-829F-F72B3454A72D}");
  }
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess("/n/Groceries.qzpd", nullptr, 0, &uncertain);
  EXPECT_STREQ(type, "application/x-lumora-scratchpad");
  g_free(type);
  GAppInfo* handler = g_app_info_get_default_for_type("application/x-lumora-scratchpad", FALSE);
  ASSERT_NE(handler, nullptr);
  EXPECT_STREQ(g_app_info_get_id(handler), "lumora-qorscratchpad.desktop");
  EXPECT_TRUE(g_str_has_suffix(g_app_info_get_commandline(handler), "qorScratchPad\" %f"))
      << g_app_info_get_commandline(handler);
  g_object_unref(handler);
}

}  // namespace
