#include "runtime/zipper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

class ZipperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zipper-test-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(folder + "/" + name, std::ios::binary) << content;
    return folder + "/" + name;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The archive's entries as "name=content;".
  static std::string entries(const std::string& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive) return "not an archive";
    std::string all;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
      zip_stat_t st;
      zip_stat_index(archive, zip_uint64_t(i), 0, &st);
      std::string content(st.size, '\0');
      zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
      zip_fread(file, content.data(), st.size);
      zip_fclose(file);
      EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
      all += std::string(st.name) + "=" + content + ";";
    }
    zip_close(archive);
    return all;
  }

  std::string folder;
};

TEST_F(ZipperTest, FilesGoInUnderTheirNamesDeflated) {
  std::unique_ptr<Zipper> zipper(createZipper());
  ASSERT_TRUE(zipper);
  const std::string archive = folder + "/out.zip";
  EXPECT_TRUE(zipper->createArchive(archive));
  EXPECT_TRUE(zipper->addFile(write("a.txt", std::string(1000, 'a'))));
  mkdir((folder + "/sub").c_str(), 0700);
  EXPECT_TRUE(zipper->addFile(write("sub/b.txt", "bee")));
  EXPECT_TRUE(zipper->completeArchive());
  EXPECT_EQ(entries(archive), "a.txt=" + std::string(1000, 'a') + ";b.txt=bee;");
  // Completed: nothing more goes in.
  EXPECT_FALSE(zipper->addFile(folder + "/a.txt"));
  EXPECT_FALSE(zipper->completeArchive());
}

TEST_F(ZipperTest, FilesOfOneNameFromSeveralFoldersAllGoIn) {
  for (const char* sub : {"/x", "/y", "/z"}) mkdir((folder + sub).c_str(), 0700);
  std::unique_ptr<Zipper> zipper(createZipper());
  const std::string archive = folder + "/out.zip";
  ASSERT_TRUE(zipper->createArchive(archive));
  EXPECT_TRUE(zipper->addFile(write("x/r.txt", "1")));
  EXPECT_TRUE(zipper->addFile(write("y/r.txt", "2")));
  EXPECT_TRUE(zipper->addFile(write("z/r.txt", "3")));
  EXPECT_TRUE(zipper->addFile(write("x/README", "4")));
  EXPECT_TRUE(zipper->addFile(write("y/README", "5")));
  EXPECT_TRUE(zipper->addFile(write("x/r (2).txt", "6")));
  EXPECT_TRUE(zipper->completeArchive());
  EXPECT_EQ(entries(archive), "r.txt=1;r (2).txt=2;r (3).txt=3;README=4;README (2)=5;r (2) (2).txt=6;");
}

TEST_F(ZipperTest, WithoutAnArchiveNothingIsWritten) {
  std::unique_ptr<Zipper> zipper(createZipper());
  EXPECT_FALSE(zipper->addFile(write("a.txt", "a")));
  EXPECT_FALSE(zipper->completeArchive());
  EXPECT_EQ(access((folder + "/out.zip").c_str(), F_OK), -1);
}

TEST_F(ZipperTest, AnExistingFileIsReplacedOnlyWhenTheArchiveIsComplete) {
  const std::string archive = write("old.zip", "old content");
  {
    std::unique_ptr<Zipper> zipper(createZipper());
    ASSERT_TRUE(zipper->createArchive(archive));
    EXPECT_TRUE(zipper->addFile(write("a.txt", "a")));
    EXPECT_FALSE(zipper->addFile(folder + "/missing.txt"));
    // Deleted before completing: the old file stays as it was.
  }
  EXPECT_EQ(read(archive), "old content");
  std::unique_ptr<Zipper> zipper(createZipper());
  ASSERT_TRUE(zipper->createArchive(archive));
  EXPECT_TRUE(zipper->addFile(folder + "/a.txt"));
  EXPECT_TRUE(zipper->completeArchive());
  EXPECT_EQ(entries(archive), "a.txt=a;");
}

TEST_F(ZipperTest, AFileThatGoesAfterItWasAddedFailsTheCompletion) {
  const std::string archive = write("old.zip", "old content");
  std::unique_ptr<Zipper> zipper(createZipper());
  ASSERT_TRUE(zipper->createArchive(archive));
  EXPECT_TRUE(zipper->addFile(write("a.txt", "a")));
  unlink((folder + "/a.txt").c_str());
  EXPECT_FALSE(zipper->completeArchive());
  EXPECT_EQ(read(archive), "old content");
}

TEST_F(ZipperTest, AnArchiveInAFolderThatDoesNotExistFails) {
  std::unique_ptr<Zipper> zipper(createZipper());
  const bool created = zipper->createArchive(folder + "/none/out.zip");
  const bool added = created && zipper->addFile(write("a.txt", "a"));
  EXPECT_FALSE(created && added && zipper->completeArchive());
}

}  // namespace
