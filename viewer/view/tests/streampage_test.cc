// The stream page alone in real WebKit, fed orders made in page script:
// the deck's geometry, the offset and its keys, the footer, the navigation
// arrows, the colours, the selection, the context menu's trimming and the
// glance's text.
#include "session.h"
#include "viewtest.h"

#include "platform/com/com.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/html/browser.h"
#include "platform/win/folders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace {

using viewtest::pumpUntil;

// makeOrder(n, options): an order whose merged response holds n documents
// titled "Document 1" to "Document n", newest first; options.future marks
// document 1 a week ahead, options.title replaces the first title,
// options.mail puts each document in a mail folder.
const char kHelpers[] = R"JS(
var makeOrder = function (n, options) {
  options = options || {};
  var docs = "";
  for (var i = 1; i <= n; i++) {
    var when = new Date(Date.now() + (i == 1 && options.future ? 7 : -i) * 86400000);
    var title = i == 1 && options.title !== undefined ? options.title : "Document " + i;
    var esc = title.replace(/&/g, "&amp;").replace(/</g, "&lt;");
    docs += "<document><meta-data><attributes><attribute><name>server</name><value>My Computer</value></attribute>" +
        "<attribute><name>id</name><value>" + (1000 + i) + "</value></attribute>" +
        "<attribute><name>title</name><value>" + esc + "</value></attribute>" +
        "<attribute><name>url</name><value>/tmp/fixture/doc" + i + ".txt</value></attribute>" +
        "<attribute><name>summary</name><value>" + esc + "</value></attribute>" +
        "<attribute><name>content-type</name><value>text/plain</value></attribute>" +
        "<attribute><name>creation-time</name><value>" + when.toISOString().substring(0, 19) +
        "</value></attribute></attributes></meta-data></document>";
  }
  return {
    status: 2,
    request: "<request><parameter name='sort-field' value='creation-time'/></request>",
    response: "<order-response><server name='My Computer' protocol='ci' status='complete'/>" +
        "<server merged='true'><stream-size>" + n + "</stream-size>" + docs + "</server></order-response>"
  };
};
var stream = function () { return document.getElementById("stream"); };
var footer = function () { return document.getElementById("footer").textContent; };
var rect = function (id) {
  var r = document.getElementById(id).getBoundingClientRect();
  var s = stream().getBoundingClientRect();
  return [Math.round(r.left - s.left), Math.round(r.top - s.top), Math.round(r.right - s.left),
          Math.round(r.bottom - s.top)].join(",");
};
var key = function (name, ctrl, alt) {
  document.getElementById("list").dispatchEvent(
      new KeyboardEvent("keydown", {key: name, ctrlKey: !!ctrl, altKey: !!alt, bubbles: true}));
  return stream().docOffset;
};
var click = function (index, options) {
  var card = document.getElementById("card" + index);
  card.dispatchEvent(new MouseEvent(options.right ? "contextmenu" : "click",
      {bubbles: true, shiftKey: !!options.shift, ctrlKey: !!options.ctrl, button: options.right ? 2 : 0}));
};
var selected = function () {
  var docs = stream().docs;
  return Array.from(docs.selection.keys()).map(function (d) { return d.offset(); })
      .sort(function (a, b) { return a - b; }).join(",");
};
true
)JS";

class StreamPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  static void TearDownTestSuite() { CoUninitialize(); }
  void SetUp() override {
    host_ = viewtest::hostWindow(1000, 700);
    ASSERT_NE(host_, nullptr);
    browser_ = viewtest::openStreamPage(host_);
    ASSERT_NE(browser_, nullptr);
    ASSERT_TRUE(viewtest::execute(browser_.get(), "", kHelpers));
  }
  void TearDown() override {
    browser_.reset();
    if (IsWindow(host_)) DestroyWindow(host_);
  }
  std::string js(const std::string& script) { return viewtest::evaluate(browser_.get(), "", script); }
  // Statements, in order.
  void run(const std::string& statements) {
    EXPECT_TRUE(viewtest::execute(browser_.get(), "", statements + "; true")) << statements;
  }
  void load(const std::string& n, const std::string& options = "{}") {
    ASSERT_EQ(js("newOrder(null, makeOrder(" + n + ", " + options + ")), true"), "true");
  }

  HWND host_ = nullptr;
  std::unique_ptr<html::WebBrowser> browser_;
};

}  // namespace

TEST_F(StreamPageTest, TheDeckRecedesFromTheLowerRightToTheUpperLeft) {
  load("20");
  const std::string width = js("stream().clientWidth"), height = js("stream().clientHeight");
  ASSERT_NE(width, "0");
  // Card 0 at full size in the lower right corner, card 14 at the upper left.
  const std::string card0 = js("rect('card0')");
  EXPECT_EQ(js("(function(){var r=rect('card0').split(',').map(Number);"
               "return Math.abs(r[2]-stream().clientWidth)<=2 && Math.abs(r[3]-stream().clientHeight)<=2})()"),
            "true")
      << card0 << " in " << width << "x" << height;
  EXPECT_EQ(js("rect('card14').split(',').slice(0,2).join(',')"), "0,0");
  EXPECT_EQ(js("document.getElementById('card14').getBoundingClientRect().width < "
               "document.getElementById('card0').getBoundingClientRect().width"),
            "true");
  EXPECT_EQ(js("Number(document.getElementById('card0').style.zIndex) > "
               "Number(document.getElementById('card14').style.zIndex)"),
            "true");
  // Fewer than ten cards stop short of the corner.
  js("stream().deckSize = 5");
  EXPECT_EQ(js("(function(){var r=rect('card4').split(',').map(Number); return r[0] > 0 && r[1] > 0})()"),
            "true")
      << js("rect('card4')");
  EXPECT_EQ(js("document.getElementById('card5').style.display"), "none");
  EXPECT_EQ(js("footer()"), "Documents 1 - 5 of 20");
}

TEST_F(StreamPageTest, TheOffsetIsClampedAndFollowsKeysAndTheWheel) {
  load("40");
  EXPECT_EQ(js("stream().docOffset = 100, stream().docOffset"), "39");
  EXPECT_EQ(js("stream().docOffset = -5, stream().docOffset"), "0");
  struct Step {
    const char* script;
    const char* offset;
  } steps[] = {
      {"key('PageUp')", "15"},         {"key('PageUp')", "30"},          {"key('PageDown')", "15"},
      {"key('ArrowUp')", "16"},        {"key('ArrowDown')", "15"},       {"key('ArrowUp', true)", "30"},
      {"key('ArrowDown', true)", "15"}, {"key('Home')", "39"},           {"key('End')", "0"},
      {"key('ArrowUp', true, true)", "39"}, {"key('ArrowDown', true, true)", "0"},
      {"document.getElementById('list').dispatchEvent(new WheelEvent('wheel', {deltaY: -240, wheelDeltaY: 240, "
       "bubbles: true, cancelable: true})), stream().docOffset", "2"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.script);
    EXPECT_EQ(js(step.script), step.offset);
  }
}

TEST_F(StreamPageTest, TheFooterAndTheNavigationFollowTheStream) {
  EXPECT_EQ(js("footer()"), "");
  load("0");
  EXPECT_EQ(js("footer()"), "0 Documents returned");
  EXPECT_EQ(js("document.getElementById('navigation').upper.style.visibility"), "hidden");
  EXPECT_EQ(js("document.getElementById('navigation').lower.style.visibility"), "hidden");
  load("3");
  EXPECT_EQ(js("footer()"), "Documents 1 - 3 of 3");
  load("20");
  EXPECT_EQ(js("footer()"), "Documents 1 - 15 of 20");
  EXPECT_EQ(js("document.getElementById('navigation').upper.style.visibility"), "visible");
  EXPECT_EQ(js("document.getElementById('navigation').lower.style.visibility"), "hidden");
  js("stream().docOffset = 19");
  EXPECT_EQ(js("footer()"), "Documents 20 - 20 of 20");
  EXPECT_EQ(js("document.getElementById('navigation').upper.style.visibility"), "hidden");
  EXPECT_EQ(js("document.getElementById('navigation').lower.style.visibility"), "visible");
  // The arrows, drawn: to the end, a page, one, and back.
  EXPECT_TRUE(pumpUntil([&] {
    return js("Array.from(document.querySelectorAll('#navigation img')).every(i => i.naturalWidth == 16)") ==
           "true";
  }, 10));
  js("stream().docOffset = 0");
  const char* offsets[] = {"19", "15", "1", "0", "0", "0"};
  const char* starts[] = {"0", "0", "0", "1", "15", "19"};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    js("stream().docOffset = " + std::string(starts[i]));
    EXPECT_EQ(js("document.getElementById('navigation').querySelectorAll('img')[" + std::to_string(i) +
                 "].click(), stream().docOffset"),
              offsets[i]);
  }
  // Deleting shortens the stream and moves the footer.
  run("stream().docOffset = 0; stream().docs[0].deleteDoc(); stream().deleteDocs(1)");
  EXPECT_EQ(js("stream().docs.length"), "19");
  EXPECT_EQ(js("footer()"), "Documents 1 - 15 of 19");
}

TEST_F(StreamPageTest, CardsShowTitlesColoursAndTheGlanceShowsText) {
  load("4", "{future: true, title: '<img src=x onerror=\"window.marker=1\">'}");
  EXPECT_EQ(js("document.querySelector('#card1 .cardTitle').textContent"), "Document 2");
  EXPECT_EQ(js("getComputedStyle(document.querySelector('#card0 .cardContents')).backgroundColor"),
            "rgb(255, 250, 240)");
  EXPECT_EQ(js("getComputedStyle(document.querySelector('#card1 .cardContents')).backgroundColor"),
            "rgb(255, 255, 255)");
  // The glance takes the title and the summary as text.
  js("document.getElementById('card0').hovering = true");
  EXPECT_EQ(js("document.querySelector('#glance .glanceTitleText').textContent"),
            "<img src=x onerror=\"window.marker=1\">");
  EXPECT_EQ(js("document.querySelectorAll('#glance img[src=\"x\"]').length"), "0");
  viewtest::pumpFor(300);
  EXPECT_EQ(js("typeof window.marker"), "undefined");
  js("document.getElementById('card0').hovering = false");
  // Selected and hovering colours.
  js("click(1, {})");
  EXPECT_EQ(js("getComputedStyle(document.querySelector('#card1 .cardContents')).backgroundColor"),
            "rgb(207, 207, 207)");
  js("document.getElementById('card2').hovering = true");
  EXPECT_EQ(js("getComputedStyle(document.querySelector('#card2 .cardContents')).backgroundColor"),
            "rgb(255, 250, 207)");
}

TEST_F(StreamPageTest, SelectionRows) {
  load("10");
  struct Row {
    const char* clicks;
    const char* selection;
  } rows[] = {
      {"click(2, {})", "2"},
      {"click(2, {}); click(5, {shift: true})", "2,3,4,5"},
      {"click(2, {}); click(5, {shift: true}); click(3, {shift: true})", "2,3"},
      {"click(2, {}); click(5, {ctrl: true})", "2,5"},
      {"click(2, {}); click(5, {ctrl: true}); click(2, {ctrl: true})", "5"},
      {"click(2, {}); click(5, {ctrl: true}); click(5, {right: true})", "2,5"},
      {"click(2, {}); click(5, {ctrl: true}); click(7, {right: true})", "7"},
      {"click(2, {}); click(7, {ctrl: true, right: true})", "2,7"},
      {"click(2, {}); click(4, {ctrl: true}); click(6, {shift: true, ctrl: true})", "2,4,5,6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clicks);
    load("10");
    run(row.clicks);
    EXPECT_EQ(js("selected()"), row.selection);
  }
}

TEST_F(StreamPageTest, TheContextMenuKeepsWhatTheDocumentAllows) {
  load("2");
  const std::string menu =
      "<menu><item separator=''/><item label='&amp;Open'/><item label='Cu&amp;t'/>"
      "<item label='&amp;Copy'/><item separator=''/><item separator=''/><item label='Create &amp;Shortcut'/>"
      "<item label='&amp;Delete'/><item label='Re&amp;name'/><item separator=''/>"
      "<item label='P&amp;roperties'/><item label='&amp;Paste'/><item separator=''/></menu>";
  const std::string kept =
      "(function(mail){var d=stream().docs.loadDocument(0); d.mailClient=mail;"
      "var m=new DOMParser().parseFromString(\"" + menu + "\",'application/xml');"
      "d.customizeContextMenu(m);"
      "return Array.from(m.documentElement.children).filter(function(i){return !i.hasAttribute('remove')})"
      ".map(function(i){return i.hasAttribute('separator')?'-':i.getAttribute('label').replace('&','')}).join(',')})";
  EXPECT_EQ(js(kept + "('')"), "Open,-,Delete,-,Properties");
  EXPECT_EQ(js(kept + "('mail')"), "Open,-,Delete");
}

TEST_F(StreamPageTest, OnlyThisComputersDocumentsOpenAtTheirAddressAndTakeFileCommands) {
  // A document of a remote server: its url is the server's, not a path.
  run("var ran = []; shellRun = function (path) { ran.push(path); };"
      "var asked = []; retrievalManager = {getDocument: function (server, id, listener) {"
      "  asked.push(server + ':' + id); }, abort: function () {}};"
      "var order = makeOrder(2);"
      "order.response = order.response.replace(\"<server name='My Computer' protocol='ci' status='complete'/>\","
      "  \"<server name='My Computer' protocol='ci' status='complete'/>"
      "<server name='Remote' protocol='soap' url='http://127.0.0.1:1/' status='complete'/>\")"
      "  .replace(\"<value>My Computer</value>\", \"<value>Remote</value>\");"
      "newOrder(null, order)");
  EXPECT_EQ(js("stream().docs[0].serverInfo.protocol + ' ' + stream().docs[1].serverInfo.protocol"), "soap ci");
  run("stream().docs[0].view(); stream().docs[1].view()");
  EXPECT_EQ(js("ran.join(',')"), "/tmp/fixture/doc2.txt");
  EXPECT_EQ(js("asked.join(',')"), "Remote:1001");
  // The downloaded copy is what opens.
  run("stream().docs[0].setDocument('/tmp/cache/doc1.txt')");
  EXPECT_EQ(js("ran.join(',')"), "/tmp/fixture/doc2.txt,/tmp/cache/doc1.txt");
  const std::string kept =
      "(function(d){var m=new DOMParser().parseFromString(\"<menu><item label='&amp;Open'/>"
      "<item separator=''/><item label='&amp;Delete'/><item label='Re&amp;name'/>"
      "<item label='P&amp;roperties'/></menu>\",'application/xml'); d.customizeContextMenu(m);"
      "return Array.from(m.documentElement.children).filter(function(i){return !i.hasAttribute('remove')})"
      ".map(function(i){return i.hasAttribute('separator')?'-':i.getAttribute('label').replace('&','')}).join(',')})";
  EXPECT_EQ(js(kept + "(stream().docs[0])"), "");
  EXPECT_EQ(js(kept + "(stream().docs[1])"), "Open,-,Delete,Properties");
  // The menu's commands act on the targets' addresses: a selection holding
  // a remote card gets no menu at all, alone or beside a local one.
  const std::string menuFor =
      "(function(offsets){var docs=stream().docs; docs.selection.forEach(function(y,d){d.putSelected(false)});"
      "offsets.forEach(function(o){docs.loadDocument(o).putSelected(true)});"
      "return docs.buildContextMenu(docs[offsets[0]]) ? 'menu' : 'none'})";
  EXPECT_EQ(js(menuFor + "([0])"), "none");
  EXPECT_EQ(js(menuFor + "([1, 0])"), "none");
  // A delete never removes a remote document from the stream.
  run("stream().docs[0].postProcessCommand('delete')");
  EXPECT_EQ(js("stream().docs.length"), "2");
}

TEST_F(StreamPageTest, AMailCardsGlyphIsAPictureOfThePagesOwn) {
  load("1");
  // Received or sent (the file name's first letter), with or without attachments.
  run("var glyphs = {}; var d = stream().docs.loadDocument(0); d.mailClient = 'mail';"
      "[['r1.qzm', 0], ['S2.qzm', 0], ['r3.qzm', 2], ['s4.qzm', 1]].forEach(function (row) {"
      "  d.url = '/mail/inbox/' + row[0]; d.numAttachments = row[1];"
      "  var name = d.getGlyph(), picture = new Image();"
      "  picture.onload = function () { glyphs[name] = picture.naturalWidth + 'x' + picture.naturalHeight; };"
      "  picture.onerror = function () { glyphs[name] = 'missing'; };"
      "  picture.src = name; })");
  ASSERT_TRUE(pumpUntil([&] { return js("Object.keys(glyphs).length") == "4"; }, 30)) << js("JSON.stringify(glyphs)");
  EXPECT_EQ(js("JSON.stringify(glyphs)"),
            R"({"mailIn.gif":"16x16","mailOut.gif":"16x16","mailInAttach.gif":"16x16","mailOutAttach.gif":"16x16"})");
}

TEST_F(StreamPageTest, ACardHandsItsFileToTheSystemGlyphControlAndAMailCardShowsNone) {
  load("1");
  const std::string glyph = "document.querySelector('#card0 .cardSystemGlyph')";
  // The control's path, whether the element is sized to the control's
  // picture, the element's size and whether it shows a picture.
  const std::string shown = "(function(g){var s=getComputedStyle(g); return [g.object.path, "
                            "s.width == g.object.width + 'px' && s.height == g.object.height + 'px', "
                            "s.width, s.backgroundImage.indexOf('url(') == 0 ? 'picture' : 'none'].join('|')})(" + glyph + ")";
  ASSERT_EQ(js("typeof " + glyph + ".object"), "function") << "the control was not made";
  // The desktop knows the icon of a file that exists; a document whose
  // file is gone gets none.
  const std::string root = bustest::SessionEnvironment::root();
  const std::string notes = root + "/notes one.txt", gone = root + "/gone away.txt";
  std::ofstream(notes) << "some notes\n";
  const struct {
    std::string url, mail, expected;
  } cases[] = {
      {notes, "", notes + "|true|16px|picture"},
      {gone, "", gone + "|true|0px|none"},
      {notes, "", notes + "|true|16px|picture"},
      // A mail message shows its own glyph picture instead; the control
      // keeps the last path but takes no room.
      {"/mail/inbox/r1.qzm", "mail", notes + "|true|0px"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.mail);
    run("var card = document.getElementById('card0'); var d = card.doc; d.url = '" + c.url +
        "'; d.mailClient = '" + c.mail + "'; card.render()");
    const std::string result = js(shown);
    if (c.mail.empty()) {
      EXPECT_EQ(result, c.expected);
    } else {
      // The element takes no room, whatever the control still holds.
      const size_t sizeAt = result.find('|', result.find('|') + 1) + 1;
      EXPECT_EQ(result.substr(0, result.find('|')) + "|true|" + result.substr(sizeAt, result.find('|', sizeAt) - sizeAt),
                c.expected);
    }
  }
}

TEST_F(StreamPageTest, AViewedDocumentOpensThroughTheDesktopsHandler) {
  const std::string root = bustest::SessionEnvironment::root();
  const std::string local = root + "/local note.txt", copy = root + "/downloaded copy.txt",
                    missing = root + "/gone.txt";
  std::ofstream(local) << "a note\n";
  std::ofstream(copy) << "a copy\n";
  const size_t before = viewtest::openedByTheDesktop().size();
  // Documents 1 and 2 of this computer (one of them gone), 3 of a remote server.
  run("var failures = []; window.onerror = function (m) { failures.push(m); };"
      "window.alert = function (t) { failures.push('alert: ' + t); };"
      "var order = makeOrder(3);"
      "order.response = order.response.replace(\"<server name='My Computer' protocol='ci' status='complete'/>\","
      "  \"<server name='My Computer' protocol='ci' status='complete'/>"
      "<server name='Remote' protocol='soap' url='http://127.0.0.1:1/' status='complete'/>\")"
      "  .replace('/tmp/fixture/doc1.txt', '" + local + "').replace('/tmp/fixture/doc2.txt', '" + missing + "')"
      "  .replace(/<value>My Computer<\\/value>(?=(?:(?!<\\/document>).)*<value>1003<)/, \"<value>Remote</value>\");"
      "newOrder(null, order)");
  ASSERT_EQ(js("stream().docs[2].serverInfo.protocol"), "soap");
  const auto doubleClick = [&](int card) {
    run("setTimeout(function () { document.getElementById('card" + std::to_string(card) +
        "').dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); }, 0)");
  };
  // The missing document first: if it reached the handler, it would be the
  // first path recorded.
  doubleClick(1);
  doubleClick(0);
  ASSERT_TRUE(pumpUntil([&] { return viewtest::openedByTheDesktop().size() > before; }, 30));
  // A remote document opens once its copy is downloaded.
  run("setTimeout(function () { stream().docs[2].setDocument('" + copy + "'); }, 0)");
  ASSERT_TRUE(pumpUntil([&] { return viewtest::openedByTheDesktop().size() > before + 1; }, 30));
  const auto opened = viewtest::openedByTheDesktop();
  EXPECT_EQ(std::vector<std::string>(opened.begin() + before, opened.end()), (std::vector<std::string>{local, copy}));
  // The page went on without a word; the object itself told why.
  EXPECT_EQ(js("failures.join('; ')"), "");
  EXPECT_EQ(js("(function () { try { new ActiveXObject('Shell.Application').ShellExecute('" + missing +
               "', '', '', 'open', 1); return 'opened'; } catch (e) { return e.number; } })()"),
            std::to_string(int32_t(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))));
}

// A waitress made in page script: it keeps the handlers attached to it and
// tells them what `tell` gives.
const char kWaitress[] =
    "var waitress = {handlers: [], attachEvent: function (name, handler) {"
    "  if (name == 'orderStatus') this.handlers.push(handler); return true; },"
    " tell: function (status, order) { order.status = status;"
    "  this.handlers.forEach(function (h) { h(status, order); }); }};"
    "var pending = function (n) { var o = makeOrder(n); o.status = 1; o.done = o.response;"
    "  o.response = ''; return o; };"
    "var finish = function (o) { o.response = o.done; waitress.tell(2, o); }";

TEST_F(StreamPageTest, AnOrderThatWasReplacedNoLongerReachesTheDeck) {
  run(kWaitress);
  run("var first = pending(3); newOrder(waitress, first)");
  EXPECT_EQ(js("footer()"), "");
  run("var second = pending(5); newOrder(waitress, second)");
  // The first ends after the second began: neither its documents nor its
  // end are the second's.
  run("waitress.tell(1, first); finish(first)");
  EXPECT_EQ(js("footer()"), "");
  run("second.response = second.done; waitress.tell(1, second)");
  EXPECT_EQ(js("footer()"), "Documents 1 - 5 of 5");
  run("second.done = makeOrder(7).response; finish(second)");
  EXPECT_EQ(js("footer()"), "Documents 1 - 7 of 7");
  // Ended, the order is no longer listened to.
  run("second.done = makeOrder(2).response; finish(second)");
  EXPECT_EQ(js("footer()"), "Documents 1 - 7 of 7");
}

TEST_F(StreamPageTest, TheStatusPageShowsEveryServersRow) {
  ASSERT_EQ(browser_->Navigate("res://" + folders::executable() + "/STATUS.HTM"), S_OK);
  ASSERT_TRUE(pumpUntil([&] {
    return js("typeof updateQueryStatus == 'function' && typeof getStreamSize == 'function' && "
              "document.readyState == 'complete' && statusXSL !== null") == "true";
  }));
  run("owner = {waitress: null, order: {request: \"<request><servers><name>Local</name><name>Far</name>"
      "<name>Broken</name></servers></request>\", response: \"<response><server name='Local' status='complete'>"
      "<command name='Search'><results><stream-size>3</stream-size><documents><document/><document/>"
      "</documents></results></command><r><command-set return-code='0'/></r></server>"
      "<server name='Far' status='pending'/><server name='Broken' status='error'>"
      "<HTTP-Response><status>500</status><explanation>down</explanation></HTTP-Response></server>"
      "</response>\"}}; initialize()");
  EXPECT_EQ(js("document.getElementById('statusTable').rows.length"), "4");
  EXPECT_EQ(js("document.getElementById('Local').cells[0].textContent + '|' + "
               "document.getElementById('Local').cells[1].textContent + '|' + "
               "document.getElementById('Local').style.backgroundColor"),
            "Complete|2 of 3|rgb(145, 252, 141)");
  EXPECT_EQ(js("document.getElementById('Far').cells[0].textContent + '|' + "
               "document.getElementById('Far').style.backgroundColor"),
            "In Progress|");
  EXPECT_EQ(js("document.getElementById('Broken').cells[0].innerHTML + '|' + "
               "document.getElementById('Broken').style.backgroundColor"),
            "HTTP Error<br>500<br>down|rgb(255, 157, 157)");
  // Closing by hand clears the owner's dialog, a reload does not.
  run("owner.statusWindow = window; reloading = true; terminate()");
  EXPECT_EQ(js("owner.statusWindow === window"), "true");
  run("reloading = false; terminate()");
  EXPECT_EQ(js("owner.statusWindow === null"), "true");
}

TEST_F(StreamPageTest, TheStatusPageShowsOnlyItsOwnOrdersRows) {
  ASSERT_EQ(browser_->Navigate("res://" + folders::executable() + "/STATUS.HTM"), S_OK);
  ASSERT_TRUE(pumpUntil([&] {
    return js("typeof updateQueryStatus == 'function' && typeof getStreamSize == 'function' && "
              "document.readyState == 'complete' && statusXSL !== null") == "true";
  }));
  run("var makeOrder = function () { return {request: '<request><servers><name>Local</name></servers>"
      "</request>', response: ''}; };" + std::string(kWaitress));
  run("var replaced = makeOrder(), shown = makeOrder(); owner = {waitress: waitress, order: shown}; initialize()");
  const std::string row =
      "document.getElementById('Local').cells[0].textContent + '|' + "
      "document.getElementById('Local').style.backgroundColor";
  EXPECT_EQ(js(row), "Status|");
  run("replaced.done = \"<response><server name='Local' status='error'/></response>\"; finish(replaced)");
  EXPECT_EQ(js(row), "Status|");
  run("shown.done = \"<response><server name='Local' status='complete'><command name='Search'><results>"
      "<stream-size>0</stream-size></results></command></server></response>\"; finish(shown)");
  EXPECT_EQ(js(row), "Complete|rgb(145, 252, 141)");
}

TEST_F(StreamPageTest, OnlyTheCurrentOrdersEndClosesTheFramesetsStatus) {
  ASSERT_EQ(browser_->Navigate("res://" + folders::executable() + "/VIEWFRAMESET.HTM"), S_OK);
  ASSERT_TRUE(pumpUntil([&] {
    return js("typeof loadView == 'function' && document.readyState == 'complete' && "
              "typeof frames['view'].newOrder == 'function'") == "true";
  }));
  // The status dialog is not what is looked at here.
  run(std::string(kWaitress) + "; waitress.abort = function () {};"
      "waitress.order = function (o) { o.status = 1; }; var shown = 0; showStatus = function () { ++shown; };"
      "var first = {status: 0, request: '<request/>', response: ''};"
      "var second = {status: 0, request: '<request/>', response: ''}; loadView(first)");
  ASSERT_TRUE(pumpUntil([&] { return js("first.status") == "1"; }, 10));
  run("loadView(second)");
  ASSERT_TRUE(pumpUntil([&] { return js("second.status") == "1"; }, 10));
  EXPECT_EQ(js("shown"), "2");
  run("first.done = ''; finish(first)");
  EXPECT_EQ(js("closeStatusTimerId === undefined && waitressRelay.object === waitress"), "true");
  run("second.done = ''; finish(second)");
  EXPECT_EQ(js("closeStatusTimerId !== undefined && waitressRelay.object === null"), "true");
}

TEST_F(StreamPageTest, TheBackgroundLogoAndCalendarAreThePagesOwn) {
  // The background picture tiles the body: white at the top, pale blue below.
  run("window.seen = {}; var picture = new Image();"
      "picture.onload = function () {"
      "  var c = document.createElement('canvas'); c.width = picture.naturalWidth;"
      "  c.height = picture.naturalHeight; var g = c.getContext('2d'); g.drawImage(picture, 0, 0);"
      "  var top = g.getImageData(0, 0, 1, 1).data, low = g.getImageData(0, c.height - 1, 1, 1).data;"
      "  seen.background = c.width + 'x' + c.height + ' ' + Array.from(top.slice(0, 3)) + ' ' +"
      "                    Array.from(low.slice(0, 3)); };"
      "picture.onerror = function () { seen.background = 'missing'; };"
      "picture.src = getComputedStyle(document.body).backgroundImage.replace(/^url\\(\"?|\"?\\)$/g, '')");
  ASSERT_TRUE(pumpUntil([&] { return js("seen.background !== undefined") == "true"; }, 30));
  EXPECT_EQ(js("seen.background"), "8x256 255,255,255 216,224,236");
  EXPECT_EQ(js("/qzgradient\\.gif/i.test(getComputedStyle(document.body).backgroundImage)"), "true");
  EXPECT_EQ(js("getComputedStyle(document.body).backgroundRepeat"), "repeat");

  // The logo is a picture of the page's own at the bottom right of the view.
  ASSERT_TRUE(pumpUntil([&] { return js("document.getElementById('logo').complete") == "true"; }, 30));
  EXPECT_EQ(js("(function () { var l = document.getElementById('logo'); return l.naturalWidth + 'x' + l.naturalHeight; })()"), "48x24");
  EXPECT_EQ(js("(function () { var l = document.getElementById('logo').getBoundingClientRect(),"
               "v = document.getElementById('view').getBoundingClientRect();"
               "return [Math.round(v.right - l.right), Math.round(v.bottom - l.bottom)].join(','); })()"),
            "4,2");

  // The calendar sits hidden in its frame, 50 pixels in, square, with the
  // page's colours; the day it holds is bold in #286496.
  EXPECT_EQ(js("(function () { var c = document.getElementById('calendar');"
               "return c.localName + ' ' + c.parentNode.id + ' ' + getComputedStyle(c.parentNode).display; })()"),
            "lumora-calendar calendarFrame none");
  EXPECT_EQ(js("(function () { var c = document.getElementById('calendar'); return getComputedStyle(c).left + ',' + "
               "getComputedStyle(c).top + ' ' + (c.style.width == c.style.height); })()"),
            "50px,50px true");
  // The frame is the glance's size: 0.46 of 1000 wide, 0.88 of 700 high.
  EXPECT_EQ(js("document.getElementById('calendar').style.width"),
            js("Math.min(Math.max(document.getElementById('view').clientWidth * 0.46, 240),"
               "Math.max(document.getElementById('view').clientHeight * 0.88, 1)) - 100 + 'px'"));
  run("var c = document.getElementById('calendar'); c.year = 2004; c.month = 3; c.day = 9");
  EXPECT_EQ(js("(function () { var d = document.getElementById('calendar').querySelector('.selectedDay');"
               "return d.textContent + ' ' + getComputedStyle(d).backgroundColor + ' ' + "
               "getComputedStyle(d).fontWeight; })()"),
            "9 rgb(40, 100, 150) 700");
  EXPECT_EQ(js("(function () { var c = document.getElementById('calendar'); var cells = Array.from(c.querySelectorAll('td'));"
               "var colour = function (t) { return getComputedStyle(t).backgroundColor; };"
               "return [colour(cells[0]), colour(cells.find(function (t) { return t.textContent == '10'; })),"
               " getComputedStyle(cells[0]).borderTopStyle,"
               " c.querySelector('button').style.visibility].join(' / '); })()"),
            "rgb(176, 196, 222) / rgb(70, 130, 180) / none / hidden");
}

TEST_F(StreamPageTest, TheCalendarsValueRules) {
  struct Case {
    const char* statements;
    const char* value;  // year/month/day, "null" when it holds no day
  };
  const Case cases[] = {
      {"c.year = 2004; c.month = 3; c.day = 9", "2004/3/9"},
      {"c.year = 2004; c.month = 3; c.day = 9; c.month = 13", "2004/3/9"},
      {"c.year = 2004; c.month = 3; c.day = 9; c.month = 0", "2004/3/9"},
      {"c.year = 2004; c.month = 1; c.day = 31; c.month = 2", "2004/2/29"},
      {"c.year = 2003; c.month = 1; c.day = 31; c.month = 2", "2003/2/28"},
      {"c.year = 2003; c.month = 4; c.day = 2; c.day = 31", "2003/4/2"},
      {"c.year = 2003; c.month = 12; c.day = 5; c.step(1)", "2004/1/5"},
      {"c.year = 2004; c.month = 1; c.day = 5; c.step(-1)", "2003/12/5"},
      // Writable, a click on a day of the next month moves to it.
      {"c.year = 2004; c.month = 1; c.day = 5; dayCell(c, 1, true).click()", "2004/2/1"},
      // Read-only, neither a day nor a selector answers.
      {"c.year = 2004; c.month = 1; c.day = 5; c.readOnly = true; dayCell(c, 20).click();"
       "c.querySelector('button').click()",
       "2004/1/5"},
      {"c.year = 2004; c.month = 1; c.day = 5; c.valueIsNull = true", "null"},
      // A click gives an empty calendar a value again.
      {"c.year = 2004; c.month = 1; c.day = 5; c.valueIsNull = true; dayCell(c, 7).click()", "2004/1/7"},
  };
  run("window.dayCell = function (c, day, next) {"
      "  var cells = Array.from(c.querySelectorAll('td')).filter(function (t) { return t.textContent == day; });"
      "  return next ? cells[cells.length - 1] : cells[0]; }");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    run("window.c = document.createElement('lumora-calendar'); document.body.appendChild(c); " +
        std::string(c.statements));
    EXPECT_EQ(js("c.valueIsNull ? 'null' : c.year + '/' + c.month + '/' + c.day"), c.value);
    EXPECT_EQ(js("(function () { var s = c.querySelectorAll('.selectedDay'); return c.valueIsNull ? String(s.length) :"
                 "s.length + ' ' + s[0].textContent; })()"),
              std::string(c.value) == "null" ? "0" : "1 " + std::string(strrchr(c.value, '/') + 1));
    run("c.remove()");
  }
}
