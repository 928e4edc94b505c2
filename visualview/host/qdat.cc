/*
 * Reads archives of named byte entries and writes them whole. Opening for reading checks and loads
 * the directory; opening an entry then stacks streams over the archive's one FILE: a window onto
 * the entry's bytes, a deciphering layer if the header asks for it, and a bzip2 layer if the
 * entries are compressed. Reads are pulled down that stack, and deleting the top stream deletes
 * those below it. Entry streams of one archive share its file position, so their reads must not be
 * interleaved. The writer runs the bzip2 layer in the other direction over entries in memory.
 */
#include "visualview/host/qdat.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace QDAT {

namespace {

const char kNotValid[] = "File is not a valid archive.";

// Reads the header and directory fields, never past the file's end.
class FieldReader {
 public:
  FieldReader(FILE* file, long fileSize) : file_(file), fileSize_(fileSize) {}

  // The file's own position is the cursor, so this shrinks with each field read and needs no
  // separate counter.
  long remaining() const { return fileSize_ - std::ftell(file_); }

  // Big-endian and signed: the bytes FF FF FF FF give -1, which the length, count and offset
  // checks then reject as negative.
  long int32() {
    unsigned char b[4];
    bytes(b, 4);
    return static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                                                  static_cast<uint32_t>(b[2]) << 8 | b[3]));
  }
  // Big-endian and sign-extended: the bytes 01 00 give 256, the value of kVersion.
  int int16() {
    unsigned char b[2];
    bytes(b, 2);
    return static_cast<int16_t>(static_cast<uint16_t>(b[0] << 8 | b[1]));
  }
  std::string string() {
    long length = int32();
    // The length is tested before the string is allocated, so a corrupt length cannot ask for more
    // memory than the file has bytes left.
    if (length < 0 || length > remaining()) {
      throw Exception(kNotValid);
    }
    std::string text(static_cast<size_t>(length), '\0');
    bytes(text.data(), length);
    return text;
  }

 private:
  void bytes(void* out, long n) {
    if (n > remaining() || std::fread(out, 1, static_cast<size_t>(n), file_) != static_cast<size_t>(n)) {
      throw Exception(kNotValid);
    }
  }

  FILE* file_;
  long fileSize_;
};

// The inverse of FieldReader::int32: high byte first, keeping only the low 32 bits. writeArchive
// therefore checks the total size before it opens the output.
void putInt32(std::string& out, long value) {
  auto v = static_cast<uint32_t>(value);
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putInt16(std::string& out, int value) {
  auto v = static_cast<uint16_t>(value);
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putString(std::string& out, const std::string& text) {
  putInt32(out, static_cast<long>(text.size()));
  out += text;
}

}  // namespace

FileStream::FileStream(const std::string& path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    throw IOException("File not found.");
  }
}

// EntryStream's destructor has already nulled file_ when this runs for an entry, so the close
// finds nothing to do and the archive's file stays open.
FileStream::~FileStream() { FileStream::close(); }

long FileStream::read(void* buffer, long length) {
  if (!file_ || length <= 0) {
    return 0;
  }
  return static_cast<long>(std::fread(buffer, 1, static_cast<size_t>(length), file_));
}

long FileStream::seek(long offset, int whence) {
  if (!file_) {
    return -1;
  }
  return std::fseek(file_, offset, whence);
}

void FileStream::close() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

EntryStream::EntryStream(FILE* archiveFile, long offset, long size) : offset_(offset), size_(size) {
  file_ = archiveFile;
  // No position is kept in the object. It lives in the shared FILE, which is moved to the entry's
  // first byte here.
  std::fseek(file_, offset_, SEEK_SET);
}

// The archive's file is not this stream's to close.
EntryStream::~EntryStream() { file_ = nullptr; }

long EntryStream::read(void* buffer, long length) {
  if (!file_ || length <= 0) {
    return 0;
  }
  // Caps the read at the entry's end: with offset 100, size 50 and the file at 140, 10 bytes are
  // left, so a request for 64 gets 10.
  long left = offset_ + size_ - std::ftell(file_);
  if (left <= 0) {
    return 0;
  }
  return static_cast<long>(std::fread(buffer, 1, static_cast<size_t>(std::min(length, left)), file_));
}

long EntryStream::seek(long offset, int whence) {
  if (!file_) {
    return -1;
  }
  int result;
  switch (whence) {
    case 0:
      result = std::fseek(file_, offset_ + offset, SEEK_SET);
      break;
    case 1:
      result = std::fseek(file_, offset, SEEK_CUR);
      break;
    case 2:
      // From the end, the offset is normally negative: for an entry at 100 of size 50, seek(-10,
      // 2) moves the file to 140 and returns 40.
      result = std::fseek(file_, offset_ + size_ + offset, SEEK_SET);
      break;
    default:
      return -1;
  }
  return result == 0 ? std::ftell(file_) - offset_ : -1;
}

void EntryStream::close() { file_ = nullptr; }

Bzip2Stream::Bzip2Stream(Stream* source, Mode mode, bool ownsSource)
    : source_(source), ownsSource_(ownsSource), mode_(mode), input_(kBufferSize), output_(kBufferSize) {
  error_ = !start();
}

Bzip2Stream::~Bzip2Stream() {
  end();
  if (ownsSource_) {
    delete source_;
  }
}

bool Bzip2Stream::start() {
  // Clearing the state also zeroes avail_in, so the next read fetches fresh input, and leaves the
  // allocator fields null, which makes bzip2 use its default allocation.
  state_ = bz_stream{};
  int result = mode_ == kDecompress ? BZ2_bzDecompressInit(&state_, 0, 0) : BZ2_bzCompressInit(&state_, 5, 0, 30);
  started_ = result == BZ_OK;
  inputWaiting_ = 0;
  outputWaiting_ = 0;
  outputNext_ = nullptr;
  total_ = 0;
  streamEnd_ = false;
  sourceExhausted_ = false;
  return started_;
}

// started_ guards the library call, so this can run after a failed start and again from the
// destructor.
void Bzip2Stream::end() {
  if (started_) {
    if (mode_ == kDecompress) {
      BZ2_bzDecompressEnd(&state_);
    } else {
      BZ2_bzCompressEnd(&state_);
    }
    started_ = false;
  }
}

// Delivers from output_ while anything waits there and otherwise runs bzip2 until it yields
// output. A call may return fewer bytes than asked for, so callers loop until they get 0.
long Bzip2Stream::read(void* buffer, long length) {
  if (error_ || !source_ || length <= 0) {
    return 0;
  }
  while (outputWaiting_ == 0) {
    if (streamEnd_) {
      // The last output has been handed out. The flag makes later reads return 0 at once, until a
      // seek that restarts the stream clears it.
      error_ = true;
      return 0;
    }
    state_.next_out = output_.data();
    state_.avail_out = kBufferSize;
    // New input is fetched only when the old is used up, because next_in still points into input_
    // until then.
    if (!sourceExhausted_ && state_.avail_in == 0) {
      long got = source_->read(input_.data(), kBufferSize);
      if (got <= 0) {
        sourceExhausted_ = true;
      } else {
        state_.next_in = input_.data();
        state_.avail_in = static_cast<unsigned>(got);
      }
    }
    int result;
    if (mode_ == kDecompress) {
      result = BZ2_bzDecompress(&state_);
    } else {
      // Once the source is dry, BZ_FINISH makes the compressor flush what it holds. An empty
      // source goes straight to it and still yields a complete bzip2 stream.
      result = BZ2_bzCompress(&state_, sourceExhausted_ ? BZ_FINISH : BZ_RUN);
      if (result == BZ_RUN_OK || result == BZ_FINISH_OK) {
        result = BZ_OK;
      }
    }
    if (result == BZ_STREAM_END) {
      streamEnd_ = true;
    } else if (result != BZ_OK) {
      error_ = true;
      return 0;
    }
    outputWaiting_ = kBufferSize - static_cast<long>(state_.avail_out);
    outputNext_ = output_.data();
    // A truncated compressed stream ends here: with no input left and no output made, the
    // decompressor would keep reporting BZ_OK and the loop would never stop.
    if (outputWaiting_ == 0 && sourceExhausted_ && !streamEnd_ && mode_ == kDecompress) {
      return 0;
    }
  }
  long delivered = std::min(length, outputWaiting_);
  std::memcpy(buffer, outputNext_, static_cast<size_t>(delivered));
  outputNext_ += delivered;
  outputWaiting_ -= delivered;
  total_ += delivered;
  return delivered;
}

long Bzip2Stream::seek(long offset, int whence) {
  long target;
  if (whence == 0) {
    target = offset;
  } else if (whence == 1) {
    target = total_ + offset;
  } else {
    // Seeking from the end is refused, since the length of the converted data is not known before
    // all of it has been produced.
    return -1;
  }
  if (target == total_) {
    return total_;
  }
  source_->seek(0, 0);
  end();
  error_ = !start();
  char discard[1024];
  // Reaches the target by reading and dropping bytes. For a target of 3000 the requests are 1024,
  // 1024 and 952 if each is filled. If the data ends sooner, the position reached is returned
  // instead.
  while (total_ < target) {
    if (read(discard, std::min<long>(sizeof discard, target - total_)) == 0) {
      break;
    }
  }
  return total_;
}

void Bzip2Stream::close() {
  if (source_) {
    source_->close();
  }
}

CipherStream::CipherStream(Stream* source, Mode mode, const std::vector<unsigned char>& key)
    : source_(source), mode_(mode), key_(key) {
  // The length is tested first, so nettle only sees keys within its limits. Its set-key call
  // returns 0 for a weak key, and then read delivers nothing.
  keyValid_ = key_.size() >= BLOWFISH_MIN_KEY_SIZE && key_.size() <= BLOWFISH_MAX_KEY_SIZE &&
              blowfish_set_key(&context_, key_.size(), key_.data()) != 0;
}

CipherStream::~CipherStream() { delete source_; }

long CipherStream::read(void* buffer, long length) {
  if (!keyValid_ || length <= 0) {
    return 0;
  }
  if (next_ == waiting_) {
    waiting_ = source_->read(buffer_, kBufferSize);
    next_ = 0;
    if (waiting_ <= 0) {
      waiting_ = 0;
      return 0;
    }
    // Nettle takes only whole blocks of 8 bytes: of 13 bytes read, 8 are converted and 5 stay as
    // they are.
    size_t whole = static_cast<size_t>(waiting_) / BLOWFISH_BLOCK_SIZE * BLOWFISH_BLOCK_SIZE;
    if (mode_ == kDecipher) {
      blowfish_decrypt(&context_, whole, buffer_, buffer_);
    } else {
      blowfish_encrypt(&context_, whole, buffer_, buffer_);
    }
  }
  long delivered = std::min(length, waiting_ - next_);
  std::memcpy(buffer, buffer_ + next_, static_cast<size_t>(delivered));
  next_ += delivered;
  return delivered;
}

long CipherStream::seek(long offset, int whence) {
  waiting_ = next_ = 0;
  return source_->seek(offset, whence);
}

void CipherStream::close() { source_->close(); }

long MemoryStream::read(void* buffer, long length) {
  // With 10 bytes held and the position at 8, a request for 5 gets 2. A seek may go past the end;
  // the difference is then negative and is clamped to 0.
  long delivered = std::clamp<long>(static_cast<long>(bytes_.size()) - position_, 0, std::max(length, 0L));
  std::memcpy(buffer, bytes_.data() + position_, static_cast<size_t>(delivered));
  position_ += delivered;
  return delivered;
}

long MemoryStream::seek(long offset, int whence) {
  long base = whence == 0 ? 0 : whence == 1 ? position_ : whence == 2 ? static_cast<long>(bytes_.size()) : -1;
  if (base < 0 || base + offset < 0) {
    return -1;
  }
  position_ = base + offset;
  return position_;
}

Archive::Archive(const std::string& path, bool write) : readMode_(!write) {
  file_ = std::fopen(path.c_str(), write ? "wb" : "rb");
  if (!file_) {
    throw Exception("Archive file not found.");
  }
  if (write) {
    valid_ = true;
    return;
  }
  try {
    readHeader();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the file must be
    // closed here.
    std::fclose(file_);
    throw;
  }
  valid_ = true;
}

Archive::~Archive() {
  if (file_) {
    std::fclose(file_);
  }
}

void Archive::readHeader() {
  if (std::fseek(file_, 0, SEEK_END) != 0) {
    throw Exception(kNotValid);
  }
  long fileSize = std::ftell(file_);
  std::rewind(file_);
  FieldReader reader(file_, fileSize);
  std::string magic = reader.string();
  // Only the first six characters count: a longer string that begins with the magic also passes.
  if (magic.compare(0, 6, kMagic) != 0 || magic.size() < 6) {
    throw Exception(kNotValid);
  }
  header_.version = reader.int16();
  header_.compressed = reader.int16();
  header_.name = reader.string();
  // Read only to step over it; writeArchive stores 0 in this field.
  reader.int16();
  directory_.position = std::ftell(file_);
  long count = reader.int32();
  // Each entry takes at least twelve bytes: no count can promise more
  // entries than the file holds.
  if (count < 0 || count > reader.remaining() / 12) {
    throw Exception(kNotValid);
  }
  directory_.entries.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    DirectoryEntry entry;
    entry.name = reader.string();
    entry.offset = reader.int32();
    entry.size = reader.int32();
    // Subtracting instead of adding offset and size keeps the test from overflowing. In a file of
    // 1000 bytes, offset 990 with size 20 fails because 20 > 10; offset 1000 with size 0 passes.
    if (entry.offset < 0 || entry.size < 0 || entry.offset > fileSize || entry.size > fileSize - entry.offset) {
      throw Exception(kNotValid);
    }
    directory_.entries.push_back(std::move(entry));
  }
}

Stream* Archive::openEntry(const std::string& name) {
  std::string wanted = name;
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  // The first match wins, so a later entry with the same name can be reached only by its index.
  for (int i = 0; i < directory_.count(); ++i) {
    if (directory_.entries[i].name == wanted) {
      return openEntry(i);
    }
  }
  return nullptr;
}

Stream* Archive::openEntry(int index) {
  if (!valid_ || !readMode_ || index < 0 || index >= directory_.count()) {
    return nullptr;
  }
  const DirectoryEntry& entry = directory_.entries[index];
  Stream* stream = new EntryStream(file_, entry.offset, entry.size);
  // The order of the layers matters: stored bytes are deciphered first and decompressed after.
  // Each layer owns the one it wraps, so the caller deletes only the stream returned.
  if (header_.enciphered == 1) {
    stream = new CipherStream(stream, CipherStream::kDecipher, header_.key);
  }
  if (header_.compressed == 1) {
    stream = new Bzip2Stream(stream, Bzip2Stream::kDecompress);
  }
  return stream;
}

void writeArchive(const std::string& path, const std::string& archiveName, const std::vector<EntrySource>& entries,
                  bool compressed) {
  // The entries are converted before anything is laid out, because the directory precedes the data
  // and needs the stored sizes.
  std::vector<std::string> stored;
  stored.reserve(entries.size());
  for (const EntrySource& entry : entries) {
    if (!compressed) {
      stored.push_back(entry.bytes);
      continue;
    }
    Bzip2Stream compressor(new MemoryStream(entry.bytes), Bzip2Stream::kCompress);
    std::string bytes;
    char chunk[8192];
    for (long got; (got = compressor.read(chunk, sizeof chunk)) > 0;) {
      bytes.append(chunk, static_cast<size_t>(got));
    }
    stored.push_back(std::move(bytes));
  }
  std::string head;
  putString(head, kMagic);
  putInt16(head, kVersion);
  putInt16(head, compressed ? 1 : 0);
  putString(head, archiveName);
  putInt16(head, 0);
  putInt32(head, static_cast<long>(entries.size()));
  size_t directorySize = 0;
  for (const EntrySource& entry : entries) {
    // Twelve bytes are the name's length, the offset and the size, four each. With an empty
    // archive name the head so far is 24 bytes; entries "a" and "bc" add 13 and 14, so the first
    // entry's data starts at 51.
    directorySize += 12 + entry.name.size();
  }
  long offset = static_cast<long>(head.size() + directorySize);
  for (size_t i = 0; i < entries.size(); ++i) {
    putString(head, entries[i].name);
    putInt32(head, offset);
    putInt32(head, static_cast<long>(stored[i].size()));
    offset += static_cast<long>(stored[i].size());
  }
  // By now offset is the size of the whole archive. Testing it before the file is opened leaves an
  // existing file untouched when the archive is too large.
  if (offset < 0 || offset > INT32_MAX) {
    throw IOException("Archive too large.");
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    throw IOException("File not found.");
  }
  bool ok = std::fwrite(head.data(), 1, head.size(), file) == head.size();
  for (const std::string& bytes : stored) {
    ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  }
  // fclose comes first in the expression so that the file is closed even after a failed write. Its
  // result counts too, as buffered bytes may fail only when flushed.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) {
    throw IOException("The archive could not be written.");
  }
}

}  // namespace QDAT
