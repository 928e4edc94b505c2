// The archiver's windows under the test display: the New dialog over a disc
// image through to its end, the checks of its Start, the list pane, and
// Delete with its prompt and checklist. The archive database is real; the
// catalog is a script, and the workers tick every few milliseconds.
#include "archiver/archiverframe.h"
#include "archiver/archivestore.h"
#include "archiver/newarchivedlg.h"
#include "archiver/tests/checklist_pixels.h"
#include "archiver/tests/windows_helper.h"
#include "platform/ui/dialog.h"
#include "platform/ui/tests/uitest.h"
#include "platform/ui/tests/xinput.h"
#include "platform/win/volumes/testing/isoimage.h"
#include "platform/win/volumes/volumes.h"
#include "tray/progressdlg.h"

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
// After GoogleTest: X11 defines None and Bool.
#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Keys typed by XTest go to the window under the pointer: on a display of
// its own no other test's window is there.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

// A catalog that shows a little work at first and then none, so that a New
// runs through every state.
struct ScriptedCatalog : ArchiveCatalog {
  struct Record {
    std::mutex lock;
    std::vector<std::string> calls;
    std::set<std::string> scopes;
    // Work that never ends: To Index changes at every poll.
    std::atomic<bool> busy{false};
    // Runs on the worker's thread at each call that changes the catalog.
    std::function<void(const std::string&)> onCall;
  };
  explicit ScriptedCatalog(std::shared_ptr<Record> record) : record(std::move(record)) {}
  std::shared_ptr<Record> record;
  int reads = 0;
  LONG toIndex() override {
    if (record->busy) return 1 + ++reads % 2;
    return ++reads <= 5 ? 1 : 0;
  }
  LONG deferred() override { return 0; }
  LONG total() override { return 5; }
  bool isRunning() override { return true; }
  void start(int) override {}
  void addScope(const std::string& path) override { note("addScope " + path, path, true); }
  bool hasScope(const std::string& path) override {
    std::lock_guard hold(record->lock);
    return record->scopes.count(path) > 0;
  }
  void removeScope(const std::string& path) override { note("removeScope " + path, path, false); }
  void forceMasterMerge() override { note("merge", "", false); }
  void rescanIncremental(const std::string&) override {}
  void syncDeletions() override { note("sync", "", false); }
  void note(const std::string& call, const std::string& scope, bool add) {
    {
      std::lock_guard hold(record->lock);
      record->calls.push_back(call);
      if (add) record->scopes.insert(scope);
      else if (!scope.empty()) record->scopes.erase(scope);
    }
    if (record->onCall) record->onCall(call);
  }
};

using archivertest::BoxAnswer;
using archivertest::waitForWindow;

constexpr char kNewDialogTitle[] = "Create New Lumora Archive";

class ArchiverWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/archiver-windows-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
    image_ = makeImage("photos", "PHOTOS_2004", "a walk by the sea");
    fs::create_directories(dir_ + "/logs");
    log_ = std::make_unique<CSimpleLogger>("AAP", true, false, dir_ + "/logs");
    store_ = std::make_unique<CJetArchiveStore>();
    store_->start();
    services_.store = store_.get();
    services_.log = log_.get();
    services_.archivesFolder = CJetArchiveStore::archiveStoreDirectory();
    services_.tickInterval = 5;
    services_.makeCatalog = [record = record_] { return std::make_unique<ScriptedCatalog>(record); };
    services_.chooseImage = [this](HWND) { return chosen_; };
  }
  void TearDown() override {
    if (frame_ && frame_->m_hWnd) frame_->DestroyWindow();
    frame_.reset();
    store_.reset();
    log_.reset();
    fs::remove_all(dir_);
  }

  // An image labelled `label` whose day1.txt holds `words`, and a further
  // file when `extra` is given. The folder's date is fixed: the descriptor
  // (so the serial number) is the tree's and label's alone, never the
  // second the tree was made in.
  std::string makeImage(const std::string& name, const std::string& label, const std::string& words,
                        const std::string& extra = "") {
    const std::string tree = dir_ + "/" + name;
    fs::create_directories(tree + "/trip");
    fs::create_directories(tree + "/A/B");
    isoimage::writeFile(tree + "/trip/day1.txt", words);
    isoimage::writeFile(tree + "/README", "read me");
    isoimage::writeFile(tree + "/A/B/file.txt", "deep");
    if (!extra.empty()) isoimage::writeFile(tree + "/" + extra, extra);
    EXPECT_TRUE(isoimage::touch(tree, "2004-06-15 12:00:00"));
    const std::string image = dir_ + "/" + name + ".iso";
    EXPECT_TRUE(isoimage::make(tree, image, label));
    return image;
  }

  void openFrame() {
    frame_ = std::make_unique<CArchiverFrame>(services_, nullptr, nullptr, nullptr);
    ASSERT_TRUE(frame_->Create(nullptr, RECT{40, 40, 620, 390}, kArchiverTitle, WS_OVERLAPPEDWINDOW));
    frame_->ShowWindow(SW_SHOWNORMAL);
  }

  std::thread drive(const std::string& name, std::function<void(HWND)> then = nullptr) {
    return archivertest::driveNewDialog(name, std::move(then));
  }

  // New through the frame's command; returns when the dialog has ended.
  void runNew() {
    ::SendMessageW(frame_->m_hWnd, WM_COMMAND, ID_FILE_NEW, 0);
  }

  std::string dir_, image_, chosen_;
  std::shared_ptr<ScriptedCatalog::Record> record_ = std::make_shared<ScriptedCatalog::Record>();
  std::unique_ptr<CSimpleLogger> log_;
  std::unique_ptr<CJetArchiveStore> store_;
  ArchiverServices services_;
  std::unique_ptr<CArchiverFrame> frame_;
};

TEST_F(ArchiverWindows, NewArchiveRunsThroughTheDialogAndShowsTheRowOnTop) {
  openFrame();
  EXPECT_EQ(frame_->pane().rowCount(), 0);
  chosen_ = image_;
  BoxAnswer end("Brevimark Lumora", IDOK);
  std::thread driver = drive("  Photos ");
  runNew();
  driver.join();
  EXPECT_EQ(end.text(), "Archive processing complete");

  const std::string folder = services_.archivesFolder + "/Photos";
  for (const char* file : {"/trip/day1.txt.qzarc", "/README.qzarc", "/A/B/file.txt.qzarc"}) {
    struct stat info{};
    ASSERT_EQ(stat((folder + file).c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0444u) << file;
  }
  CLumoraDocument row = store_->getDocument("Photos");
  EXPECT_EQ(row.getProperty("volume-label"), "PHOTOS_2004");
  EXPECT_EQ(row.getProperty("document-count"), "3");
  {
    std::lock_guard hold(record_->lock);
    EXPECT_EQ(record_->scopes.count(folder), 1u);
  }
  ASSERT_EQ(frame_->pane().rowCount(), 1);
  const auto columns = frame_->pane().row(0);
  EXPECT_EQ(columns[0], "Photos");
  EXPECT_EQ(columns[1], "PHOTOS_2004");
  EXPECT_EQ(columns[4], "3");

  // A second archive goes on top.
  chosen_ = makeImage("other", "OTHER", "other words");
  BoxAnswer second("Brevimark Lumora", IDOK);
  std::thread again = drive("Later");
  runNew();
  again.join();
  EXPECT_EQ(second.text(), "Archive processing complete");
  ASSERT_EQ(frame_->pane().rowCount(), 2);
  EXPECT_EQ(frame_->pane().row(0)[0], "Later");
  EXPECT_EQ(frame_->pane().row(1)[0], "Photos");
}

TEST_F(ArchiverWindows, TheSameMediumIsRefusedNamingItsArchiveAndTheSameLabelElsewhereIsNot) {
  openFrame();
  chosen_ = image_;
  {
    BoxAnswer end("Brevimark Lumora", IDOK);
    std::thread driver = drive("Photos");
    runNew();
    driver.join();
    ASSERT_EQ(end.text(), "Archive processing complete");
  }
  // The same image under another name: refused, the dialog stays open.
  std::string refusal;
  std::thread driver = drive("Again", [&](HWND dialog) {
    BoxAnswer box("Brevimark Lumora", IDOK);
    refusal = box.text();
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  });
  runNew();
  driver.join();
  EXPECT_EQ(refusal,
            "You cannot index the same Media more than once. This Medium has already been Archived as: Photos");
  EXPECT_FALSE(fs::exists(services_.archivesFolder + "/Again"));

  // The same label over another descriptor (a tree of another layout: the
  // words alone change no descriptor) is another medium.
  chosen_ = makeImage("relabelled", "PHOTOS_2004", "other words", "extra.txt");
  BoxAnswer end("Brevimark Lumora", IDOK);
  std::thread accepted = drive("Second", [&](HWND dialog) {
    // A refusal leaves the dialog open: it is closed, so that the test
    // fails rather than waits for ever.
    const std::string text = end.text();
    if (!text.empty() && text != "Archive processing complete") PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  });
  runNew();
  accepted.join();
  EXPECT_EQ(end.text(), "Archive processing complete");
  EXPECT_TRUE(store_->containsKey("Second"));
}

struct NameCase {
  const char* typed;
  const char* caption;
  const char* message;
};

TEST_F(ArchiverWindows, StartRefusesWhatIsNoArchiveName) {
  CLumoraDocument taken(std::string("Taken"));
  taken.setProperty("volume-label", "X");
  taken.setProperty("archive-date", "2004/06/15 12:00:00");
  taken.setProperty("document-count", "1");
  taken.setProperty("volume-serial-number", "1");
  store_->insertDocument(taken);
  const NameCase cases[] = {
      {"   ", "New Archive", "You must provide a name for the Archive."},
      {"a/b", "New Archive",
       "Invalid name. The name of the Archive cannot contain any of the following characters:\n "
       "\\ / : * ? \" < > |"},
      {"..", "New Archive",
       "Invalid name. The name of the Archive cannot be \".\" or \"..\", hold control characters or be longer "
       "than 200 bytes."},
      {"Taken", "Brevimark Lumora Error", "Archive name already exists. Please choose another"},
  };
  openFrame();
  chosen_ = image_;
  for (const NameCase& c : cases) {
    std::string shown;
    std::thread driver = drive(c.typed, [&](HWND dialog) {
      BoxAnswer box(c.caption, IDOK);
      shown = box.text();
      PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    runNew();
    driver.join();
    EXPECT_EQ(shown, c.message) << "[" << c.typed << "]";
  }
  // No archive folder was made for any of them.
  for (const auto& entry : fs::directory_iterator(services_.archivesFolder))
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  EXPECT_EQ(frame_->pane().rowCount(), 1);
}

TEST_F(ArchiverWindows, DeleteAsksThenShowsItsChecklistAndRemovesTheArchive) {
  openFrame();
  CArchiveListPane& pane = frame_->pane();
  {
    BoxAnswer none("Brevimark Lumora", IDOK);
    ::SendMessageW(frame_->m_hWnd, WM_COMMAND, ID_ARCHIVE_DELETE, 0);
    EXPECT_EQ(none.text(), "There are no Archives to delete");
  }
  chosen_ = image_;
  {
    BoxAnswer end("Brevimark Lumora", IDOK);
    std::thread driver = drive("Photos");
    runNew();
    driver.join();
    ASSERT_EQ(end.text(), "Archive processing complete");
  }
  const std::string folder = services_.archivesFolder + "/Photos";
  ASSERT_TRUE(fs::exists(folder + "/trip/day1.txt.qzarc"));
  {
    BoxAnswer unselected("Brevimark Lumora", IDOK);
    ::SendMessageW(frame_->m_hWnd, WM_COMMAND, ID_ARCHIVE_DELETE, 0);
    EXPECT_EQ(unselected.text(), "Please select an Archive to delete");
  }
  LVITEMW select;
  select.stateMask = select.state = LVIS_SELECTED;
  ::SendMessageW(pane.list(), LVM_SETITEMSTATE, 0, LPARAM(&select));
  {
    // No: nothing happens.
    BoxAnswer no("Brevimark Lumora", IDNO);
    ::SendMessageW(frame_->m_hWnd, WM_COMMAND, ID_ARCHIVE_DELETE, 0);
    EXPECT_EQ(no.text(), "Are you sure you want to delete the archive: Photos?");
    EXPECT_EQ(pane.runningDeletes(), 0);
  }
  std::string checklistTitle;
  std::atomic<bool> watched{false};
  std::thread watcher([&] {
    if (HWND window = waitForWindow("#32770", "Lumora Progress"))
      checklistTitle = GetWindowTextString(GetDlgItem(window, CProgressDlg::kTitleControl));
    watched = true;
  });
  BoxAnswer yes("Brevimark Lumora", IDYES);
  ::SendMessageW(frame_->m_hWnd, WM_COMMAND, ID_ARCHIVE_DELETE, 0);
  EXPECT_EQ(yes.text(), "Are you sure you want to delete the archive: Photos?");
  EXPECT_TRUE(uitest::pumpUntil([&] { return pane.runningDeletes() == 0; }, 30));
  // The watcher's reading of the title is a call to this thread.
  uitest::pumpUntil([&] { return watched.load(); }, 30);
  watcher.join();
  EXPECT_EQ(checklistTitle, "Removing Archive ...");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(store_->containsKey("Photos"));
  EXPECT_EQ(pane.rowCount(), 0);
  std::lock_guard hold(record_->lock);
  EXPECT_EQ(record_->scopes.count(folder), 0u);
  EXPECT_NE(std::find(record_->calls.begin(), record_->calls.end(), "removeScope " + folder), record_->calls.end());
  EXPECT_NE(std::find(record_->calls.begin(), record_->calls.end(), "sync"), record_->calls.end());
}

// Each catalog call of a Delete waits on the worker's thread until the
// test's thread has seen which checklist row runs at that moment.
TEST_F(ArchiverWindows, TheDeleteChecklistRunsEachStepInItsTurn) {
  openFrame();
  chosen_ = image_;
  {
    BoxAnswer end("Brevimark Lumora", IDOK);
    std::thread driver = drive("Photos");
    runNew();
    driver.join();
    ASSERT_EQ(end.text(), "Archive processing complete");
  }
  std::mutex lock;
  std::condition_variable seen;
  std::string parked;  // the call waiting to be looked at
  std::vector<std::pair<std::string, int>> rows;
  int lastRow = -1, stable = 0;
  // Made once the checklist shows, kept until it is gone.
  std::unique_ptr<archivertest::ChecklistPixels> pixels;
  record_->onCall = [&](const std::string& call) {
    std::unique_lock hold(lock);
    parked = call;
    seen.wait_for(hold, std::chrono::seconds(60), [&] { return parked.empty(); });
  };
  const std::string folder = services_.archivesFolder + "/Photos";
  const std::map<std::string, int> expected = {{"removeScope " + folder, 0}, {"merge", 1}, {"sync", 3}};
  LVITEMW select;
  select.stateMask = select.state = LVIS_SELECTED;
  ::SendMessageW(frame_->pane().list(), LVM_SETITEMSTATE, 0, LPARAM(&select));
  BoxAnswer yes("Brevimark Lumora", IDYES);
  ::SendMessageW(frame_->m_hWnd, WM_COMMAND, ID_ARCHIVE_DELETE, 0);
  EXPECT_EQ(yes.text(), "Are you sure you want to delete the archive: Photos?");
  EXPECT_TRUE(uitest::pumpUntil(
      [&] {
        std::lock_guard hold(lock);
        if (parked.empty()) return frame_->pane().runningDeletes() == 0;
        HWND checklist = archivertest::findOwnWindow("#32770", "Lumora Progress");
        if (!checklist) return false;
        if (!pixels) pixels = std::make_unique<archivertest::ChecklistPixels>(checklist);
        // The step was posted before the call: handle it, paint, and let
        // the display take the drawing before it is read back.
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        UpdateWindow(checklist);
        gdk_display_sync(gdk_display_get_default());
        // The screen may show an earlier step for a while: wait until it
        // reaches this call's step (or runs past it), then for three equal
        // readings, so that a checklist that stays behind or runs ahead is
        // what gets recorded.
        const int row = pixels->runningRow(6);
        const auto want = expected.find(parked);
        if (want == expected.end() || row < want->second) {
          stable = 0;
          return false;
        }
        stable = row == lastRow ? stable + 1 : 1;
        lastRow = row;
        if (stable < 3) return false;
        stable = 0;
        rows.emplace_back(parked, row);
        parked.clear();
        seen.notify_all();
        return false;
      },
      60));
  {
    // Left waiting by a failed wait above: let the worker go.
    std::lock_guard hold(lock);
    parked.clear();
    seen.notify_all();
  }
  uitest::pumpUntil([&] { return frame_->pane().runningDeletes() == 0; }, 30);
  record_->onCall = nullptr;
  EXPECT_EQ(rows.size(), expected.size());
  EXPECT_EQ((std::map<std::string, int>(rows.begin(), rows.end())), expected);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ArchiverWindows, TheFrameShowsMenu102TheToolbarAndTheTitle) {
  openFrame();
  EXPECT_EQ(GetWindowTextString(frame_->m_hWnd), kArchiverTitle);
  HMENU file = GetSubMenu(frame_->menu(), 0);
  ASSERT_NE(file, nullptr);
  const std::pair<int, const char*> items[] = {{0, "&New\tCtrl+N"}, {1, "&Delete\tCtrl+D"}, {3, "E&xit"}};
  for (const auto& [position, text] : items) {
    char buffer[64] = "";
    GetMenuStringW(file, UINT(position), buffer, sizeof buffer, MF_BYPOSITION);
    EXPECT_STREQ(buffer, text);
  }
  EXPECT_EQ(GetMenuItemID(file, 0), UINT(ID_FILE_NEW));
  EXPECT_EQ(GetMenuItemID(file, 1), UINT(ID_ARCHIVE_DELETE));
  EXPECT_EQ(GetMenuItemID(file, 3), UINT(ID_APP_EXIT));
  EXPECT_EQ(::SendMessageW(frame_->toolbar(), TB_BUTTONCOUNT, 0, 0), 2);
  EXPECT_EQ(::SendMessageW(frame_->toolbar(), TB_COMMANDTOINDEX, ID_FILE_NEW, 0), 0);
  EXPECT_EQ(::SendMessageW(frame_->toolbar(), TB_COMMANDTOINDEX, ID_ARCHIVE_DELETE, 0), 1);
  HIMAGELIST images = HIMAGELIST(::SendMessageW(frame_->toolbar(), TB_GETIMAGELIST, 0, 0));
  ASSERT_NE(images, nullptr) << "bitmap 210 under " << archiverBitmapFolder();
  EXPECT_EQ(ImageList_GetImageCount(images), 2);
  EXPECT_STREQ(archiverString(ID_FILE_NEW), "Create a new archive\nNew Archive");
  EXPECT_STREQ(archiverString(ID_ARCHIVE_DELETE), "Delete an Archive\nDelete");
  // Exit closes the frame.
  ::SendMessageW(frame_->m_hWnd, WM_COMMAND, ID_APP_EXIT, 0);
  EXPECT_TRUE(uitest::pumpUntil([&] { return !frame_->m_hWnd || !IsWindow(frame_->m_hWnd); }, 10));
}

TEST_F(ArchiverWindows, CancelAfterStartAsksThenRollsTheArchiveBackWithoutAMessage) {
  openFrame();
  record_->busy = true;
  chosen_ = image_;
  std::string question, state;
  std::unique_ptr<BoxAnswer> after;
  std::thread driver = drive("Photos", [&](HWND dialog) {
    HWND field = GetDlgItem(dialog, CNewArchiveDlg::IDC_STATE);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (GetWindowTextString(field) != " Indexing" && std::chrono::steady_clock::now() < end) Sleep(10);
    state = GetWindowTextString(field);
    BoxAnswer yes("Brevimark Lumora", IDYES);
    PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    question = yes.text();
    // Anything shown from here on would be a message about the end.
    after = std::make_unique<BoxAnswer>("Brevimark Lumora", IDOK);
  });
  runNew();
  driver.join();
  after->stop();
  EXPECT_EQ(state, " Indexing");
  EXPECT_EQ(question, "Are you sure you want to cancel?");
  EXPECT_EQ(after->text(), "");
  // The roll-back runs, and the list is filled again when it ends.
  EXPECT_TRUE(uitest::pumpUntil([&] { return frame_->pane().runningDeletes() == 0; }, 30));
  const std::string folder = services_.archivesFolder + "/Photos";
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(store_->containsKey("Photos"));
  EXPECT_EQ(frame_->pane().rowCount(), 0);
  std::lock_guard hold(record_->lock);
  EXPECT_EQ(record_->scopes.count(folder), 0u);
}

// Each shortcut on a new frame: the keys go to the window under the
// pointer, and under the test display alone (no window manager) a closed
// dialog leaves the keyboard to nobody.
TEST_F(ArchiverWindows, CtrlNAndCtrlDReachTheirCommandsThroughTheLoop) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  auto chord = [&](KeySym letter) {
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L), key = XKeysymToKeycode(display, letter);
    XTestFakeKeyEvent(display, control, 1, 0);
    XTestFakeKeyEvent(display, key, 1, 0);
    XTestFakeKeyEvent(display, key, 0, 0);
    XTestFakeKeyEvent(display, control, 0, 0);
    XSync(display, 0);
  };
  struct Case {
    KeySym letter;
    const char* caption;  // of the window the command opens
    const char* text;     // its message, for a box
  };
  const Case cases[] = {{XK_n, kNewDialogTitle, ""},
                        {XK_d, "Brevimark Lumora", "There are no Archives to delete"}};
  for (const Case& c : cases) {
    CMessageLoop loop;
    frame_ = std::make_unique<CArchiverFrame>(services_, nullptr, &loop, [] { PostQuitMessage(0); });
    ASSERT_TRUE(frame_->Create(nullptr, RECT{40, 40, 620, 390}, kArchiverTitle, WS_OVERLAPPEDWINDOW));
    frame_->ShowWindow(SW_SHOWNORMAL);
    uitest::XInput x;
    ASSERT_TRUE(x.pointAt(frame_->pane().list()));
    std::string opened, text;
    std::thread keys([&] {
      chord(c.letter);
      if (HWND window = waitForWindow("#32770", c.caption)) {
        opened = GetWindowTextString(window);
        if (HWND label = GetDlgItem(window, 0xFFFF)) text = GetWindowTextString(label);
        PostMessageW(window, WM_COMMAND, *c.text ? IDOK : IDCANCEL, 0);
      }
      PostMessageW(frame_->m_hWnd, WM_CLOSE, 0, 0);
    });
    loop.Run();
    keys.join();
    EXPECT_EQ(opened, c.caption);
    if (*c.text) {
      EXPECT_EQ(text, c.text);
    }
    frame_.reset();
  }
  XCloseDisplay(display);
}

}  // namespace
