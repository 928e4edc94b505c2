// The summary information of real OLE2 compound files, written here with
// libgsf as another program would write them, and read in place.
#include "platform/storage/compoundfile.h"
#include "platform/storage/storage.h"

#include <gsf/gsf-doc-meta-data.h>
#include <gsf/gsf-meta-names.h>
#include <gsf/gsf-msole-utils.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

// The static's initializer runs on the first call, so the tests of one process share a folder and
// a second call returns the same path. Files of different tests therefore need different names.
std::string tempFolder() {
  static std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's inside the buffer it is given,
    // hence the mutable string.
    std::string t = std::string(base && *base ? base : "/tmp") + "/compoundfile-XXXXXX";
    return std::string(mkdtemp(t.data()));
  }();
  return folder;
}

// Adds one child stream to a container that is still open. The length is passed on its own, so
// zero bytes in the content survive.
void addStream(GsfOutfile* ole, const char* name, const std::string& bytes) {
  GsfOutput* child = gsf_outfile_new_child(ole, name, FALSE);
  gsf_output_write(child, bytes.size(), reinterpret_cast<const guint8*>(bytes.data()));
  gsf_output_close(child);
  g_object_unref(child);
}

// A compound file with a document stream and, when `properties` is not
// empty, a summary information set holding them (libgsf names).
std::string writeCompoundFile(const std::string& name,
                              const std::map<std::string, std::string>& properties) {
  gsf_init();
  const std::string path = tempFolder() + "/" + name;
  GsfOutput* out = gsf_output_stdio_new(path.c_str(), nullptr);
  EXPECT_NE(out, nullptr);
  GsfOutfile* ole = gsf_outfile_msole_new(out);
  addStream(ole, "WordDocument", std::string(4096, 'w'));
  // With no properties the container gets no summary stream, which is what the S_FALSE case for
  // bare.doc relies on.
  if (!properties.empty()) {
    GsfDocMetaData* meta = gsf_doc_meta_data_new();
    for (const auto& [key, text] : properties) {
      GValue* value = g_new0(GValue, 1);
      g_value_init(value, G_TYPE_STRING);
      g_value_set_string(value, text.c_str());
      // The insert takes ownership of both key and value, so both are heap copies made with GLib's
      // allocator and are not freed here.
      gsf_doc_meta_data_insert(meta, g_strdup(key.c_str()), value);
    }
    // An octal escape ends after three digits, so the name is the byte 5 followed by the text.
    GsfOutput* summary = gsf_outfile_new_child(ole, "\005SummaryInformation", FALSE);
    gsf_doc_meta_data_write_to_msole(meta, summary, FALSE);
    gsf_output_close(summary);
    g_object_unref(summary);
    g_object_unref(meta);
  }
  // Closing the container writes its directory and allocation tables to the output, so it comes
  // before the references are dropped.
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  g_object_unref(out);
  return path;
}

// Title and keywords must come back, and the author, which was not written, must be an empty
// optional rather than an empty string.
TEST(CompoundFileTest, SummaryInformationIsReadInPlace) {
  const std::string path = writeCompoundFile(
      "report.doc", {{GSF_META_NAME_KEYWORDS, "budget quarterly"},
                     {GSF_META_NAME_TITLE, "Annual report"}});
  // Taken before the first read. A write to the file would move its modification time, and a new
  // file renamed over it would have another inode number.
  struct stat before{};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_TRUE(storage::isCompoundFile(path));
  storage::SummaryInformation info;
  ASSERT_EQ(storage::readSummaryInformation(path, &info), S_OK);
  EXPECT_EQ(info.keywords.value_or("<none>"), "budget quarterly");
  EXPECT_EQ(info.title.value_or("<none>"), "Annual report");
  EXPECT_FALSE(info.author.has_value());
  // Read, not rewritten or copied beside it.
  struct stat after{};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(CompoundFileTest, FilesWithoutSummaryOrNotCompoundAreTold) {
  storage::SummaryInformation info;
  const std::string bare = writeCompoundFile("bare.doc", {});
  EXPECT_EQ(storage::readSummaryInformation(bare, &info), S_FALSE);
  EXPECT_FALSE(info.keywords.has_value());

  const std::string text = tempFolder() + "/plain.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line reads it.
  std::ofstream(text) << "just text, long enough to have eight bytes";
  EXPECT_FALSE(storage::isCompoundFile(text));
  EXPECT_EQ(storage::readSummaryInformation(text, &info), STG_E_FILEALREADYEXISTS);

  EXPECT_EQ(storage::readSummaryInformation(tempFolder() + "/missing.doc", &info),
            STG_E_FILENOTFOUND);

  // The signature alone, then nothing a compound file needs.
  const std::string broken = tempFolder() + "/broken.doc";
  // Both counts are explicit: 8 signature bytes and 100 zeros make a file of 108 bytes. The
  // signature is enough for isCompoundFile, while reading must report damage and not a missing
  // summary.
  std::ofstream(broken, std::ios::binary)
      << std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) << std::string(100, '\0');
  EXPECT_TRUE(storage::isCompoundFile(broken));
  EXPECT_EQ(storage::readSummaryInformation(broken, &info), STG_E_DOCFILECORRUPT);
}

}  // namespace
