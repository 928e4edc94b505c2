// The feeds and contacts panes and the channel information dialog, each in
// a real window over the real settings server and search model.
#include "panestest.h"

#include "platform/com/testing/bustest.h"
#include "platform/ui/tests/uitest.h"

#include "viewer/panes/catalogschannel.h"
#include "viewer/panes/channelinfo.h"
#include "viewer/panes/contactschannel.h"
#include "viewer/panes/feedschannel.h"
#include "viewer/panes/streamchannel.h"
#include "platform/ui/cursor.h"
#include "xinput.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <sys/stat.h>

#include <thread>

namespace {

using namespace panestest;
using namespace MSXML2;

// The feed elements are inserted as they are, so callers must pass well-formed XML. The attributes
// use single quotes, which lets a name or address hold a double one.
std::string feedsSection(const std::string& feeds) {
  return "<feeds check-interval='1000'><feeds-list>" + feeds + "</feeds-list></feeds>";
}

// Builds a feeds pane inside the test frame. RecordingBar stands where the pane expects its owner
// and keeps the calls the pane makes, such as hides and settings requests, for the tests to
// compare.
class FeedsPaneTest : public PanesTest {
 protected:
  CFeedsChannel* makePane() {
    auto* pane = new CFeedsChannel(&bar_);
    // EXPECT is used because ASSERT macros return without a value and do not compile in a function
    // that returns one.
    EXPECT_TRUE(pane->create(frame_.m_hWnd, RGB(255, 255, 255)));
    AvailableSources sources;
    sources.feeds = true;
    pane->setAvailableSources(sources);
    pane->SetWindowPos(nullptr, 0, 0, 240, 300, SWP_NOZORDER);
    return pane;
  }
  // Turns each row into one string, for example "A [x]", so that a single comparison checks the
  // rows, their order and their marks.
  static std::vector<std::string> listed(CFeedsChannel* pane) {
    std::vector<std::string> out;
    CListViewCtrl list(pane->getList());
    for (int i = 0; i < list.GetItemCount(); ++i)
      out.push_back(list.GetItemText(i, 0) + (list.GetCheckState(i) ? " [x]" : " [ ]"));
    return out;
  }
  RecordingBar bar_;
};

TEST_F(FeedsPaneTest, TheListFollowsTheSettingsAndKeepsItsMarks) {
  setUserSection("feeds", feedsSection("<feed name='A' url='http://a.test/' enabled='true'/>"
                                       "<feed name='Say \"hi\"' url='http://q.test/' enabled='true'/>"
                                       "<feed name='C' url='http://c.test/' enabled='false'/>"
                                       "<feed name='D' url='http://d.test/' enabled='true'/>"));
  CFeedsChannel* pane = makePane();
  pane->show();
  // C is disabled in the settings and so is not listed; feeds seen for the first time start
  // checked.
  EXPECT_EQ(listed(pane), (std::vector<std::string>{"A [x]", "Say \"hi\" [x]", "D [x]"}));
  // Every feed checked: no feed query, and Search is enabled.
  EXPECT_EQ(model_->getFeedQuery(), "");
  // An empty query means no restriction here, but Select None below gives the same empty text. The
  // state of the Search button is what tells the two cases apart.
  EXPECT_TRUE(IsWindowEnabled(pane->getButton(CFeedsChannel::kSearch)));
  EXPECT_FALSE(IsWindowEnabled(pane->getButton(CFeedsChannel::kSelectAll)));

  CListViewCtrl list(pane->getList());
  // Unchecking the row is enough to rewrite the model's feed query; no button is pressed in
  // between.
  list.SetCheckState(0, FALSE);
  EXPECT_EQ(model_->getFeedQuery(), "(feed-url=\"http://q.test/\" or feed-url=\"http://d.test/\")");

  // D switched off, a new one, the quoted one kept: its mark survives.
  setUserSection("feeds", feedsSection("<feed name='A' url='http://a.test/' enabled='true'/>"
                                       "<feed name='Say \"hi\"' url='http://q.test/' enabled='true'/>"
                                       "<feed name='D' url='http://d.test/' enabled='false'/>"
                                       "<feed name='E' url='http://e.test/' enabled='true'/>"));
  pane->show();
  EXPECT_EQ(listed(pane), (std::vector<std::string>{"A [ ]", "Say \"hi\" [x]", "E [x]"}));
  // D back on: listed unchecked; A removed: gone from the pane's document.
  setUserSection("feeds", feedsSection("<feed name='Say \"hi\"' url='http://q.test/' enabled='true'/>"
                                       "<feed name='D' url='http://d.test/' enabled='true'/>"
                                       "<feed name='E' url='http://e.test/' enabled='true'/>"));
  pane->show();
  // D was checked before it was switched off, yet it comes back unchecked, unlike E, which was new
  // and started checked. Switching a feed off therefore loses its mark.
  EXPECT_EQ(listed(pane), (std::vector<std::string>{"Say \"hi\" [x]", "D [ ]", "E [x]"}));
  // Counts the elements in the pane's own document, which shows that A was removed there and not
  // merely left out of the list.
  EXPECT_EQ(pane->getFeeds()->selectNodes("/*/feed")->get_length(), 3);

  // Select None: nothing to search.
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CFeedsChannel::kSelectNone, 0), 0);
  EXPECT_EQ(model_->getFeedQuery(), "");
  EXPECT_FALSE(IsWindowEnabled(pane->getButton(CFeedsChannel::kSearch)));
  EXPECT_FALSE(IsWindowEnabled(pane->getButton(CFeedsChannel::kSelectNone)));
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CFeedsChannel::kSelectAll, 0), 0);
  EXPECT_EQ(listed(pane), (std::vector<std::string>{"Say \"hi\" [x]", "D [x]", "E [x]"}));

  // The feeds search: the pane closes, the feeds filter is on, one run.
  const int runs = searches_.runs, hides = bar_.hides;
  // Both counters were saved just before this command, so the checks below measure this search
  // alone.
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CFeedsChannel::kSearch, 0), 0);
  EXPECT_EQ(bar_.hides, hides + 1);
  EXPECT_TRUE(model_->isFeedsFilterEnabled());
  EXPECT_FALSE(model_->isCrmEnabled());
  EXPECT_EQ(searches_.runs, runs + 1);
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CFeedsChannel::kSettings, 0), 0);
  EXPECT_EQ(bar_.settings, (std::vector<std::string>{"RSS_Feeds"}));
  // Update All asks the monitor program; its answer is not awaited.
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CFeedsChannel::kUpdateAll, 0), 0);
  // Its wait cursor ends with the command.
  EXPECT_EQ(SetCursor(nullptr), nullptr);

  // Without a feeds list in the settings the list ends empty.
  setUserSection("feeds", "<feeds/>");
  pane->show();
  EXPECT_TRUE(listed(pane).empty());
}

// ---------------------------------------------------------------- contacts
std::string contactsText(int count) {
  std::string xml = "<contacts>";
  for (int i = 0; i < count; ++i) {
    char name[32];
    // Names count down while ids count up: with 250 items the first is P00250 and the last P00001,
    // so the input arrives in reverse order. Five padded digits keep text order equal to number
    // order up to 99999.
    std::snprintf(name, sizeof name, "P%05d, Pat", count - i);
    xml += std::string("<item><file-as>") + name + "</file-as><local-id>id" + std::to_string(i) +
           "</local-id></item>";
  }
  return xml + "</contacts>";
}

// Both persons name the same company in different case, which must give one company entry. The
// first has a placeholder instead of an address, and a local id with a space and a semicolon that
// would break apart if it passed through a shell.
const char kDoe[] =
    "<contacts>"
    "<item><file-as>Doe, John</file-as><first-name>John</first-name><last-name>Doe</last-name>"
    "<full-name>John Doe</full-name><company-name>Acme</company-name><job-title>Engineer</job-title>"
    "<email1>[No email address found]</email1><local-id>L-1 2;rm -rf</local-id></item>"
    "<item><file-as>Roe, Jane</file-as><first-name>Jane</first-name><last-name>Roe</last-name>"
    "<company-name>ACME</company-name><email1>jane.roe@acme.test</email1><local-id>L-2</local-id></item>"
    "</contacts>";

// Builds a contacts pane whose store is simulated: the reader supplies the XML and storeCount_
// plays the store's modification count. The count is atomic because readers use it on the loader's
// thread while the test changes it on its own.
class ContactsPaneTest : public PanesTest {
 protected:
  CContactsChannel* makePane(ContactsReader reader) {
    auto* pane = new CContactsChannel(&bar_, std::move(reader), [this] { return storeCount_.load(); });
    EXPECT_TRUE(pane->create(frame_.m_hWnd, RGB(255, 255, 255)));
    AvailableSources sources;
    // Both flags are needed. With pim alone the pane shows a message instead of the list, as the
    // index test checks.
    sources.pim = sources.pimServiceEnabled = true;
    pane->setAvailableSources(sources);
    pane->SetWindowPos(nullptr, 0, 0, 260, 420, SWP_NOZORDER);
    return pane;
  }
  RecordingBar bar_;
  std::atomic<long> storeCount_{5};
};


// Mend: an address holding a double quotation mark (from an imported
// outline) stays one value of the feeds query instead of ending it early.
TEST_F(FeedsPaneTest, AnAddressWithAQuoteStaysOneValue) {
  setUserSection("feeds", feedsSection("<feed name='A' url='http://a.test/' enabled='true'/>"
                                       "<feed name='Q' url='http://q.test/\" or title contains \"x' enabled='true'/>"));
  CFeedsChannel* pane = makePane();
  pane->show();
  CListViewCtrl list(pane->getList());
  // A is unchecked because a list with every feed checked yields an empty query, which would show
  // nothing about the quoted address.
  list.SetCheckState(0, FALSE);
  // Each double quotation mark becomes a space, so two spaces appear after "test/" and after
  // "contains", and the words between stay inside the value.
  EXPECT_EQ(model_->getFeedQuery(), "(feed-url=\"http://q.test/  or title contains  x\")");
}
TEST_F(ContactsPaneTest, LoadSelectSearchAndOpen) {
  std::atomic<int> reads{0};
  // The reader runs on the loader's thread and uses this test's locals by reference, so each load
  // has to end before the test returns.
  CContactsChannel* pane = makePane([&] {
    ++reads;
    return ContactsText{kDoe, storeCount_.load(), ""};
  });
  pane->show();
  ASSERT_TRUE(uitest::pumpUntil([&] { return !pane->isLoading(); }, 30));
  ASSERT_EQ(pane->getContacts().size(), 3u);  // two persons, one company
  // The company entry sorts ahead of both persons, which is why the first selection shows a
  // company card and leaves Open disabled.
  EXPECT_EQ(pane->getContacts()[0].fileAs, "Acme");
  EXPECT_FALSE(pane->getContacts()[0].isPerson);
  EXPECT_EQ(pane->getCard().getMode(), CContactPreview::kCompany);  // item 0 selected
  EXPECT_NE(pane->getCard().getMessage().find("1 company names found."), std::string::npos);
  EXPECT_NE(pane->getCard().getMessage().find("3 total items."), std::string::npos);
  EXPECT_EQ(CComboBox(pane->getCombo()).GetCount(), 3);  // fewer than ten: one per key
  EXPECT_FALSE(IsWindowEnabled(pane->getOpenButton()));

  CListViewCtrl list(pane->getList());
  list.SelectItem(1);
  EXPECT_EQ(pane->getSelected().fileAs, "Doe, John");
  // The placeholder text in the data is read as no address, and that in turn disables the e-mail
  // search below.
  EXPECT_EQ(pane->getSelected().email1, "");
  EXPECT_TRUE(IsWindowEnabled(pane->getOpenButton()));
  EXPECT_FALSE(isToolButtonEnabled(pane->getToolbar(), CContactsChannel::kSearchEmail));
  EXPECT_EQ(pane->getCard().getMode(), CContactPreview::kPerson);

  const int runs = searches_.runs;
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CContactsChannel::kSearchAll, 0), 0);
  EXPECT_EQ(searches_.runs, runs + 1);
  // Three alternatives are joined: both parts of the name, the company, and the contact entry
  // itself, found by its title and content type.
  EXPECT_EQ(model_->getQuery(),
            "((\"John\" AND \"Doe\") OR (\"Acme\") OR ( (title contains \"Doe, John\") AND "
            "(content-type = \"application/x-lumora-contact\")))");
  EXPECT_TRUE(model_->isCrmEnabled());
  IXMLDOMElementPtr contact = model_->getCrmFilter()->selectSingleNode("/crm/contact");
  ASSERT_TRUE(contact);
  EXPECT_EQ(_bstr_t(contact->getAttribute("job-title")).str(), "Engineer");

  list.SelectItem(2);
  EXPECT_TRUE(isToolButtonEnabled(pane->getToolbar(), CContactsChannel::kSearchEmail));
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CContactsChannel::kSearchEmail, 0), 0);
  // The e-mail search looks for the part before the @ sign and leaves out the name and company
  // terms.
  EXPECT_EQ(model_->getQuery(),
            "((\"jane.roe\") OR ( (title contains \"Roe, Jane\") AND "
            "(content-type = \"application/x-lumora-contact\")))");

  // Open: the local id is one argument of the program.
  const std::string out = bustest::SessionEnvironment::root() + "/open-args";
  const std::string script = bustest::SessionEnvironment::root() + "/record.sh";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    // The script writes one argument per line to a temporary file and then renames it. The wait
    // below looks for the final name, so it cannot find a half-written file.
    std::fprintf(f, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '%s.tmp' && mv '%s.tmp' '%s'\n",
                 out.c_str(), out.c_str(), out.c_str());
    std::fclose(f);
    chmod(script.c_str(), 0755);
  }
  pane->setOpenCommand(script, "/lib/libqorShell.so");
  list.SelectItem(1);
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CContactsChannel::kOpen, 0), 0);
  ASSERT_TRUE(uitest::waitFor([&] { return std::filesystem::exists(out); }, 30));
  // Two lines mean two arguments. Had the id been split at its space, there would be a third line.
  EXPECT_EQ(bustest::readFile(out), "/lib/libqorShell.so,OpenPim\nL-1 2;rm -rf\n");

  // A program that cannot start: the pane's own message.
  pane->setOpenCommand(bustest::SessionEnvironment::root() + "/no-such-rundll32", "x");
  // The command that opens the message box does not return until the box is closed, so a second
  // thread has to be running beforehand to press OK.
  std::thread presser([] {
    HWND box = nullptr;
    ASSERT_TRUE(uitest::waitFor([&] {
      box = FindWindowW(nullptr, "Brevimark Lumora - Open Contact");
      return box && IsWindowVisible(box);
    }, 30));
    PostMessageW(box, WM_COMMAND, IDOK, 0);
  });
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CContactsChannel::kOpen, 0), 0);
  presser.join();

  // Shown again without store changes: no reload; with one: a reload.
  pane->hide();
  pane->show();
  EXPECT_FALSE(pane->isLoading());
  EXPECT_EQ(pane->loadCount(), 1);
  storeCount_ = 6;
  pane->show();
  // The count rises as soon as show() sees that the store count went from 5 to 6, before the new
  // load has finished. The pane was still visible, so hiding it first is not required.
  EXPECT_EQ(pane->loadCount(), 2);
  ASSERT_TRUE(uitest::pumpUntil([&] { return !pane->isLoading(); }, 30));
  EXPECT_EQ(pane->getModifiedCount(), 6);
  EXPECT_EQ(reads.load(), 2);
}

// Two flags hold the loader and the test in step. The reader reports that it has started and then
// waits for seen, so the load cannot end, and the cursor cannot change back, before the test has
// looked.
TEST_F(ContactsPaneTest, TheWaitCursorShowsWhileTheLoaderRuns) {
  std::atomic<bool> reading{false}, seen{false};
  CContactsChannel* pane = makePane([&] {
    reading = true;
    // Held until the test has looked at the cursor.
    uitest::waitFor([&] { return seen.load(); }, 30);
    return ContactsText{kDoe, storeCount_.load(), ""};
  });
  pane->show();
  ASSERT_TRUE(uitest::pumpUntil([&] { return reading.load(); }, 30));
  EXPECT_TRUE(uitest::pumpUntil([&] { return uitest::shownCursor(frame_.m_hWnd) == GDK_WATCH; }, 30))
      << uitest::shownCursor(frame_.m_hWnd);
  seen = true;
  ASSERT_TRUE(uitest::pumpUntil([&] { return !pane->isLoading(); }, 30));
  EXPECT_TRUE(uitest::pumpUntil([&] { return uitest::shownCursor(frame_.m_hWnd) == uitest::kNoCursor; }, 30))
      << uitest::shownCursor(frame_.m_hWnd);
}

TEST_F(ContactsPaneTest, IndexJumpAndTheStoreUnavailable) {
  CContactsChannel* pane = makePane([] { return ContactsText{contactsText(250), 1, ""}; });
  pane->show();
  ASSERT_TRUE(uitest::pumpUntil([&] { return !pane->isLoading(); }, 30));
  ASSERT_EQ(pane->getIndex().size(), 17u);  // 16 groups of 15 and the rest
  CComboBox combo(pane->getCombo());
  EXPECT_EQ(combo.GetCount(), 17);
  // SetCurSel sends no notification, so the message a user's choice would cause is sent
  // separately. The first member of an index entry is the list row to jump to.
  combo.SetCurSel(5);
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CContactsChannel::kIndex, CBN_SELENDOK), LPARAM(combo.m_hWnd));
  EXPECT_EQ(CListViewCtrl(pane->getList()).GetNextItem(-1, LVNI_SELECTED), pane->getIndex()[5].first);

  // pimServiceEnabled is left at its default here. Although the contacts are already loaded, the
  // list must hide and the toolbar must go off.
  AvailableSources off;
  off.pim = true;
  pane->setAvailableSources(off);
  EXPECT_EQ(pane->getCard().getMessage(), "You must enable PIM to view Contacts.");
  EXPECT_FALSE(IsWindowVisible(pane->getList()));
  EXPECT_FALSE(isToolButtonEnabled(pane->getToolbar(), CContactsChannel::kSearchAll));
}

// The reader is held on a condition variable so that the window is destroyed while the load is
// certainly under way. The final wait also protects the test's locals, which the reader uses by
// reference.
TEST_F(ContactsPaneTest, ClosingDuringALoadOfTenThousandDropsTheResult) {
  std::mutex lock;
  std::condition_variable changed;
  bool reading = false, release = false;
  CContactsChannel* pane = makePane([&] {
    std::unique_lock<std::mutex> hold(lock);
    reading = true;
    changed.notify_all();
    // Waiting releases the lock, which lets the test take it to see reading and later set release.
    // The predicate covers early wake-ups and a notification sent before the wait began.
    changed.wait(hold, [&] { return release; });
    return ContactsText{contactsText(10000), 1, ""};
  });
  pane->show();
  {
    std::unique_lock<std::mutex> hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return reading; }));
  }
  // Taken before the window is destroyed, because the pane pointer is invalid afterwards. It is a
  // weak pointer so that the test does not itself keep the hand-over alive.
  std::weak_ptr<ContactsHandOver> handOver = pane->handOver();
  ::DestroyWindow(pane->m_hWnd);  // the pane deletes itself
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  changed.notify_all();
  // The loader ends on its own and lets go of the hand-over.
  ASSERT_TRUE(uitest::pumpUntil([&] { return handOver.expired(); }, 60));
}

// ---------------------------------------------------------------- streams
// Answers the delete question with `answer` once it is up.
void answerDelete(int answer) {
  // Runs on a helper thread, since the delete command blocks its caller while the question is
  // open. The box is found by its caption, so a changed title makes the wait fail.
  HWND box = nullptr;
  ASSERT_TRUE(uitest::waitFor([&] {
    box = FindWindowW(nullptr, "Delete Stream");
    return box && IsWindowVisible(box);
  }, 30));
  PostMessageW(box, WM_COMMAND, WPARAM(answer), 0);
}

TEST_F(PanesTest, TheStreamsPaneListsAndDeletesSavedStreams) {
  // Created in reverse alphabetical order, so that the order of creation cannot pass for sorting.
  for (const char* name : {"Zeta reports", "Alpha notes"})
    ASSERT_TRUE(substreams_->createStream(name, std::string("about ") + name, "report", {"local"}, "", ""));
  RecordingBar bar;
  auto* pane = new CStreamChannel(&bar);
  ASSERT_TRUE(pane->create(frame_.m_hWnd, RGB(255, 255, 255)));
  pane->SetWindowPos(nullptr, 0, 0, 240, 300, SWP_NOZORDER);
  pane->show();
  CListViewCtrl list(pane->getList());
  std::vector<std::string> rows;
  for (int i = 0; i < list.GetItemCount(); ++i) rows.push_back(list.GetItemText(i, 0) + " | " + list.GetItemText(i, 1));
  // Rows are searched for instead of expected at fixed positions, and counts are compared with the
  // starting count, so other saved streams do not disturb the test.
  const auto alpha = std::find(rows.begin(), rows.end(), "Alpha notes | about Alpha notes");
  const auto zeta = std::find(rows.begin(), rows.end(), "Zeta reports | about Zeta reports");
  ASSERT_NE(alpha, rows.end());
  ASSERT_NE(zeta, rows.end());
  EXPECT_LT(alpha, zeta);  // sorted by name

  // No selection: Delete does nothing. Two selected, No: nothing changes.
  const int count = list.GetItemCount();
  // No helper thread is running here: if the pane asked its question anyway, this call would not
  // return.
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CStreamChannel::kDelete, 0), 0);
  EXPECT_EQ(list.GetItemCount(), count);
  const int a = int(alpha - rows.begin()), z = int(zeta - rows.begin());
  list.SetItemState(a, LVIS_SELECTED, LVIS_SELECTED);
  list.SetItemState(z, LVIS_SELECTED, LVIS_SELECTED);
  std::thread no([] { answerDelete(IDNO); });
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CStreamChannel::kDelete, 0), 0);
  no.join();
  EXPECT_EQ(list.GetItemCount(), count);
  std::thread yes([] { answerDelete(IDYES); });
  // The two rows are not selected again. The selection must have survived the answer No for this
  // command to delete both.
  pane->SendMessage(WM_COMMAND, MAKEWPARAM(CStreamChannel::kDelete, 0), 0);
  yes.join();
  EXPECT_EQ(list.GetItemCount(), count - 2);
  CLumoraStream found;
  // Asks the stream store itself, so a row that only vanished from the list would be noticed.
  EXPECT_FALSE(substreams_->findByName("Alpha notes", found));
  EXPECT_FALSE(substreams_->findByName("Zeta reports", found));
}

TEST_F(PanesTest, EachPanesToolbarShowsTheViewersIconsInItsImageOrder) {
  RecordingBar bar;
  // One pane with the icon ids expected in its two image lists, by position. The make function
  // delays creation until the case's turn. For contacts, the second image is 334 normally and 337
  // in the hot list.
  struct Case {
    const char* pane;
    std::function<std::pair<CChannelPane*, HWND>()> make;
    std::vector<int> normal, second;
    UINT secondList;  // the hot list, or the disabled one
  };
  const auto make = [&](auto* pane) -> std::pair<CChannelPane*, HWND> {
    EXPECT_TRUE(pane->create(frame_.m_hWnd, RGB(255, 255, 255)));
    return {pane, pane->getToolbar()};
  };
  const std::vector<Case> cases = {
      {"catalogs", [&] { return make(new CCatalogsChannel(&bar)); }, {333, 331, 332}, {333, 340, 332},
       TB_GETHOTIMAGELIST},
      {"contacts", [&] { return make(new CContactsChannel(&bar)); }, {333, 334, 332}, {333, 337, 332},
       TB_GETHOTIMAGELIST},
      {"feeds", [&] { return make(new CFeedsChannel(&bar)); }, {333, 332, 338}, {333, 332, 339},
       TB_GETDISABLEDIMAGELIST},
      {"streams", [&] { return make(new CStreamChannel(&bar)); }, {287, 286, 291, 332}, {287, 290, 292, 332},
       TB_GETHOTIMAGELIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pane);
    const auto [pane, toolbar] = c.make();
    ASSERT_NE(toolbar, nullptr);
    // Each toolbar is checked twice, first its normal list and then the hot or disabled one named
    // by the case.
    for (const auto& [message, ids] : {std::pair{UINT(TB_GETIMAGELIST), c.normal}, {c.secondList, c.second}}) {
      const auto list = reinterpret_cast<HIMAGELIST>(SendMessageW(toolbar, message, 0, 0));
      ASSERT_NE(list, nullptr) << message;
      ASSERT_EQ(ImageList_GetImageCount(list), int(ids.size()));
      for (size_t i = 0; i < ids.size(); ++i) {
        HICON icon = loadViewerIcon(ids[i]);
        ASSERT_NE(icon, nullptr) << ids[i];
        // The icon and the toolbar image are drawn the same way and compared by their pixels,
        // because an image list does not tell which resource an image came from.
        const auto expected = uitest::drawn16([&](HDC dc) { return DrawIconEx(dc, 0, 0, icon, 16, 16, 0, nullptr, DI_NORMAL); });
        DestroyIcon(icon);
        const auto shown = uitest::drawn16([&](HDC dc) { return ImageList_Draw(list, int(i), dc, 0, 0, ILD_TRANSPARENT); });
        // 16 by 16 pixels make 256. Without this check, two failed drawings that both came back
        // empty would count as equal.
        ASSERT_EQ(expected.size(), 256u);
        EXPECT_EQ(shown, expected) << "image " << i << " of message " << message;
      }
    }
    DestroyWindow(pane->getPaneWindow());
  }
}

// ---------------------------------------------------------------- dialog
TEST_F(PanesTest, TheChannelInformationDialogAndItsSwitch) {
  // No thread is waiting to close a dialog at this point, so one appearing for this name would
  // block the test.
  CCatalogInformationDialog::showChannelInfo("rss");  // nothing to show, returns at once
  setUserSetting("/*/view/@show-feeds-channel-info", "true");
  std::atomic<bool> sawCaption{false};
  // Started before the dialog opens, because showChannelInfo("feeds") does not return until the
  // dialog is closed.
  std::thread driver([&] {
    HWND box = nullptr;
    ASSERT_TRUE(uitest::waitFor([&] {
      box = FindWindowW(nullptr, "RSS Feeds Channel Information");
      return box && IsWindowVisible(box);
    }, 30));
    sawCaption = true;
    // Both messages are posted to the dialog's thread and handled in that order, so the box is
    // checked by the time the dialog closes.
    PostMessageW(GetDlgItem(box, CCatalogInformationDialog::kDontShow), BM_SETCHECK, BST_CHECKED, 0);
    PostMessageW(box, WM_COMMAND, IDCANCEL, 0);
  });
  CCatalogInformationDialog::showChannelInfo("feeds");
  driver.join();
  EXPECT_TRUE(sawCaption.load());
  // The dialog was closed with IDCANCEL, and the switch must still be saved: cancelling does not
  // discard the check box.
  EXPECT_EQ(userSetting("/*/view/@show-feeds-channel-info"), "false");
  // Switched off: it shows nothing now and returns at once.
  CCatalogInformationDialog::showChannelInfo("feeds");
}

}  // namespace
