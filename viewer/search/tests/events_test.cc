// The viewer's event lists, and the contact query and colour blend.
#include "viewer/search/events.h"
#include "viewer/search/querybuilder.h"

#include <gtest/gtest.h>

namespace {

// Checks how events reach their receivers and, apart from that, what the contact query and colour
// blend functions return. Receivers turn each call into a string; the first test collects these in
// this shared list, so one comparison covers who was called, with which arguments and in which
// order. The list outlives a single step, so it is cleared before the next one. The substream test
// keeps its own list inside its receiver.
std::vector<std::string> calls;

class Receiver : public CSearchEventReceiver {
 public:
  explicit Receiver(std::string name) : name_(std::move(name)) {}
  void onSearch(int mode, int saved, bool, bool, CLumoraStream&) override {
    calls.push_back(name_ + ".search " + std::to_string(mode) + std::to_string(saved));
  }
  void onQueryChanged(std::string query) override { calls.push_back(name_ + ".query " + query); }

 private:
  std::string name_;
};

TEST(ViewerEvents, NewestFirstTwiceHookedTwiceCalledOneUnhookRemovesBoth) {
  calls.clear();
  CSearchEventSource source;
  Receiver first("first"), second("second");
  first.hookEvent(source);
  second.hookEvent(source);
  // The first receiver now stands twice in the query list but once in the search list. Calls run
  // from the newest hook back, so a query change reaches first, second, first, while a search
  // reaches second, then first.
  source.hookQueryChangedEvent(&first, &CSearchEventReceiver::onQueryChanged);
  CLumoraStream stream;
  source.searchEvent(1, 0, false, false, stream);
  source.queryChangedEvent("mail");
  EXPECT_EQ(calls, (std::vector<std::string>{"second.search 10", "first.search 10", "first.query mail",
                                            "second.query mail", "first.query mail"}));
  calls.clear();
  // A single unhook takes out both query entries of this receiver and leaves its search hook
  // alone, as the search below shows.
  source.unhookQueryChangedEvent(&first);
  source.queryChangedEvent("x");
  source.searchEvent(0, 1, true, true, stream);
  EXPECT_EQ(calls, (std::vector<std::string>{"second.query x", "second.search 01", "first.search 01"}));
  calls.clear();
  source.unhookAll(&second);
  source.unhookAll(&first);
  source.searchEvent(0, 0, false, false, stream);
  source.queryChangedEvent("y");
  source.catalogsChangedEvent();
  EXPECT_TRUE(calls.empty());
}

TEST(ViewerEvents, SubstreamHandlersGetTheirArguments) {
  struct Sub : CSubstreamsEventReceiver {
    std::vector<std::string> seen;
    void onStreamRenamed(std::string a, std::string b) override { seen.push_back(a + ">" + b); }
    void onHomeChanged(std::string a, std::string b) override { seen.push_back(a + "^" + b); }
    void onToolbarChanged() override { seen.push_back("toolbar"); }
  } sub;
  CSubstreamsEventSource source;
  sub.hookEvent(source);
  source.streamRenamed("old", "new");
  source.homeChanged("a", "b");
  source.toolbarChanged();
  source.unhookToolbarChanged(&sub);
  source.toolbarChanged();
  // Sub has no handler of its own for added streams, so this call must leave nothing in its list.
  source.streamAdded("ignored by the default handler");
  EXPECT_EQ(sub.seen, (std::vector<std::string>{"old>new", "a^b", "toolbar"}));
}

TEST(ContactQuery, Rows) {
  const char* contact = "(content-type = \"application/x-lumora-contact\")";
  struct Case {
    const char *fileAs, *first, *last, *email, *company;
    bool emailOnly;
    std::string expected;
  } cases[] = {
      {"L, F", "F", "L", "u@example.org", "C", false,
       std::string("((\"u\") OR (\"F\" AND \"L\") OR (\"C\") OR ( (title contains \"L, F\") AND ") +
           contact + "))"},
      {"X", "", "", "local-part", "", false,
       std::string("((\"local-part\") OR ( (title contains \"X\") AND ") + contact + "))"},
      {"L, F", "F", "L", "u@x", "C", true,
       std::string("((\"u\") OR ( (title contains \"L, F\") AND ") + contact + "))"},
      {"", "", "", "", "", false, std::string("(( (title contains \"\") AND ") + contact + "))"},
      {"O\"Neil", "Sh\"aun", "O\"Neil", "", "", false,
       std::string("((\"Sh aun\" AND \"O Neil\") OR ( (title contains \"O Neil\") AND ") + contact +
           "))"},
  };
  // An email counts only up to its "@", an empty part drops its whole group, and a quote inside a
  // value becomes a blank so that it cannot end the quoted term. The title clause stays even when
  // every value is empty.
  for (const auto& c : cases)
    EXPECT_EQ(buildContactQuery(c.fileAs, c.first, c.last, "ignored", c.email, c.company, c.emailOnly),
              c.expected);
}

TEST(BlendColor, TruncatesTowardZeroAndEndsAtTheTarget) {
  EXPECT_EQ(blendColor(0x000000, 0x0000FF, 0.5), 0x00007Fu);
  // Downwards the channel is 255 - 127.5 = 127.5, cut to 127 (0x7F); cutting only the change,
  // -127.5 to -127, would leave 128.
  EXPECT_EQ(blendColor(0x0000FF, 0x000000, 0.5), 0x00007Fu);
  EXPECT_EQ(blendColor(0x102030, 0x405060, 0.0), 0x102030u);
  EXPECT_EQ(blendColor(0x102030, 0xFF405060, 1.0), 0xFF405060u);  // `to` unchanged
  // 255 * 0.25 = 63.75 is cut to 63 (0x3F). A mix loses the top byte, while the fraction 1.0 above
  // hands the target back with it.
  EXPECT_EQ(blendColor(0xFF000000, 0xFF00FF00, 0.25), 0x00003F00u);
}

}  // namespace
