// The strategies for pictures and first pages, and their choice.
#include "runtime/testing/peakmemory.h"
#include "thumbmaker/strategy.h"

#include "pictures.h"
#include "thumbtest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace {

// Taking the function's address as is<T> gives one plain test per class, so a table row can name
// the class it expects. A null strategy yields false here, because a dynamic_cast of null is null.
template <typename T>
bool is(const std::unique_ptr<ThumbnailStrategy>& strategy) {
  return dynamic_cast<T*>(strategy.get()) != nullptr;
}

}  // namespace

TEST(ChooseStrategy, ByExtensionWithoutRegardToCase) {
  // The odd letter case in the names is deliberate. "/d.dir/README" has its only dot in the folder
  // part, so it must be treated like "/d/README", as a name without an extension.
  const struct {
    const char* source;
    std::function<bool(const std::unique_ptr<ThumbnailStrategy>&)> expected;
  } cases[] = {
      {"/d/report.PDF", is<OivtStrategy>},
      {"/d/page.HTML", is<ExtractImageStrategy>},
      {"/d/photo.Jpeg", is<ScaleImageStrategy>},
      {"/d/README", is<OivtStrategy>},
      {"/d.dir/README", is<OivtStrategy>},
      {"/d/mail.qzm", is<ExtractImageStrategy>},
      {"/d/a.eml", is<ExtractImageStrategy>},
      {"/d/a.MHT", is<ExtractImageStrategy>},
      {"/d/note.qzpd", is<WebPageStrategy>},
      {"/d/site.Url", is<WebPageStrategy>},
      {"/d/a.txt", is<WebPageStrategy>},
      {"/d/a.xml", is<WebPageStrategy>},
      {"/d/a.pnm", is<ScaleImageStrategy>},
      {"/d/a.gif", is<ScaleImageStrategy>},
      {"/d/a.doc", is<OivtStrategy>},
  };
  for (const auto& c : cases) {
    // The test creates none of these files, so the choice has to come from the name alone.
    auto strategy = chooseStrategy(c.source, "/t/x.jpg", 200, 200);
    EXPECT_TRUE(c.expected(strategy)) << c.source;
    EXPECT_EQ(strategy->source(), c.source);
  }
}

TEST(ScaleImageStrategy, EveryKindFitsTwoHundredWhateverTheBox) {
  thumbtest::PrivateHome home;
  const struct {
    const char* name;
    bool (*make)(const std::string&, int, int);
  } kinds[] = {{"jpg", thumbtest::makeJpeg},
               {"png", thumbtest::makePng},
               {"gif", thumbtest::makeGif},
               {"bmp", thumbtest::makeBmp}};
  // The longer side comes down to 200 and the other follows: 600 by 400 is divided by 3, and 400 /
  // 3 = 133.3 gives 133. A 150 by 150 picture is not enlarged. The row with a box of 100 still
  // expects 200 by 133, which shows that the box passed in does not set the size.
  const struct {
    int width, height, box;
    PictureSize expected;
  } sizes[] = {{600, 400, 200, {200, 133}},
               {400, 600, 200, {133, 200}},
               {150, 150, 200, {150, 150}},
               {600, 400, 100, {200, 133}},
               // Large enough for a JPEG to be read reduced.
               {1600, 1200, 200, {200, 150}},
               {1001, 667, 200, {200, 133}}};
  for (const auto& kind : kinds) {
    for (const auto& size : sizes) {
      // The kind's name becomes the extension, which is what leads chooseStrategy to the picture
      // strategy.
      const std::string source = home / ("picture." + std::string(kind.name));
      const std::string destination = home / "thumb.jpg";
      ASSERT_TRUE(kind.make(source, size.width, size.height)) << kind.name;
      // Each round writes to the same destination. Without this, a round that wrote nothing could
      // pass on the thumbnail left by the round before.
      unlink(destination.c_str());
      auto strategy = chooseStrategy(source, destination, size.box, size.box);
      ASSERT_TRUE(strategy->createThumbnail()) << kind.name;
      const auto facts = thumbtest::readJpeg(destination);
      ASSERT_TRUE(facts.read) << kind.name;
      EXPECT_EQ(facts.width, size.expected.width) << kind.name << " " << size.width;
      EXPECT_EQ(facts.height, size.expected.height) << kind.name << " " << size.width;
      // The top-left corner keeps the picture's colour (blue 160).
      EXPECT_NEAR(facts.top[2], kind.name == std::string("gif") ? 0 : 160, 24) << kind.name;
    }
  }
}

TEST(OivtStrategy, APdfFirstPageByTheAspectRule) {
  thumbtest::PrivateHome home;
  // 637.5 by 825 points are 850 by 1100 pixels at screen resolution.
  ASSERT_TRUE(thumbtest::makePdf(home / "report.PDF", 637.5, 825));
  auto strategy = chooseStrategy(home / "report.PDF", home / "r.jpg", 200, 200);
  ASSERT_TRUE(strategy->createThumbnail());
  const auto facts = thumbtest::readJpeg(home / "r.jpg");
  // The page is 850 by 1100 pixels, so a height of 200 gives a width of 850 * 200 / 1100 = 154.5,
  // kept as 154.
  EXPECT_EQ(facts.width, 154);
  EXPECT_EQ(facts.height, 200);
  // Drawn on white.
  EXPECT_GT(facts.top[0], 230);
}

// Text under a name no other strategy takes: a Letter page with its lines
// in ink, wrapped to the page; a page of blanks stays white.
TEST(OivtStrategy, TextIsDrawnAsALetterPageOfItsLines) {
  thumbtest::PrivateHome home;
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "MMMMMMMM WWWWWWWW ##### line " + std::to_string(i) + "\n";
  // The rows cover many short lines, one line far wider than the page, and text made only of
  // blanks, tabs and line ends.
  const struct {
    const char* name;
    std::string text;
    bool ink;
  } rows[] = {
      {"notes.log", lines, true},
      {"one.cfg", std::string(400, 'M'), true},  // one line, wrapped
      {"blank.log", std::string(200, ' ') + "\n\n\t\n", false},
  };
  for (const auto& row : rows) {
    thumbtest::writeFile(home / row.name, row.text);
    auto strategy = chooseStrategy(home / row.name, home / "t.jpg", 200, 200);
    ASSERT_TRUE(strategy->createThumbnail()) << row.name;
    const auto facts = thumbtest::readJpeg(home / "t.jpg");
    // A Letter page has the proportions of the PDF page in the test above, so it comes out at the
    // same 154 by 200.
    EXPECT_EQ(facts.width, 154) << row.name;
    EXPECT_EQ(facts.height, 200) << row.name;
    // The first pixel lies in the page's margin, so it is white even when the page is full of
    // text.
    EXPECT_GT(facts.top[0], 230) << row.name;
    // inkPixels counts pixels below 200 in all three colours. More than 100 shows that text was
    // drawn, and exactly 0 that the blank page has no stray marks.
    if (row.ink)
      EXPECT_GT(facts.inkPixels, 100) << row.name;
    else
      EXPECT_EQ(facts.inkPixels, 0) << row.name;
    // The next row uses the same thumbnail name and must not read this one back.
    std::filesystem::remove(home / "t.jpg");
  }
}

TEST(ScaleImageStrategy, AnUnreadablePictureFallsBackToTheFirstPageViewer) {
  thumbtest::PrivateHome home;
  // Not a picture at all, but a PDF that the viewer draws.
  ASSERT_TRUE(thumbtest::makePdf(home / "scan.png", 637.5, 825));
  const std::string logs = home.enableLogs();
  // The log has to point at this home's folder before the thumbnail is made, since the last check
  // reads what the viewer wrote there.
  thumbnailLog().setDirectory(logs);
  auto strategy = chooseStrategy(home / "scan.png", home / "s.jpg", 200, 200);
  ASSERT_TRUE(strategy->createThumbnail());
  // The name ends in .png, so the picture strategy is chosen first. A width of 154 is that of the
  // PDF page scaled to a height of 200, so the page itself was drawn.
  EXPECT_EQ(thumbtest::readJpeg(home / "s.jpg").width, 154);
  EXPECT_NE(thumbtest::readLogs(logs).find("SCCVW_VIEWFILE complete"), std::string::npos);
}

// Pictures whose few bytes claim gigabytes are refused before they are
// decoded, and no other reader tries them.
TEST(ScaleImageStrategy, PicturesClaimingMoreThanTheBudgetAreRefusedUndecoded) {
  thumbtest::PrivateHome home;
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> make;
  };
  // Decoded at three bytes a pixel, 12000 by 12000 would take 432 million bytes and 65000 by 65000
  // over 12 thousand million. Even at one byte a pixel, the GIF would take 256 million.
  const Case cases[] = {
      {"progressive.jpg", [](const std::string& p) { return thumbtest::makeJpegClaiming(p, 12000, 12000, true); }},
      {"baseline.jpg", [](const std::string& p) { return thumbtest::makeJpegClaiming(p, 65000, 65000, false); }},
      {"wide.png", [](const std::string& p) { return thumbtest::makePngClaiming(p, 12000, 12000); }},
      {"tall.gif", [](const std::string& p) { return thumbtest::makeGifClaiming(p, 16000, 16000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.make(home / c.name));
    const std::string thumbnail = home / (std::string(c.name) + ".thumb.jpg");
    // The peak is reset after the file is made and just before the strategy is chosen, so the
    // growth measured below belongs to the refusal and not to the making of the file.
    memtest::resetPeak();
    const long before = memtest::peakKb();
    // If the peak could not be read and stayed at zero, the comparison below would pass without
    // having measured anything.
    ASSERT_GT(before, 0);
    auto strategy = chooseStrategy(home / c.name, thumbnail, 200, 200);
    ASSERT_TRUE(strategy);
    EXPECT_FALSE(strategy->createThumbnail());
    // The limit is 100 MB in kB, well below what decoding any of these pictures whole would need.
    EXPECT_LT(memtest::peakKb() - before, 100 * 1024) << "kB";
    EXPECT_FALSE(std::ifstream(thumbnail).good());
  }
  // A picture within the budget is still made.
  ASSERT_TRUE(thumbtest::makePng(home / "fine.png", 640, 480));
  // This guards against a check that passes merely because every picture is refused.
  EXPECT_TRUE(chooseStrategy(home / "fine.png", home / "fine.jpg", 200, 200)->createThumbnail());
}

// What a header says is read as its kind writes it: an OS/2 bitmap's 16-bit
// sizes are a small picture, and an XPM missing the rows it declares is
// refused before its decoder reads past the file.
TEST(ScaleImageStrategy, HeadersAreReadAsTheirKindWritesThem) {
  thumbtest::PrivateHome home;
  ASSERT_TRUE(thumbtest::makeOs2Bmp(home / "os2.bmp", 600, 400));
  EXPECT_TRUE(chooseStrategy(home / "os2.bmp", home / "os2.jpg", 200, 200)->createThumbnail());
  EXPECT_EQ(thumbtest::readJpeg(home / "os2.jpg").width, 200);
  // The header line promises 64 columns, 64 rows, one colour and one character per pixel, but the
  // data ends after the colour, with no row at all.
  ASSERT_TRUE(thumbtest::writeBytes(home / "rows.xpm",
                                    "/* XPM */\nstatic char *x[] = {\n\"64 64 1 1\",\n\"a c #ff0000\"};\n"));
  auto strategy = chooseStrategy(home / "rows.xpm", home / "rows.jpg", 200, 200);
  ASSERT_TRUE(strategy);
  EXPECT_FALSE(strategy->createThumbnail());
  // A whole one is still made.
  std::string whole = "/* XPM */\nstatic char *x[] = {\n\"4 2 1 1\",\n\"a c #ff0000\",\n";
  // The header says 4 by 2 with one character per pixel, so exactly two rows of four characters
  // complete the picture.
  whole += "\"aaaa\",\n\"aaaa\"};\n";
  ASSERT_TRUE(thumbtest::writeBytes(home / "whole.xpm", whole));
  EXPECT_TRUE(chooseStrategy(home / "whole.xpm", home / "whole.jpg", 200, 200)->createThumbnail());
}

TEST(OivtStrategy, ATypeNoViewerShowsFails) {
  thumbtest::PrivateHome home;
  const std::string logs = home.enableLogs();
  thumbnailLog().setDirectory(logs);
  thumbtest::writeFile(home / "data.bin", std::string("\x01\x02\x03 not a document", 20));
  // The first two bytes are the JPEG start marker, but no picture follows. By its name the file
  // goes to the picture strategy first, and the viewer that it falls back to cannot show it
  // either.
  thumbtest::writeFile(home / "broken.jpg", "\xFF\xD8 broken");
  for (const char* name : {"data.bin", "broken.jpg"}) {
    auto strategy = chooseStrategy(home / name, home / "d.jpg", 200, 200);
    EXPECT_FALSE(strategy->createThumbnail()) << name;
    // A failure must leave no file behind, or a half-made thumbnail could be taken for a real one.
    EXPECT_FALSE(std::filesystem::exists(home / "d.jpg")) << name;
  }
  // The text stops before the returned value, so the test does not depend on which code the viewer
  // gives.
  EXPECT_NE(thumbtest::readLogs(logs).find("OIVT error: \"SCCVW_VIEWFILE\" returned "),
            std::string::npos);
}
