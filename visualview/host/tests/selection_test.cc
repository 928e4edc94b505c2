// The selection's targets and the context menu built for them, on menu
// XML fixtures through a recording stand-in of the menu object.
#include "visualview/host/selection.h"

#include "platform/com/object.h"
#include "tools/qortools.h"
#include "visualview/host/resultstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps the menu XML it is given, counts what is stored back.
class CMenuStandIn : public CComObjectRootEx<CComMultiThreadModel>, public IDispatchImpl<IContextMenuHelper> {
 public:
  BEGIN_COM_MAP(CMenuStandIn)
  COM_INTERFACE_ENTRY(IContextMenuHelper)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  MSXML2::IXMLDOMDocument2Ptr menu = MSXML2::createDOMDocument();
  int stored = 0;
  std::string targetPath;

  HRESULT get_targetPath(BSTR* value) override {
    *value = targetPath;
    return S_OK;
  }
  HRESULT put_targetPath(BSTR value) override {
    targetPath = value;
    return S_OK;
  }
  HRESULT get_menuXML(IUnknown** value) override {
    *value = menu.GetInterfacePtr();
    (*value)->AddRef();
    return S_OK;
  }
  HRESULT put_menuXML(IUnknown*) override {
    ++stored;
    return S_OK;
  }
  HRESULT get_hwndOwner(LONGLONG* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT put_hwndOwner(LONGLONG) override { return S_OK; }
  HRESULT get_hMenu(LONGLONG* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT show(VARIANT, VARIANT, IUnknown** item) override {
    *item = nullptr;
    return S_OK;
  }
  HRESULT doCommand(IUnknown*) override { return S_OK; }
};

class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CComObject<CMenuStandIn>::CreateInstance(&helper_), S_OK);
    helper_->AddRef();
  }
  void TearDown() override { helper_->Release(); }

  // The menu of the desktop's items, as the helper gives it.
  void shellItems(const std::vector<std::string>& labels) {
    std::string xml = "<menu>";
    int id = 1;
    for (const std::string& label : labels) {
      if (label == "-") {
        xml += "<item id='" + std::to_string(id++) + "' separator=''><label/></item>";
      } else {
        std::string text;
        for (char c : label) text += c == '&' ? std::string("&amp;") : std::string(1, c);
        xml += "<item id='" + std::to_string(id++) + "'><label>" + text + "</label></item>";
      }
    }
    xml += "</menu>";
    ASSERT_EQ(helper_->menu->loadXML(xml), VARIANT_TRUE);
  }
  // The labels shown (not removed), a separator as "-".
  std::vector<std::string> shown() {
    std::vector<std::string> labels;
    MSXML2::IXMLDOMNodeListPtr items = helper_->menu->selectNodes("/menu/item[not(@remove)]");
    for (long i = 0; i < items->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr item = items->get_item(i);
      if (item->getAttributeNode("separator")) {
        labels.push_back("-");
      } else {
        std::string label = item->selectSingleNode("label")->get_text();
        if (item->getAttributeNode("checked")) label += " [x]";
        labels.push_back(label + " " + std::string(_bstr_t(item->getAttribute("id"))));
      }
    }
    return labels;
  }
  void build(const std::vector<CMenuTarget>& targets, const PreservedTest& preserved = nullptr) {
    buildContextMenu(helper_, targets, preserved);
  }

  static CMenuTarget file(const std::string& path = "/home/u/a.txt", bool previewable = false) {
    CMenuTarget t;
    t.path = path;
    t.previewable = previewable;
    return t;
  }
  static CMenuTarget mail() {
    CMenuTarget t;
    t.path = "/m/1.eml";
    t.mail = true;
    return t;
  }
  static CMenuTarget feed(const std::string& path) {
    CMenuTarget t;
    t.path = path;
    t.feedItem = true;
    return t;
  }
  static CMenuTarget contact(const std::string& email) {
    CMenuTarget t;
    t.path = "/p/c.qzc";
    t.pimItem = true;
    t.contact = true;
    t.email1 = email;
    return t;
  }

  CComObject<CMenuStandIn>* helper_ = nullptr;
  const std::vector<std::string> desktop_{"&Open", "Cu&t", "&Copy", "-", "Create &Shortcut", "&Delete",
                                          "Rena&me", "&Send Email", "P&roperties"};
};

TEST_F(MenuTest, OnePlainFile) {
  shellItems(desktop_);
  build({file("/home/u/a.txt", true)});
  EXPECT_EQ(shown(), (std::vector<std::string>{"&Open 1", "-", "&Delete 6", "&Send Email 8", "P&roperties 9", "-",
                                               "E&xplore Here 10001", "&Keywords 10002", "Pre&view 10003",
                                               "Create &Zip File 10007"}));
  EXPECT_EQ(helper_->stored, 1);
}

TEST_F(MenuTest, OneMailKeepsOnlyOpenAndDelete) {
  shellItems(desktop_);
  build({mail()});
  EXPECT_EQ(shown(), (std::vector<std::string>{"&Open 1", "&Delete 6"}));
}

TEST_F(MenuTest, TwoFilesAndAFileWithAMail) {
  shellItems({"&Open"});
  build({file("/a"), file("/b", true)});
  EXPECT_EQ(shown(), (std::vector<std::string>{"&Open 1", "-", "&Keywords 10002", "Create &Zip File 10007"}));
  shellItems({"&Open"});
  build({file("/a"), mail()});
  EXPECT_EQ(shown(), (std::vector<std::string>{"&Open 1", "-", "&Keywords 10002"}));
}

TEST_F(MenuTest, AContactWithAnAddressCanBeMailed) {
  shellItems({"&Open", "&Send Email", "&Delete", "Rena&me"});
  build({contact("a@example.org")});
  EXPECT_EQ(shown(), (std::vector<std::string>{"&Open 1", "&Send Email 2", "&Delete 3", "-", "Send E&mail 10004"}));
  // Two selected: the desktop's send-email item goes too.
  shellItems({"&Open", "&Send Email"});
  build({contact("a@example.org"), contact("b@example.org")});
  EXPECT_EQ(shown(), (std::vector<std::string>{"&Open 1"}));
}

TEST_F(MenuTest, PreserveFollowsTheFeedItemsState) {
  auto preservedOf = [](std::vector<std::string> preserved) {
    return [preserved](const std::string& path) {
      return std::find(preserved.begin(), preserved.end(), path) != preserved.end();
    };
  };
  shellItems({"&Open"});
  build({feed("/f/1"), feed("/f/2"), feed("/f/3")}, preservedOf({"/f/1", "/f/2"}));
  EXPECT_EQ(shown(), (std::vector<std::string>{"&Open 1", "-", "&Preserve 10005"}));
  shellItems({"&Open"});
  build({feed("/f/1"), feed("/f/2"), feed("/f/3")}, preservedOf({"/f/1", "/f/2", "/f/3"}));
  EXPECT_EQ(shown(), (std::vector<std::string>{"&Open 1", "-", "&Preserve [x] 10006"}));
  // A feed item with a file: no Preserve, and the feeds manager is not asked.
  int asked = 0;
  shellItems({"&Open"});
  build({feed("/f/1"), file("/a")}, [&](const std::string&) {
    ++asked;
    return true;
  });
  EXPECT_EQ(shown(), (std::vector<std::string>{"&Open 1", "-", "&Keywords 10002"}));
  EXPECT_EQ(asked, 0);
}

TEST_F(MenuTest, AnUnreachableFeedsManagerCountsAsNotPreserved) {
  shellItems({"&Open"});
  build({feed("/f/1")}, [](const std::string&) -> bool { _com_issue_error(E_FAIL); });
  EXPECT_EQ(shown(), (std::vector<std::string>{"&Open 1", "-", "&Preserve 10005"}));
  EXPECT_EQ(helper_->stored, 1);
}

TEST_F(MenuTest, SeparatorsAtTheEndsGoAndARunKeepsItsLast) {
  shellItems({"-", "&Open", "-", "-", "P&roperties", "-"});
  build({file("/a")});
  EXPECT_EQ(shown(), (std::vector<std::string>{"&Open 2", "-", "P&roperties 5", "-", "E&xplore Here 10001",
                                               "&Keywords 10002", "Create &Zip File 10007"}));
  MSXML2::IXMLDOMElementPtr kept = helper_->menu->selectSingleNode("/menu/item[@separator and not(@remove)]");
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string(_bstr_t(kept->getAttribute("id"))), "4");
}

TEST_F(MenuTest, ItemsTheMenuHasAlreadyAreNotAddedAgain) {
  shellItems({"&Open"});
  helper_->menu->get_documentElement()->appendChild(helper_->menu->selectSingleNode("/menu/item")->cloneNode(VARIANT_TRUE));
  MSXML2::IXMLDOMElementPtr copy = helper_->menu->selectSingleNode("/menu/item[2]");
  copy->setAttribute("id", _variant_t("10002"));
  build({file("/a")});
  auto labels = shown();
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "&Keywords 10002"), 0);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "&Open 10002"), 1);
}

TEST(ViewCommands, TheSevenIds) {
  for (const char* id : {"10001", "10002", "10003", "10004", "10005", "10006", "10007"}) EXPECT_TRUE(isViewCommandId(id));
  for (const char* id : {"10000", "10008", "1", "", "10001 "}) EXPECT_FALSE(isViewCommandId(id));
}

std::string documentXml(const std::string& url) {
  return "<document><meta-data><attributes><attribute><name>server</name><value>My Computer</value></attribute><attribute><name>url</name><value>" + url +
         "</value></attribute><attribute><name>creation-time</name><value>2005-01-01T00:00:00</value>"
         "</attribute></attributes></meta-data></document>";
}

TEST(Selection, TargetsAsTextOrXml) {
  CStreamRef stream = CStreamRef::adopt(CXmlResultStream::create());
  MSXML2::IXMLDOMDocument2Ptr response = MSXML2::createDOMDocument(true);
  ASSERT_EQ(response->loadXML("<response><server name='My Computer' protocol='ci'/><server merged=''><stream-size>2</stream-size>" + documentXml("/a/one.txt") +
                              documentXml("/a/two.txt") + "</server></response>"),
            VARIANT_TRUE);
  static_cast<CXmlResultStream&>(*stream.get()).setResultDocument(response, "2006-01-01T00:00:00");
  CSelection s;
  EXPECT_EQ(s.toXml(stream.get(), -1), "<targets/>");
  s.selected = {0};
  EXPECT_EQ(s.toXml(stream.get(), 0), "/a/one.txt");
  s.selected = {0, 1};
  EXPECT_EQ(s.toXml(stream.get(), 1),
            "<targets><target>/a/one.txt</target><target primary=\"\">/a/two.txt</target></targets>");
  std::vector<CMenuTarget> targets = s.getTargets(stream.get());
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1].path, "/a/two.txt");
  EXPECT_TRUE(targets[1].plainFile());
  EXPECT_TRUE(s.contains(1));
  s.selected = {3, 1, 3};
  s.remove(3);
  EXPECT_EQ(s.selected, (std::vector<int>{1, 3}));
  s.remove(7);
  EXPECT_EQ(s.selected, (std::vector<int>{1, 3}));
}

}  // namespace
