// The web-page strategy on the offscreen page under the test display:
// local documents, and web shortcuts to pages of a local HTTP server.
#include "thumbmaker/strategy.h"

#include "runtime/document.h"
#include "runtime/testing/httpserver.h"
#include "thumbtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Finds a port on which nothing listens, so that a connection to it is refused. The port in the
// zeroed address is 0, which makes bind pick a free one; getsockname then reads which one it was,
// and closing the socket gives it up.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  // The port is stored in network byte order and has to be turned round before it can be printed
  // in an address.
  return ntohs(address.sin_port);
}

// A shortcut with old times, so that a change of them shows.
void writeShortcut(const std::string& path, const std::string& address) {
  thumbtest::writeFile(path, "[InternetShortcut]\r\nURL=" + address + "\r\n");
  // The first entry is the access time and the second the write time. They differ from each other
  // and lie far in the past, so a time set to now, or the two swapped, would be noticed.
  const timespec old[2] = {{1000000000, 0}, {1100000000, 0}};
  utimensat(AT_FDCWD, path.c_str(), old, 0);
}

// Whole seconds are enough, because writeShortcut sets times without a fraction.
struct Times {
  time_t access, write;
};
// Uses stat, which does not open the file and so leaves the access time it reports unchanged.
Times timesOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return {info.st_atim.tv_sec, info.st_mtim.tv_sec};
}

// The saved page of a thumbnail at <home>/thumbs/abc/doc1.jpg.
std::string savedPage() { return getApplicationDataPath() + "/favorites/abc/doc1.html"; }

}  // namespace

TEST(WebPageStrategy, LocalDocumentsFillTheBoxByTheBoxRule) {
  thumbtest::PrivateHome home;
  // Logging is switched on so that a dialog would leave its text in the log; the search for "note
  // says hi" at the end would otherwise prove nothing.
  const std::string logs = home.enableLogs();
  thumbnailLog().setDirectory(logs);
  thumbtest::writeFile(home / "a.txt", "Plain text\nof two lines\n");
  thumbtest::writeFile(home / "b.xml", "<?xml version='1.0'?><notes><n>one</n></notes>");
  thumbtest::writeFile(home / "c.qzpd",
                       "<html><body><p>A note</p><script>alert('note says hi')</script>"
                       "</body></html>");
  for (const char* name : {"a.txt", "b.xml", "c.qzpd"}) {
    const std::string destination = home / (std::string(name) + ".jpg");
    auto strategy = chooseStrategy(home / name, destination, 200, 200);
    ASSERT_TRUE(strategy->createThumbnail()) << name;
    const auto facts = thumbtest::readJpeg(destination);
    // All three documents give 170 by 200, however little text they hold.
    EXPECT_EQ(facts.width, 170) << name;
    EXPECT_EQ(facts.height, 200) << name;
    // White paper.
    EXPECT_GT(facts.bottom[0], 230) << name;
  }
  // A local document's script does not run: no dialog rose.
  EXPECT_EQ(thumbtest::readLogs(logs).find("note says hi"), std::string::npos);
  // PrivateHome points TMPDIR at this folder, so a working file that the strategy left behind
  // would show up here.
  EXPECT_TRUE(std::filesystem::is_empty(home / "TMPDIR"));
}

// A shortcut yields three things: the thumbnail, a saved copy of the page, and a link to that copy
// written into the shortcut. createThumbnail still returns false, so the test judges success by
// the files and not by the result.
TEST(WebPageStrategy, AShortcutSavesItsPageForTheIndexerAndAnswersError) {
  thumbtest::PrivateHome home;
  // Every request gets the same page, whatever its path. The image address therefore receives HTML
  // too and cannot load as a picture.
  httptest::HttpServer server([](const httptest::HttpRequest&) {
    httptest::HttpAnswer answer;
    answer.contentType = "text/html; charset=utf-8";
    answer.body =
        "<html><head><title>T</title></head><body bgcolor='#00ff00' onload='x()'>"
        "<h1>Welcome</h1><img src='/none.png' onerror='y()'>"
        "<script>alert('blocked?')</script></body></html>";
    return answer;
  });
  // The folder "abc" and the name "doc1" come back in the path of the saved page, which
  // savedPage() spells out.
  std::filesystem::create_directories(home / "thumbs/abc");
  writeShortcut(home / "Site.url",
                "http://127.0.0.1:" + std::to_string(server.port()) + "/page.html");
  // Taken after writeShortcut has set the old times and before the strategy touches the file.
  const Times before = timesOf(home / "Site.url");
  auto strategy = chooseStrategy(home / "Site.url", home / "thumbs/abc/doc1.jpg", 200, 200);
  const std::string logs = home.enableLogs();
  thumbnailLog().setDirectory(logs);
  EXPECT_FALSE(strategy->createThumbnail());
  // Taken before this test reads the shortcut itself.
  const Times after = timesOf(home / "Site.url");
  // A web page's scripts run; its dialog's text goes to the log and to no
  // file of its own.
  EXPECT_NE(thumbtest::readLogs(logs).find("Window was created or activated!\nblocked?"),
            std::string::npos);
  // The picture was made all the same.
  EXPECT_EQ(thumbtest::readJpeg(home / "thumbs/abc/doc1.jpg").width, 170);

  const std::string page = thumbtest::readFile(savedPage());
  // rfind with position 0 matches only at the very start. The title is the shortcut's file name
  // without its extension, not the page's own "T", and the page's body element sits inside the
  // body of the wrapper.
  EXPECT_EQ(page.rfind("<html><head><title>Site</title></head>\n<body><body", 0), 0u) << page;
  EXPECT_NE(page.find("<h1>Welcome</h1>"), std::string::npos) << page;
  EXPECT_NE(page.find("</body></body>\n</html>\n"), std::string::npos) << page;
  // Nothing of it runs when it is shown again.
  EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  EXPECT_EQ(page.find("onload"), std::string::npos) << page;
  EXPECT_EQ(page.find("onerror"), std::string::npos) << page;

  const std::string shortcut = thumbtest::readFile(home / "Site.url");
  // The link goes into a section of its own, and the check after it makes sure that the original
  // address is still there.
  EXPECT_NE(shortcut.find("[Lumora]\r\nHTMLFILE=" + savedPage()), std::string::npos) << shortcut;
  EXPECT_NE(shortcut.find("URL=http://127.0.0.1:"), std::string::npos);
  // The strategy has read and rewritten the shortcut by now, so equal times mean that it put both
  // back afterwards.
  EXPECT_EQ(after.access, before.access);
  EXPECT_EQ(after.write, before.write);
}

// The saved page of a shortcut holds nothing that runs or loads elsewhere
// when it is shown again, whatever the shortcut's name and the page hold.
TEST(WebPageStrategy, AShortcutsSavedPageCarriesNothingThatRuns) {
  thumbtest::PrivateHome home;
  httptest::HttpServer server([](const httptest::HttpRequest&) {
    httptest::HttpAnswer answer;
    answer.contentType = "text/html; charset=utf-8";
    answer.body =
        "<html><body><h1>Kept</h1><a href=' JaVaScript:evil()'>a</a>"
        "<iframe srcdoc='&lt;script&gt;parent.evil()&lt;/script&gt;'></iframe>"
        "<form action='javascript:evil()'><button formaction='javascript:evil()'>b</button></form>"
        "<object data='data:text/html,&lt;script&gt;evil()&lt;/script&gt;'></object>"
        "<base href='http://elsewhere.invalid/'><meta http-equiv='refresh' content='0;url=http://x.invalid/'>"
        "<img src='data:image/png;base64,iVBORw0KGgo='></body></html>";
    return answer;
  });
  std::filesystem::create_directories(home / "thumbs/abc");
  // The file name holds an ampersand and a tag because it becomes the title of the saved page,
  // where it must appear as text and not as markup.
  writeShortcut(home / "Tom & <b>Jerry.url", server.url("/page.html"));
  // The result is not checked, since a shortcut answers false even when its page was saved.
  chooseStrategy(home / "Tom & <b>Jerry.url", home / "thumbs/abc/doc1.jpg", 200, 200)->createThumbnail();
  const std::string page = thumbtest::readFile(savedPage());
  EXPECT_EQ(page.rfind("<html><head><title>Tom &amp; &lt;b&gt;Jerry</title></head>", 0), 0u) << page;
  EXPECT_NE(page.find("<h1>Kept</h1>"), std::string::npos) << page;
  // A picture held in a data address stays, while the object element, which also uses a data
  // address, has to go.
  EXPECT_NE(page.find("data:image/png;base64"), std::string::npos) << page;
  // The page spells one address "JaVaScript:", so the search runs on a lower-case copy. The cast
  // matters because tolower is undefined for negative char values.
  std::string lower = page;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const char* gone : {"javascript", "srcdoc", "<iframe", "<object", "<base", "<meta", "evil"})
    EXPECT_EQ(lower.find(gone), std::string::npos) << gone << " in " << page;
}

TEST(WebPageStrategy, AShortcutThatCannotBeLoadedSavesThePlaceholder) {
  thumbtest::PrivateHome home;
  std::filesystem::create_directories(home / "thumbs/abc");
  // These words stand for local content; finding them in the saved page would mean that the file
  // address had been followed.
  thumbtest::writeFile(home / "secret.txt", "private words");
  const struct {
    const char* name;
    std::string address;
  } cases[] = {
      {"Down.url", "http://127.0.0.1:" + std::to_string(closedPort()) + "/"},
      // Only the web is rendered: a local file stays out of the index.
      {"Local.url", "file://" + (home / "secret.txt")},
  };
  for (const auto& c : cases) {
    writeShortcut(home / c.name, c.address);
    const Times before = timesOf(home / c.name);
    auto strategy = chooseStrategy(home / c.name, home / "thumbs/abc/doc1.jpg", 200, 200);
    EXPECT_FALSE(strategy->createThumbnail()) << c.name;
    // The link to the placeholder is written into the shortcut here too, yet its write time must
    // stay as it was.
    EXPECT_EQ(timesOf(home / c.name).write, before.write) << c.name;
    const std::string page = thumbtest::readFile(savedPage());
    EXPECT_NE(page.find("<body>Lumora was unable to index this Web document.</body>"),
              std::string::npos)
        << c.name << ": " << page;
    EXPECT_EQ(page.find("private words"), std::string::npos);
    EXPECT_NE(thumbtest::readFile(home / c.name).find("HTMLFILE="), std::string::npos);
  }
}
