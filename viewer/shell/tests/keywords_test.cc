// The Document Keywords dialog on real files with real extended
// attributes, on the test's display: the probe's counts and texts, saving
// one file and several, and a file system without user attributes (a
// ramfs mounted for the test, which needs root).
#include "viewer/shell/keywords.h"

#include "platform/ui/cursor.h"
#include "platform/ui/dialog.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

namespace {

// Any failure reads as "(none)", a missing attribute as well as a value over 1024 bytes, while an
// attribute that exists but is empty gives "". The value has no terminator, so its length comes
// from the call.
std::string tags(const std::string& path) {
  char value[1024];
  const ssize_t n = getxattr(path.c_str(), "user.xdg.tags", value, sizeof value);
  return n < 0 ? "(none)" : std::string(value, size_t(n));
}

// Sleeps between looks and handles no messages, so it belongs on the driver's thread; on the
// dialog's thread it would stall the very window it waits for. The condition is tested before the
// deadline, so it is looked at least once.
bool waitFor(const std::function<bool()>& done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string text(HWND window) {
  char buffer[1024] = {};
  GetWindowTextW(window, buffer, sizeof buffer);
  return buffer;
}

class KeywordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's, so the pattern must be a writable array.
    char pattern[] = "/tmp/keywords-test-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override {
    // The mount has to go before the folder is removed, since a mount point can't be deleted.
    // Detaching works even while something still holds a file open there.
    if (!ramfs.empty()) umount2(ramfs.c_str(), MNT_DETACH);
    std::system(("rm -rf '" + folder + "'").c_str());
  }
  std::string file(const std::string& name, const char* keywords = nullptr, mode_t mode = 0644) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << "content of " << name << "\n";
    if (keywords) {
      EXPECT_EQ(setxattr(path.c_str(), "user.xdg.tags", keywords, strlen(keywords), 0), 0);
    }
    // The mode comes last: setting a user attribute needs write permission, which 0444 takes away.
    // Setting it explicitly also makes the result independent of the umask.
    chmod(path.c_str(), mode);
    return path;
  }
  // A folder on a file system without user attributes; empty when the test
  // may not mount one.
  std::string unsupportedFolder() {
    const std::string where = folder + "/ramfs";
    mkdir(where.c_str(), 0700);
    if (mount("none", where.c_str(), "ramfs", 0, nullptr) != 0) return {};
    // Remembered only once the mount has succeeded, so TearDown unmounts nothing that was never
    // mounted.
    ramfs = where;
    return where;
  }

  // Runs the dialog over the targets while `driver` works it from a
  // second thread, given the dialog's window once it has loaded.
  INT_PTR run(const std::vector<std::string>& targets, const std::function<void(HWND)>& driver) {
    // DoModal blocks the test's thread, so the driver needs one of its own. It finds the dialog by
    // title and takes a non-empty summary as the sign that the probe's results are shown. A driver
    // must finish by pressing a button that closes the dialog, or DoModal doesn't return.
    std::thread t([&] {
      HWND dialog = nullptr;
      ASSERT_TRUE(waitFor([&] {
        dialog = FindWindowW(nullptr, CKeywordsDialog::kTitle);
        return dialog && IsWindowVisible(dialog) && !text(GetDlgItem(dialog, CKeywordsDialog::kSummary)).empty();
      }));
      // Taken before the driver acts, because its changes may alter these texts and the window is
      // gone once run returns.
      seenMessage = text(GetDlgItem(dialog, CKeywordsDialog::kMessage));
      seenSummary = text(GetDlgItem(dialog, CKeywordsDialog::kSummary));
      seenEnabled = IsWindowEnabled(GetDlgItem(dialog, CKeywordsDialog::kKeywords));
      driver(dialog);
    });
    CKeywordsDialog dialog(targets);
    const INT_PTR answer = dialog.DoModal(nullptr);
    // After the join the test may read the seen fields, and whatever the driver captured by
    // reference, without a lock.
    t.join();
    return answer;
  }

  std::string folder, ramfs;
  std::string seenMessage, seenSummary;
  bool seenEnabled = false;
};

// The multi-line box of a window: GTK's text view.
GtkWidget* findTextView(GtkWidget* widget) {
  // Searches depth first and returns the first match, or null when there is none. The list of
  // children is the caller's to free, but the widgets in it are not. As it touches GTK widgets, it
  // must run on the dialog's thread.
  if (GTK_IS_TEXT_VIEW(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = findTextView(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// Posted, not sent: the driver goes on at once and can watch the dialog while the command runs.
// The high word of the WPARAM is zero, which is the code of a button click.
void press(HWND dialog, int id) { PostMessageW(dialog, WM_COMMAND, WPARAM(id), LPARAM(GetDlgItem(dialog, id))); }

// In the first row the 86 characters become 64; keeping "My Documents\" as well would make 77,
// over the limit of 75. A maximum of 0 leaves the path whole. Without a separator, 7 + 3 dots + 20
// fill the 30 exactly, and in the last row 1 + 3 + 16 fill the 20, 16 being 0.8 of it.
TEST(ShortenPath, KeepsTheLastComponentAndCutsInTheMiddle) {
  const struct {
    std::string path;
    int maximum;
    char separator;
    std::string expected;
  } rows[] = {
      {"C:\\Documents and Settings\\user\\My Documents\\Reports\\2003\\Quarterly report on sales.doc", 75, '\\',
       "C:\\Documents and Settings\\user\\...\\Quarterly report on sales.doc"},
      {"/short/path.txt", 75, '/', "/short/path.txt"},
      {"/any/path/at/all.txt", 0, '/', "/any/path/at/all.txt"},
      // No separator: the last 20 characters, the budget's first ones.
      {std::string(30, 'a') + std::string(20, 'b'), 30, '/', "aaaaaaa..." + std::string(20, 'b')},
      // A long last component keeps 0.8 of the maximum.
      {"/home/" + std::string(40, 'x'), 20, '/', "/..." + std::string(16, 'x')},
  };
  for (const auto& row : rows) EXPECT_EQ(shortenPath(row.path, row.maximum, row.separator), row.expected) << row.path;
}

// The box is enabled as soon as one target can take keywords: two read-only files beside a
// writable one still leave it on, a read-only file alone turns it off. The summary names only the
// kinds that occur, and its trailing space is part of the text.
TEST_F(KeywordsTest, TheProbeCountsAndExplainsWhatCannotTakeKeywords) {
  const std::string mail = file("message.qzm");
  const std::string ro1 = file("ro1.txt", nullptr, 0444), ro2 = file("ro2.txt", nullptr, 0444);
  const std::string writable = file("rw.txt");
  struct Row {
    std::vector<std::string> targets;
    std::string summary, message;
    bool enabled;
  } rows[] = {
      {{mail}, "1 total file. 1 non-supported file. ", "Keywords are not available for these file types.", false},
      {{ro1, ro2, writable},
       "3 total files. 2 read-only files. ",
       "Multiple documents selected. Keywords are not available for one or more of these file types. Hit OK to "
       "assign the keyword(s) to the supported files you selected.",
       true},
      {{ro1}, "1 total file. 1 read-only file. ", "Keywords are not available for read-only file types.", false},
      {{writable, file("rw2.txt")}, "2 total files. ", "Multiple documents selected. You can only append keywords.",
       true},
  };
  for (const Row& row : rows) {
    // Cancelling leaves the files as they are, so later rows can use them again.
    EXPECT_EQ(run(row.targets, [](HWND d) { press(d, IDCANCEL); }), IDCANCEL);
    EXPECT_EQ(seenSummary, row.summary);
    EXPECT_EQ(seenMessage, row.message);
    EXPECT_EQ(seenEnabled, row.enabled) << row.summary;
  }
}

// The typed text mixes a double space, a tab and a line break as separators and repeats "gamma".
// The tagged file already has "Beta", which matches "beta" without regard to case and keeps its
// spelling, so it gains only gamma and Zürich. The plain file gets three words, and the read-only
// one is passed over without failing the save.
TEST_F(KeywordsTest, SeveralFilesGetOnlyTheWordsTheyLackEachOnceInUtf8) {
  const std::string tagged = file("tagged.txt", "alpha,Beta");
  const std::string plain = file("plain.txt");
  const std::string ro = file("ro.txt", nullptr, 0444);
  struct stat before;
  stat(tagged.c_str(), &before);
  const INT_PTR answer = run({tagged, plain, ro}, [](HWND d) {
    SetDlgItemTextW(d, CKeywordsDialog::kKeywords, "beta  gamma\tgamma\nZürich");
    // A change that no key made still counts.
    SendMessageW(d, WM_COMMAND, MAKEWPARAM(CKeywordsDialog::kKeywords, EN_CHANGE),
                 LPARAM(GetDlgItem(d, CKeywordsDialog::kKeywords)));
    // The change notice above was sent, so it has been handled before this click is even queued.
    press(d, IDOK);
  });
  EXPECT_EQ(answer, IDOK);
  // The save's wait cursor is gone with it.
  EXPECT_EQ(SetCursor(nullptr), nullptr);
  EXPECT_EQ(tags(tagged), "alpha,Beta,gamma,Zürich");
  EXPECT_EQ(tags(plain), "beta,gamma,Zürich");
  EXPECT_EQ(tags(ro), "(none)");
  struct stat after;
  stat(tagged.c_str(), &after);
  // Setting an attribute moves a file's change time but not its modification time; a save that
  // rewrote the file would show here, down to the nanosecond.
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Reading and writing keywords never writes to the file itself: only its
// attribute changes (which the content index notices on its own).
TEST_F(KeywordsTest, KeywordsTouchOnlyTheAttributeNotTheFile) {
  const std::string one = file("one.txt", "alpha");
  const std::string two = file("two.txt");
  // Opened after both files were written, so that the set-up's own writes aren't counted.
  // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting for
  // more.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB), 0);
  const INT_PTR answer = run({one, two}, [](HWND d) {
    SetDlgItemTextW(d, CKeywordsDialog::kKeywords, "beta");
    SendMessageW(d, WM_COMMAND, MAKEWPARAM(CKeywordsDialog::kKeywords, EN_CHANGE),
                 LPARAM(GetDlgItem(d, CKeywordsDialog::kKeywords)));
    press(d, IDOK);
  });
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(tags(one), "alpha,beta");
  EXPECT_EQ(tags(two), "beta");
  // The kernel queued every event before the calls returned.
  std::vector<std::string> written;
  bool attributes = false;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
    // One read can return several events of different sizes: each is the fixed header followed by
    // len bytes of padded name, so the step must include both. The name is absent when len is 0,
    // as for an event on the watched folder itself.
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if (event->mask & (IN_CLOSE_WRITE | IN_MODIFY)) written.push_back(event->len ? event->name : "?");
      if (event->mask & IN_ATTRIB) attributes = true;
      p += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  EXPECT_EQ(written, std::vector<std::string>{});
  // Guards the check above: an empty list proves something only if the watch did deliver events.
  EXPECT_TRUE(attributes);
}

TEST_F(KeywordsTest, OneFileShowsItsKeywordsAndEmptyingThemRemovesTheAttribute) {
  const std::string path = file("one.txt", "first,second");
  // The access time comes first, then the modification time. Access is the older of the two, so
  // even a file system mounted with relatime would move it on an ordinary read of the contents.
  // They are set after file(), whose writing would replace them.
  timespec old[2] = {{1000000000, 0}, {1100000000, 500}};
  utimensat(AT_FDCWD, path.c_str(), old, 0);
  std::string shown;
  EXPECT_EQ(run({path},
                [&](HWND d) {
                  HWND box = GetDlgItem(d, CKeywordsDialog::kKeywords);
                  // The attribute's comma is shown as a space. Waiting for this text makes sure
                  // the loading is over before the Apply button is looked at.
                  EXPECT_TRUE(waitFor([&] { return text(box) == "first second"; }));
                  shown = text(GetDlgItem(d, CKeywordsDialog::kSummary));
                  // Loading the box marked nothing: Apply stays off.
                  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(d, CKeywordsDialog::kApply)));
                  SetDlgItemTextW(d, CKeywordsDialog::kKeywords, "");
                  SendMessageW(d, WM_COMMAND, MAKEWPARAM(CKeywordsDialog::kKeywords, EN_CHANGE), LPARAM(box));
                  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(d, CKeywordsDialog::kApply)));
                  press(d, IDOK);
                }),
            IDOK);
  EXPECT_EQ(seenMessage, "Set or update keywords.");
  EXPECT_EQ(shown, shortenPath(path, 75));
  // "(none)" and not "": the attribute itself is gone, not merely emptied.
  EXPECT_EQ(tags(path), "(none)");
  struct stat after;
  stat(path.c_str(), &after);
  // Neither the load nor the save left a trace in the file's times, which still have the values
  // set above.
  EXPECT_EQ(after.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(after.st_atim.tv_sec, 1000000000);
}

// Unlike the other tests, this one sends no EN_CHANGE itself: the dialog has to notice the
// insertion on its own, or OK would have nothing to save.
TEST_F(KeywordsTest, TextPastedIntoTheBoxIsSavedByOK) {
  const std::string path = file("pasted.txt");
  std::atomic<bool> pasted{false};
  // On the dialog's own thread, as the user's paste arrives.
  const guint source = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* done = static_cast<std::atomic<bool>*>(data);
        // The source stays installed after its work is done, because g_source_remove at the end of
        // the test expects it to exist still.
        if (done->load()) return G_SOURCE_CONTINUE;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
          if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), CKeywordsDialog::kTitle) != 0) continue;
          if (GtkWidget* box = findTextView(GTK_WIDGET(w->data))) {
            // The interactive insertion respects whether the text can be edited, as a user's paste
            // does. TRUE is the default for text without an editable tag.
            gtk_text_buffer_insert_interactive_at_cursor(gtk_text_view_get_buffer(GTK_TEXT_VIEW(box)),
                                                         "pasted words", -1, TRUE);
            done->store(true);
          }
        }
        // Frees the list only; the windows belong to GTK.
        g_list_free(windows);
        return G_SOURCE_CONTINUE;
      },
      &pasted);
  EXPECT_EQ(run({path},
                [&](HWND d) {
                  // The flag alone isn't enough: the text must also be readable through the
                  // window's own interface before OK is pressed.
                  EXPECT_TRUE(waitFor([&] {
                    return pasted.load() && text(GetDlgItem(d, CKeywordsDialog::kKeywords)) == "pasted words";
                  }));
                  press(d, IDOK);
                }),
            IDOK);
  g_source_remove(source);
  EXPECT_EQ(tags(path), "pasted,words");
}

// The file went away after the dialog opened: OK shows the error and keeps
// the dialog and the typed words; once the file is back, OK saves them.
TEST_F(KeywordsTest, ASaveThatFailedKeepsTheDialogOpenWithItsError) {
  const std::string path = file("moved.txt");
  std::string error, typed;
  bool open = false;
  const INT_PTR answer = run({path}, [&](HWND d) {
    HWND box = GetDlgItem(d, CKeywordsDialog::kKeywords);
    SetDlgItemTextW(d, CKeywordsDialog::kKeywords, "kept words");
    SendMessageW(d, WM_COMMAND, MAKEWPARAM(CKeywordsDialog::kKeywords, EN_CHANGE), LPARAM(box));
    // Removed only after the dialog has loaded, so the probe still counted it as a file that can
    // take keywords and the failure arises in the save.
    ASSERT_EQ(unlink(path.c_str()), 0);
    press(d, IDOK);
    EXPECT_TRUE(waitFor([&] {
      error = text(GetDlgItem(d, CKeywordsDialog::kSummary));
      // A prefix test: the code after "Code=" is left open.
      return error.rfind("COM ERROR: Unable to access keywords. Code=", 0) == 0;
    }));
    // Looked at only after the error has appeared, when the first OK has been dealt with.
    open = IsWindow(d) && IsWindowVisible(d);
    typed = text(box);
    // The new file has no attribute, so the "kept,words" checked at the end can only come from the
    // second OK. The words weren't entered again in between, so the failed save must not have
    // dropped the pending change.
    std::ofstream(path) << "back";
    press(d, IDOK);
  });
  EXPECT_TRUE(open) << error;
  EXPECT_EQ(typed, "kept words");
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(tags(path), "kept,words");
}

TEST_F(KeywordsTest, AFileSystemWithoutUserAttributesIsNonSupported) {
  const std::string where = unsupportedFolder();
  if (where.empty()) GTEST_SKIP() << "mounting a ramfs needs root";
  const std::string a = where + "/a.txt", b = where + "/b.txt";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  const std::string writable = file("rw.txt");
  run({a}, [](HWND d) { press(d, IDCANCEL); });
  EXPECT_EQ(seenSummary, "1 total file. 1 non-supported file. ");
  EXPECT_EQ(seenMessage, "Keywords are not available for this file type on a FAT32 File System.");
  // Two files of the same kind change only the wording, from "this file type" to "these file
  // types".
  run({a, b}, [](HWND d) { press(d, IDCANCEL); });
  EXPECT_EQ(seenMessage, "Keywords are not available for these file types on a FAT32 File System.");
  // With a supported file in the selection, OK saves to that one and still answers IDOK; the file
  // on the ramfs doesn't stop it.
  EXPECT_EQ(run({a, writable},
                [](HWND d) {
                  SetDlgItemTextW(d, CKeywordsDialog::kKeywords, "word");
                  SendMessageW(d, WM_COMMAND, MAKEWPARAM(CKeywordsDialog::kKeywords, EN_CHANGE),
                               LPARAM(GetDlgItem(d, CKeywordsDialog::kKeywords)));
                  press(d, IDOK);
                }),
            IDOK);
  EXPECT_EQ(seenSummary, "2 total files. 1 non-supported file. ");
  // Compared character by character, including the double space before "Hit" and the colon at the
  // end.
  EXPECT_EQ(seenMessage,
            "Multiple documents selected. Keywords are not available for one or more of these file types on a FAT32 "
            "File System.  Hit OK to assign the keyword(s) to the supported files you selected.:");
  EXPECT_EQ(tags(writable), "word");
}

// Targets are found at any depth and in document order, here also one nested in <x>, and their
// entities are decoded: "&amp;" becomes "&". The second load replaces the earlier paths instead of
// adding to them; with none left, showDialog returns 0, so this test needs no driver to close a
// window.
TEST(KeywordTargets, TheTargetsOfADocumentInOrderAndNoDialogWithoutThem) {
  MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument(false);
  ASSERT_EQ(doc->loadXML("<targets><target>/a &amp; b</target><x><target primary=\"\">/c&lt;d</target></x>"
                         "</targets>"),
            VARIANT_TRUE);
  CKeywordTargets targets;
  targets.load(doc);
  EXPECT_EQ(targets.paths(), (std::vector<std::string>{"/a & b", "/c<d"}));
  ASSERT_EQ(doc->loadXML("<targets/>"), VARIANT_TRUE);
  targets.load(doc);
  EXPECT_EQ(targets.showDialog(), 0);
}

}  // namespace
