// The note window in this process under a display of its own, driven by
// XTest input and by its commands: subject and caption, and saving with
// its names.
#include "scratchpad/noteframe.h"
#include "scratchpad/scratchpad.h"

#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/dialog.h"
#include "runtime/testing/httpserver.h"
#include "settings/qorproperties.h"

#include "../../platform/ui/tests/xinput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const auto* const display [[maybe_unused]] =
    ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

using scratchpad::CNoteFrame;

// 5 March 2004, 14:15:03 local time.
std::time_t march5() {
  std::tm t{};
  t.tm_year = 2004 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 15;
  t.tm_sec = 3;
  t.tm_isdst = -1;
  return mktime(&t);
}

bool pumpUntil(const std::function<bool()>& done, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  MSG msg;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  return true;
}

// Presses keys in the dialog in front (a file or print dialog, centred).
void pressInDialog(KeySym key) {
  uitest::XInput x;
  Sleep(1500);  // the chooser maps and takes the focus
  x.pointAtWindowAt(GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2);
  x.key(key);
}

std::string scratchpadFolder() {
  IPropertiesPtr settings;
  EXPECT_EQ(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  BSTR path;
  EXPECT_EQ(settings->getUserScratchpadPath(VARIANT_FALSE, &path), S_OK);
  return std::string(path);
}

std::string readText(const std::string& path) { return bustest::readFile(path); }

class Notes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // Runs the program's normal start here; `during` runs on the window's
  // thread once the new note is attached, `watch` on a thread of its own.
  int run(const std::string& commandLine, const std::function<bool(CNoteFrame&)>& during,
          const std::function<void()>& watch = {}) {
    over_ = false;
    answered_ = 0;
    std::thread watcher(watch ? watch : [] {});
    const int exitCode = scratchpad::runScratchPad(commandLine, SW_SHOWNORMAL, [&](CNoteFrame& frame) {
      frame.setClock(march5);
      frame_ = &frame;
      if (during)
        step_ = g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer data) {
              auto* self = static_cast<Notes*>(data);
              // Retried while the window is there until it says it is done.
              if (self->frame_->IsWindow() &&
                  (!self->frame_->documentAttached() || self->frame_->documentCompletions() == 0 ||
                   !self->during_(*self->frame_)))
                return gboolean(TRUE);
              self->step_ = 0;
              return gboolean(FALSE);
            },
            this, nullptr);
    });
    // A step still waiting for a document that never came would run in the
    // next run's window.
    if (step_) g_source_remove(step_);
    step_ = 0;
    over_ = true;
    watcher.join();
    return exitCode;
  }
  int runWith(const std::string& commandLine, std::function<bool(CNoteFrame&)> during,
              const std::function<void()>& watch = {}) {
    during_ = std::move(during);
    return run(commandLine, during_, watch);
  }

  // For `watch`: every box is answered (Yes, or OK where that is its one
  // button) until the run is over, its text kept; a run still going past a
  // bound is ended with the session, so that the test ends.
  void answerBoxes(std::vector<std::string>& prompts) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    bool ended = false;
    while (!over_) {
      HWND box = FindWindowW("#32770", "Lumora L-Note");
      if (box && IsWindowVisible(box)) {
        prompts.push_back(GetWindowTextString(GetDlgItem(box, 0xFFFF)));
        PostMessageW(box, WM_COMMAND, IDYES, 0);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        uitest::waitFor([&] { return over_ || !IsWindow(box); });
        ++answered_;
      } else if (!ended && std::chrono::steady_clock::now() > end) {
        ended = true;
        kill(getpid(), SIGTERM);
      } else {
        uitest::waitFor([&] { return over_ || FindWindowW("#32770", "Lumora L-Note"); }, 1);
      }
    }
  }

  CNoteFrame* frame_ = nullptr;
  std::function<bool(CNoteFrame&)> during_;
  guint step_ = 0;
  // Boxes answered by answerBoxes in this run.
  std::atomic<int> answered_{0};
  // The program's run has ended (for `watch`).
  std::atomic<bool> over_{false};
};

std::string noteFile(const std::string& name, const std::string& html) {
  const std::string path = bustest::SessionEnvironment::root() + "/" + name;
  bustest::writeFile(path, html);
  return path;
}

// A note whose picture never comes: its load waits until it is stopped or
// left. `asked` once the picture was asked for.
class StalledNote {
 public:
  StalledNote()
      : server_([this](const httptest::HttpRequest&) {
          ++asked;
          httptest::HttpAnswer answer;
          answer.never = true;
          return answer;
        }) {}
  std::string html() const {
    return "<html><head><title>Waiting</title></head><body><img src=\"" + server_.url("/never.png") +
           "\"></body></html>";
  }
  std::atomic<int> asked{0};

 private:
  httptest::HttpServer server_;
};

}  // namespace

TEST_F(Notes, ANewNoteIsCentredAndTheTypedSubjectNamesIt) {
  RECT rect{};
  std::string caption, title, afterEnter;
  bool subjectFocused = false;
  runWith("", [&](CNoteFrame& frame) -> bool {
    frame.GetWindowRect(&rect);
    caption = frame.GetWindowText();
    HWND subject = frame.subjectBox();
    HWND window = frame.m_hWnd;
    // The window becomes the active one under the pointer (no window
    // manager here), and its focus goes to the subject box.
    std::atomic<bool> focused{false};
    std::thread typist([&] {
      uitest::XInput x;
      x.pointAt(window);
      if (!uitest::waitFor([&] { return focused.load(); }, 20)) return;
      x.type("groceries");
      x.key(XK_Return);
    });
    pumpUntil([&] { return GetFocus() == subject; }, 20);
    subjectFocused = GetFocus() == subject && subject;
    focused = true;
    pumpUntil([&] { return frame.GetWindowText() == "groceries - L-Note"; });
    typist.join();
    afterEnter = frame.GetWindowText();
    title = frame.editor()->DocumentTitle();
    frame.editor()->SetDirty(false);
    frame.PostMessage(WM_CLOSE);
    return true;
  });
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  EXPECT_EQ(rect.right - rect.left, 550);
  EXPECT_EQ(rect.bottom - rect.top, 400);
  EXPECT_EQ(rect.left, w / 2 - 275);
  EXPECT_EQ(rect.top, h / 2 - 200);
  EXPECT_EQ(caption, "L-Note");
  EXPECT_TRUE(subjectFocused);
  // (XTest types the letters unshifted.)
  EXPECT_EQ(afterEnter, "groceries - L-Note");
  EXPECT_EQ(title, "groceries");
}

TEST_F(Notes, TheBarsHoldTheMenuTheBoxesAndTheToolbarsAboveTheNoteAndTheStatusBelow) {
  LRESULT bands = 0, rows = 0, menus = 0;
  std::string status, fileMenu;
  bool inRebar = false, editorBetween = false, boldFollows = false, italicFollows = false;
  runWith("", [&](CNoteFrame& frame) -> bool {
    HWND rebar = frame.rebar();
    bands = SendMessageW(rebar, RB_GETBANDCOUNT, 0, 0);
    rows = SendMessageW(rebar, RB_GETROWCOUNT, 0, 0);
    menus = SendMessageW(frame.commandBar(), TB_BUTTONCOUNT, 0, 0);
    char text[64] = {};
    TBBUTTONINFOW info;
    info.dwMask = TBIF_BYINDEX | TBIF_TEXT;
    info.pszText = text;
    info.cchText = sizeof text;
    SendMessageW(frame.commandBar(), TB_GETBUTTONINFOW, 0, LPARAM(&info));
    fileMenu = text;
    status = GetWindowTextString(frame.statusBar());
    inRebar = GetParent(frame.subjectBox()) == rebar && GetParent(frame.fontNameBox()) == rebar &&
              GetParent(frame.toolbar(204)) == rebar && GetParent(frame.toolbar(205)) == rebar;
    RECT bar, note, foot;
    GetWindowRect(rebar, &bar);
    GetWindowRect(frame.editor()->window(), &note);
    GetWindowRect(frame.statusBar(), &foot);
    editorBetween = note.top == bar.bottom && note.bottom <= foot.top;
    // The format buttons' states reach the toolbar.
    SendMessageW(frame.toolbar(205), TB_SETSTATE, scratchpad::ID_FORMAT_ITALIC, 0);
    frame.SendMessage(scratchpad::WM_UPDATE_FORMAT_UI);
    boldFollows = (SendMessageW(frame.toolbar(205), TB_GETSTATE, scratchpad::ID_FORMAT_BOLD, 0) & 0xFF) ==
                  frame.buttonState(scratchpad::ID_FORMAT_BOLD);
    italicFollows = (SendMessageW(frame.toolbar(205), TB_GETSTATE, scratchpad::ID_FORMAT_ITALIC, 0) & 0xFF) ==
                   frame.buttonState(scratchpad::ID_FORMAT_ITALIC);
    frame.editor()->SetDirty(false);
    frame.PostMessage(WM_CLOSE);
    return true;
  });
  EXPECT_EQ(bands, 6);
  EXPECT_EQ(rows, 4);
  EXPECT_EQ(menus, 4);
  EXPECT_EQ(fileMenu, "&File");
  EXPECT_EQ(status, "Ready");
  EXPECT_TRUE(inRebar);
  EXPECT_TRUE(editorBetween);
  EXPECT_TRUE(boldFollows);
  EXPECT_TRUE(italicFollows);
}

TEST_F(Notes, SaveOffersTheTimeStampedNameInTheNotesFolderWritesHtmlAndCloses) {
  const std::string folder = scratchpadFolder();
  const std::string expected = folder + "/L-Note-2004Mar05-141503.qzpd";
  std::remove(expected.c_str());
  std::string offered;
  const int exitCode = runWith("", [&](CNoteFrame& frame) -> bool {
    offered = frame.currentPath();
    SetWindowTextW(frame.subjectBox(), "Groceries");
    frame.SendMessage(scratchpad::WM_NOTE_SUBJECT_CHANGED);
    std::thread presser([] { pressInDialog(XK_Return); });
    frame.SendMessage(WM_COMMAND, scratchpad::ID_FILE_SAVE);
    presser.join();
    return true;
  });
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(offered, expected);
  const std::string text = readText(expected);
  EXPECT_NE(text.find("<title>Groceries</title>"), std::string::npos) << text;
  EXPECT_NE(text.find("<meta charset=\"utf-8\">"), std::string::npos) << text;
}

TEST_F(Notes, AnEmptySubjectSavesTheDefaultSubjectAndExportOffersTheSubjectWithoutColons) {
  const std::string note = noteFile("plan.qzpd", "<html><head><title></title></head><body>x</body></html>");
  const std::string exported = bustest::SessionEnvironment::root() + "/Plan- week 12.htm";
  std::remove(exported.c_str());
  std::string caption;
  runWith(note, [&](CNoteFrame& frame) -> bool {
    if (frame.currentPath() != note) return false;
    EXPECT_TRUE(frame.saveNote(note));
    caption = frame.GetWindowText();
    SetWindowTextW(frame.subjectBox(), "Plan: week 12");
    frame.SendMessage(scratchpad::WM_NOTE_SUBJECT_CHANGED);
    std::thread presser([] { pressInDialog(XK_Return); });
    EXPECT_TRUE(frame.saveAs(true));
    presser.join();
    EXPECT_EQ(frame.currentPath(), note) << "an export keeps the note's own path";
    // A later Save writes the note's own path without a dialog.
    EXPECT_TRUE(frame.save());
    frame.PostMessage(WM_CLOSE);
    return true;
  });
  EXPECT_EQ(caption, "L-Note 2004 Mar 05 - 14:15:03 - L-Note");
  EXPECT_NE(readText(exported).find("<title>Plan: week 12</title>"), std::string::npos);
  EXPECT_NE(readText(note).find("<title>Plan: week 12</title>"), std::string::npos);
}

// The session ends with nobody to answer the close prompt: a changed note is
// saved where Save would put it, an unchanged one is left as it is, and one
// that cannot be saved keeps its window. The end may come as soon as the
// note is shown, while its load still waits.
TEST_F(Notes, AtTheSessionsEndAChangedNoteIsSavedAndOneThatCannotBeKeepsItsWindow) {
  const std::string folder = scratchpadFolder();
  const std::string fresh = folder + "/L-Note-2004Mar05-141503.qzpd";
  const std::string second = folder + "/L-Note-2004Mar05-141503-2.qzpd";
  std::remove(fresh.c_str());
  std::remove(second.c_str());
  const std::string original = "<html><head><title>Kept</title></head><body>as it was</body></html>";
  const std::string kept = noteFile("kept.qzpd", original);
  const std::string opened = noteFile("opened.qzpd", "<html><head><title>Opened</title></head><body>x</body></html>");
  const struct {
    const char* name;
    std::string commandLine;
    const char* subject;  // typed before the end; null: nothing changes
    std::string file;
    std::string expected;  // a part of the file afterwards
  } cases[] = {
      {"an unchanged note", kept, nullptr, kept, original},
      {"a note opened from a file", opened, "Opened today", opened, "<title>Opened today</title>"},
      // After these: the notes before it must not have made its file.
      {"a new note", "", "Groceries", fresh, "<title>Groceries</title>"},
      // Begun in the same second as the one before: its name is taken.
      {"a new note whose name is taken", "", "Errands", second, "<title>Errands</title>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HWND window = nullptr, toolbar = nullptr;
    const int exitCode = runWith(c.commandLine, [&](CNoteFrame& frame) -> bool {
      window = frame.m_hWnd;
      toolbar = frame.toolbar(204);
      if (c.subject) {
        SetWindowTextW(frame.subjectBox(), c.subject);
        frame.SendMessage(scratchpad::WM_NOTE_SUBJECT_CHANGED);
        EXPECT_TRUE(frame.SendMessage(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
      }
      // The session's end itself: asked again, the window lets it end.
      kill(getpid(), SIGTERM);
      return true;
    });
    EXPECT_EQ(exitCode, 0);
    // Nothing of the window outlives the program's run: its toolbars would
    // still paint with the pictures the frame has freed.
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(IsWindow(toolbar));
    const std::string text = readText(c.file);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    if (!c.commandLine.empty()) {
      EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "saved under the new-note name";
    }
  }
  EXPECT_NE(readText(fresh).find("<title>Groceries</title>"), std::string::npos) << "the first new note is kept";

  // A changed note whose folder has become a file cannot be saved.
  const std::string notes = bustest::SessionEnvironment::root() + "/session-notes";
  mkdir(notes.c_str(), 0755);
  const std::string note = notes + "/plan.qzpd";
  bustest::writeFile(note, "<html><head><title>Plan</title></head><body>week</body></html>");
  BOOL refused = TRUE, agreed = FALSE;
  runWith(note, [&](CNoteFrame& frame) -> bool {
    if (frame.currentPath() != note) return false;
    SetWindowTextW(frame.subjectBox(), "Plan B");
    frame.SendMessage(scratchpad::WM_NOTE_SUBJECT_CHANGED);
    rename(notes.c_str(), (notes + ".moved").c_str());
    bustest::writeFile(notes, "a file where the folder was");
    refused = BOOL(frame.SendMessage(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
    std::remove(notes.c_str());
    rename((notes + ".moved").c_str(), notes.c_str());
    agreed = BOOL(frame.SendMessage(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
    frame.PostMessage(WM_CLOSE);
    return true;
  });
  EXPECT_FALSE(refused);
  EXPECT_TRUE(agreed);
  EXPECT_NE(readText(note).find("<title>Plan B</title>"), std::string::npos) << readText(note);
}

// A close asked while a note loads: before its document is there the window
// goes at once without a word and the file stays as it was; once it is there
// a changed note is offered for saving, and saved to its own file.
TEST_F(Notes, ACloseAskedWhileANoteLoadsLosesNothingAndSavesOnlyAWholeNote) {
  StalledNote stalled;
  const std::string fresh = scratchpadFolder() + "/L-Note-2004Mar05-141503.qzpd";
  std::remove(fresh.c_str());
  const std::string waiting = stalled.html();
  const struct {
    const char* name;
    std::string original;
    const char* subject;  // typed once the note is there; null: closed before
    const char* expected;  // a part of the file afterwards
  } cases[] = {
      {"before its document is there", waiting, nullptr, "<title>Waiting</title>"},
      {"a changed note once it is there", "<html><head><title>Plan</title></head><body>x</body></html>",
       "Plan for the week", "<title>Plan for the week</title>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string note = noteFile("closed.qzpd", c.original);
    std::vector<std::string> prompts;
    const auto started = std::chrono::steady_clock::now();
    const int exitCode = runWith(
        note,
        [&](CNoteFrame& frame) -> bool {
          if (!c.subject) return true;
          SetWindowTextW(frame.subjectBox(), c.subject);
          frame.SendMessage(scratchpad::WM_NOTE_SUBJECT_CHANGED);
          frame.PostMessage(WM_CLOSE);
          return true;
        },
        [&] {
          HWND window = nullptr;
          if (!uitest::waitFor([&] { return (window = FindWindowW("LumoraNoteFrame", nullptr)) != nullptr; }, 60))
            return;
          // The page's picture is asked for: the load waits for it.
          if (!c.subject && uitest::waitFor([&] { return stalled.asked > 0; }, 60))
            PostMessageW(window, WM_CLOSE, 0, 0);
          answerBoxes(prompts);
        });
    EXPECT_EQ(exitCode, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45)) << "the window did not go when it was closed";
    if (c.subject) {
      ASSERT_EQ(prompts.size(), 1u);
      EXPECT_NE(prompts[0].find("Do you want to save the changes and exit?"), std::string::npos) << prompts[0];
    } else {
      EXPECT_EQ(prompts, std::vector<std::string>{});
    }
    EXPECT_NE(readText(note).find(c.expected), std::string::npos) << readText(note);
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "saved under the new-note name";
  }
}

// New, or a second file, asked for while a note's load waits for a picture
// that never comes: the later note is the window's, with its own names, and
// a change to it is saved to its own file, never to the one that was loading.
TEST_F(Notes, ANoteAskedForWhileAnotherLoadsIsTheWindowsWithItsOwnNames) {
  StalledNote stalled;
  const std::string fresh = scratchpadFolder() + "/L-Note-2004Mar05-141503.qzpd";
  const std::string waiting = stalled.html();
  const std::string second = bustest::SessionEnvironment::root() + "/second.qzpd";
  const std::string secondRequest = "\"" + second + "\"";
  const struct {
    const char* name;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::string path;  // the note's own file afterwards
    std::string fileName;
    const char* subject;  // shown once it is there
  } cases[] = {
      {"New", WM_COMMAND, scratchpad::ID_FILE_NEW, 0, fresh, "L-Note-2004Mar05-141503.qzpd", ""},
      {"a second file", scratchpad::WM_OPEN_DOCUMENT, QOR::kOpenDocument, LPARAM(&secondRequest), second, "second",
       "Second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(fresh.c_str());
    noteFile("second.qzpd", "<html><head><title>Second</title></head><body>y</body></html>");
    const std::string note = noteFile("loading.qzpd", waiting);
    stalled.asked = 0;
    std::vector<std::string> prompts;
    std::string path, fileName, subject;
    bool untitled = false;
    const int exitCode = runWith(
        note,
        [&](CNoteFrame& frame) -> bool {
          path = frame.currentPath();
          fileName = frame.currentFileName();
          untitled = frame.untitled();
          subject = GetWindowTextString(frame.subjectBox());
          SetWindowTextW(frame.subjectBox(), "Changed");
          frame.SendMessage(scratchpad::WM_NOTE_SUBJECT_CHANGED);
          // Saved without a word where Save would put it.
          EXPECT_TRUE(frame.SendMessage(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
          frame.PostMessage(WM_CLOSE);
          return true;
        },
        [&] {
          HWND window = nullptr;
          if (!uitest::waitFor([&] { return (window = FindWindowW("LumoraNoteFrame", nullptr)) != nullptr; }, 60))
            return;
          if (uitest::waitFor([&] { return stalled.asked > 0; }, 60))
            PostMessageW(window, c.message, c.wParam, c.lParam);
          answerBoxes(prompts);
        });
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(prompts, std::vector<std::string>{});
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(fileName, c.fileName);
    EXPECT_EQ(untitled, c.path == fresh);
    EXPECT_EQ(subject, c.subject);
    EXPECT_NE(readText(c.path).find("<title>Changed</title>"), std::string::npos) << readText(c.path);
    EXPECT_EQ(readText(c.path).find("never.png"), std::string::npos) << "saved the note that was loading";
    EXPECT_EQ(readText(note), waiting) << "the note that was loading changed";
  }
}

// A second file that cannot be read, asked for while a note's load waits:
// it alone is told, and the window goes when it is closed.
TEST_F(Notes, ASecondFileThatCannotBeReadIsToldAlone) {
  StalledNote stalled;
  const std::string note = noteFile("loading.qzpd", stalled.html());
  // A regular file that every reader may open, and whose first bytes no
  // reader gets (address 0 of the reader's memory).
  const std::string unreadable = bustest::SessionEnvironment::root() + "/unreadable.qzpd";
  std::remove(unreadable.c_str());
  ASSERT_EQ(symlink("/proc/self/mem", unreadable.c_str()), 0);
  std::vector<std::string> prompts;
  const int exitCode = runWith(note, {}, [&] {
    HWND window = nullptr;
    if (!uitest::waitFor([&] { return (window = FindWindowW("LumoraNoteFrame", nullptr)) != nullptr; }, 60)) return;
    if (uitest::waitFor([&] { return stalled.asked > 0; }, 60))
      PostMessageW(window, scratchpad::WM_OPEN_DOCUMENT, QOR::kOpenDocument, LPARAM(&unreadable));
    std::thread closer([&] {
      if (uitest::waitFor([&] { return answered_ > 0 || over_; }, 60)) PostMessageW(window, WM_CLOSE, 0, 0);
    });
    answerBoxes(prompts);
    closer.join();
  });
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(prompts, std::vector<std::string>{"Could not load document " + unreadable});
}

// A file that cannot be loaded, named on the command line or handed over
// once the new note is shown, is told once, and the new note stays the
// window's, saved under its own name.
TEST_F(Notes, AFileThatCannotBeLoadedIsToldOnceAndTheNewNoteStays) {
  const std::string fresh = scratchpadFolder() + "/L-Note-2004Mar05-141503.qzpd";
  const std::string missing = bustest::SessionEnvironment::root() + "/missing.qzpd";
  const std::string text = noteFile("notes.txt", "<html><head><title>Text</title></head><body>t</body></html>");
  const struct {
    std::string file;
    bool handedOver;  // false: on the command line
  } cases[] = {{missing, false}, {text, false}, {missing, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.handedOver ? " handed over" : " on the command line"));
    std::remove(fresh.c_str());
    std::vector<std::string> prompts;
    bool untitled = false, handedOver = false;
    const int exitCode = runWith(
        c.handedOver ? "" : c.file,
        [&](CNoteFrame& frame) -> bool {
          if (c.handedOver && !handedOver) {
            handedOver = true;
            frame.PostMessage(scratchpad::WM_OPEN_DOCUMENT, QOR::kOpenDocument, LPARAM(&c.file));
            return false;
          }
          // The load's box has been answered, and no other follows it.
          const HWND box = FindWindowW("#32770", "Lumora L-Note");
          if (answered_ == 0 || (box && IsWindowVisible(box))) return false;
          untitled = frame.untitled();
          SetWindowTextW(frame.subjectBox(), "Kept");
          frame.SendMessage(scratchpad::WM_NOTE_SUBJECT_CHANGED);
          EXPECT_TRUE(frame.SendMessage(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
          frame.PostMessage(WM_CLOSE);
          return true;
        },
        [&] { answerBoxes(prompts); });
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(prompts, std::vector<std::string>{"Could not load document " + c.file});
    EXPECT_TRUE(untitled);
    EXPECT_NE(readText(fresh).find("<title>Kept</title>"), std::string::npos) << readText(fresh);
  }
}
