// The streams toolbar, the stream name rules, the edit, manage and
// open/save/create stream dialogs over the real broker's saved streams on the session's bus. The
// dialogs run modally on the test's thread; a driver thread plays the user
// (texts, selections, buttons) and answers their message boxes.
#include "session.h"

#include "msidxs_fixture.h"

#include "broker/qorlumora.h"
#include "platform/ui/tests/uitest.h"
#include "platform/com/com.h"
#include "platform/ui/commbars.h"
#include "platform/com/testing/bustest.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/ui/atlctrls.h"
#include "platform/ui/commctrl.h"
#include "platform/ui/dialog.h"
#include "settings/qorproperties.h"
#include "viewer/search/lumorastream.h"
#include "viewer/search/ordertemplate.h"
#include "viewer/search/searchhistory.h"
#include "viewer/search/searchmodel.h"
#include "viewer/search/substreamsmodel.h"
#include "viewer/shell/program/editstreamdialog.h"
#include "viewer/shell/program/managestreams.h"
#include "viewer/shell/program/streamdialog.h"
#include "viewer/shell/program/streamstoolbar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Asks first and sleeps afterwards, so a condition that holds already costs no time; after a
// timeout it returns false. It pumps no messages, so it belongs on the driver's thread: on the
// dialogs' thread it would hold up what it waits for.
bool waitFor(const std::function<bool()>& done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The thread that runs the dialogs.
DWORD gUiThread = 0;

// A shown top-level window of the dialogs' thread with this caption: a
// message box (it has the text item 0xFFFF) or another window.
HWND windowTitled(const std::string& caption, bool messageBox = false) {
  struct Search {
    std::string caption;
    bool box;
    HWND found = nullptr;
  } search{caption, messageBox};
  waitFor([&] {
    // Cleared on every pass, so that the result is what this enumeration found and not a window of
    // an earlier one.
    search.found = nullptr;
    EnumThreadWindows(
        gUiThread,
        [](HWND w, LPARAM p) -> BOOL {
          auto* s = reinterpret_cast<Search*>(p);
          char title[512] = {};
          GetWindowTextW(w, title, sizeof title);
          // A dialog and its message box can share a caption, as "Open Stream" does. The text item
          // 0xFFFF tells them apart, and the caller says which of the two it wants.
          if (!IsWindowVisible(w) || s->caption != title || (GetDlgItem(w, 0xFFFF) != nullptr) != s->box)
            return TRUE;
          s->found = w;
          return FALSE;
        },
        LPARAM(&search));
    return search.found != nullptr;
  });
  return search.found;
}

// Answers the message box of `caption` with `button`; its text.
std::string answerBox(const std::string& caption, int button) {
  HWND box = windowTitled(caption, true);
  // A text no dialog would show, so the comparison in the test fails and names the box that did
  // not come.
  if (!box) return "<no box " + caption + ">";
  const std::string text = GetDlgItemTextString(box, 0xFFFF);
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  // Waits until the box is gone. Otherwise the next call for the same caption could find this one
  // again and answer it twice.
  waitFor([&] { return !IsWindow(box); });
  return text;
}

// Posted, not sent: the handler may open a message box, and SendMessage would then keep the driver
// waiting for the very box it has to answer. The click may therefore still be pending when this
// returns.
void click(HWND dialog, int id) { PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(dialog, id))); }

// Runs `run` (a modal run) here while `drive` plays on a thread of its
// own; a dialog the driver left open is cancelled, so no test hangs.
template <class Run>
INT_PTR withDriver(const char* caption, Run run, const std::function<void(HWND)>& drive) {
  // The driver starts before the modal run, because that call returns only when the dialog has
  // ended. It waits for the caption to appear; if no such window comes, drive is not called.
  std::thread driver([&] {
    HWND dialog = windowTitled(caption);
    if (dialog) drive(dialog);
    // A driver may simply return to leave a dialog by Cancel. Tests that expect IDCANCEL use this
    // as proof that the dialog was still open at the end.
    if (dialog && IsWindow(dialog)) PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  });
  const INT_PTR result = run();
  // The join comes before the return, so what the driver wrote into the caller's variables can be
  // read afterwards, and those variables outlive the thread.
  driver.join();
  return result;
}

// Writes every notification down as one line of text, in the order of arrival, so a test can
// compare the whole sequence or require that there was none.
class Events : public CSubstreamsEventReceiver {
 public:
  std::vector<std::string> seen;
  void onStreamRenamed(std::string a, std::string b) override { seen.push_back("renamed " + a + ">" + b); }
  void onStreamAdded(std::string name) override { seen.push_back("added " + name); }
  void onStreamDeleted(std::string name) override { seen.push_back("deleted " + name); }
  void onHomeChanged(std::string, std::string b) override { seen.push_back("home " + b); }
  void onToolbarChanged() override { seen.push_back("toolbar"); }
  void onSubstreamsChanged() override { seen.push_back("substreams"); }
};

// The caller passes the getter as a member pointer, and that alone decides which folder is asked
// for. A failure is recorded but does not end the test.
std::string userFolder(HRESULT (IProperties::*get)(BSTR*)) {
  IPropertiesPtr properties;
  EXPECT_EQ(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  BSTR text;
  EXPECT_EQ(((*properties).*get)(&text), S_OK);
  return text;
}

// The COM apartment and the catalog are shared by the whole suite; streams, configuration and
// models are made anew for each test. The dialogs run on the thread that set the apartment up, and
// drivers find their windows through gUiThread.
class StreamDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    gUiThread = GetCurrentThreadId();
    // The configured catalog exists (an empty one): streams run.
    const std::string root = bustest::SessionEnvironment::root();
    fs::create_directories(root + "/catalogs");
    catalog_ = new msxtest::Catalog(viewtest::kLocalCatalog, root + "/catalogs/streams");
    catalog_->cacheSystemProperties();
  }
  static void TearDownTestSuite() {
    // The catalog goes while COM is still initialised on this thread.
    delete catalog_;
    CoUninitialize();
  }
  static msxtest::Catalog* catalog_;

  void SetUp() override {
    folder_ = userFolder(&IProperties::getUserStreamsPath);
    app_ = userFolder(&IProperties::getApplicationDirectoryPath);
    fs::create_directories(folder_);
    // Stream files and the configuration of the test before are removed before the models are
    // built, so each test starts without streams, toolbar or home.
    for (const auto& e : fs::directory_iterator(folder_)) fs::remove(e.path());
    fs::remove(app_ + "/streamscfg.xml");
    substreams_ = std::make_unique<CSubstreamsModel>();
    history_ = std::make_unique<CSearchHistory>(bustest::SessionEnvironment::root() + "/history");
    // The search model is given plain pointers to the other two. They are built before it, and
    // TearDown releases it first.
    model_ = std::make_unique<CSearchModel>(substreams_.get(), history_.get());
  }
  void TearDown() override {
    // Unhooked while both sides still exist, so the substreams model goes away with no receiver of
    // this fixture on its list.
    substreams_->unhookAll(&events_);
    model_.reset();
    history_.reset();
    substreams_.reset();
  }

  // Saved streams of these names, then a model that reads them, with
  // `toolbar` on its toolbar and `home` as its home.
  void makeStreams(const std::vector<std::string>& names, const std::vector<std::string>& toolbar = {},
                   const std::string& home = {}) {
    // Description and query follow from the name, which lets tests write their expected rows by
    // hand: "Mail" gets "about Mail" and, having four characters, the query "q4".
    for (const std::string& name : names) {
      CLumoraStream stream;
      COrderTemplate order;
      ASSERT_TRUE(order.applyTo(name, "about " + name, "q" + std::to_string(name.size()), stream));
      substreams_->add(stream);
    }
    ASSERT_TRUE(substreams_->setToolbarStreams(toolbar, true));
    substreams_->setHome(home);
    // Hooked last, so that the additions and settings above are not recorded. Tests can then
    // require that events_.seen is empty or holds just their own changes.
    events_.hookEvent(*substreams_);
  }
  // A directory is listed in no fixed order, so the names are sorted. The order is by bytes:
  // capitals come before small letters.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string config() const { return bustest::readFile(app_ + "/streamscfg.xml"); }
  // The rows of the Open Stream dialog's list, each "name | description | query".
  std::vector<std::string> openListRows() {
    CStreamDialog dialog(model_.get(), CStreamDialog::kOpen);
    std::vector<std::string> rows;
    // The rows are read by the driver while the dialog is up, since the list control is gone once
    // DoModal returns.
    withDriver("Open Stream", [&] { return dialog.DoModal(nullptr); }, [&](HWND d) {
      CListViewCtrl list(GetDlgItem(d, CStreamDialog::IDC_LIST));
      for (int row = 0; row < list.GetItemCount(); ++row)
        rows.push_back(list.GetItemText(row, 0) + " | " + list.GetItemText(row, 1) + " | " + list.GetItemText(row, 2));
      click(d, IDCANCEL);
    });
    return rows;
  }

  std::string folder_, app_;
  std::unique_ptr<CSubstreamsModel> substreams_;
  std::unique_ptr<CSearchHistory> history_;
  std::unique_ptr<CSearchModel> model_;
  Events events_;
};

msxtest::Catalog* StreamDialogsTest::catalog_ = nullptr;

// ---------------------------------------------------------------- name rules
TEST_F(StreamDialogsTest, TheNameRulesTellWhyANameIsRefused) {
  makeStreams({"Mail"});
  CManageStreamsDialog rules(model_.get());
  // The uniqueness rule compares with the working copy, which has to be loaded before it knows of
  // "Mail".
  rules.workingCopy().load();
  struct Case {
    std::string name;
    int rule;  // 0 empty, 1 characters, 2 unique
    std::string message;  // empty: passes
  };
  // Each row puts one rule to the test by itself. Uniqueness ignores case, so "mAIL" clashes with
  // "Mail", but it compares whole names, so "Mailbox" passes.
  const Case cases[] = {
      {"  \t ", 0, "The Stream name is empty. Please type in a Stream name."},
      {"  Taxes  ", 0, ""},
      {"a/b", 1,
       "Invalid name. A Stream name cannot contain any of the following characters:\n \\ / : * ? \" < > |"},
      {"what?", 1, "Invalid name. A Stream name cannot contain any of the following characters:\n \\ / : * ? \" < > |"},
      {"Mail & more", 1, ""},
      {"mAIL", 2, "A Stream with name mAIL already exisits. Please choose a different name."},
      {"Mailbox", 2, ""},
  };
  for (const Case& c : cases) {
    std::string box;
    // A refusing rule shows its message box on this thread and returns only when it is answered,
    // so the answer has to come from another one. For a name that passes, the thread ends at once.
    std::thread answer([&] {
      if (!c.message.empty()) box = answerBox("Rename Stream", IDOK);
    });
    // A copy, because the first rule changes the name it is given: "  Taxes  " comes back as
    // "Taxes", which is checked below.
    std::string name = c.name;
    bool passed = false;
    if (c.rule == 0) passed = rules.checkNotEmpty(nullptr, name);
    if (c.rule == 1) passed = rules.checkCharacters(nullptr, name);
    if (c.rule == 2) passed = rules.checkUnique(nullptr, name);
    answer.join();
    EXPECT_EQ(passed, c.message.empty()) << c.name;
    EXPECT_EQ(box, c.message) << c.name;
    if (c.rule == 0 && passed) {
      EXPECT_EQ(name, "Taxes");
    }
  }
}

// ---------------------------------------------------------------- edit dialog
class RecordingValidator : public CStreamValidator {
 public:
  std::vector<std::string> asked;
  bool unique = true;
  // Records the name before trimming it, so the record shows what the dialog handed over. For
  // three typed blanks that is already the empty name: the entry reads "empty " and no more.
  bool checkNotEmpty(HWND, std::string& name) override {
    asked.push_back("empty " + name);
    name = streamnames::trim(name);
    return !name.empty();
  }
  bool checkCharacters(HWND, const std::string& name) override {
    asked.push_back("characters " + name);
    return !streamnames::hasForbiddenCharacter(name);
  }
  bool checkUnique(HWND, const std::string& name) override {
    asked.push_back("unique " + name);
    return unique;
  }
};

TEST_F(StreamDialogsTest, TheEditDialogCleansChecksAndReportsTheEdit) {
  // The last character takes two bytes in UTF-8, so the text has 300 characters but 301 bytes. The
  // cut at 258 falls within the plain letters.
  const std::string kLong = std::string(299, 'x') + "\xC3\xA9";  // 300 characters
  const std::string kCut(258, 'x');
  struct Case {
    const char* typedName;
    const char* typedDescription;
    bool unique;
    INT_PTR result;
    bool modified;
    const char* name;
    const char* description;
    std::vector<std::string> asked;
  };
  // The rules are asked in the order empty, characters, unique, and the first refusal ends the
  // questions. "mail" against the old "Mail" is a change, but not one that is checked for
  // uniqueness.
  const Case cases[] = {
      // Control characters become blanks.
      {"Tax\tReturns", "line one\nline two", true, IDOK, true, "Tax Returns", "line one line two",
       {"empty Tax Returns", "characters Tax Returns", "unique Tax Returns"}},
      // A change of case alone skips the uniqueness rule.
      {"mail", "old", true, IDOK, true, "mail", "old", {"empty mail", "characters mail"}},
      // Nothing changed.
      {"Mail", "old", true, IDOK, false, "Mail", "old", {"empty Mail", "characters Mail"}},
      // A clash keeps the dialog open with the old name back in the box.
      {"Work", "old", false, IDCANCEL, false, "Mail", "old", {"empty Work", "characters Work", "unique Work"}},
      {"   ", "old", true, IDCANCEL, false, "Mail", "old", {"empty "}},
      // A description longer than 258 characters is cut.
      {"Mail", kLong.c_str(), true, IDOK, true, "Mail", kCut.c_str(), {"empty Mail", "characters Mail"}},
  };
  for (const Case& c : cases) {
    // A new validator for each case, so its record holds this dialog's questions only.
    RecordingValidator validator;
    validator.unique = c.unique;
    CEditStreamDialog dialog(&validator, "Mail", "old");
    std::string boxAfter, limit;
    const INT_PTR r = withDriver("Edit Stream - Mail", [&] { return dialog.DoModal(nullptr); }, [&](HWND d) {
      limit = std::to_string(SendDlgItemMessageW(d, CEditStreamDialog::IDC_NAME, EM_GETLIMITTEXT, 0, 0));
      SetDlgItemTextW(d, CEditStreamDialog::IDC_NAME, c.typedName);
      SetDlgItemTextW(d, CEditStreamDialog::IDC_DESCRIPTION, c.typedDescription);
      click(d, IDOK);
      // For a refused name the driver waits until the old one is back in the box. It then returns
      // with the dialog still open, and withDriver cancels it, which gives the IDCANCEL of the
      // row.
      if (c.result == IDCANCEL) {
        waitFor([&] { return GetDlgItemTextString(d, CEditStreamDialog::IDC_NAME) == "Mail"; });
        boxAfter = GetDlgItemTextString(d, CEditStreamDialog::IDC_NAME);
      }
    });
    EXPECT_EQ(r, c.result) << c.typedName;
    EXPECT_EQ(limit, "258");
    EXPECT_EQ(dialog.isModified(), c.modified) << c.typedName;
    // After a refusal and Cancel the dialog must still report the name and description it was
    // opened with, as it does when nothing was changed.
    EXPECT_EQ(dialog.getName(), c.name) << c.typedName;
    EXPECT_EQ(dialog.getDescription(), c.description) << c.typedName;
    EXPECT_EQ(validator.asked, c.asked) << c.typedName;
    if (c.result == IDCANCEL) {
      EXPECT_EQ(boxAfter, "Mail") << c.typedName;
    }
  }
}

// ---------------------------------------------------------------- working copy
TEST_F(StreamDialogsTest, ApplyingDeletesRenamesAndMovesTheHomeAndTheToolbar) {
  makeStreams({"Mail", "Work", "Today", "All Documents"}, {"Work", "Today"}, "Mail");
  CStreamsWorkingCopy copy(model_.get());
  copy.load();
  // "All Documents" is never offered as a home.
  std::vector<std::string> choices = copy.homeChoices();
  std::sort(choices.begin(), choices.end());
  EXPECT_EQ(choices, (std::vector<std::string>{"Mail", "Today", "Work"}));
  // Renaming the home and a toolbar stream, deleting another.
  ASSERT_TRUE(copy.applyEdit("Mail", "Letters", {}, true));
  EXPECT_EQ(copy.homeName, "Letters");
  ASSERT_TRUE(copy.applyEdit("Work", "Job", "the job", false));
  EXPECT_TRUE(copy.toolbarChanged);
  // The name is matched without regard to case: "today" removes "Today". Nothing is deleted on
  // disk until apply().
  copy.remove({"today"});
  size_t asked = 0;
  // The first function is asked with the number of pending deletions and lets the changes through
  // by returning true. The second is called if the toolbar is refused, which counts as a failure
  // here.
  ASSERT_TRUE(copy.apply([&](size_t n) { return (asked = n), true; }, [] { ADD_FAILURE() << "toolbar refused"; }));
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(files(), (std::vector<std::string>{"All Documents.qzs", "Job.qzs", "Letters.qzs"}));
  EXPECT_EQ(substreams_->getHome(), "Letters");
  // "Work" stays on the toolbar under its new name, and the deleted "Today" drops out, which
  // leaves "Job" alone.
  EXPECT_EQ(substreams_->getToolbarStreams(), (std::vector<std::string>{"Job"}));
  EXPECT_EQ(substreams_->getStreamDescription("Job"), "the job");
  EXPECT_EQ(events_.seen.back(), "substreams");
  EXPECT_FALSE(copy.dirty);

  // Deleting the home: no home ("All Documents") after Apply.
  copy.remove({"Letters"});
  EXPECT_EQ(copy.homeName, "");
  ASSERT_TRUE(copy.apply([](size_t) { return true; }, [] {}));
  EXPECT_EQ(substreams_->getHome(), "");
  EXPECT_FALSE(fs::exists(folder_ + "/Letters.qzs"));
}

// Mend: renames that hand a name on (B to C, then A to B; a swap) are
// applied in an order the store takes; one it refuses is told and undone
// in the working copy, home included.
TEST_F(StreamDialogsTest, ChainedRenamesApplyAndARefusedOneIsTold) {
  makeStreams({"A", "B", "X", "Y", "Keep"}, {}, "Keep");
  CStreamsWorkingCopy copy(model_.get());
  copy.load();
  // Taken in the order typed this works, as B is free by the time A wants it. Applying A to B
  // first would run into the old B.
  ASSERT_TRUE(copy.applyEdit("B", "C", "was B", false));
  ASSERT_TRUE(copy.applyEdit("A", "B", "was A", false));
  // A swap, through a third name in the working copy.
  ASSERT_TRUE(copy.applyEdit("X", "Z", "was X", false));
  ASSERT_TRUE(copy.applyEdit("Y", "X", "was Y", false));
  // X goes to Z, Y to X and Z to Y, so in the end X and Y have changed places. The edit keeps the
  // description, so Y must show "was X" afterwards, which tells a real swap from two files left as
  // they were.
  ASSERT_TRUE(copy.applyEdit("Z", "Y", {}, true));
  ASSERT_TRUE(copy.applyEdit("Keep", "..", {}, true));
  std::vector<std::string> refused;
  // The third function is told of each rename the store refuses. The result is still true: one
  // refusal does not stop the other renames.
  ASSERT_TRUE(copy.apply([](size_t) { return true; }, [] {},
                         [&](const std::string& from, const std::string& to) { refused.push_back(from + ">" + to); }));
  EXPECT_EQ(refused, std::vector<std::string>{"Keep>.."});
  EXPECT_EQ(files(), (std::vector<std::string>{"B.qzs", "C.qzs", "Keep.qzs", "X.qzs", "Y.qzs"}));
  // The descriptions travel with the streams, so they show which file ended up under which name;
  // the list of file names alone could not.
  const std::pair<const char*, const char*> now[] = {{"B", "was A"}, {"C", "was B"}, {"X", "was Y"}, {"Y", "was X"}};
  for (const auto& [name, description] : now) EXPECT_EQ(substreams_->getStreamDescription(name), description) << name;
  EXPECT_NE(copy.findByName("Keep"), nullptr);
  EXPECT_EQ(copy.homeName, "Keep");
  EXPECT_EQ(substreams_->getHome(), "Keep");
}

TEST_F(StreamDialogsTest, APendingDeletionAnsweredNoWritesNothing) {
  makeStreams({"Mail", "Work"}, {"Work"}, "Mail");
  const std::string before = config();
  CStreamsWorkingCopy copy(model_.get());
  copy.load();
  copy.remove({"Mail", "Work"});
  copy.applyEdit("Work", "x", {}, true);  // gone already: no such entry
  copy.chooseHome("All Documents");
  size_t asked = 0;
  // The answer false makes apply() return false before anything is written. Both deletions are
  // counted in the one question.
  EXPECT_FALSE(copy.apply([&](size_t n) { return (asked = n), false; }, [] {}));
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(files(), (std::vector<std::string>{"Mail.qzs", "Work.qzs"}));
  EXPECT_EQ(config(), before);
  EXPECT_TRUE(events_.seen.empty());
  // The changes are still pending, so the user can apply them later.
  EXPECT_TRUE(copy.dirty);
}

TEST_F(StreamDialogsTest, DroppingToolbarStreamsFollowsTheInsertionRule) {
  struct Case {
    std::vector<int> dragged;
    int target;
    std::vector<std::string> order;
  };
  // Dropping row 0 on row 2 or on row 3 gives the same result, B C D A. Several rows move as a
  // block and keep their order: 0 and 1 dropped on 3 give C D A B.
  const Case cases[] = {
      {{0}, 2, {"B", "C", "D", "A"}},  // first onto third: last
      {{0}, 3, {"B", "C", "D", "A"}},
      {{3}, 0, {"D", "A", "B", "C"}},
      {{0, 1}, 3, {"C", "D", "A", "B"}},
  };
  makeStreams({"A", "B", "C", "D"}, {"A", "B", "C", "D"});
  for (const Case& c : cases) {
    // Loaded anew for each case and not applied, so every drop starts from A B C D.
    CStreamsWorkingCopy copy(model_.get());
    copy.load();
    std::vector<std::pair<int, std::string>> selected;
    // Turns a row number into the name standing there: row 0 is "A" and row 3 is "D".
    for (int row : c.dragged) selected.emplace_back(row, std::string(1, char('A' + row)));
    copy.drop(selected, c.target);
    EXPECT_EQ(copy.namesOf(copy.toolbarGuids), c.order) << c.target;
    EXPECT_TRUE(copy.toolbarChanged);
  }
}

// ---------------------------------------------------------------- manage dialog
TEST_F(StreamDialogsTest, TheManageDialogWritesOnlyOnApplyAndAsksForDeletions) {
  makeStreams({"Accounts", "Mail", "Work"}, {"Work"});
  const std::string before = config();
  // OK without changes: nothing written, no event.
  {
    CManageStreamsDialog dialog(model_.get());
    EXPECT_EQ(withDriver("Manage Streams", [&] { return dialog.DoModal(nullptr); }, [&](HWND d) { click(d, IDOK); }),
              IDOK);
    EXPECT_TRUE(events_.seen.empty());
    EXPECT_EQ(config(), before);
  }
  // A deletion answered No: nothing written, the dialog stays; then the
  // home "Accounts" (sorting before "All Documents") and Apply.
  CManageStreamsDialog dialog(model_.get());
  std::string question, applyState;
  const INT_PTR r = withDriver("Manage Streams", [&] { return dialog.DoModal(nullptr); }, [&](HWND d) {
    CListViewCtrl list(GetDlgItem(d, CManageStreamsDialog::IDC_STREAMS));
    LVFINDINFOW find;
    find.flags = LVFI_STRING;
    find.psz = "Mail";
    // The row is looked up by its text, so the test does not depend on where the list puts "Mail".
    const int row = list.FindItem(&find, -1);
    list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
    // The dialog enables its buttons on its own thread, so the driver waits for that before it
    // clicks.
    waitFor([&] { return IsWindowEnabled(GetDlgItem(d, CManageStreamsDialog::IDC_DELETE)); });
    click(d, CManageStreamsDialog::IDC_DELETE);
    waitFor([&] { return IsWindowEnabled(GetDlgItem(d, CManageStreamsDialog::IDC_APPLY)); });
    click(d, CManageStreamsDialog::IDC_APPLY);
    question = answerBox("Delete Stream", IDNO);
    // After the No the deletion is still pending, so Apply has to stay available.
    applyState = IsWindowEnabled(GetDlgItem(d, CManageStreamsDialog::IDC_APPLY)) ? "enabled" : "disabled";
    HWND home = GetDlgItem(d, CManageStreamsDialog::IDC_HOME);
    const LRESULT at = SendMessageW(home, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM("Accounts"));
    SendMessageW(home, CB_SETCURSEL, WPARAM(at), 0);
    // CB_SETCURSEL sends no notification to the parent, so the test sends the one a user's choice
    // would cause. Without it the dialog would not hear of the new home.
    SendMessageW(d, WM_COMMAND, MAKEWPARAM(CManageStreamsDialog::IDC_HOME, CBN_SELENDOK), LPARAM(home));
    click(d, IDOK);
    // OK applies what is still pending and so asks about the deletion of "Mail" once more. This
    // time it goes through, together with the new home.
    answerBox("Delete Stream", IDYES);
  });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(question, "You have deleted a Stream.\nAre you sure you want to apply the changes?");
  EXPECT_EQ(applyState, "enabled");
  EXPECT_EQ(files(), (std::vector<std::string>{"Accounts.qzs", "Work.qzs"}));
  EXPECT_EQ(substreams_->getHome(), "Accounts");
}

// ---------------------------------------------------------------- open, save, create
TEST_F(StreamDialogsTest, OpenSelectsAsTheUserTypesAndOpensByDoubleClick) {
  makeStreams({"Archive", "INBOX today", "Indigo", "Work"});
  CStreamDialog dialog(model_.get(), CStreamDialog::kOpen);
  std::string selected, missing, hidden;
  const INT_PTR r = withDriver("Open Stream", [&] { return dialog.DoModal(nullptr); }, [&](HWND d) {
    CListViewCtrl list(GetDlgItem(d, CStreamDialog::IDC_LIST));
    hidden = IsWindowVisible(GetDlgItem(d, CStreamDialog::IDC_TOOLBAR)) ? "shown" : "hidden";
    // Part of a name in another case: "inb" fits "INBOX today" but not "Indigo", so the selected
    // row shows that the match goes by more than the first letters.
    SetDlgItemTextW(d, CStreamDialog::IDC_NAME, "inb");
    // As typing tells it (a text set by message notifies nobody).
    SendMessageW(d, WM_COMMAND, MAKEWPARAM(CStreamDialog::IDC_NAME, EN_CHANGE),
                 LPARAM(GetDlgItem(d, CStreamDialog::IDC_NAME)));
    waitFor([&] { return list.GetSelectedIndex() >= 0; });
    selected = list.GetItemText(list.GetSelectedIndex(), 0);
    SetDlgItemTextW(d, CStreamDialog::IDC_NAME, "Nowhere");
    click(d, IDOK);
    // The message box has the same caption as the dialog. Once it is answered the dialog is still
    // open, and the test goes on in it.
    missing = answerBox("Open Stream", IDOK);
    LVFINDINFOW find;
    find.flags = LVFI_STRING;
    find.psz = "Work";
    list.SelectItem(list.FindItem(&find, -1));
    // Builds the notification the list would send for a double click, with "Work" selected just
    // before. As it is sent and not posted, the dialog has handled it by the time the driver ends.
    NMITEMACTIVATE activate;
    activate.hdr.hwndFrom = list;
    activate.hdr.idFrom = CStreamDialog::IDC_LIST;
    activate.hdr.code = NM_DBLCLK;
    SendMessageW(d, WM_NOTIFY, CStreamDialog::IDC_LIST, LPARAM(&activate));
  });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(hidden, "hidden");
  EXPECT_EQ(selected, "INBOX today");
  EXPECT_EQ(missing, "Stream Nowhere does not exist.\nPlease choose a valid stream.");
  EXPECT_EQ(dialog.getName(), "Work");
}

// Every saved stream is one row: its name, description and query text,
// the rows in the order of their names without regard to case.
TEST_F(StreamDialogsTest, TheOpenListShowsEveryStreamInTheOrderOfItsName) {
  makeStreams({"work", "Archive", "beta", "Indigo", "INBOX today"});
  const std::vector<std::string> rows = openListRows();
  // By bytes "INBOX today" and "Indigo" would come before "beta", and "work" after all capitals.
  // The expected order ignores case, and "INBOX today" with its 11 characters has the query "q11".
  EXPECT_EQ(rows, (std::vector<std::string>{"Archive | about Archive | q7", "beta | about beta | q4",
                                            "INBOX today | about INBOX today | q11", "Indigo | about Indigo | q6",
                                            "work | about work | q4"}));
}

// The list shows what each stream's getters give, whichever way the dialog
// reads its text: one in the usual shape, one with references and a query
// in a namespace, and one that only a document can tell about.
TEST_F(StreamDialogsTest, TheOpenListShowsWhatEachStreamsGettersGive) {
  makeStreams({"b usual"});
  const std::string request =
      "<request><command name=\"Search\"><parameter name=\"query\" value=\"the parameter\"/><order>";
  // The name and description use references, &amp; and a line break as &#10;, and there are two
  // query elements, the first of them in a namespace of its own.
  bustest::writeFile(folder_ + "/a refs & more.qzs",
                     "<stream><id name=\"a refs &amp; more\" description=\"one&#10;two\"/>" + request +
                         "<query xmlns=\"urn:x\" origin=\"user\" raw-query=\"hidden\"/><query origin=\"wizard\" "
                         "raw-query=\"w &lt; 2\"/></order></command></request></stream>");
  // The prefix p is not declared, so a reader that knows namespaces can refuse this text although
  // its tags are balanced.
  bustest::writeFile(folder_ + "/c undeclared.qzs",
                     "<stream><id name=\"c undeclared\" description=\"a prefix without a namespace\"/>" + request +
                         "<p:query origin=\"user\" raw-query=\"prefixed\"/></order></command></request></stream>");
  std::vector<CLumoraStream> streams;
  ASSERT_TRUE(substreams_->getSubstreams(streams));
  std::vector<std::string> expected;
  int read = 0;
  for (CLumoraStream& stream : streams) {
    // The expected rows come from the getters, not from fixed texts, so the list is held to
    // whatever they say about these unusual files.
    expected.push_back(stream.getName() + " | " + stream.getDescription() + " | " + stream.getQueryText());
    CLumoraStream::Summary summary;
    // Adds up the successes of the quick reading. It must manage two of the three, so this set
    // covers both a stream it can read and one it cannot.
    read += CLumoraStream::summarize(stream.getXML(), summary);
  }
  // The names start with a, b and c, so sorting whole rows by bytes gives the same order as the
  // list's order by name.
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(read, 2);
  const std::vector<std::string> rows = openListRows();
  EXPECT_EQ(rows, expected);
}

// Each opening shows the streams as they are on disk then: a stream whose
// file was rewritten (to the same length, or to a text only a document can
// tell about), removed or added since the last opening, and one rewritten
// back to the text it had two openings before.
TEST_F(StreamDialogsTest, EachOpeningShowsTheStreamsAsTheyAreThen) {
  makeStreams({"a same length", "b reshaped", "c removed", "e restored"});
  const std::string request =
      "<request><command name=\"Search\"><parameter name=\"query\" value=\"q\"/><order>";
  // Writes a stream file directly, past the model, as a change from outside would come. All these
  // files carry the parameter value "q", which the rows show when no usual query element is found.
  const auto write = [&](const std::string& name, const std::string& description, const std::string& query) {
    bustest::writeFile(folder_ + "/" + name + ".qzs", "<stream><id name=\"" + name + "\" description=\"" +
                                                          description + "\"/>" + request + query +
                                                          "</order></command></request></stream>");
  };
  // The file's exact text is kept so that it can be put back byte for byte later.
  const std::string restored = bustest::readFile(folder_ + "/e restored.qzs");
  // What the stream getters give of every stream now, in the list's order.
  const auto getterRows = [&] {
    std::vector<CLumoraStream> streams;
    EXPECT_TRUE(substreams_->getSubstreams(streams));
    std::vector<std::string> rows;
    for (CLumoraStream& stream : streams)
      rows.push_back(stream.getName() + " | " + stream.getDescription() + " | " + stream.getQueryText());
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  std::vector<std::vector<std::string>> shown, expected;
  // Each opening is paired with the getters' rows taken right after it, before the next change to
  // the files.
  shown.push_back(openListRows());
  expected.push_back(getterRows());
  // Only one letter changes, "a" to "A", so the text shown is as long as before. A comparison by
  // length would miss it.
  write("a same length", "about A same length", "<query origin=\"user\" raw-query=\"q13\"/>");
  write("b reshaped", "about b reshaped", "<p:query origin=\"user\" raw-query=\"undeclared\"/>");
  fs::remove(folder_ + "/c removed.qzs");
  write("d added", "about d added", "<query origin=\"user\" raw-query=\"new\"/>");
  write("e restored", "about e restored", "<query origin=\"user\" raw-query=\"other\"/>");
  shown.push_back(openListRows());
  expected.push_back(getterRows());
  // Back to the text of the first opening. What the second opening read, "other", must not stay on
  // the screen.
  bustest::writeFile(folder_ + "/e restored.qzs", restored);
  shown.push_back(openListRows());
  expected.push_back(getterRows());
  EXPECT_EQ(shown, expected);
  // Fixed rows besides the comparison above: if the list and the getters both missed a change,
  // they would agree with each other but not with these.
  EXPECT_EQ(expected[0], (std::vector<std::string>{"a same length | about a same length | q13",
                                                   "b reshaped | about b reshaped | q10",
                                                   "c removed | about c removed | q9",
                                                   "e restored | about e restored | q10"}));
  EXPECT_EQ(expected[1], (std::vector<std::string>{"a same length | about A same length | q13",
                                                   "b reshaped | about b reshaped | q",
                                                   "d added | about d added | new",
                                                   "e restored | about e restored | other"}));
  // "e restored" is the fourth row in both lists, as "d added" took the place of "c removed"
  // before it.
  EXPECT_EQ(expected[2][3], expected[0][3]);
}

TEST_F(StreamDialogsTest, SaveAsksBeforeReplacingAndStoresOneStreamUnderTheTypedName) {
  // The stream on disk is "work" in small letters and the typed name is "  Work ", so the clash
  // has to be found after trimming and without regard to case.
  makeStreams({"work", "Mail"});
  CLumoraStream current;
  COrderTemplate order;
  ASSERT_TRUE(order.applyTo("Current", "", "budget", current));
  // Saving needs a current stream. Its query "budget" is what must be found in the saved file at
  // the end.
  ASSERT_TRUE(model_->openStream(current));
  ASSERT_TRUE(model_->hasStream());
  CStreamDialog dialog(model_.get(), CStreamDialog::kSave);
  std::string question, stillTyped;
  const std::string longText(300, 'd');
  const INT_PTR r = withDriver("Save Stream", [&] { return dialog.DoModal(nullptr); }, [&](HWND d) {
    SetDlgItemTextW(d, CStreamDialog::IDC_NAME, "  Work ");
    SetDlgItemTextW(d, CStreamDialog::IDC_DESCRIPTION, longText.c_str());
    CheckDlgButton(d, CStreamDialog::IDC_TOOLBAR, BST_CHECKED);
    CheckDlgButton(d, CStreamDialog::IDC_HOME, BST_CHECKED);
    click(d, IDOK);
    // No leaves the dialog open with the name as it was typed, blanks included. The second click
    // on OK asks again.
    question = answerBox("Save Stream", IDNO);
    stillTyped = GetDlgItemTextString(d, CStreamDialog::IDC_NAME);
    click(d, IDOK);
    answerBox("Save Stream", IDYES);
  });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(question, "Stream Work already exists.\nDo you want to replace it?");
  EXPECT_EQ(stillTyped, "  Work ");
  // One file takes the place of the other: on a file system that tells case apart, "work.qzs" must
  // not stay beside "Work.qzs".
  EXPECT_EQ(files(), (std::vector<std::string>{"Mail.qzs", "Work.qzs"}));
  std::vector<CLumoraStream> streams;
  ASSERT_TRUE(substreams_->getSubstreams(streams));
  EXPECT_EQ(streams.size(), 2u);
  CLumoraStream saved;
  ASSERT_TRUE(substreams_->findByName("Work", saved));
  EXPECT_EQ(saved.getName(), "Work");
  EXPECT_EQ(saved.getDescription(), std::string(258, 'd'));
  EXPECT_EQ(saved.getQueryText(), "budget");
  EXPECT_EQ(substreams_->getHome(), "Work");
  // There were no toolbar streams before, so the saved one becomes the first, at index 0.
  EXPECT_EQ(substreams_->toolbarIndexOf("Work"), 0);
  EXPECT_TRUE(model_->isSaved());
}

// Mend: a name the stream manager refuses leaves the dialog open with a
// box and the search unsaved.
TEST_F(StreamDialogsTest, SaveUnderANameTheStoreRefusesKeepsTheDialogOpen) {
  makeStreams({"Mail"});
  CLumoraStream current;
  COrderTemplate order;
  ASSERT_TRUE(order.applyTo("Current", "", "budget", current));
  ASSERT_TRUE(model_->openStream(current));
  std::string tooLong;
  // A character of three bytes taken 90 times: 270 bytes, more than the 255 that common Linux file
  // systems allow for a file name, though only 90 characters.
  for (int i = 0; i < 90; ++i) tooLong += "\xE8\xA8\x98";  // 270 bytes in UTF-8
  CStreamDialog dialog(model_.get(), CStreamDialog::kSave);
  std::vector<std::string> boxes;
  const INT_PTR r = withDriver("Save Stream", [&] { return dialog.DoModal(nullptr); }, [&](HWND d) {
    // Both names are tried in the same open dialog. Each box is answered before the next name goes
    // in, so the second attempt also shows that the first refusal left the dialog usable.
    for (const std::string& name : {std::string(".."), tooLong}) {
      SetDlgItemTextW(d, CStreamDialog::IDC_NAME, name.c_str());
      click(d, IDOK);
      boxes.push_back(answerBox("Save Stream", IDOK));
    }
  });
  // The cancel comes from withDriver, which sends it only to a dialog that is still open after
  // both refusals.
  EXPECT_EQ(r, IDCANCEL);
  EXPECT_EQ(boxes, (std::vector<std::string>(2, "The Stream could not be saved under this name.")));
  EXPECT_FALSE(model_->isSaved());
  EXPECT_EQ(files(), std::vector<std::string>{"Mail.qzs"});
}

TEST_F(StreamDialogsTest, CreateRefusesBadNamesAndStoresAManualStream) {
  makeStreams({"Mail"});
  CStreamDialog dialog(model_.get(), CStreamDialog::kCreate);
  std::string empty, invalid, okText;
  const INT_PTR r = withDriver("Create Stream", [&] { return dialog.DoModal(nullptr); }, [&](HWND d) {
    okText = GetDlgItemTextString(d, IDOK);
    SetDlgItemTextW(d, CStreamDialog::IDC_NAME, "   ");
    click(d, IDOK);
    // The boxes of the create dialog carry the caption "Open Stream", not the dialog's own, so
    // that is the caption to look for.
    empty = answerBox("Open Stream", IDOK);
    SetDlgItemTextW(d, CStreamDialog::IDC_NAME, "a:b");
    click(d, IDOK);
    invalid = answerBox("Open Stream", IDOK);
    SetDlgItemTextW(d, CStreamDialog::IDC_NAME, "Fresh");
    SetDlgItemTextW(d, CStreamDialog::IDC_DESCRIPTION, "new one");
    click(d, IDOK);
  });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(okText, "Create");
  EXPECT_EQ(empty, "The Stream name is empty. Please type in a Stream name.");
  EXPECT_EQ(invalid, streamnames::kInvalidMessage);
  CLumoraStream made;
  ASSERT_TRUE(substreams_->findByName("Fresh", made));
  EXPECT_EQ(made.getDescription(), "new one");
  EXPECT_EQ(made.getIdAttribute("manual-stream"), "true");
  // The two refused names raised no event; the only one is for the stream that was stored.
  EXPECT_EQ(events_.seen, (std::vector<std::string>{"added Fresh"}));
}

// ---------------------------------------------------------------- toolbar
struct ToolbarState {
  std::vector<std::string> texts;
  std::vector<int> commands;
  bool saveEnabled = false;
};

// Reads the toolbar through its messages, so the result is what the control holds and not what the
// class believes. A separator has no label and appears as "-", which keeps texts and commands at
// matching positions.
ToolbarState stateOf(HWND toolbar) {
  ToolbarState state;
  const int n = int(SendMessageW(toolbar, TB_BUTTONCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    TBBUTTON b;
    SendMessageW(toolbar, TB_GETBUTTON, WPARAM(i), LPARAM(&b));
    state.commands.push_back(b.idCommand);
    char text[300] = {};
    if (!(b.fsStyle & BTNS_SEP)) SendMessageW(toolbar, TB_GETBUTTONTEXTW, WPARAM(b.idCommand), LPARAM(text));
    state.texts.push_back(b.fsStyle & BTNS_SEP ? "-" : text);
  }
  state.saveEnabled = SendMessageW(toolbar, TB_ISBUTTONENABLED, CStreamsToolBar::kSave, 0) != 0;
  return state;
}

// The window class is registered on the first call only. Each call makes a new window, which the
// calling test destroys; the toolbar goes with it as its child.
HWND parentWindow() {
  static const bool registered = [] {
    WNDCLASSEXW wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = "StreamsTestParent";
    return RegisterClassExW(&wc) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, "StreamsTestParent", "", WS_OVERLAPPEDWINDOW, 0, 0, 600, 100, nullptr, nullptr,
                         nullptr, nullptr);
}

// Image `index` of `list` drawn over a colour no picture uses.
std::vector<COLORREF> imagePixels(HIMAGELIST list, int index) {
  return uitest::drawn16([&](HDC dc) { return ImageList_Draw(list, index, dc, 0, 0, ILD_TRANSPARENT); });
}

TEST_F(StreamDialogsTest, TheStreamsToolbarsPicturesDifferOnlyForADisabledSave) {
  HWND parent = parentWindow();
  CStreamsToolBar bar;
  ASSERT_TRUE(bar.create(parent));
  const auto normal = reinterpret_cast<HIMAGELIST>(SendMessageW(bar.m_hWnd, TB_GETIMAGELIST, 0, 0));
  const auto disabled = reinterpret_cast<HIMAGELIST>(SendMessageW(bar.m_hWnd, TB_GETDISABLEDIMAGELIST, 0, 0));
  ASSERT_EQ(ImageList_GetImageCount(normal), 4);
  ASSERT_EQ(ImageList_GetImageCount(disabled), 4);
  // The pictures are collected first, so that each can be compared with its disabled form and,
  // after the loop, with the other three. Index 3 is the Save picture, the only one with a
  // disabled look of its own.
  std::vector<std::vector<COLORREF>> pictures;
  for (int i = 0; i < 4; ++i) {
    pictures.push_back(imagePixels(normal, i));
    ASSERT_EQ(pictures.back().size(), 256u) << i;
    EXPECT_NE(std::count(pictures.back().begin(), pictures.back().end(), RGB(1, 2, 3)), 256) << i;
    // Stream, Manage and Open look the same disabled; Save does not.
    if (i < 3) EXPECT_EQ(imagePixels(disabled, i), pictures.back()) << i;
  }
  EXPECT_NE(imagePixels(disabled, 3), pictures[3]);
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_NE(pictures[i], pictures[j]) << i << " " << j;
  DestroyWindow(parent);
}

TEST_F(StreamDialogsTest, TheStreamsToolbarWithoutToolbarStreams) {
  makeStreams({"Mail"});
  HWND parent = parentWindow();
  CStreamsToolBar bar;
  ASSERT_TRUE(bar.create(parent));
  bar.setSearchModel(model_.get());
  bar.setSubstreams(substreams_.get());
  const ToolbarState state = stateOf(bar.m_hWnd);
  EXPECT_EQ(state.texts, (std::vector<std::string>{"Open", "Save", "Manage", "-"}));
  // The fourth command, 0, is the separator's. Without toolbar streams the bar ends there.
  EXPECT_EQ(state.commands, (std::vector<int>{276, 277, 279, 0}));
  EXPECT_FALSE(state.saveEnabled);
  // 5254 would be the first stream's command, but with no streams on the bar neither it nor its
  // neighbours count as one.
  for (int id : {0, 276, 5253, 5254, 5255}) EXPECT_FALSE(bar.isStreamCommand(id)) << id;
  EXPECT_EQ(bar.getToolTipText(5254), "");
  DestroyWindow(parent);
}

TEST_F(StreamDialogsTest, TheStreamsToolbarShowsAndOpensTheToolbarStreams) {
  makeStreams({"Mail", "Work", "Today"}, {"Work", "Mail", "Today"});
  CStreamsToolBar bar;
  HWND parent = parentWindow();
  ASSERT_TRUE(bar.create(parent));
  bar.setSearchModel(model_.get());
  bar.setSubstreams(substreams_.get());
  // Without this the bar would not hear of changes. The rebuild checked at the end of the test
  // depends on it.
  bar.CSubstreamsEventReceiver::hookEvent(*substreams_);
  ToolbarState state = stateOf(bar.m_hWnd);
  EXPECT_EQ(state.texts, (std::vector<std::string>{"Open", "Save", "Manage", "-", "Work", "Mail", "Today"}));
  // Streams are numbered from 5254 in toolbar order, which is not the order they were saved in:
  // Work is 5254, Mail 5255 and Today 5256.
  EXPECT_EQ(state.commands, (std::vector<int>{276, 277, 279, 0, 5254, 5255, 5256}));
  EXPECT_FALSE(bar.isStreamCommand(5253));
  EXPECT_TRUE(bar.isStreamCommand(5254));
  EXPECT_TRUE(bar.isStreamCommand(5256));
  EXPECT_FALSE(bar.isStreamCommand(5257));
  // Save starts disabled: the frame's search handling enables it.
  EXPECT_FALSE(state.saveEnabled);
  // A tooltip is the description, or the name without one.
  EXPECT_EQ(bar.getToolTipText(5254), "about Work");
  // A rename to the same name only replaces the description, here with an empty one. The tooltip
  // falls back to the name at once.
  ASSERT_TRUE(substreams_->rename("Today", "Today", "", false, true));
  EXPECT_EQ(bar.getToolTipText(5256), "Today");
  EXPECT_EQ(bar.getToolTipText(276), "");

  // A click opens the stream of its label.
  SendMessageW(bar.m_hWnd, WM_COMMAND, MAKEWPARAM(5255, 0), 0);
  EXPECT_TRUE(model_->hasStream());
  EXPECT_EQ(model_->getStream().getName(), "Mail");
  EXPECT_TRUE(model_->isSaved());

  // Renamed behind the toolbar's back: the old label stays and opens
  // nothing until the next toolbar change.
  IStreamManagerPtr manager;
  ASSERT_EQ(manager.CreateInstance(CLSID_StreamManager, nullptr, CLSCTX_ALL), S_OK);
  // A manager of the test's own does the rename, so the model raises no event and the bar keeps
  // its label "Work". A click on it finds no stream of that name, and "Mail" stays the open one.
  ASSERT_EQ(manager->renameStream("Work", "Job"), S_OK);
  SendMessageW(bar.m_hWnd, WM_COMMAND, MAKEWPARAM(5254, 0), 0);
  EXPECT_EQ(model_->getStream().getName(), "Mail");
  EXPECT_EQ(stateOf(bar.m_hWnd).texts[4], "Work");
  // The next change rebuilds, and sets Save from the saved flag.
  model_->setSaved(0);
  ASSERT_TRUE(substreams_->setToolbarStreams({"Job", "Mail"}, true));
  state = stateOf(bar.m_hWnd);
  EXPECT_EQ(state.texts, (std::vector<std::string>{"Open", "Save", "Manage", "-", "Job", "Mail"}));
  EXPECT_TRUE(state.saveEnabled);
  // Two streams are left: 5254 + 2 - 1 = 5255.
  EXPECT_EQ(bar.getLastStreamCommand(), 5255);
  // The model outlives this local bar, so the bar is taken off its list before it goes. The cast
  // names the base class through which it was hooked.
  substreams_->unhookAll(static_cast<CSubstreamsEventReceiver*>(&bar));
  DestroyWindow(parent);
}

}  // namespace
