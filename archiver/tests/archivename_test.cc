// Archive names and the folders a Delete may remove.
#include "archiver/archivename.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

// Each name is trimmed before the check, so "   " counts as empty and " .. " as the parent folder,
// while "..." stays an ordinary name. The table also pins the length limit (200 passes, 201 does
// not) and the encoding: the two-byte \xC3\xA9 is good, a lone \xFF is not.
TEST(ArchiveName, TheChecksOfTheDialog) {
  struct Case {
    std::string typed;
    ArchiveNameCheck check;
  } cases[] = {
      {"Photos", ArchiveNameCheck::kGood},
      {"  Photos 2004  ", ArchiveNameCheck::kGood},
      {"Fotos \xC3\xA9t\xC3\xA9", ArchiveNameCheck::kGood},
      {"...", ArchiveNameCheck::kGood},
      {std::string(200, 'x'), ArchiveNameCheck::kGood},
      {"   ", ArchiveNameCheck::kEmpty},
      {"", ArchiveNameCheck::kEmpty},
      {"a/b", ArchiveNameCheck::kForbiddenCharacter},
      {"a\\b", ArchiveNameCheck::kForbiddenCharacter},
      {"what?", ArchiveNameCheck::kForbiddenCharacter},
      {"a|b", ArchiveNameCheck::kForbiddenCharacter},
      // Names that would make the archive's folder the store or its parent.
      {".", ArchiveNameCheck::kNotAName},
      {" .. ", ArchiveNameCheck::kNotAName},
      {"two\nlines", ArchiveNameCheck::kNotAName},
      {"tab\there", ArchiveNameCheck::kNotAName},
      {"bell\x07", ArchiveNameCheck::kNotAName},
      {std::string(201, 'x'), ArchiveNameCheck::kNotAName},
      {"bad \xFF byte", ArchiveNameCheck::kNotAName},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkArchiveName(trimArchiveName(c.typed)), c.check) << c.typed;
  EXPECT_EQ(archiveNameMessage(ArchiveNameCheck::kForbiddenCharacter),
            "Invalid name. The name of the Archive cannot contain any of the following characters:\n "
            "\\ / : * ? \" < > |");
  EXPECT_EQ(archiveNameMessage(ArchiveNameCheck::kEmpty), "You must provide a name for the Archive.");
  EXPECT_EQ(archiveNameMessage(ArchiveNameCheck::kGood), "");
}

TEST(ArchiveName, OnlyAFolderStrictlyInsideTheStoreIsAnArchiveFolder) {
  // mkdtemp writes the folder's name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/archivename-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern, store = dir + "/data/archives";
  fs::create_directories(store + "/Photos");
  fs::create_directories(dir + "/data/elsewhere");
  // The link lies inside the store by its path but leads to a real folder outside it, so it has to
  // be refused.
  fs::create_symlink(dir + "/data/elsewhere", store + "/Link");
  EXPECT_TRUE(isArchiveFolder(store, store + "/Photos"));
  EXPECT_TRUE(isArchiveFolder(store + "/", store + "/Photos/"));
  // "/Photos/../.." passes through a good archive folder and ends at the store's parent.
  // "archivesX" begins with the store's whole path as text without being inside it.
  for (const std::string& folder : {store, store + "/.", store + "/..", store + "/Photos/../..", store + "/Link",
                                    store + "/Missing", dir + "/data/archivesX"})
    EXPECT_FALSE(isArchiveFolder(store, folder)) << folder;
  fs::remove_all(dir);
}
