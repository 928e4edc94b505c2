// The command line of the one-document programs and the file part's path.
#include "runtime/documentcommandline.h"

#include <gtest/gtest.h>

namespace {

using QOR::DocumentMode;

TEST(DocumentCommandLine, ModeWordsNeedTheirBlankAndALongEnoughLine) {
  struct Case {
    const char* line;
    DocumentMode mode;
    const char* filePart;
  };
  const Case cases[] = {
      {"-PRINT /n/a.qzpd", QOR::kPrintDocument, "/n/a.qzpd"},
      {"  -print /n/a.qzpd  ", QOR::kPrintDocument, "/n/a.qzpd"},
      {"-Preview \"/n/a b.htm\"", QOR::kPreviewDocument, "\"/n/a b.htm\""},
      {"-print", QOR::kOpenDocument, "-print"},
      // Nine characters: not a mode, the whole line is the file part.
      {"-print ab", QOR::kOpenDocument, "-print ab"},
      {"-print abc", QOR::kPrintDocument, "abc"},
      {"-preview x", QOR::kOpenDocument, "-preview x"},
      {"-preview xy", QOR::kOpenDocument, "-preview xy"},
      {"-preview xyz", QOR::kPreviewDocument, "xyz"},
      // Characters, not bytes: eight characters in ten bytes.
      {"-print \xC3\xA9\xC3\xA9", QOR::kOpenDocument, "-print \xC3\xA9\xC3\xA9"},
      {"-printer /n/a.qzpd", QOR::kOpenDocument, "-printer /n/a.qzpd"},
      {"/n/-print a.qzpd", QOR::kOpenDocument, "/n/-print a.qzpd"},
      {"/n/Note.QZPD", QOR::kOpenDocument, "/n/Note.QZPD"},
      {"", QOR::kOpenDocument, ""},
  };
  for (const Case& c : cases) {
    const QOR::DocumentRequest request = QOR::parseDocumentCommandLine(c.line);
    EXPECT_EQ(request.mode, c.mode) << c.line;
    EXPECT_EQ(request.filePart, c.filePart) << c.line;
  }
}

TEST(DocumentCommandLine, ThePathLosesOneQuoteAtEachEndAndShortOnesAreIgnored) {
  struct Case {
    const char* filePart;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"\"/n/a.qzpd\"", "/n/a.qzpd"},
      {"\"\"/n/a.qzpd\"\"", "\"/n/a.qzpd\""},
      {"\"/n/a.qzpd", "/n/a.qzpd"},
      {"  /n/a.htm ", "/n/a.htm"},
      {"abc", std::nullopt},
      {"  ab  ", std::nullopt},
      {"abcd", "abcd"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(QOR::documentPathOf(c.filePart), c.path) << c.filePart;
}

TEST(DocumentCommandLine, ExtensionsAreThoseOfTheFileNameWithoutCase) {
  EXPECT_TRUE(QOR::hasDocumentExtension("/n/a.HTML", {"htm", "html"}));
  EXPECT_TRUE(QOR::hasDocumentExtension("/n/a.b.qzpd", {"qzpd"}));
  EXPECT_FALSE(QOR::hasDocumentExtension("/n/a.txt", {"qzpd", "htm", "html"}));
  EXPECT_FALSE(QOR::hasDocumentExtension("/n.htm/a", {"htm"}));
  EXPECT_FALSE(QOR::hasDocumentExtension("/n/htm", {"htm"}));
  EXPECT_EQ(QOR::documentBaseName("/n/Plan.b.qzpd"), "Plan.b");
  EXPECT_EQ(QOR::documentBaseName("/n.x/Plan"), "Plan");
}

TEST(DocumentCommandLine, ArgumentsAreJoinedBySingleBlanks) {
  char program[] = "qorScratchPad", a[] = "-print", b[] = "/n/a b.qzpd";
  char* argv[] = {program, a, b};
  EXPECT_EQ(QOR::joinArguments(3, argv), "-print /n/a b.qzpd");
  EXPECT_EQ(QOR::joinArguments(1, argv), "");
}

}  // namespace

TEST(DocumentModule, TheLastWindowClosedSetsTheShutdownEvent) {
  QOR::CDocumentModule module;
  ASSERT_NE(module.shutdownEvent(), nullptr);
  module.windowOpened();
  module.windowOpened();
  module.windowClosed();
  EXPECT_EQ(WaitForSingleObject(module.shutdownEvent(), 0), WAIT_TIMEOUT);
  module.windowClosed();
  EXPECT_EQ(module.openWindows(), 0);
  EXPECT_EQ(WaitForSingleObject(module.shutdownEvent(), 0), WAIT_OBJECT_0);
}
