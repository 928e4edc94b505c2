// The channel bar's and its panes' rules apart from their windows: the
// channel selection, where the container lies, the contacts' entries and
// index, the card's lines, the channel texts and the two filters' documents.
#include "viewer/panes/channelinfo.h"
#include "viewer/panes/channelpane.h"
#include "viewer/panes/channelrules.h"
#include "viewer/panes/contactdata.h"
#include "viewer/panes/contactpreview.h"
#include "viewer/panes/filterpanes.h"
#include "viewer/search/querybuilder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

using namespace MSXML2;

namespace {

// A container of four panes whose first may refuse to close.
class FakeBar : public CChannelRules::Host {
 public:
  // With refuse set, hidePane fails and visible stays as it was.
  bool container = true, visible = false, refuse = false;
  // Log of the host's calls in order; the test clears it before each step, so a step is compared
  // with its own calls alone.
  std::vector<std::string> calls;
  bool hasContainer() override { return container; }
  bool isContainerVisible() override { return visible; }
  bool hidePane() override {
    // Logged before the refusal is decided, so a refused close still shows as "hide" with nothing
    // after it.
    calls.push_back("hide");
    if (refuse) return false;
    visible = false;
    return true;
  }
  void setPane(int index) override { calls.push_back("set " + std::to_string(index)); }
  void placeContainer(int index) override { calls.push_back("place " + std::to_string(index)); }
  void showPane() override {
    calls.push_back("show");
    visible = true;
  }
};

// An empty log gives an empty string, which is what the steps that must do nothing expect.
std::string joined(const std::vector<std::string>& calls) {
  std::string text;
  for (const std::string& c : calls) text += (text.empty() ? "" : ", ") + c;
  return text;
}

TEST(ChannelRules, SelectingClosingReopeningAndRefusals) {
  // One action and the state expected after it. The steps share one bar and one rules object, so
  // each starts where the previous one ended and their order matters.
  struct Step {
    const char* what;
    int command;              // 0: showChannel(name)
    const char* name;
    bool refuse;
    const char* calls;
    // Closing does not reset this: after the second step it is still 0 while visible is false.
    int current;
    bool visible;
  };
  // Commands 5000 to 5003 stand for indexes 0 to 3. Switching from 0 to 2 must hide first and only
  // then set, place and show; when the hide is refused, the remaining calls are not made and the
  // current index stays 2.
  const Step steps[] = {
      {"open catalogs", 5000, "", false, "set 0, place 0, show", 0, true},
      {"the open channel closes", 5000, "", false, "hide", 0, false},
      {"and reopens", 5000, "", false, "set 0, place 0, show", 0, true},
      {"streams while catalogs is open", 5002, "", false, "hide, set 2, place 2, show", 2, true},
      {"a refusing pane stays open", 5003, "", true, "hide", 2, true},
      {"showChannel of another name does nothing", 0, "streams", false, "", 2, true},
      {"showChannel catalogs switches", 0, "catalogs", false, "hide, set 0, place 0, show", 0, true},
      {"showChannel catalogs while it is open does nothing", 0, "catalogs", false, "", 0, true},
      {"a command outside the four does nothing", 5004, "", false, "", 0, true},
  };
  FakeBar bar;
  CChannelRules rules(bar);
  for (const Step& s : steps) {
    bar.calls.clear();
    // Set anew for each step, so the one refusal does not carry over into the next.
    bar.refuse = s.refuse;
    if (s.command)
      rules.select(s.command);
    else
      rules.showChannel(s.name);
    EXPECT_EQ(joined(bar.calls), s.calls) << s.what;
    EXPECT_EQ(rules.current(), s.current) << s.what;
    EXPECT_EQ(bar.visible, s.visible) << s.what;
  }
  // A container closed elsewhere (message 2025) forgets the channel: the
  // same channel opens again at once.
  bar.visible = false;
  bar.calls.clear();
  // The current index is still 0 here, yet no "hide" comes first: whether the container is visible
  // decides between closing and opening, not the index alone.
  rules.select(5000);
  EXPECT_EQ(joined(bar.calls), "set 0, place 0, show");

  FakeBar none;
  none.container = false;
  CChannelRules without(none);
  // Without a container neither entry point may reach the host, and the index keeps its initial
  // -1.
  without.select(5000);
  without.showChannel("catalogs");
  EXPECT_TRUE(none.calls.empty());
  EXPECT_EQ(without.current(), -1);
}

// A pane without a window. Its one real behaviour is adjustRect, which lets the test see how the
// container's rectangle is corrected by the pane it shows.
class Pane : public CChannelPane {
 public:
  explicit Pane(int kind) : kind_(kind) {}
  bool create(HWND, COLORREF) override { return true; }
  std::string getTitle() override { return ""; }
  void hide() override {}
  void show() override {}
  bool isEnabled() override { return true; }
  void terminate() override {}
  void setAvailableSources(const AvailableSources&) override {}
  void setFocus() override {}
  HWND getPaneWindow() override { return nullptr; }
  void adjustRect(RECT& r) override {
    // A cap, not a fixed height: a bottom of 400 becomes 205, while a smaller one would stay.
    if (kind_ == 0) r.bottom = std::min<LONG>(r.bottom, 205);
    // A lower limit: 10 + 230 = 240 is widened to 280, while 50 + 230 = 280 is left alone.
    if (kind_ == 3) r.right = std::max<LONG>(r.right, 280);
  }

 private:
  int kind_;
};

TEST(ChannelRules, WhereTheContainerLies) {
  Pane catalogs(0), feeds(1), contacts(3);
  const RECT bar{0, 0, 27, 400}, parent{0, 0, 600, 400};
  struct Case {
    RECT bar;
    CChannelPane* pane;
    RECT expected;
  };
  // The container starts at the bar's right edge and is 230 wide, so 27 gives 257. Its height
  // comes from the parent: with a bar only 100 high the catalogs pane still reaches its cap of
  // 205. A bar without width or height gives an empty rectangle, whatever the pane would adjust.
  const Case cases[] = {
      {bar, nullptr, {27, 0, 257, 400}},
      {bar, &feeds, {27, 0, 257, 400}},
      {bar, &catalogs, {27, 0, 257, 205}},
      {RECT{0, 0, 27, 100}, &catalogs, {27, 0, 257, 205}},
      {RECT{0, 0, 50, 400}, &contacts, {50, 0, 280, 400}},
      {RECT{0, 0, 10, 400}, &contacts, {10, 0, 280, 400}},
      {RECT{0, 0, 0, 0}, &catalogs, {0, 0, 0, 0}},
      {RECT{0, 0, 27, 0}, &feeds, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const RECT r = CChannelRules::containerRect(c.bar, parent, c.pane);
    // RECT has no equality operator, so the edges are compared one by one.
    EXPECT_EQ(r.left, c.expected.left);
    EXPECT_EQ(r.top, c.expected.top);
    EXPECT_EQ(r.right, c.expected.right);
    EXPECT_EQ(r.bottom, c.expected.bottom);
  }
}

TEST(ChannelRules, SourcesAreTakenOnlyWhenAFlagChanged) {
  AvailableSources stored, fresh;
  EXPECT_FALSE(CChannelRules::takeSources(stored, fresh));
  fresh.local = true;
  EXPECT_TRUE(CChannelRules::takeSources(stored, fresh));
  EXPECT_TRUE(stored.local);
  // The same call now returns false, which shows that the previous one stored the fresh flags.
  EXPECT_FALSE(CChannelRules::takeSources(stored, fresh));
  // A change in a service flag counts just as one in a source flag does.
  fresh.pimServiceEnabled = true;
  EXPECT_TRUE(CChannelRules::takeSources(stored, fresh));
}

// ---------------------------------------------------------------- contacts
std::vector<ContactRecord> entries(const std::vector<std::string>& fileAs) {
  std::vector<ContactRecord> out;
  for (const std::string& f : fileAs) {
    ContactRecord r;
    r.fileAs = f;
    out.push_back(r);
  }
  return out;
}

std::vector<int> groupSizes(const std::vector<ContactIndexEntry>& index) {
  std::vector<int> sizes;
  // Both ends of an entry are inclusive, hence the + 1: first 126 and last 149 make 24 entries.
  for (const ContactIndexEntry& e : index) sizes.push_back(e.last - e.first + 1);
  return sizes;
}

// The zero padding makes text order equal to number order and gives every entry its own key, so
// group sizes depend on the count alone.
std::vector<std::string> distinctNames(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "N%04d", i);
    names.push_back(name);
  }
  return names;
}

TEST(ContactIndex, GroupSizesFollowTheCount) {
  struct Case {
    int n;
    int group;  // entries per group before the last
  };
  // The remainder goes into the last group: 150 entries make ten groups of 14 and one of 10, and
  // 2000 make forty of 49 and one of 40.
  for (const Case& c : {Case{150, 14}, Case{250, 15}, Case{500, 24}, Case{2000, 49}}) {
    const std::vector<int> sizes = groupSizes(buildAZRef(entries(distinctNames(c.n))));
    ASSERT_FALSE(sizes.empty());
    int total = 0;
    // Written as i + 1 < size to leave out the last group without subtracting from an unsigned
    // size.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], c.group) << c.n;
    for (int s : sizes) total += s;
    EXPECT_EQ(total, c.n);
    EXPECT_LE(sizes.back(), c.group) << c.n;
  }
  // Fewer than ten: every change of key opens a group.
  EXPECT_EQ(groupSizes(buildAZRef(entries({"Abel", "Baker", "Baker, Ann", "Cole"}))),
            (std::vector<int>{1, 2, 1}));
  EXPECT_TRUE(buildAZRef({}).empty());
}

TEST(ContactIndex, EqualKeysNeverSplitAndTheTextNamesTheEnds) {
  // 150 entries (groups of 14): the last group opens at 126 and would close
  // at 140, inside the run of one key, which it keeps whole instead.
  std::vector<std::string> names = distinctNames(135);
  // Entries 135 to 149, "Smithson, A" to "Smithson, O", which all share the key SMITHSON.
  for (int i = 0; i < 15; ++i) names.push_back("Smithson, " + std::string(1, char('A' + i)));
  const std::vector<ContactIndexEntry> index = buildAZRef(entries(names));
  // Nine full groups cover 0 to 125 and the tenth takes the other 24 entries. Closing it at 140
  // would have split the SMITHSON run and made eleven groups.
  ASSERT_EQ(index.size(), 10u);
  EXPECT_EQ(index.back().first, 126);
  EXPECT_EQ(index.back().last, 149);
  EXPECT_EQ(index.back().text(), "N0126 -- SMITHSON");
  EXPECT_EQ(index.front().text(), "N0000 -- N0013");
  // The key is in capitals and ends at the comma or after ten characters, blanks included. The
  // next check has a two-byte first letter, which must come through whole.
  EXPECT_EQ(indexKey("de la Fontaine-Marchand, Jean"), "DE LA FONT");
  EXPECT_EQ(indexKey("\xc3\x96lund, \xc3\x85sa"), "\xc3\x96LUND");
}

TEST(ContactLoad, PersonsAndCompaniesSortedWithTheCardsLines) {
  ContactsText text;
  text.modifiedCount = 7;
  text.xml =
      "<contacts>"
      "<item><file-as>Doe, John</file-as><first-name>John</first-name><last-name>Doe</last-name>"
      "<company-name>ACME</company-name><email1>[No email address found]</email1><local-id>L1</local-id></item>"
      "<item><file-as>Able,\tAnn</file-as><company-name>Acme</company-name><email1>ann@acme.test</email1></item>"
      "<item><first-name>Nameless</first-name></item>"
      "<item><file-as>zed</file-as><company-name>Zeta Works</company-name></item>"
      "</contacts>";
  ContactsLoad load;
  buildContacts(text, load);
  std::vector<std::string> order;
  for (const ContactRecord& r : load.contacts) order.push_back(r.fileAs + (r.isPerson ? "" : " (company)"));
  // The order ignores case: by plain character codes "ACME" would come before "Able". The tab in
  // "Able,\tAnn" has become a blank, and companies are sorted in among the persons.
  EXPECT_EQ(order, (std::vector<std::string>{"Able, Ann", "ACME (company)", "Doe, John", "zed",
                                             "Zeta Works (company)"}));
  // "ACME" and "Acme" are one company, listed in the spelling met first; "Zeta Works" is the
  // other.
  EXPECT_EQ(load.companyCount, 2);
  // Counts the items, not the list's entries: three loaded and one skipped for want of a file-as,
  // with the companies left out.
  EXPECT_EQ(load.total, 4);
  EXPECT_EQ(load.loaded, 3);
  EXPECT_EQ(load.skipped, 1);
  EXPECT_EQ(load.modifiedCount, 7);
  EXPECT_EQ(load.cardLines, (std::vector<std::string>{"4 Contacts found. Retrieving...", "2 company names found."}));
  // Index 2 is "Doe, John" in the order checked above, so a change to the sample items may move
  // it.
  ContactRecord john = load.contacts[2];
  john.loadDetails();
  EXPECT_EQ(john.localId, "L1");
  EXPECT_EQ(john.email1, "");  // the store's placeholder is no address
  EXPECT_EQ(john.companyName, "ACME");

  struct Failure {
    ContactsText text;
    std::string line;
  };
  // The first text is never closed and does not parse, the second brings its own message, which is
  // appended to the line, and the third parses but holds no item.
  const Failure failures[] = {{{"<contacts>", 1, ""}, "Failed to load Contact items."},
                              {{"", -1, "the store is gone"}, "Load error - the store is gone"},
                              {{"<contacts/>", 3, ""}, "Contact items not found."}};
  for (const Failure& f : failures) {
    ContactsLoad failed;
    buildContacts(f.text, failed);
    EXPECT_TRUE(failed.contacts.empty());
    // Must stop the test here, since back() on an empty vector is undefined. Only the last line is
    // compared, so progress lines may come before it.
    ASSERT_FALSE(failed.cardLines.empty());
    EXPECT_EQ(failed.cardLines.back(), f.line);
  }
}

TEST(ContactCard, LinesAndTexts) {
  ContactRecord both;
  both.jobTitle = "Engineer";
  both.companyName = "Acme";
  both.email1 = "j@acme.test";
  PersonCardLayout l = personCardLayout(both, 100);
  // With a job title and a company the address starts 40 below the given top and the details 15
  // below that. With neither, the distances are 14 and 35, so the detail line is not at a fixed
  // distance from the address.
  EXPECT_EQ(l.emailTop, 140);
  EXPECT_EQ(l.detailTop, 155);
  EXPECT_EQ(l.email, "j@acme.test");
  ContactRecord neither;
  l = personCardLayout(neither, 100);
  EXPECT_EQ(l.emailTop, 114);
  EXPECT_EQ(l.detailTop, 149);
  // The card shows the placeholder for an empty address, the same text that loading turns into an
  // empty one.
  EXPECT_EQ(l.email, "[No email address found]");
  ContactRecord company;
  company.isPerson = false;
  company.fileAs = "Acme Inc";
  // The file-as name serves only while the company name is empty; the next check shows the company
  // name taking over.
  EXPECT_EQ(companyCardName(company), "Acme Inc");
  company.companyName = "Acme";
  EXPECT_EQ(companyCardName(company), "Acme");
}

TEST(ContactQuery, SearchAllForAPersonAndTheQuotesOfValues) {
  // First and last name are joined into one AND term, and the full name "John Doe" does not appear
  // beside it. The empty fifth argument adds no term, so the query has no empty quotes.
  EXPECT_EQ(buildContactQuery("Doe, John", "John", "Doe", "John Doe", "", "Acme", false),
            "((\"John\" AND \"Doe\") OR (\"Acme\") OR ( (title contains \"Doe, John\") AND "
            "(content-type = \"application/x-lumora-contact\")))");
  // A quotation mark inside a value is read as a blank.
  EXPECT_EQ(buildContactQuery("O\"Brien", "", "", "", "ob", "", true),
            "((\"ob\") OR ( (title contains \"O Brien\") AND (content-type = \"application/x-lumora-contact\")))");
}

// ---------------------------------------------------------------- channel texts
TEST(ChannelInformation, TitlesTextsAndSettings) {
  std::string title, help;
  // The lookup goes by channel name, so "rss" is unknown although the title of "feeds" is "RSS
  // Feeds".
  EXPECT_FALSE(CCatalogInformationDialog::channelTexts("rss", title, help));
  ASSERT_TRUE(CCatalogInformationDialog::channelTexts("feeds", title, help));
  EXPECT_EQ(title, "RSS Feeds");
  ASSERT_TRUE(CCatalogInformationDialog::channelTexts("catalogs", title, help));
  // The search compares bytes, so the curly apostrophe must match exactly, as must the two blanks
  // after "RSS." in the next check.
  EXPECT_NE(help.find("If you don\u2019t want to rerun"), std::string::npos);
  EXPECT_NE(help.find("RSS.  Changing"), std::string::npos);
  EXPECT_EQ(CCatalogInformationDialog::settingPath("contacts"), "/*/view/@show-contacts-channel-info");
}

// ---------------------------------------------------------------- filters
IXMLDOMDocument2Ptr document(const char* xml) {
  IXMLDOMDocument2Ptr doc = createDOMDocument(true);
  // Set before any selection, so that expressions such as //filter[@name='email'] are read as
  // XPath.
  doc->setProperty("SelectionLanguage", "XPath");
  EXPECT_EQ(doc->loadXML(xml), VARIANT_TRUE);
  return doc;
}

std::vector<bool> chosen(std::initializer_list<const char*> names) {
  // One flag per document kind, in the order of kDocumentKinds, whatever order the names are given
  // in. A name that matches no kind sets nothing.
  std::vector<bool> out(kDocumentKinds.size(), false);
  for (const char* n : names)
    for (size_t i = 0; i < kDocumentKinds.size(); ++i)
      if (std::string(kDocumentKinds[i].name) == n) out[i] = true;
  return out;
}

TEST(DocumentFilter, QueryTextsAndTheDocument) {
  // This document goes through all the builds below, so each build works on what the one before it
  // left.
  IXMLDOMDocument2Ptr doc = document("<DocFilter><filters/></DocFilter>");
  EXPECT_EQ(buildDocFilter(doc, true, chosen({"email", "pdf"})),
            "(content-type = \"message*\") or (content-type = \"application/pdf\")");
  // Excluding negates each term and joins them with "and" instead of "or", so a document passes
  // only when it is none of the chosen kinds.
  EXPECT_EQ(buildDocFilter(doc, false, chosen({"email", "pdf"})),
            "not (content-type = \"message*\") and not (content-type = \"application/pdf\")");
  IXMLDOMElementPtr filters = doc->selectSingleNode("//filters");
  EXPECT_EQ(_bstr_t(filters->getAttribute("action")).str(), "exclude");
  IXMLDOMElementPtr email = doc->selectSingleNode("//filter[@name='email']");
  ASSERT_TRUE(email);
  // The stored query stays positive even though the action is "exclude"; the "not" appears only in
  // the returned text.
  EXPECT_EQ(_bstr_t(email->getAttribute("query")).str(), "content-type = \"message*\"");
  // An existing filter keeps its place; a new one comes after it.
  buildDocFilter(doc, true, chosen({"pdf", "audio"}));
  // The email filter is gone because it is no longer chosen, pdf stays and audio is added.
  EXPECT_EQ(doc->selectNodes("//filter")->get_length(), 2);
  IXMLDOMElementPtr first = doc->selectSingleNode("//filter");
  EXPECT_EQ(_bstr_t(first->getAttribute("name")).str(), "pdf");
  // Starts as the opposite of the expected value, so the true below can only come from the
  // reading.
  bool include = false;
  std::vector<bool> checked;
  readDocFilter(doc, include, checked);
  EXPECT_TRUE(include);
  EXPECT_EQ(checked, chosen({"pdf", "audio"}));
  // Nothing chosen: an empty query and no filters.
  EXPECT_EQ(buildDocFilter(doc, true, chosen({})), "");
  EXPECT_EQ(doc->selectNodes("//filter")->get_length(), 0);
  // No action reads as include.
  readDocFilter(document("<DocFilter><filters/></DocFilter>"), include, checked);
  EXPECT_TRUE(include);
}

SYSTEMTIME day(int y, int m, int d) {
  // The fields not set here stay zero, which is why the date texts end in 00:00:00.
  SYSTEMTIME t{};
  t.wYear = WORD(y);
  t.wMonth = WORD(m);
  t.wDay = WORD(d);
  return t;
}

TEST(DateFilter, QueryTextsAndReadingBack) {
  // Starts without any range or date elements, so the builder has to create the ones read below.
  IXMLDOMDocument2Ptr doc = document("<DateFilter/>");
  struct Case {
    int mode;
    const char* query;
    const char* action;
  };
  // "Between" includes the start and excludes the end, so 2004/03/09 00:00:00 itself is outside.
  // "After" and "before" both compare with the first date and leave the second out of the query.
  // Mode 0 gives an empty query and an empty action.
  const Case cases[] = {
      {1, "(creation-time >= \"2004/03/07 00:00:00\") and (creation-time < \"2004/03/09 00:00:00\")", "between"},
      {2, "creation-time > \"2004/03/07 00:00:00\"", "after"},
      {3, "creation-time < \"2004/03/07 00:00:00\"", "before"},
      {0, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildDateFilter(doc, c.mode, day(2004, 3, 7), day(2004, 3, 9)), c.query);
    IXMLDOMElementPtr range = doc->selectSingleNode("//date-range");
    EXPECT_EQ(_bstr_t(range->getAttribute("action")).str(), c.action);
  }
  // Read after the mode 0 build, so the dates remain in the document even when no range applies.
  // Months are stored with two digits.
  IXMLDOMElementPtr start = doc->selectSingleNode("//date[@type='start']");
  EXPECT_EQ(_bstr_t(start->getAttribute("month")).str(), "03");
  EXPECT_EQ(_bstr_t(start->getAttribute("year")).str(), "2004");

  int mode = 0;
  SYSTEMTIME from{}, to{};
  // Passed in rather than taken from the clock, so the defaults checked below are the same on any
  // day.
  const SYSTEMTIME today = day(2026, 12, 14);
  readDateFilter(document("<DateFilter/>"), today, mode, from, to);
  // Without a range the reading falls back to mode 3 with today as the start date.
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(dateText(from), "2026/12/14 00:00:00");
  readDateFilter(document("<DateFilter><date-range action='between'><date type='start' year='2004' day='07'/>"
                          "<date type='end' year='2005' month='01' day='02'/></date-range></DateFilter>"),
                 today, mode, from, to);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(dateText(from), "2004/12/07 00:00:00");  // the month missing: today's
  EXPECT_EQ(dateText(to), "2005/01/02 00:00:00");
  readDateFilter(document("<DateFilter><date-range/></DateFilter>"), today, mode, from, to);
  // The mode was 1 after the previous reading, so this 3 comes from the range without an action.
  EXPECT_EQ(mode, 3);
}

}  // namespace
