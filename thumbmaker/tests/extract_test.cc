// The extract-image strategy: HTML and MIME files, stored mail fetched
// from a message server the test plays, and the fallback to the viewer.
#include "thumbmaker/strategy.h"

#include "pictures.h"
#include "platform/com/testing/bustest.h"
#include "platform/win/registry.h"
#include "runtime/pipeclients.h"
#include "runtime/testing/fetchserver.h"
#include "runtime/testing/httpserver.h"
#include "thumbtest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

namespace {

// The text part comes first and the HTML part second, and the red background stands in the HTML
// part alone. A red thumbnail therefore shows that the HTML part was drawn and not the plain words
// before it. Moving the colour or dropping the part takes the meaning out of every colour check
// that uses this message.
const char kMessage[] =
    "From: a@example.org\r\n"
    "To: b@example.org\r\n"
    "Subject: Colours\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/alternative; boundary=\"XX\"\r\n"
    "\r\n"
    "--XX\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Plain words\r\n"
    "--XX\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<html><body style='margin:0;background:#ff0000'><p>Red</p></body></html>\r\n"
    "--XX--\r\n";

// This one has no HTML part and no colour of its own, so its picture is expected to stay white
// paper.
const char kPlainMessage[] =
    "From: a@example.org\r\n"
    "Subject: Plain\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Only <plain> words\r\n";

// The default extractor's library, registered in the test's own registry.
void registerExtractor() {
  std::string err;
  // The `false` registers the library; the registry test passes `true` to take the registration
  // out again. A failed ASSERT leaves only this helper: the calling test runs on, already marked
  // as failed.
  ASSERT_TRUE(bustest::registerLibrary(
      std::string(LUMORA_BUILD_DIR) + "/platform/docview/server/liblumora_imageextractor.so", false,
      &err))
      << err;
}

// Built from the environment at each call, so XDG_DATA_HOME must be set by then: a std::string
// cannot be made from the null that getenv gives for a missing variable.
std::string repositoryTemp() {
  return std::string(std::getenv("XDG_DATA_HOME")) + "/Brevimark/Lumora/temp";
}

}  // namespace

// Runs three local files through `chooseStrategy` and judges each picture by the colour near its
// bottom. The capitals in page.HTML also try the comparison of extensions without case.
TEST(ExtractImageStrategy, HtmlAndMimeFilesGiveTheirExtractedPicture) {
  thumbtest::PrivateHome home;
  registerExtractor();
  thumbtest::writeFile(home / "page.HTML",
                       "<html><body style='margin:0;background:#ff0000'>x</body></html>");
  thumbtest::writeFile(home / "mail.eml", kMessage);
  thumbtest::writeFile(home / "plain.nws", kPlainMessage);
  const struct {
    const char* name;
    bool red;
  } cases[] = {{"page.HTML", true}, {"mail.eml", true}, {"plain.nws", false}};
  for (const auto& c : cases) {
    const std::string destination = home / (std::string(c.name) + ".jpg");
    auto strategy = chooseStrategy(home / c.name, destination, 200, 200);
    ASSERT_TRUE(strategy->createThumbnail()) << c.name;
    const auto facts = thumbtest::readJpeg(destination);
    EXPECT_EQ(facts.width, 200) << c.name;
    EXPECT_EQ(facts.height, 200) << c.name;
    // The page's #ff0000 is red 255 and green 0; the limits 200 and 60 leave room for what JPEG
    // coding changes. White has red 255 as well, so the plain message is told apart by its green
    // value, which a red page would leave near 0.
    if (c.red) {
      EXPECT_GT(facts.bottom[0], 200) << c.name;
      EXPECT_LT(facts.bottom[1], 60) << c.name;
    } else {
      EXPECT_GT(facts.bottom[1], 200) << c.name;  // white paper
    }
  }
  // The message bodies went through private files that are gone.
  EXPECT_TRUE(std::filesystem::is_empty(home / "TMPDIR"));
}

// Follows a stored message through the server: the maker sends the stub's path and a path to save
// to, the test's server writes `kMessage` there, and the picture is made from that file. The
// recorded request then shows which two paths were sent.
TEST(ExtractImageStrategy, StoredMailComesFromTheMessageServer) {
  thumbtest::PrivateHome home;
  registerExtractor();
  thumbtest::writeFile(home / "stub.qzm", "a stored message's stub");
  // The server has to be listening before `createThumbnail` runs. The handler writes to the path
  // it is handed, so the maker alone decides where the fetched message lies, which is what the
  // checks on the request rely on.
  fetchtest::FetchServer server(kMessageServerPipe, kMessageServerReadyEvent,
                                [](const std::string&, const std::string& savePath) {
                                  thumbtest::writeFile(savePath, kMessage);
                                  return S_OK;
                                });
  ASSERT_TRUE(server.ok());
  auto strategy = chooseStrategy(home / "stub.qzm", home / "stub.jpg", 200, 200);
  ASSERT_TRUE(strategy->createThumbnail());
  const auto facts = thumbtest::readJpeg(home / "stub.jpg");
  EXPECT_EQ(facts.width, 200);
  EXPECT_GT(facts.bottom[0], 200);
  const auto requests = server.requests();
  // An ASSERT, because the next lines index `requests[0]`; exactly one request also means that the
  // message was not fetched twice.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, home / "stub.qzm");
  // `rfind(text, 0) == 0` looks at position 0 alone, so it asks whether the path begins with the
  // text: a name starting with "qzm" directly in the repository's temp folder.
  EXPECT_EQ(requests[0].second.rfind(repositoryTemp() + "/qzm", 0), 0u) << requests[0].second;
  EXPECT_EQ(requests[0].second.substr(requests[0].second.size() - 4), ".eml");
  // Neither the temporary file nor the fetched message is left.
  EXPECT_TRUE(std::filesystem::is_empty(repositoryTemp()));
}

// The server refuses the message, so the strategy has to turn to the first-page viewer with the
// stub itself. The stub is a PDF under a .qzm name, which lets the fallback succeed and leave a
// picture that can be measured.
TEST(ExtractImageStrategy, AFailingExtractionFallsBackToTheViewerOnTheSource) {
  thumbtest::PrivateHome home;
  registerExtractor();
  const std::string logs = home.enableLogs();
  thumbnailLog().setDirectory(logs);
  // The stub itself is something the first-page viewer can draw.
  ASSERT_TRUE(thumbtest::makePdf(home / "stub.qzm", 637.5, 825));
  // `kWriteResult` with E_FAIL makes the server answer with a failure code in place of a message.
  fetchtest::FetchServer server(kMessageServerPipe, kMessageServerReadyEvent,
                                fetchtest::FetchServer::Answer::kWriteResult, E_FAIL);
  ASSERT_TRUE(server.ok());
  auto strategy = chooseStrategy(home / "stub.qzm", home / "stub.jpg", 200, 200);
  ASSERT_TRUE(strategy->createThumbnail());
  // The page of 637.5 by 825 is taller than wide, so the height becomes 200 and the width 637.5 *
  // 200 / 825 = 154.5, of which the whole part is expected. A square picture of 200 would mean
  // that the extractor had drawn it.
  EXPECT_EQ(thumbtest::readJpeg(home / "stub.jpg").width, 154);
  const std::string log = thumbtest::readLogs(logs);
  // 0x80004005 is E_FAIL, the very code the server was told to give, so the log has to carry the
  // server's own result.
  EXPECT_NE(log.find("CMessageServerClient::get failed: 0x80004005"), std::string::npos);
  EXPECT_NE(log.find("Extract image failed, attempting OIVT fallback."), std::string::npos);
  EXPECT_NE(log.find("OIVT fallback succeeded."), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(repositoryTemp()));

  // An unreadable HTML file: the viewer cannot draw it either.
  auto missing = chooseStrategy(home / "gone.html", home / "gone.jpg", 200, 200);
  EXPECT_FALSE(missing->createThumbnail());
  EXPECT_NE(thumbtest::readLogs(logs).find("OIVT fallback failed."), std::string::npos);
}

TEST(ExtractImageStrategy, TheFileTypesExtractorClassIsCreatedElseTheDefault) {
  thumbtest::PrivateHome home;
  const std::string logs = home.enableLogs();
  thumbnailLog().setDirectory(logs);
  thumbtest::writeFile(home / "page.html",
                       "<html><body style='margin:0;background:#ff0000'>x</body></html>");
  // The key's unnamed value names the class that extracts pictures for .html files; the table
  // below tries the forms that value can take.
  const std::string handlerKey = ".html\\ShellEx\\{BB2E617C-0920-11d1-9A0B-00C04FC2D6C1}";
  auto setHandler = [&](const char* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, handlerKey.c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The empty value name addresses the key's default value. The length counts the closing zero,
    // so the empty handler name is stored as 1 byte and not as 0.
    ASSERT_EQ(RegSetValueExW(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             DWORD(std::strlen(value) + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  };
  // `extracted` is also the expected result of `createThumbnail`, because the viewer cannot stand
  // in for HTML. The fifth row fixes a rule that is easy to break: a class that is named but
  // cannot be created is a failure, even though the default extractor is registered at that
  // moment. Only a missing key or an empty name leads to the default.
  const struct {
    bool registered;
    const char* handler;  // null: no ShellEx key
    bool extracted;
  } cases[] = {
      {true, nullptr, true},                                       // the default class
      {true, "", true},                                            // an empty name: the default
      {true, "LumoraDocView.HtmlImageExtractor.1", true},          // a ProgID
      {true, "{EAB841A0-9550-11CF-8C16-00805F1408F3}", true},      // a class identifier
      {true, "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", false},     // a class nobody serves
      {false, nullptr, false},                                     // no extractor installed
  };
  int n = 0;
  for (const auto& c : cases) {
    // The "-" stands in for a null handler, which must not be appended to a std::string. `n` goes
    // up only further down, so the trace "case 0" and the file page0.jpg belong to the same row.
    SCOPED_TRACE(std::string("case ") + std::to_string(n) + " " + (c.handler ? c.handler : "-"));
    if (c.registered) registerExtractor();
    if (c.handler) setHandler(c.handler);
    const std::string destination = home / ("page" + std::to_string(n++) + ".jpg");
    auto strategy = chooseStrategy(home / "page.html", destination, 200, 200);
    const bool made = strategy->createThumbnail();
    const std::string log = thumbtest::readLogs(logs);
    if (c.extracted) {
      ASSERT_TRUE(made);
      EXPECT_GT(thumbtest::readJpeg(destination).bottom[0], 200);
      // Success alone does not tell who drew the picture; the missing fallback line shows that the
      // extractor did it.
      EXPECT_EQ(log.rfind("Extract image failed"), std::string::npos) << log;
    } else {
      // The first-page viewer cannot draw HTML: the fallback fails too.
      EXPECT_FALSE(made);
      EXPECT_NE(log.rfind("COM error: "), std::string::npos) << log;
      EXPECT_NE(log.rfind("OIVT fallback failed."), std::string::npos) << log;
    }
    // Each case starts from a registry without the extractor or the key.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, ".html");
    std::string err;
    ASSERT_TRUE(bustest::registerLibrary(
        std::string(LUMORA_BUILD_DIR) + "/platform/docview/server/liblumora_imageextractor.so",
        true, &err))
        << err;
    // Emptying the folder lets the next row's searches see its own lines only. It is made again
    // under the same path because the log was given its directory just once, before the loop.
    std::filesystem::remove_all(logs);
    std::filesystem::create_directories(logs);
  }
}

// Received mail and local documents are drawn with nothing of theirs run and
// nothing fetched: a sender learns nothing from a thumbnail. Only a web
// shortcut reaches the network.
TEST(ExtractImageStrategy, ReceivedAndLocalDocumentsFetchNothingAndRunNoScript) {
  thumbtest::PrivateHome home;
  registerExtractor();
  httptest::HttpServer server([](const httptest::HttpRequest&) {
    httptest::HttpAnswer answer;
    answer.contentType = "text/html; charset=utf-8";
    answer.body = "<html><body>tracked</body></html>";
    return answer;
  });
  // Remote parts of every kind, and a script that would paint the page green.
  auto hostile = [&](const std::string& name) {
    const std::string at = server.url("/" + name);
    return "<html><head><link rel='stylesheet' href='" + at + "-css'>"
           "<meta http-equiv='refresh' content='0;url=" + at + "-refresh'></head>"
           "<body style='margin:0;background:#ff0000'><img src='" + at + "-img'>"
           "<script src='" + at + "-script'></script>"
           "<script>document.body.style.background='#00ff00';new Image().src='" + at + "-inline';"
           "fetch('" + at + "-fetch');</script>"
           "<iframe src='" + at + "-iframe'></iframe><p>x</p></body></html>";
  };
  auto mail = [&](const std::string& name) {
    return "From: a@example.org\r\nSubject: Offer\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/html; charset=utf-8\r\n\r\n" + hostile(name) + "\r\n";
  };
  thumbtest::writeFile(home / "remote.eml", mail("eml"));
  thumbtest::writeFile(home / "remote.html", hostile("html"));
  // An XML file is the web page strategy's, not the extractor's, so the same rule is tried on the
  // other way into the browser engine. The XHTML namespace is what makes the image and the script
  // live elements.
  thumbtest::writeFile(home / "beacon.xml",
                       "<html xmlns='http://www.w3.org/1999/xhtml'><body style='margin:0;background:#ff0000'>"
                       "<img src='" + server.url("/xml-img") + "'/><script>document.body.style.background="
                       "'#00ff00';new Image().src='" + server.url("/xml-inline") + "';</script><p>x</p>"
                       "</body></html>");
  thumbtest::writeFile(home / "stub.qzm", "a stored message's stub");
  fetchtest::FetchServer messages(kMessageServerPipe, kMessageServerReadyEvent,
                                  [&](const std::string&, const std::string& savePath) {
                                    thumbtest::writeFile(savePath, mail("qzm"));
                                    return S_OK;
                                  });
  ASSERT_TRUE(messages.ok());
  // A script that ran would turn the background to #00ff00, red 0 and green 255, and fail both
  // colour checks. The colours also show that the page was really drawn, without which an empty
  // request list would prove little.
  for (const char* name : {"remote.eml", "remote.html", "beacon.xml", "stub.qzm"}) {
    SCOPED_TRACE(name);
    const std::string destination = home / (std::string(name) + ".jpg");
    ASSERT_TRUE(chooseStrategy(home / name, destination, 200, 200)->createThumbnail());
    const auto facts = thumbtest::readJpeg(destination);
    // Red: the page's own script did not run.
    EXPECT_GT(facts.bottom[0], 200);
    EXPECT_LT(facts.bottom[1], 60);
  }
  std::vector<std::string> paths;
  for (const auto& request : server.requests()) paths.push_back(request.path);
  EXPECT_TRUE(paths.empty()) << ::testing::PrintToString(paths);

  // The server is there: a web shortcut to it is drawn from it.
  std::filesystem::create_directories(home / "thumbs/abc");
  thumbtest::writeFile(home / "Site.url", "[InternetShortcut]\r\nURL=" + server.url("/site") + "\r\n");
  // The result is left unchecked because the server's list of requests decides. That list was
  // empty until now, so it must hold /site exactly once.
  chooseStrategy(home / "Site.url", home / "thumbs/abc/site.jpg", 200, 200)->createThumbnail();
  paths.clear();
  for (const auto& request : server.requests()) paths.push_back(request.path);
  EXPECT_EQ(paths, std::vector<std::string>{"/site"});
}

int main(int argc, char** argv) {
  // The message server's names are fixed: each test program gets a runtime
  // folder of its own so that programs running at once do not meet.
  static thumbtest::PrivateHome folder;
  // The folder and the variable must be in place before the first test, since the servers and
  // their clients find each other through it. Mode 0700 keeps it to the current user, as a runtime
  // folder has to be.
  const std::string run = folder / "run";
  mkdir(run.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
