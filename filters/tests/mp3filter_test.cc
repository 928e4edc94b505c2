// The music filters over tag bytes written by the tests.
#include "easydrive.h"
#include "filters/mp3filter.h"
#include "filters/oggfilter.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace qorfilters;

// Builds ID3v1, ID3v2 and Ogg Vorbis files byte by byte and runs the two music filters over them.
// The small builders nest: text goes into frames, frames into a tag, comments into packets and
// pages, and write() puts the result on disk for runMp3 or runOgg. Where a builder takes a
// declared size or count, 0 means the true one and another value makes the file lie about itself.
// texts() and values() then reduce a run to plain lists for comparison.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Vorbis comment lengths are little-endian, unlike the big-endian sizes of ID3 frames.
std::string le32(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
// A 7-bit size of four bytes.
std::string syncsafe(uint32_t v) {
  // Each byte carries seven bits, so 257 becomes 0, 0, 2, 1. The largest size that fits is
  // 0x0FFFFFFF; higher bits are dropped.
  return {char((v >> 21) & 0x7F), char((v >> 14) & 0x7F), char((v >> 7) & 0x7F), char(v & 0x7F)};
}
// The size counts the data alone, not the ten bytes of id, size and flags. It is a plain 32-bit
// number, as in ID3v2.3, whereas the size of the whole tag is syncsafe.
std::string frame(const std::string& id, const std::string& data, uint32_t declared = 0) {
  return id + be32(declared ? declared : uint32_t(data.size())) + std::string(2, '\0') + data;
}
// The encoding byte is part of the data: "Song" makes a frame of five data bytes.
std::string textFrame(const std::string& id, const std::string& text, char encoding = 0) {
  return frame(id, std::string(1, encoding) + text);
}
// The declared size covers frames and padding but not the ten-byte header.
std::string id3v2(const std::string& frames, size_t padding = 20, uint32_t declared = 0) {
  std::string body = frames + std::string(padding, '\0');
  return std::string("ID3\x03\x00\x00", 6) + syncsafe(declared ? declared : uint32_t(body.size())) + body;
}
// Comes to exactly 128 bytes: 3 + 30 + 30 + 30 + 4 + 30 + 1. Readers look for the tag in the last
// 128 bytes of a file, so it has to be appended last.
std::string id3v1(const std::string& title, const std::string& artist, unsigned char genre) {
  std::string t = "TAG";
  // Pads with zeros and then cuts, so a text that is too long can't shift the fields after it.
  auto field = [](const std::string& s, size_t n) { return (s + std::string(n, '\0')).substr(0, n); };
  t += field(title, 30) + field(artist, 30) + field("Album", 30) + field("1999", 4) +
       field("Comment", 30);
  t += char(genre);
  return t;
}

std::string write(const std::string& name, const std::string& bytes) {
  const std::string path = filterstest::newFolder("music") + "/" + name;
  filterstest::writeFile(path, bytes);
  return path;
}

easydrive::Run runMp3(const std::string& path, ULONG bufferUnits = 7) {
  CComObject<CMp3Filter>* object = nullptr;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns one.
  EXPECT_EQ(CComObject<CMp3Filter>::CreateInstance(&object), S_OK);
  CComPtr<IFilter> filter(object);
  return easydrive::driveFilter(filter, path, IFILTER_INIT_APPLY_INDEX_ATTRIBUTES, bufferUnits);
}

easydrive::Run runOgg(const std::string& path) {
  CComObject<COggVorbisFilter>* object = nullptr;
  EXPECT_EQ(CComObject<COggVorbisFilter>::CreateInstance(&object), S_OK);
  CComPtr<IFilter> filter(object);
  return easydrive::driveFilter(filter, path);
}

std::vector<std::string> texts(const easydrive::Run& run) {
  std::vector<std::string> out;
  for (const auto& c : run.chunks)
    if (c.stat.flags & CHUNK_TEXT) out.push_back(c.text);
  return out;
}

std::vector<std::string> values(const easydrive::Run& run) {
  std::vector<std::string> out;
  for (const auto& c : run.chunks)
    if (c.stat.flags & CHUNK_VALUE) out.push_back(c.values.empty() ? "<none>" : c.values[0]);
  return out;
}

TEST(Mp3Filter, Id3v2TitleArtistGenre) {
  std::string path = write("song.mp3", id3v2(textFrame("TIT2", "Song") + textFrame("TPE1", "Band") +
                                             textFrame("TCON", "(17)")) +
                                           std::string(100, '\x55'));
  easydrive::Run run = runMp3(path);
  // The title comes out twice, as two separate value chunks. The ID3v2 genre stays as written,
  // "(17)", and is not turned into a name.
  EXPECT_EQ(values(run), (std::vector<std::string>{"Song", "Song", "Band", "(17)"}));
  EXPECT_EQ(texts(run), (std::vector<std::string>{"Artist: Band\nTitle: Song\nGenre: (17)\n\n",
                                                  "Song ", "Band ", "(17)"}));
  // The value chunks come first: two for the title, then the author at index 2 and the genre at
  // index 3.
  ASSERT_GE(run.chunks.size(), 4u);
  EXPECT_EQ(run.chunks[3].stat.attribute.guidPropSet, FMTID_DocSummaryInformation);
  EXPECT_EQ(run.chunks[2].stat.attribute.psProperty.propid, PIDSI_AUTHOR);
}

TEST(Mp3Filter, Id3v1Only) {
  std::string path = write("old.mp3", std::string(500, '\x11') + id3v1("Old Title", "Old Band", 13));
  easydrive::Run run = runMp3(path);
  EXPECT_EQ(values(run), (std::vector<std::string>{"Old Title", "Old Title", "Old Band", "Pop"}));
  // The summary text leads and the genre comes before the other fields. Each field but the last
  // ends in a space, which keeps neighbouring words apart.
  EXPECT_EQ(texts(run), (std::vector<std::string>{"Artist: Old Band\nTitle: Old Title\nGenre: Pop\n\n",
                                                  "Pop ", "Old Title ", "Old Band ", "Album ",
                                                  "1999 ", "Comment"}));
}

TEST(Mp3Filter, Utf16FrameStopsTheWalkAndId3v1FillsTheRest) {
  // The literal is split after \xFE because a hex escape takes every hex digit that follows, and
  // the B would become part of it.
  std::string path = write("mixed.mp3", id3v2(textFrame("TIT2", "First") +
                                              textFrame("TPE1", std::string("\xFF\xFE" "B\0", 4), 1) +
                                              textFrame("TCON", "Never")) +
                                            id3v1("V1 Title", "V1 Band", 0));
  easydrive::Run run = runMp3(path);
  // The title read before the UTF-16 frame is kept over the ID3v1 one. "Never" lies behind that
  // frame and is not reached, so artist and genre come from ID3v1, where genre 0 is Blues.
  EXPECT_EQ(values(run), (std::vector<std::string>{"First", "First", "V1 Band", "Blues"}));
}

TEST(Mp3Filter, LatinTextBecomesUtf8AndGenreNames) {
  // The byte E9 becomes the two UTF-8 bytes C3 A9, and the control byte 01 ends the text, so
  // "rest" is dropped.
  EXPECT_EQ(latin1Text(reinterpret_cast<const unsigned char*>("Caf\xE9\x01rest"), 8), "Caf\xC3\xA9");
  // The names are compared exactly as the genre table spells them, so changing a spelling there
  // breaks this test.
  EXPECT_EQ(id3v1Genre(16), "Reggea");
  EXPECT_EQ(id3v1Genre(40), "Alt. Rock");
  EXPECT_EQ(id3v1Genre(85), "Bebob");
  EXPECT_EQ(id3v1Genre(109), "Porn Grove");
  EXPECT_EQ(id3v1Genre(144), "Trash Metal");
  EXPECT_EQ(id3v1Genre(147), "Synthpop");
  // 147 is the last number with a name; the next one gives an empty text, not an error.
  EXPECT_EQ(id3v1Genre(148), "");
}

TEST(Mp3Filter, LengthsBeyondTheFileAreNotTrusted) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // The tag claims about 256 MB in a small file.
      {"hugetag.mp3", id3v2(textFrame("TIT2", "T"), 20, 0x0FFFFFFF)},
      // A frame claims 4 GB inside a small tag.
      {"hugeframe.mp3", id3v2(frame("TIT2", std::string("\0Title", 6), 0xFFFFFFF0u))},
      // An extended header points past the tag.
      {"exthdr.mp3", std::string("ID3\x03\x00\x40", 6) + syncsafe(16) + syncsafe(0x0FFFFFFF) +
                         std::string(12, 'x')},
      // A frame with no data at all.
      {"empty.mp3", id3v2(frame("TIT2", ""))},
      {"short.mp3", "ID3"},
      {"zero.mp3", ""},
  };
  for (const Case& c : cases) {
    easydrive::Run run = runMp3(write(c.name, c.bytes));
    EXPECT_EQ(run.init, S_OK) << c.name;
    // The MP3 filter gives its four value chunks whatever the file holds, even for an empty one.
    EXPECT_EQ(values(run).size(), 4u) << c.name;
  }
  // The huge frame gives what the tag holds, no more.
  easydrive::Run run = runMp3(write("hugeframe2.mp3",
                                    id3v2(frame("TIT2", std::string("\0Title", 6), 0xFFFFFFF0u), 0)));
  // Without padding the tag ends right after "Title", so the text must be cut at the end of the
  // tag.
  EXPECT_EQ(values(run).at(0), "Title");
}

TEST(Mp3Filter, MissingFileFailsInitWithAccess) {
  easydrive::Run run = runMp3(filterstest::root() + "/no-such.mp3");
  // A file that can't be opened shows up in the result of Init.
  EXPECT_EQ(run.init, FILTER_E_ACCESS);
}

// ---------------------------------------------------------------- Ogg Vorbis

std::string oggPage(const std::string& packet) {
  std::string page = "OggS";
  // These 22 zero bytes fill the header from the version to the checksum. The checksum is
  // therefore not a real one, and the filter has to accept the page without it.
  page += std::string(22, '\0');
  std::string lacing;
  size_t n = packet.size();
  // Lacing writes a length as a run of 255s and a smaller rest: 600 gives 255, 255, 90.
  while (n >= 255) {
    lacing += char(255);
    n -= 255;
  }
  // The closing value is written even when it is 0, since a value below 255 is what ends a packet:
  // 255 bytes give 255, 0.
  lacing += char(n);
  // The number of lacing values has to fit in one byte, which limits a packet to 65024 bytes.
  page += char(lacing.size());
  page += lacing;
  return page + packet;
}

std::string vorbisFile(const std::vector<std::string>& comments, uint32_t declaredCount = 0,
                       size_t cut = 0) {
  std::string ident = std::string("\x01vorbis") + std::string(23, '\0');
  std::string comment = std::string("\x03vorbis") + le32(6) + "vendor";
  comment += le32(declaredCount ? declaredCount : uint32_t(comments.size()));
  for (const std::string& c : comments) comment += le32(uint32_t(c.size())) + c;
  std::string file = oggPage(ident) + oggPage(comment);
  // The cut is taken from the end of the file, so it falls into the last comment.
  if (cut) file.resize(file.size() - cut);
  return file;
}

TEST(OggVorbisFilter, CommentsAndTheirValues) {
  easydrive::Run run = runOgg(write("a.ogg", vorbisFile({"TITLE=Song", "ARTIST=Band", "GENRE=Rock"})));
  EXPECT_EQ(values(run), (std::vector<std::string>{"Song", "Song", "Band", "Rock"}));
  EXPECT_EQ(texts(run), (std::vector<std::string>{"Artist: Band\nTitle: Song\nGenre: Rock\n\n",
                                                  "vendor ", "Song ", "Band ", "Rock "}));
}

TEST(OggVorbisFilter, NamesAreCaseSensitiveAndSplitAtTheLastEquals) {
  easydrive::Run run = runOgg(write("b.ogg", vorbisFile({"title=Song", "TITLE=a=b"})));
  // "title" in lower case is not the title, and "TITLE=a=b" has the name "TITLE=a" and the value
  // "b". No known name is left, so the four values are empty and no summary text appears, though
  // both comment values still come out as texts.
  EXPECT_EQ(values(run), (std::vector<std::string>{"", "", "", ""}));
  EXPECT_EQ(texts(run), (std::vector<std::string>{"vendor ", "Song ", "b "}));
}

TEST(OggVorbisFilter, CutShortGivesTextsButNoValues) {
  easydrive::Run run = runOgg(write("c.ogg", vorbisFile({"TITLE=Song", "ARTIST=Band"}, 0, 3)));
  EXPECT_TRUE(values(run).empty());
  // Three bytes are missing, so the ARTIST comment promises 11 bytes and has 8. It is dropped
  // whole, and what was read before it is kept.
  EXPECT_EQ(texts(run), (std::vector<std::string>{"Title: Song\n\n", "vendor ", "Song "}));
}

TEST(OggVorbisFilter, LengthsBeyondTheFileAreNotTrusted) {
  std::string huge = vorbisFile({});
  // A comment that claims 4 GB, and a count of 4 billion comments.
  std::string claim = vorbisFile({}, 0xFFFFFFFFu) + le32(0xFFFFFFF0u) + "xy";
  // The bare page mark and the empty file also pass Init, but unlike the MP3 filter this one then
  // gives no value chunks.
  for (const std::string& bytes : {claim, std::string("OggS"), std::string()}) {
    easydrive::Run run = runOgg(write("d.ogg", bytes));
    EXPECT_EQ(run.init, S_OK);
    EXPECT_TRUE(values(run).empty());
  }
  (void)huge;
}

TEST(OggVorbisFilter, ASecondInitDoesNotRepeatTexts) {
  CComObject<COggVorbisFilter>* object = nullptr;
  ASSERT_EQ(CComObject<COggVorbisFilter>::CreateInstance(&object), S_OK);
  CComPtr<IFilter> filter(object);
  const std::string path = write("e.ogg", vorbisFile({"TITLE=Song"}));
  easydrive::Run first = easydrive::driveFilter(filter, path);
  easydrive::Run second = easydrive::driveFilter(filter, path);
  // The same object is driven twice; texts collected in the first run must not be added to those
  // of the second.
  EXPECT_EQ(texts(first), texts(second));
}

TEST(OggVorbisFilter, TheCountOfCommentsIsBoundedLikeTheirBytes) {
  // Empty comments cost four bytes of the file each and nothing of the
  // byte budget.
  struct Case {
    uint32_t comments;
    bool complete;
  } cases[] = {{kMaxTagTexts - 1, true}, {kMaxTagTexts, false}, {kMaxTagTexts * 4, false}};
  // The cases lie on both sides of the limit: kMaxTagTexts - 1 comments are read in full, one more
  // is not.
  for (const Case& c : cases) {
    // One page, its packet continued past what its lacing describes: the
    // reader takes the packet as it comes.
    const std::string ident = std::string("\x01vorbis") + std::string(23, '\0');
    std::string comment = std::string("\x03vorbis") + le32(6) + "vendor" + le32(c.comments);
    // Four zero bytes are the length of an empty comment, so this block is c.comments of them in a
    // row.
    comment += std::string(size_t(c.comments) * 4, '\0');
    std::string page = "OggS" + std::string(22, '\0') + char(1) + char(255) + comment;
    const std::string path = write("many.ogg", oggPage(ident) + page);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::string> texts;
    std::map<std::string, std::string> values;
    bool complete = true;
    // Reaching the limit is not a failure: the call still returns true and reports the cut through
    // complete, which starts as true and so has to be cleared by the call.
    EXPECT_TRUE(readVorbisComments(fd, texts, values, &complete));
    close(fd);
    EXPECT_EQ(complete, c.complete) << c.comments;
    EXPECT_LE(texts.size(), size_t(kMaxTagTexts)) << c.comments;
  }
}

}  // namespace
