// Dialogs from templates and the message box, driven by XTest on an X
// server of the test's own.
#include "platform/ui/atldlg.h"

#include "platform/ui/internal.h"
#include "uitest.h"
#include "xinput.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Registered during static initialisation, so it is in place before the tests run; googletest owns
// and deletes it.
const auto* const gDisplay = ::testing::AddGlobalTestEnvironment(new uitest::PrivateDisplayEnvironment);

constexpr int kName = 10, kShare = 11, kNumber = 12, kKind = 13;

// Positions and sizes are in dialog units, not pixels. The order of the items is also the Tab
// order: name, check box, number, kind, OK, Cancel. The keyboard tests depend on it.
DialogTemplate settingsTemplate() {
  DialogTemplate t;
  t.title = "Stream Settings";
  t.cx = 200;
  t.cy = 90;
  t.fontName = "MS Sans Serif";
  t.items = {
      {"Static", IDC_STATIC, "&Name:", SS_LEFT, 7, 9, 40, 8},
      {"Edit", kName, "", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 50, 7, 143, 14},
      {"Button", kShare, "&Share this stream", WS_TABSTOP | BS_AUTOCHECKBOX, 50, 25, 143, 10},
      {"Edit", kNumber, "", WS_BORDER | WS_TABSTOP | ES_NUMBER, 50, 39, 60, 14},
      {"ComboBox", kKind, "", WS_TABSTOP | CBS_DROPDOWNLIST | CBS_SORT, 115, 39, 78, 60},
      {"Button", IDOK, "OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 89, 69, 50, 14},
      {"Button", IDCANCEL, "Cancel", WS_TABSTOP, 143, 69, 50, 14},
  };
  return t;
}

// What the dialog read back when it closed.
struct Outcome {
  // Atomic because the driver thread polls these two while the dialog's thread sets them. The
  // fields below are plain: the test reads them after the dialog has closed and the driver has
  // been joined.
  std::atomic<HWND> dialog{nullptr};
  std::atomic<bool> ready{false};
  std::string name, number;
  // 99 is no button state, so it shows whether OnOk has stored a value.
  UINT share = 99;
  int nameLimit = 0;
};

class CSettingsDlg : public CDialogImpl<CSettingsDlg> {
 public:
  // The id the template is registered under in runSettings; DoModal finds it through this
  // constant.
  enum { IDD = 300 };
  explicit CSettingsDlg(Outcome* out, int limit) : out_(out), limit_(limit) {}

  BEGIN_MSG_MAP(CSettingsDlg)
  MESSAGE_HANDLER(WM_INITDIALOG, OnInitDialog)
  COMMAND_ID_HANDLER(IDOK, OnOk)
  COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
  END_MSG_MAP()

  LRESULT OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
    // A limit of 0 does not mean "no text" but the edit's own maximum, which is why the tests that
    // pass 0 can still type.
    CEdit(GetDlgItem(kName)).LimitText(limit_);
    out_->nameLimit = int(CEdit(GetDlgItem(kName)).GetLimitText());
    // Stored before `ready`, so a thread that sees `ready` also finds a valid handle.
    out_->dialog = m_hWnd;
    out_->ready = true;
    return TRUE;  // the focus goes to the first tab stop: the name
  }
  LRESULT OnOk(WORD, WORD, HWND, BOOL&) {
    // The controls are read here because the window no longer exists once DoModal has returned.
    out_->name = GetDlgItemTextString(m_hWnd, kName);
    out_->number = GetDlgItemTextString(m_hWnd, kNumber);
    out_->share = IsDlgButtonChecked(m_hWnd, kShare);
    EndDialog(IDOK);
    return 0;
  }
  LRESULT OnCancel(WORD, WORD, HWND, BOOL&) {
    EndDialog(IDCANCEL);
    return 0;
  }

 private:
  Outcome* out_;
  int limit_;
};

// Runs `drive` on a thread of its own once the dialog is up, typing and
// clicking through XTest, while this thread runs the dialog.
INT_PTR runSettings(Outcome& out, int limit, const std::function<void(uitest::XInput&, HWND)>& drive) {
  // Has to precede DoModal, which looks the template up by its id.
  RegisterDialogTemplate(nullptr, CSettingsDlg::IDD, settingsTemplate());
  std::thread driver([&] {
    // `ready` is set during WM_INITDIALOG, before the dialog is on screen, so visibility is
    // awaited as well.
    ASSERT_TRUE(uitest::waitFor([&] { return out.ready.load() && IsWindowVisible(out.dialog); }));
    uitest::XInput x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x.pointAt(out.dialog));
    drive(x, out.dialog);
  });
  CSettingsDlg dlg(&out, limit);
  const INT_PTR r = dlg.DoModal(nullptr);
  // The driver holds references to `out` and `drive`, so it must end before this function returns.
  driver.join();
  return r;
}

TEST(TemplateDialog, TextAndACheckReadBackAfterOk) {
  Outcome out;
  const INT_PTR r = runSettings(out, 0, [](uitest::XInput& x, HWND dialog) {
    // Keys go to the control that has the focus, so typing has to wait until the name has it.
    ASSERT_TRUE(uitest::waitFor([&] { return GetFocus() == GetDlgItem(dialog, kName); }));
    x.type("hello world");
    x.clickOn(GetDlgItem(dialog, kShare));
    // The click passes through the X server and takes effect later. Without this wait, Return
    // could close the dialog before the box is checked.
    ASSERT_TRUE(uitest::waitFor([&] { return IsDlgButtonChecked(dialog, kShare) == BST_CHECKED; }));
    x.key(XK_Return);  // the focus is on the check box: the default button answers
  });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(out.name, "hello world");
  EXPECT_EQ(out.share, BST_CHECKED);
  EXPECT_EQ(out.dialog.load() != nullptr && !IsWindow(out.dialog), true);
}

TEST(TemplateDialog, EscapeGivesCancel) {
  Outcome out;
  const INT_PTR r = runSettings(out, 0, [](uitest::XInput& x, HWND dialog) {
    ASSERT_TRUE(uitest::waitFor([&] { return GetFocus() == GetDlgItem(dialog, kName); }));
    x.type("abc");
    // Escape arrives as the IDCANCEL command, although the focus is in an edit that has text.
    x.key(XK_Escape);
  });
  EXPECT_EQ(r, IDCANCEL);
  EXPECT_EQ(out.share, 99u);  // OK never ran
}

TEST(TemplateDialog, AnEditLimitedTo258TakesNoMore) {
  Outcome out;
  const INT_PTR r = runSettings(out, 258, [](uitest::XInput& x, HWND dialog) {
    ASSERT_TRUE(uitest::waitFor([&] { return GetFocus() == GetDlgItem(dialog, kName); }));
    // Types 12 characters more than the limit of 258; the edit drops the surplus, and the first
    // 258 come back.
    x.type(std::string(270, 'q'));
    x.key(XK_Return);
  });
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(out.nameLimit, 258);
  EXPECT_EQ(out.name, std::string(258, 'q'));
}

TEST(TemplateDialog, ADigitOnlyEditTakesDigitsOnly) {
  Outcome out;
  const INT_PTR r = runSettings(out, 0, [](uitest::XInput& x, HWND dialog) {
    ASSERT_TRUE(uitest::waitFor([&] { return GetFocus() == GetDlgItem(dialog, kName); }));
    x.key(XK_Tab);
    x.key(XK_Tab);  // past the check box to the number
    // The focus moves asynchronously. Typing sooner could put the text into another control.
    ASSERT_TRUE(uitest::waitFor([&] { return GetFocus() == GetDlgItem(dialog, kNumber); }));
    x.type("a1b2 3");
    x.key(XK_Return);
  });
  EXPECT_EQ(r, IDOK);
  // Of "a1b2 3" the edit drops the two letters and the space, one key at a time, and keeps the
  // digits.
  EXPECT_EQ(out.number, "123");
}

// A dialog procedure without C++: item messages, checks, the combo box.
struct Items {
  std::vector<std::string> log;
};

// Returns TRUE for a message it has handled and FALSE to leave the rest to the dialog's default
// handling.
INT_PTR itemsProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // The creation parameter is kept in the window for later messages. Tests that pass 0 must not
    // cause an EN_CHANGE from control 10, since the pointer is used there unchecked. The radio
    // test does have a control 10, but it is a button, which does not send that code.
    SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
    return TRUE;
  }
  // WM_COMMAND carries the control's id in the low word and the notification code in the high
  // word.
  if (message == WM_COMMAND && LOWORD(wParam) == kName && HIWORD(wParam) == EN_CHANGE) {
    auto* items = reinterpret_cast<Items*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    items->log.push_back("change " + GetDlgItemTextString(hwnd, kName));
    return TRUE;
  }
  return FALSE;
}

TEST(TemplateDialog, ItemsAnswerTheirMessagesInAModelessDialog) {
  DialogTemplate t = settingsTemplate();
  // A modeless dialog stays hidden without this style, as nothing here calls ShowWindow.
  t.style |= WS_VISIBLE;
  Items items;
  // The dialog keeps the address of `items`, so `items` has to outlive it; the dialog is destroyed
  // at the end of the test.
  HWND dialog = CreateDialogIndirectParamW(nullptr, &t, nullptr, &itemsProc, LPARAM(&items));
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(IsWindowVisible(dialog));

  // Text both ways; EN_CHANGE carries the new text.
  EXPECT_TRUE(SetDlgItemTextW(dialog, kName, "Mail"));
  EXPECT_EQ(GetDlgItemTextString(dialog, kName), "Mail");
  // One entry for one change. It is there at once because the notification is sent within
  // SetDlgItemTextW.
  EXPECT_EQ(items.log, std::vector<std::string>{"change Mail"});
  char small[3];
  // The size includes the terminating zero: three bytes hold "Ma", and the returned count of 2
  // leaves the zero out.
  EXPECT_EQ(GetDlgItemTextW(dialog, kName, small, sizeof small), 2u);
  EXPECT_STREQ(small, "Ma");
  EXPECT_TRUE(SetDlgItemInt(dialog, kNumber, 4711, FALSE));
  BOOL ok = FALSE;
  EXPECT_EQ(GetDlgItemInt(dialog, kNumber, &ok, FALSE), 4711u);
  EXPECT_TRUE(ok);
  SetDlgItemTextW(dialog, kName, "12x");
  GetDlgItemInt(dialog, kName, &ok, FALSE);
  // The whole text must be a number; the leading 12 of "12x" is not enough.
  EXPECT_FALSE(ok);

  // Checks set by messages notify nobody.
  EXPECT_TRUE(CheckDlgButton(dialog, kShare, BST_CHECKED));
  EXPECT_EQ(IsDlgButtonChecked(dialog, kShare), BST_CHECKED);
  CheckDlgButton(dialog, kShare, BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog, kShare), BST_UNCHECKED);
  EXPECT_EQ(GetDlgItem(dialog, 999), nullptr);
  // A missing control gives the same 0 as an unchecked one, so this result cannot tell the two
  // apart.
  EXPECT_EQ(IsDlgButtonChecked(dialog, 999), 0u);

  // A sorted drop-down list, compared without case.
  CComboBox kind(GetDlgItem(dialog, kKind));
  // AddString returns the index at the time of insertion. "mail", "Files" and "Accounts" each go
  // in front and get 0, then "zebra" goes last and gets 3. The order is then Accounts, Files,
  // mail, zebra, so "mail" has moved from 0 to 2.
  EXPECT_EQ(kind.AddString("mail"), 0);
  EXPECT_EQ(kind.AddString("Files"), 0);
  EXPECT_EQ(kind.AddString("Accounts"), 0);
  EXPECT_EQ(kind.AddString("zebra"), 3);
  EXPECT_EQ(kind.GetCount(), 4);
  EXPECT_EQ(kind.GetLBText(1), "Files");
  // A start of -1 searches from the first item. The exact search ignores case but needs the whole
  // text, so "mai" finds nothing, whereas SelectString below accepts the prefix "fi".
  EXPECT_EQ(kind.FindStringExact(-1, "MAIL"), 2);
  EXPECT_EQ(kind.FindStringExact(-1, "mai"), CB_ERR);
  // Adding strings selects nothing.
  EXPECT_EQ(kind.GetCurSel(), CB_ERR);
  EXPECT_EQ(kind.SelectString(-1, "fi"), 1);
  EXPECT_EQ(kind.GetCurSel(), 1);
  EXPECT_EQ(kind.GetWindowText(), "Files");
  kind.SetItemData(1, 77);
  EXPECT_EQ(kind.GetItemData(1), 77);
  // Returns the number of items left, not an index.
  EXPECT_EQ(kind.DeleteString(0), 3);
  EXPECT_EQ(kind.GetCurSel(), 0);  // the selection follows its item
  // The item data moves with its item, from index 1 to 0.
  EXPECT_EQ(kind.GetItemData(0), 77);
  kind.ResetContent();
  EXPECT_EQ(kind.GetCount(), 0);
  EXPECT_EQ(kind.GetCurSel(), CB_ERR);

  // Placed in dialog units of the font.
  RECT unit{0, 0, 4, 8};
  // Four horizontal and eight vertical dialog units make up one base unit of the font, so `unit`
  // now holds the base width and height in pixels.
  ASSERT_TRUE(MapDialogRect(dialog, &unit));
  RECT client;
  GetClientRect(dialog, &client);
  // Adding half the divisor rounds to the nearest pixel. With a base width of 7, for example, 200
  // units give 1402 / 4 = 350, and the 50 units of the OK button give 352 / 4 = 88, up from 87.5.
  EXPECT_EQ(client.right, (200 * unit.right + 2) / 4);
  EXPECT_EQ(client.bottom, (90 * unit.bottom + 4) / 8);
  RECT ok1;
  GetWindowRect(GetDlgItem(dialog, IDOK), &ok1);
  EXPECT_EQ(ok1.right - ok1.left, (50 * unit.right + 2) / 4);

  // A modeless dialog's EndDialog hides it; its owner destroys it.
  EndDialog(dialog, IDOK);
  EXPECT_FALSE(IsWindowVisible(dialog));
  EXPECT_TRUE(DestroyWindow(dialog));
  EXPECT_FALSE(IsWindow(dialog));
}

// What the progress bar's widget shows.
double shownFraction(HWND dialog, int id) {
  // Stays -1, which is no possible fraction, if the bar is not found.
  double fraction = -1;
  // GTK is used on its main thread only. The lambda writes to a local by reference, so this relies
  // on runOnMain returning after the lambda has finished.
  ui_detail::runOnMain([&] {
    // A std::function, because the lambda has to call itself to descend depth first through nested
    // containers.
    std::function<GtkWidget*(GtkWidget*)> find = [&](GtkWidget* w) -> GtkWidget* {
      // The widget is recognised by its name, "control-305" for id 305.
      if (GTK_IS_PROGRESS_BAR(w) && std::string(gtk_widget_get_name(w)) == "control-" + std::to_string(id)) return w;
      if (!GTK_IS_CONTAINER(w)) return nullptr;
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      GtkWidget* found = nullptr;
      for (GList* c = children; c && !found; c = c->next) found = find(GTK_WIDGET(c->data));
      // The list belongs to the caller and is freed; the widgets in it are borrowed and are not.
      g_list_free(children);
      return found;
    };
    // Goes through all top-level windows, and a later match replaces an earlier one, so the id
    // must be unique among the progress bars that are open.
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next)
      if (GtkWidget* bar = find(GTK_WIDGET(t->data))) fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar));
    g_list_free(tops);
  });
  return fraction;
}

TEST(TemplateDialog, AProgressBarStepsThroughItsRange) {
  DialogTemplate t;
  t.title = "Lumora Progress";
  t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | WS_VISIBLE;
  t.cx = 238;
  t.cy = 78;
  t.fontName = "MS Sans Serif";
  t.items = {
      {"Static", 304, "title", SS_CENTER, 42, 12, 153, 8},
      {"Static", 303, "message", SS_CENTER, 27, 26, 189, 11},
      {PROGRESS_CLASSW, 305, "", PBS_SMOOTH | WS_BORDER, 27, 46, 189, 14},
  };
  HWND dialog = CreateDialogIndirectParamW(nullptr, &t, nullptr, &itemsProc, 0);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(SendDlgItemMessageW(dialog, 305, PBM_GETPOS, 0, 0), 0);
  // Setting a value returns the one before it: the default step of 10 here, and on the next line
  // the default range of 0 to 100, packed as two words.
  EXPECT_EQ(SendDlgItemMessageW(dialog, 305, PBM_SETSTEP, 1, 0), 10);
  EXPECT_EQ(SendDlgItemMessageW(dialog, 305, PBM_SETRANGE32, 0, 4), MAKELPARAM(0, 100));
  for (int i = 0; i < 3; ++i) SendDlgItemMessageW(dialog, 305, PBM_STEPIT, 0, 0);
  EXPECT_EQ(SendDlgItemMessageW(dialog, 305, PBM_GETPOS, 0, 0), 3);
  // Three steps of 1 in a range of 0 to 4 give 3 / 4.
  EXPECT_DOUBLE_EQ(shownFraction(dialog, 305), 0.75);
  // Past the end it starts again.
  SendDlgItemMessageW(dialog, 305, PBM_STEPIT, 0, 0);
  // The step before this one reached 4, the end, and that is the old position returned here. The
  // next step would make 5, one past the end, and the bar shows 1, not 0.
  EXPECT_EQ(SendDlgItemMessageW(dialog, 305, PBM_STEPIT, 0, 0), 4);
  EXPECT_EQ(SendDlgItemMessageW(dialog, 305, PBM_GETPOS, 0, 0), 1);
  // A position outside the range is kept inside it.
  EXPECT_EQ(SendDlgItemMessageW(dialog, 305, PBM_SETPOS, 99, 0), 1);
  // 99 is cut to the upper end of the range. Setting a position is limited this way, whereas
  // stepping wraps round.
  EXPECT_EQ(SendDlgItemMessageW(dialog, 305, PBM_GETPOS, 0, 0), 4);
  EXPECT_DOUBLE_EQ(shownFraction(dialog, 305), 1.0);
  // Two ints stand in for PBRANGE, low end first. They start at -1 to show that both get written.
  // With FALSE as wParam, the message returns the high end.
  int range[2] = {-1, -1};
  EXPECT_EQ(SendDlgItemMessageW(dialog, 305, PBM_GETRANGE, FALSE, LPARAM(range)), 4);
  EXPECT_EQ(range[0], 0);
  EXPECT_EQ(range[1], 4);
  DestroyWindow(dialog);
}

TEST(TemplateDialog, AutoRadioButtonsOfAGroupUncheckEachOther) {
  DialogTemplate t;
  t.title = "Radios";
  t.style = WS_POPUP | WS_CAPTION | DS_MODALFRAME | WS_VISIBLE;
  t.cx = 120;
  t.cy = 60;
  // WS_GROUP starts a group that lasts until the next item with that style: 10 and 11 form one
  // group, 12 another.
  t.items = {
      {"Button", 10, "One", BS_AUTORADIOBUTTON | WS_GROUP, 5, 5, 100, 10},
      {"Button", 11, "Two", BS_AUTORADIOBUTTON, 5, 17, 100, 10},
      {"Button", 12, "Other group", BS_AUTORADIOBUTTON | WS_GROUP, 5, 29, 100, 10},
  };
  HWND dialog = CreateDialogIndirectParamW(nullptr, &t, nullptr, &itemsProc, 0);
  ASSERT_NE(dialog, nullptr);
  // One digit for each of the buttons 10, 11 and 12, so "101" means that 10 and 12 are checked.
  const auto state = [&] {
    std::string s;
    for (int id : {10, 11, 12}) s += IsDlgButtonChecked(dialog, id) == BST_CHECKED ? '1' : '0';
    return s;
  };
  EXPECT_EQ(state(), "000");
  CheckDlgButton(dialog, 10, BST_CHECKED);
  CheckDlgButton(dialog, 12, BST_CHECKED);
  EXPECT_EQ(state(), "101");
  // A click takes the check from the other button of its group only.
  SendDlgItemMessageW(dialog, 11, BM_CLICK, 0, 0);
  // From "101", the click checks 11 and clears 10 in the same group; 12 keeps its check.
  EXPECT_EQ(state(), "011");
  // Unchecked by a message, as a program sets a group.
  CheckDlgButton(dialog, 11, BST_UNCHECKED);
  // 11 was cleared first, so the expected state holds whether or not setting a check by message
  // clears the rest of the group.
  CheckDlgButton(dialog, 10, BST_CHECKED);
  EXPECT_EQ(state(), "101");
  CheckDlgButton(dialog, 12, BST_UNCHECKED);
  EXPECT_EQ(state(), "100");
  DestroyWindow(dialog);
}

// A modeless dialog that destroys itself on Cancel and deletes itself in
// OnFinalMessage: deleted only once the command has returned.
class CSelfDeletingDlg : public CDialogImpl<CSelfDeletingDlg> {
 public:
  enum { IDD = 301 };
  // The results go to variables of the test, since the object is gone by the time they are read.
  CSelfDeletingDlg(bool* inside, bool* gone) : inside_(inside), gone_(gone) {}
  ~CSelfDeletingDlg() override { *gone_ = true; }
  BEGIN_MSG_MAP(CSelfDeletingDlg)
  COMMAND_ID_HANDLER(IDCANCEL, OnCancel)
  END_MSG_MAP()
  LRESULT OnCancel(WORD, WORD, HWND, BOOL&) {
    // Marks the time during which the handler is running. If OnFinalMessage came within
    // DestroyWindow, it would see true, and the assignment after it would write to a deleted
    // object.
    inCommand_ = true;
    DestroyWindow();
    inCommand_ = false;
    return 0;
  }
  void OnFinalMessage(HWND) override {
    *inside_ = inCommand_;
    // Must stay the last statement, as no member may be touched afterwards. It also means that the
    // object has to be created with new.
    delete this;
  }

 private:
  bool* inside_;
  bool* gone_;
  bool inCommand_ = false;
};

TEST(TemplateDialog, AModelessDialogDestroyedInItsOwnCommandIsDeletedAfterIt) {
  RegisterDialogTemplate(nullptr, CSelfDeletingDlg::IDD, settingsTemplate());
  // Starts as true, so that the false expected below can only come from OnFinalMessage.
  bool inside = true, gone = false;
  auto* dlg = new CSelfDeletingDlg(&inside, &gone);
  HWND hwnd = dlg->Create(nullptr);
  ASSERT_NE(hwnd, nullptr);
  // Returns after the command is over, and the dialog has been deleted by then. `dlg` must not be
  // used from here on; the copied handle is used instead.
  SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  EXPECT_TRUE(gone);
  EXPECT_FALSE(inside);
  EXPECT_FALSE(IsWindow(hwnd));
}

// Stores nothing and leaves each message but WM_INITDIALOG to the default handling, so the dialog
// needs no creation parameter.
INT_PTR quietProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

TEST(TemplateDialog, RadioButtonsStartUncheckedAndCanBeUncheckedByMessage) {
  DialogTemplate t;
  t.title = "Radios";
  t.cx = 120;
  t.cy = 60;
  t.items = {
      {"Button", 11, "&One", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 5, 5, 50, 10},
      {"Button", 12, "&Two", BS_AUTORADIOBUTTON, 5, 17, 50, 10},
      {"Button", 13, "T&hree", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 5, 29, 50, 10},
  };
  HWND dialog = CreateDialogIndirectParamW(nullptr, &t, nullptr, &quietProc, 0);
  ASSERT_NE(dialog, nullptr);
  // One digit for each of the buttons 11, 12 and 13; 11 and 12 form the first group.
  const auto states = [&] {
    std::string s;
    for (int id : {11, 12, 13}) s += IsDlgButtonChecked(dialog, id) == BST_CHECKED ? '1' : '0';
    return s;
  };
  EXPECT_EQ(states(), "000");
  CheckDlgButton(dialog, 11, BST_CHECKED);
  CheckDlgButton(dialog, 13, BST_CHECKED);
  EXPECT_EQ(states(), "101");
  CheckDlgButton(dialog, 11, BST_UNCHECKED);
  // A group may be left with no button checked, unlike a group of GTK's own radio buttons, which
  // keeps one active.
  EXPECT_EQ(states(), "001");
  CheckDlgButton(dialog, 11, BST_CHECKED);
  SendDlgItemMessageW(dialog, 12, BM_CLICK, 0, 0);
  // The click on 12 clears 11 and leaves 13, the other group, as it was.
  EXPECT_EQ(states(), "011");
  DestroyWindow(dialog);
}

TEST(TemplateDialog, AnUnknownTemplateFails) {
  // No test here registers a template under 4242. The modal call reports the failure as -1, the
  // modeless one as a null handle.
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(4242), nullptr, &itemsProc, 0), -1);
  EXPECT_EQ(CreateDialogParamW(nullptr, MAKEINTRESOURCEW(4242), nullptr, &itemsProc, 0), nullptr);
}

// ---------------------------------------------------------------- message box
// Presses `key` in the box that the thread `answer` waits on, once it is up.
void pressInBox(const char* caption, KeySym key) {
  HWND box = nullptr;
  // The box belongs to another thread, so it is looked up by its caption, which has to be unique
  // among the open windows.
  ASSERT_TRUE(uitest::waitFor([&] {
    box = FindWindowW(nullptr, caption);
    return box && IsWindowVisible(box);
  }));
  uitest::XInput x;
  ASSERT_TRUE(x.pointAt(box));
  // Waits for the focus on No, so this helper suits boxes that have a No button as their default,
  // as its callers do with MB_YESNO and MB_DEFBUTTON2.
  ASSERT_TRUE(uitest::waitFor([&] { return GetFocus() == GetDlgItem(box, IDNO); }));
  x.key(key);
}

TEST(MessageBox, NoAsDefaultAnswersNoToEnter) {
  // Started before the box is opened, because MessageBoxW does not return until the box is
  // answered.
  std::thread presser([] { pressInBox("Delete Stream", XK_Return); });
  const int r = MessageBoxW(nullptr, "You have deleted a Stream.\nAre you sure you want to apply the changes?",
                            "Delete Stream", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
  presser.join();
  EXPECT_EQ(r, IDNO);
}

TEST(MessageBox, CalledFromAWorkerItAnswersThere) {
  // -1 is no button's id, so it means "not answered yet" to the loop below.
  std::atomic<int> answer{-1};
  std::thread worker([&] {
    answer = MessageBoxW(nullptr, "Sure?", "Worker Question", MB_YESNO | MB_DEFBUTTON2);
  });
  std::thread presser([] { pressInBox("Worker Question", XK_Return); });
  // This thread runs GTK while the worker waits in its box.
  ASSERT_TRUE(uitest::pumpUntil([&] { return answer.load() != -1; }, 20));
  worker.join();
  presser.join();
  EXPECT_EQ(answer.load(), IDNO);
}

TEST(MessageBox, EscapeIsIgnoredWithoutACancelButton) {
  std::thread presser([] {
    pressInBox("Yes Or No", XK_Escape);
    // Looks the box up again after Escape; there is still one to click only if the key did not
    // close it.
    HWND box = FindWindowW(nullptr, "Yes Or No");
    uitest::XInput x;
    // Still up: Escape did nothing; then Yes by its button.
    x.clickOn(GetDlgItem(box, IDYES));
  });
  const int r = MessageBoxW(nullptr, "Pick one", "Yes Or No", MB_YESNO | MB_DEFBUTTON2);
  presser.join();
  // IDYES can only come from the click: had Escape answered the box, another value would have been
  // returned.
  EXPECT_EQ(r, IDYES);
}

TEST(MessageBox, ABoxThatCannotBeShownLogsItsTextAndAnswersZero) {
  // The block runs in a child process, so neither the removed DISPLAY nor the exit touches the
  // other tests. The box's answer becomes the exit code, 0, and the text is looked for in the
  // child's standard error.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        exit(MessageBoxW(nullptr, "Unable to update toolbar streams", "Manage Streams", MB_OK));
      },
      ::testing::ExitedWithCode(0), "Unable to update toolbar streams");
}

}  // namespace
