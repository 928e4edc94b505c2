// The view's resource archive: "QDAT" files of a header, a directory and
// entry data, each entry optionally one bzip2 stream (and, in a format
// reading never meets, Blowfish-enciphered), read through a chain of byte
// streams.
//
// A damaged or hostile archive must not make the reader allocate or read
// beyond the file: every length, count, offset and size of the header and
// directory is checked against the file's size, and any violation is the
// same "File is not a valid archive." as a wrong magic.
#pragma once

#include <bzlib.h>
#include <nettle/blowfish.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace QDAT {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

class IOException : public Exception {
 public:
  explicit IOException(const std::string& message) : Exception(message) {}
};

constexpr char kMagic[] = "|QDAT|";
constexpr int kVersion = 256;

struct Header {
  int version = kVersion;
  std::string name;
  int compressed = 1;
  int enciphered = 0;
  std::vector<unsigned char> key;
};

struct DirectoryEntry {
  std::string name;
  long offset = -1;
  long size = 0;
};

struct Directory {
  std::vector<DirectoryEntry> entries;
  long position = -1;
  int count() const { return static_cast<int>(entries.size()); }
};

class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;
  // The number of bytes delivered; 0 at the end or on an error.
  virtual long read(void* buffer, long length) = 0;
  // whence 0 from the start, 1 from the current position, 2 from the end.
  virtual long seek(long offset, int whence) = 0;
  virtual void close() = 0;
};

class FileStream : public Stream {
 public:
  FileStream() = default;
  // Raises IOException "File not found." when the file cannot be opened.
  explicit FileStream(const std::string& path);
  ~FileStream() override;
  long read(void* buffer, long length) override;
  long seek(long offset, int whence) override;
  void close() override;

 protected:
  FILE* file_ = nullptr;
};

// One entry of an open archive; the archive's file is shared, never closed
// here. Positions are counted from the entry's start.
class EntryStream : public FileStream {
 public:
  EntryStream(FILE* archiveFile, long offset, long size);
  ~EntryStream() override;
  long read(void* buffer, long length) override;
  long seek(long offset, int whence) override;
  void close() override;

 private:
  long offset_;
  long size_;
};

class Bzip2Stream : public Stream {
 public:
  enum Mode { kCompress = 0, kDecompress = 1 };
  static constexpr int kBufferSize = 10240;

  // Reads decompressed bytes of `source`; deletes it unless `ownsSource` is false.
  Bzip2Stream(Stream* source, Mode mode, bool ownsSource = true);
  ~Bzip2Stream() override;
  long read(void* buffer, long length) override;
  // Forward and backward seeks start over from the source's beginning.
  long seek(long offset, int whence) override;
  void close() override;

 private:
  bool start();
  void end();

  Stream* source_;
  bool ownsSource_;
  Mode mode_;
  bz_stream state_{};
  bool started_ = false;
  std::vector<char> input_;
  std::vector<char> output_;
  long inputWaiting_ = 0;
  const char* outputNext_ = nullptr;
  long outputWaiting_ = 0;
  long total_ = 0;
  bool error_ = false;
  bool streamEnd_ = false;
  bool sourceExhausted_ = false;
};

class CipherStream : public Stream {
 public:
  enum Mode { kEncipher = 0, kDecipher = 1 };
  static constexpr int kBufferSize = 4096;

  // Reads `source` through Blowfish in ECB blocks; a trailing part of a
  // block passes unchanged. Owns the source.
  CipherStream(Stream* source, Mode mode, const std::vector<unsigned char>& key);
  ~CipherStream() override;
  long read(void* buffer, long length) override;
  long seek(long offset, int whence) override;
  void close() override;

 private:
  Stream* source_;
  Mode mode_;
  std::vector<unsigned char> key_;
  blowfish_ctx context_{};
  bool keyValid_ = false;
  unsigned char buffer_[kBufferSize];
  long waiting_ = 0;
  long next_ = 0;
};

// An entry's bytes held in memory, for the writer and the tests.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  long read(void* buffer, long length) override;
  long seek(long offset, int whence) override;
  void close() override {}

 private:
  std::string bytes_;
  long position_ = 0;
};

class Archive {
 public:
  // Raises Exception "Archive file not found." or "File is not a valid archive.".
  Archive(const std::string& path, bool write);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Backslashes are turned into slashes; names compare byte for byte.
  // The caller deletes the stream; the archive must outlive it.
  Stream* openEntry(const std::string& name);
  Stream* openEntry(int index);

  const Header& header() const { return header_; }
  const Directory& directory() const { return directory_; }

 private:
  void readHeader();

  FILE* file_ = nullptr;
  Header header_;
  Directory directory_;
  bool valid_ = false;
  bool readMode_ = false;
};

struct EntrySource {
  std::string name;  // with forward slashes
  std::string bytes;
};

// Writes an archive of the entries in order; with `compressed` each entry
// is one bzip2 stream (block size 5, work factor 30). Raises IOException
// when the file cannot be written.
void writeArchive(const std::string& path, const std::string& archiveName, const std::vector<EntrySource>& entries,
                  bool compressed);

}  // namespace QDAT
