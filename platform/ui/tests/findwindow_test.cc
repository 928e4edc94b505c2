// Windows found and posted to across programs, one of them without GTK.
#include "platform/ui/window.h"

#include "uitest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <memory>
#include <set>

namespace {

// "hwnd 1f" gives handle 0x1f. A line without the prefix and the line "hwnd 0" both give null, so
// callers check for null before they rely on the handle.
HWND parseHandle(const std::string& line) {
  if (line.rfind("hwnd ", 0) != 0) return nullptr;
  return reinterpret_cast<HWND>(uintptr_t(strtoull(line.c_str() + 5, nullptr, 16)));
}

std::string owner() { return uitest::binary("platform_ui_window_owner"); }
std::string finder() { return uitest::binary("platform_ui_finder"); }

TEST(FindWindow, ProgramWithoutGtkPostsToTheTrayWindowByTitleInAnyCase) {
  // The owner's first line is its handle, read below, so the next readLine on it gives the report
  // of the posted message.
  uitest::Program tray({owner(), "LumoraTrayClass", "Lumora TrayUI"});
  ASSERT_TRUE(tray.started());
  HWND hwnd = parseHandle(tray.readLine());
  ASSERT_NE(hwnd, nullptr);

  // The title is in lower case to test the match, and the lParam is negative to show that its sign
  // survives the trip between programs.
  uitest::Program poster({finder(), "post", "lumora trayui", std::to_string(WM_USER + 310), "-2"});
  EXPECT_EQ(parseHandle(poster.readLine()), hwnd);
  // The finder returns 1 when no window has the title and 2 when the post fails, so 0 covers both
  // steps.
  EXPECT_EQ(poster.wait(), 0);
  EXPECT_EQ(tray.readLine(), "got " + std::to_string(WM_USER + 310) + " 0 -2");

  // Once its program is gone, the title finds nothing.
  tray.kill();
  uitest::Program after({finder(), "find", "Lumora TrayUI"});
  // The finder's "find" returns 0 whether or not it finds a window, so the printed line is checked
  // and not the status.
  EXPECT_EQ(after.readLine(), "hwnd 0");
  EXPECT_EQ(IsWindow(hwnd), FALSE);
}

TEST(FindWindow, MessagesNotDeclaredAreDroppedFromOtherPrograms) {
  uitest::Program tray({owner(), "LumoraTrayClass2", "Lumora Declared"});
  HWND hwnd = parseHandle(tray.readLine());
  ASSERT_NE(hwnd, nullptr);
  // 10104 would carry a pointer: never taken from another program.
  uitest::Program bad({finder(), "post", "Lumora Declared", "10104", "12345"});
  // The sender is told of success although the message is dropped: a failed post would give 2
  // here.
  EXPECT_EQ(bad.wait(), 0);
  uitest::Program good({finder(), "post", "Lumora Declared", std::to_string(WM_USER + 1), "7"});
  EXPECT_EQ(good.wait(), 0);
  // Posts of one sender arrive in order: the first line is the good one.
  EXPECT_EQ(tray.readLine(), "got " + std::to_string(WM_USER + 1) + " 0 7");
}

// The test's own window, taking the handles the owners post.
std::vector<LPARAM> gPosted;
LRESULT collect(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Only this message is recorded, and pumpUntil below waits on the count in gPosted.
  if (message == WM_USER + 1) {
    gPosted.push_back(lParam);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST(FindWindow, WindowsOfOneClassInThreeProgramsAreAllEnumerated) {
  WNDCLASSEXW wc;
  wc.lpfnWndProc = &collect;
  wc.lpszClassName = "LumoraCollector";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  HWND collector = CreateWindowExW(0, "LumoraCollector", "Lumora Collector", WS_POPUP, 0, 0, 10, 10,
                                   nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(collector, nullptr);
  // The message must be declared before the first owner starts, because undeclared messages from
  // other programs are dropped and never sent again.
  AcceptFromOtherPrograms(collector, {WM_USER + 1});

  std::vector<std::unique_ptr<uitest::Program>> owners;
  std::set<HWND> printed;
  for (int i = 0; i < 3; ++i) {
    owners.push_back(std::make_unique<uitest::Program>(std::vector<std::string>{
        owner(), "LumoraProbeClass", "Probe " + std::to_string(i), "post-handle-to",
        "Lumora Collector"}));
    printed.insert(parseHandle(owners.back()->readLine()));
  }
  // Equal or null handles would collapse in the set: three failed reads leave one entry, not
  // three.
  ASSERT_EQ(printed.size(), 3u);
  ASSERT_TRUE(uitest::pumpUntil([] { return gPosted.size() == 3; }));

  uitest::Program lister({finder(), "class", "lumoraprobeclass"});
  std::set<HWND> listed;
  // An empty line also ends the loop, so a lister that stops before printing "end" cannot keep it
  // running.
  for (std::string line; (line = lister.readLine()) != "end" && !line.empty();)
    listed.insert(parseHandle(line));
  EXPECT_EQ(listed, printed);
  std::set<HWND> posted;
  for (LPARAM l : gPosted) posted.insert(reinterpret_cast<HWND>(uintptr_t(l)));
  EXPECT_EQ(posted, printed);

  // This process enumerates them too.
  std::set<HWND> here;
  for (HWND h = FindWindowExW(nullptr, nullptr, "LumoraProbeClass", nullptr); h;
       h = FindWindowExW(nullptr, h, "LumoraProbeClass", nullptr))
    here.insert(h);
  EXPECT_EQ(here, printed);
  DestroyWindow(collector);
}

TEST(FindWindow, RegisteredMessagesAgreeAcrossCallsAndIgnoreCase) {
  const UINT a = RegisterWindowMessageW("LumoraTaskbarCreated");
  // Registered messages lie from 0xC000 up, clear of the WM_USER range used above.
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(RegisterWindowMessageW("lumorataskbarcreated"), a);
  EXPECT_NE(RegisterWindowMessageW("LumoraOther"), a);
  EXPECT_EQ(RegisterWindowMessageW(""), 0u);
}

TEST(FindWindow, TitleTooLongForABusNameIsNotFindable) {
  EXPECT_TRUE(winwindow::titleName(std::string(200, 'a')).empty());
  EXPECT_FALSE(winwindow::titleName(std::string(100, 'a')).empty());
  // Both spellings give one name, which is how a search by title can ignore case.
  EXPECT_EQ(winwindow::titleName("Lumora TrayUI"), winwindow::titleName("LUMORA trayui"));
}

}  // namespace
