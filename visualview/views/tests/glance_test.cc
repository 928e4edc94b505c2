// Glances by kind, as a table of document fixtures, and the list of a
// multiple selection.
#include "visualview/views/glance.h"

#include "../../toolkit/tests/sdl_fixture.h"
#include "visualview/host/documents.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/utilities.h"
#include "visualview/toolkit/buttons.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/imagecache.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace {

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
  return out;
}

// A document of these attributes (name, value).
CResultDocument* documentOf(const std::vector<std::pair<std::string, std::string>>& attributes, bool local = true) {
  std::string xml = "<document><meta-data><attributes>";
  for (const auto& [name, value] : attributes)
    xml += "<attribute><name>" + name + "</name><value>" + escaped(value) + "</value></attribute>";
  xml += "</attributes></meta-data></document>";
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  EXPECT_EQ(dom->loadXML(xml), VARIANT_TRUE);
  return new CResultDocument(dom->get_documentElement(), local);
}

struct Line {
  std::string label;
  std::string value;
  int labelX, labelY, valueX, valueY;
  bool link;
  int boxHeight;  // 0 for a one-line value
  std::string target;  // a link's
};

class GlanceTest : public SdlTest {
 protected:
  void SetUp() override {
    SdlTest::SetUp();
    setViewDataFolder(std::string(LUMORA_BUILD_DIR) + "/share/lumora/visualview");
    viewerSkin().load(nullptr);
    char pattern[] = "/tmp/glance-test-XXXXXX";
    folder = mkdtemp(pattern);
    mkdir((folder + "/mail").c_str(), 0700);
    setUserEmailPath(folder + "/mail/");
  }
  void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

  // The detail lines of a prepared glance: each label ending in ": " with
  // the value right of it on the same row.
  static std::vector<Line> linesOf(CContainer& glance) {
    std::vector<Line> lines;
    for (int i = 0; i < glance.childCount(); ++i) {
      auto* label = dynamic_cast<CTextLabel*>(glance.childAt(i));
      if (!label || label->text().size() < 2 || label->text().compare(label->text().size() - 2, 2, ": ") != 0)
        continue;
      Line line{label->text(), "", label->homeX(), label->homeY(), 0, 0, false, 0, ""};
      for (int j = 0; j < glance.childCount(); ++j) {
        CWidget* value = glance.childAt(j);
        if (value == label || value->homeY() != label->homeY() || value->homeX() <= label->homeX()) continue;
        if (auto* text = dynamic_cast<CTextLabel*>(value)) {
          line.value = text->text();
          if (auto* link = dynamic_cast<CLinkLabel*>(value)) {
            line.link = true;
            line.target = link->target();
          }
        } else if (auto* box = dynamic_cast<CTextBox*>(value)) {
          line.value = box->text();
          line.boxHeight = box->height();
        } else {
          continue;
        }
        line.valueX = value->homeX();
        line.valueY = value->homeY();
      }
      lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.labelY < b.labelY; });
    return lines;
  }
  std::vector<Line> glanceLines(CResultDocument* document) {
    CDocumentGlance glance(10, 300, 2000, 350, 400);
    glance.setDocument(document);
    glance.prepare();
    return linesOf(glance);
  }
  static std::vector<std::string> labels(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(l.label);
    return out;
  }
  std::string writeStub(const std::string& name, const std::string& content) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::string folder;
};

TEST_F(GlanceTest, DetailsByKind) {
  const std::string stubWithLink = writeStub("a.qzitem", "<item><link>https://example.org/a</link></item>");
  const std::string stubWithScript = writeStub("b.qzitem", "<item><link>javascript:alert(1)</link></item>");
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::string> labels;
  } cases[] = {
      {"file", {{"url", "/home/u/docs/report.txt"}, {"content-type", "text/plain"}},
       {"Path: ", "Size: ", "Date: ", "Type: "}},
      {"sent mail", {{"url", folder + "/mail/s0001.qzm"}, {"to", "ann@example.org"}},
       {"Size: ", "Date: ", "Type: ", "To: "}},
      {"received mail", {{"url", folder + "/mail/r0001.qzm"}, {"from", "bob@example.org"}},
       {"Size: ", "Date: ", "Type: ", "From: "}},
      {"feed item with a web link",
       {{"url", stubWithLink}, {"content-type", "application/x-lumora-feed-item"}, {"from", "News"}},
       {"Size: ", "Date: ", "Feed: ", "Link: "}},
      {"feed item with another link",
       {{"url", stubWithScript}, {"content-type", "application/x-lumora-feed-item"}, {"from", "News"}},
       {"Size: ", "Date: ", "Feed: "}},
      {"contact with only a home phone", {{"url", "/p/ann.qzcontact"}, {"summary", "<item><home-phone>555 0101</home-phone></item>"}},
       {"Home Phone: "}},
      {"contact without fields", {{"url", "/p/bob.qzcontact"}, {"summary", "<item><title>Bob</title></item>"}},
       {"Note: "}},
      {"task", {{"url", "/p/t.qztask"}, {"summary", "<item><status>Done</status><priority>High</priority></item>"}},
       {"Status: ", "Priority: "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(labels(glanceLines(documentOf(c.attributes))), c.labels) << c.name;
  }
}

TEST_F(GlanceTest, ValuesAndTheirPlaces) {
  std::vector<Line> file = glanceLines(documentOf({{"url", "/home/u/docs/report.txt"}}));
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file[0].value, "/home/u/docs/");
  EXPECT_TRUE(file[0].link);

  std::vector<Line> sent = glanceLines(documentOf({{"url", folder + "/mail/s0001.qzm"}, {"to", "ann@example.org"}}));
  EXPECT_EQ(sent.back().value, "ann@example.org");
  EXPECT_EQ(sent[2].value, "Email");

  std::vector<Line> feed = glanceLines(documentOf({{"url", writeStub("c.qzitem", "<item><link>http://a.example/</link></item>")},
                                                   {"content-type", "application/x-lumora-feed-item"}}));
  EXPECT_EQ(feed.back().value, "CLICK HERE for more information");
  EXPECT_TRUE(feed.back().link);

  std::vector<Line> phone = glanceLines(
      documentOf({{"url", "/p/ann.qzcontact"}, {"summary", "<item><home-phone>555 0101</home-phone></item>"}}));
  ASSERT_EQ(phone.size(), 1u);
  EXPECT_EQ(phone[0].value, "555 0101");
  EXPECT_EQ(phone[0].valueX - phone[0].labelX, 92);

  std::vector<Line> none = glanceLines(documentOf({{"url", "/p/bob.qzcontact"}, {"summary", "<item/>"}}));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].value, "No further information.");
}

// Another server's url names no file here: its glance links to no file,
// no folder and no stub's address.
TEST_F(GlanceTest, AnotherServersDocumentLinksToNothingHere) {
  const std::string stub = writeStub("d.qzitem", "<item><link>https://example.org/d</link></item>");
  for (bool local : {true, false}) {
    SCOPED_TRACE(local);
    CDocumentGlance glance(10, 300, 2000, 350, 400);
    glance.setDocument(documentOf({{"url", "/home/u/docs/report.txt"}, {"title", "Report"}}, local));
    glance.prepare();
    std::string title = "none";
    for (int i = 0; i < glance.childCount(); ++i)
      if (auto* box = dynamic_cast<CLinkBox*>(glance.childAt(i))) title = box->target();
    EXPECT_EQ(title, local ? "file:///home/u/docs/report.txt" : "");
    std::vector<Line> file = linesOf(glance);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file[0].target, local ? "explore:///home/u/docs/report.txt" : "");
    std::vector<Line> feed =
        glanceLines(documentOf({{"url", stub}, {"content-type", "application/x-lumora-feed-item"}}, local));
    ASSERT_FALSE(feed.empty());
    EXPECT_EQ(feed.back().label == "Link: ", local);
  }
}

// A contact's web address comes with the result: only web and mail
// addresses become links, never a local file or folder.
TEST_F(GlanceTest, AContactsWebAddressLinksOnlyToTheWebOrMail) {
  const struct {
    const char* address;
    bool link;
    const char* target;
  } cases[] = {
      {"https://example.org/ann", true, "https://example.org/ann"},
      {"http://example.org/", true, "http://example.org/"},
      {"www.example.org", true, "www.example.org"},
      {"mailto:ann@example.org", true, "mailto:ann@example.org"},
      {"file:///home/u/Downloads/x.pdf", false, ""},
      {"explore:///home/u", false, ""},
      {"qevent://USER_EVENT_SHOW_TIME_NAVIGATOR", false, ""},
  };
  for (const auto& c : cases) {
    std::vector<Line> lines = glanceLines(documentOf(
        {{"url", "/p/ann.qzcontact"}, {"summary", std::string("<item><web-page>") + c.address + "</web-page></item>"}}));
    ASSERT_EQ(lines.size(), 1u) << c.address;
    EXPECT_EQ(lines[0].label, "Web Address: ");
    EXPECT_EQ(lines[0].value, c.address);
    EXPECT_EQ(lines[0].link, c.link) << c.address;
    EXPECT_EQ(lines[0].target, c.target) << c.address;
  }
}

TEST_F(GlanceTest, AnAddressWithTwoLineFeedsTakesThreeLines) {
  std::vector<Line> lines = glanceLines(documentOf(
      {{"url", "/p/ann.qzcontact"},
       {"summary", "<item><mailing-address>1 Road\nTown\nLand</mailing-address><email1>ann@example.org</email1></item>"}}));
  ASSERT_EQ(labels(lines), std::vector<std::string>({"Address: ", "Email Address: "}));
  const int h = defaultFont()->height();
  EXPECT_EQ(lines[0].boxHeight, 3 * h);
  EXPECT_EQ(lines[1].labelY - lines[0].labelY, 3 * h);
  EXPECT_TRUE(lines[1].link);
  EXPECT_EQ(lines[1].target, "mailto:ann@example.org");
}

TEST_F(GlanceTest, ASelectionOf40ListsItsCountAnd35Titles) {
  std::string xml = "<response><server name='My Computer' status='complete'/><server merged='yes'><stream-size>50</stream-size>";
  for (int i = 0; i < 50; ++i)
    xml += "<document><meta-data><attributes><attribute><name>id</name><value>d" + std::to_string(i) +
           "</value></attribute><attribute><name>title</name><value>Title " + std::to_string(i) +
           "</value></attribute><attribute><name>creation-time</name><value>2020-01-01T00:00:00</value>"
           "</attribute></attributes></meta-data></document>";
  xml += "</server></response>";
  MSXML2::IXMLDOMDocument2Ptr dom = MSXML2::createDOMDocument(true);
  ASSERT_EQ(dom->loadXML(xml), VARIANT_TRUE);
  CStreamRef stream = CStreamRef::adopt(CXmlResultStream::create());
  static_cast<CXmlResultStream*>(stream.get())->setResultDocument(dom, "2100-01-01T00:00:00");
  selection().selected.clear();
  for (int i = 0; i < 40; ++i) selection().selected.push_back(i);
  CGlance glance(0, 0, 50, 400, 400);
  glance.setStream(stream.get());
  glance.prepare();
  int titles = 0;
  std::string header;
  for (int i = 0; i < glance.childCount(); ++i) {
    auto* label = dynamic_cast<CTextLabel*>(glance.childAt(i));
    if (!label) continue;
    if (label->homeX() == 4) header = label->text();
    if (label->homeX() == 28 && label->text().rfind("Title ", 0) == 0) ++titles;
  }
  EXPECT_EQ(header, "40 documents selected.");
  EXPECT_EQ(titles, 35);
  selection().selected.clear();
}

}  // namespace

namespace {

TEST_F(GlanceTest, ResizingMovesTheTitleTheSummaryAndThePathLink) {
  CDocumentGlance glance(10, 300, 2000, 350, 400);
  glance.setDocument(documentOf({{"url", "/home/u/a/very/long/folder/name/for/the/path/link/report.txt"},
                                 {"title", "Report"},
                                 {"summary", "A summary."}}));
  glance.prepare();
  ASSERT_TRUE(glance.titleLink() && glance.summaryBox() && glance.separator() && glance.pathLink());
  glance.setSize(500, 420);
  EXPECT_EQ(glance.titleLink()->width(), 500 - glance.titleX() - 4);
  EXPECT_EQ(glance.titleLink()->height(), 34);
  EXPECT_EQ(glance.pathLink()->maxWidth(), 500 - glance.pathValueX());
  EXPECT_EQ(glance.summaryBox()->width(), 500 - glance.summaryX() - 2);
  EXPECT_EQ(glance.summaryBox()->height(), 420 - glance.summaryY() - 10);
  EXPECT_EQ(glance.separator()->width(), 500 - glance.summaryX() - 7);
}

TEST_F(GlanceTest, TheDetailsStandRightOfTheThumbnailWhichItsEventRebuilds) {
  CDocumentGlance glance(10, 300, 2000, 350, 400);
  glance.setTag(7);
  glance.setDocument(documentOf({{"url", "/home/u/docs/report.txt"}, {"title", "Report"}}));
  glance.prepare();
  CFramedImage* thumbnail = nullptr;
  for (int i = 0; i < glance.childCount(); ++i)
    if (auto* framed = dynamic_cast<CFramedImage*>(glance.childAt(i))) thumbnail = framed;
  ASSERT_NE(thumbnail, nullptr);
  EXPECT_GT(thumbnail->width(), 0);  // the generic picture, in its frame
  EXPECT_EQ(thumbnail->homeX(), 5);
  std::vector<Line> lines = linesOf(glance);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].labelX, 5 + thumbnail->width() + 10);
  EXPECT_EQ(lines[0].labelY, thumbnail->homeY());

  // Built anew by its own document's event only: the picture comes back.
  glance.removeChild(thumbnail);  // an owned child goes with its removal
  auto framedCount = [&] {
    int n = 0;
    for (int i = 0; i < glance.childCount(); ++i) n += dynamic_cast<CFramedImage*>(glance.childAt(i)) != nullptr;
    return n;
  };
  CUserEvent ready;
  ready.code = USER_EVENT_THUMBNAIL_READY;
  ready.value = 8;
  CDirtyRegion region;
  glance.onUserEvent(&ready, &region);
  EXPECT_EQ(region.count(), 0);
  EXPECT_EQ(framedCount(), 0);
  ready.value = 7;
  glance.onUserEvent(&ready, &region);
  EXPECT_EQ(region.count(), 1);
  EXPECT_EQ(framedCount(), 1);
  EXPECT_EQ(linesOf(glance).size(), lines.size());
}

TEST_F(GlanceTest, ARightClickAsksForTheMenuOfNoParticularCard) {
  CDocumentGlance glance(10, 300, 2000, 350, 400);
  glance.setDocument(documentOf({{"url", "/home/u/docs/report.txt"}}));
  glance.prepare();
  SDL_Event stale;
  while (SDL_PollEvent(&stale)) {
  }
  CMouseEvent right{3, 50, 320};
  CDirtyRegion region;
  glance.onClick(&right, &region);
  std::vector<CUserEvent> posted;
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    if (CUserEvent* record = userEventOf(event)) {
      posted.push_back(*record);
      auto* point = static_cast<CPoint*>(record->payload);
      if (point) EXPECT_EQ(std::make_pair(point->x, point->y), std::make_pair(50, 320));
      delete point;
      delete record;
    }
  }
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].code, USER_EVENT_CONTEXT_MENU);
  EXPECT_EQ(posted[0].source, nullptr);
}

}  // namespace
