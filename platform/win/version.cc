// Version information of a module.
#include "platform/win/version.h"

#include "platform/win/kernel.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Name of the ELF section that holds the version block. findSection looks it up in the module, the
// two GetFileVersionInfo calls size and copy it, and VerQueryValueW then walks the copied bytes
// without the file.
constexpr char kSectionName[] = ".qorversion";

// pread may return fewer bytes than asked, so the loop continues from what has arrived. End of
// file before size bytes counts as failure.
bool readAt(int fd, uint64_t offset, void* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, static_cast<char*>(data) + done, size - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The offset and size of the version section of an ELF file; false with the
// Win32 error set when there is none.
bool findSection(const char* path, int* fdOut, uint64_t* offset, uint64_t* size) {
  // On success the descriptor stays open and the caller must close it; every failure after the
  // open closes it here.
  const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    SetLastError(errno == ENOENT || !path ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    return false;
  }
  auto fail = [fd](DWORD error) {
    close(fd);
    SetLastError(error);
    return false;
  };
  Elf64_Ehdr header;
  // Requiring e_shstrndx below e_shnum also rejects a file without sections, so the index into the
  // section list below is valid.
  if (!readAt(fd, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
      header.e_shstrndx >= header.e_shnum)
    return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!readAt(fd, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
    return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  const Elf64_Shdr& names = sections[header.e_shstrndx];
  // Bounds the allocation to 16 MiB, since the size comes from the file.
  if (names.sh_size > (1u << 24)) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  std::string table(names.sh_size, '\0');
  if (!readAt(fd, names.sh_offset, table.data(), table.size()))
    return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  for (const Elf64_Shdr& section : sections) {
    // A name offset inside the table is enough for strcmp, because std::string ends the table with
    // a NUL. SHT_NOBITS sections have no bytes in the file to read.
    if (section.sh_name >= table.size() || section.sh_type == SHT_NOBITS) continue;
    if (std::strcmp(table.c_str() + section.sh_name, kSectionName) != 0) continue;
    // A node's length is a 16-bit word, so a block cannot exceed 0xFFFF bytes.
    if (section.sh_size == 0 || section.sh_size > 0xFFFF) break;
    *fdOut = fd;
    *offset = section.sh_offset;
    *size = section.sh_size;
    return true;
  }
  return fail(ERROR_RESOURCE_DATA_NOT_FOUND);
}

uint16_t word(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// One node of the tree: its key, value and children, inside [begin, end).
struct Node {
  // Offsets count from the start of the block, not of the node, so the 4-byte alignment is that of
  // the whole block.
  const uint8_t* base = nullptr;
  size_t begin = 0, end = 0;
  size_t valueAt = 0, valueBytes = 0, valueLength = 0, childrenAt = 0;
  std::u16string key;

  // Layout: three words (total length, value length, type), a NUL-terminated UTF-16 key, padding,
  // value, padding, children. With a 15-character key at offset 0, the NUL is at 36, the value at
  // align4(38) = 40, and a 52-byte value puts the children at 92.
  bool read(const uint8_t* block, size_t at, size_t limit) {
    if (at + 6 > limit) return false;
    base = block;
    begin = at;
    const size_t length = word(block + at);
    if (length < 6 || at + length > limit) return false;
    end = at + length;
    valueLength = word(block + at + 2);
    const bool text = word(block + at + 4) == 1;
    size_t p = at + 6;
    key.clear();
    for (;; p += 2) {
      if (p + 2 > end) return false;
      const char16_t unit = word(block + p);
      if (!unit) break;
      key += unit;
    }
    valueAt = align4(p + 2);
    // Text values give their length in UTF-16 units, binary values in bytes.
    valueBytes = text ? valueLength * 2 : valueLength;
    // Without a value, the padding after the key may run past the end; the node is still valid and
    // its value position is clamped.
    if (valueAt + valueBytes > end) {
      if (valueBytes) return false;
      valueAt = end;
    }
    childrenAt = align4(valueAt + valueBytes);
    return true;
  }
};

// Folds ASCII letters only.
bool sameKey(const std::u16string& key, const std::string& name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char16_t a = key[i];
    char16_t b = char16_t(uint8_t(name[i]));
    if (a >= 'a' && a <= 'z') a = char16_t(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = char16_t(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(const char* path, DWORD* handle) {
  if (handle) *handle = 0;
  int fd = -1;
  uint64_t offset = 0, size = 0;
  if (!findSection(path, &fd, &offset, &size)) return 0;
  close(fd);
  return DWORD(size);
}

BOOL GetFileVersionInfoW(const char* path, DWORD handle, DWORD size, void* data) {
  int fd = -1;
  uint64_t offset = 0, sectionSize = 0;
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!findSection(path, &fd, &offset, &sectionSize)) return FALSE;
  // The size is checked before reading, so a short buffer is left untouched.
  const bool fits = sectionSize <= size;
  const bool ok = fits && readAt(fd, offset, data, size_t(sectionSize));
  close(fd);
  if (!ok) {
    SetLastError(fits ? ERROR_INVALID_DATA : ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  return TRUE;
}

BOOL VerQueryValueW(const void* block, const char* subBlock, void** buffer, UINT* length) {
  if (!block || !subBlock || !buffer || !length) return FALSE;
  const auto* bytes = static_cast<const uint8_t*>(block);
  Node node;
  // No block size is passed in, so the root's own length word is the limit for all nodes below it.
  if (!node.read(bytes, 0, word(bytes))) return FALSE;
  std::string path = subBlock;
  size_t at = 0;
  for (;;) {
    while (at < path.size() && path[at] == '\\') ++at;
    if (at >= path.size()) break;
    // Each backslash-separated name descends one level; a path of only backslashes, or an empty
    // one, stays at the root.
    const size_t next = std::min(path.find('\\', at), path.size());
    const std::string name = path.substr(at, next - at);
    at = next;
    bool found = false;
    for (size_t child = node.childrenAt; child + 6 <= node.end;) {
      Node candidate;
      if (!candidate.read(bytes, child, node.end)) break;
      if (sameKey(candidate.key, name)) {
        node = candidate;
        found = true;
        break;
      }
      // Siblings start on 4-byte boundaries. read accepts no length below 6, so the loop always
      // advances.
      child = align4(candidate.end);
    }
    if (!found) return FALSE;
  }
  // Only the root begins at 0. Its length is reported in bytes, other nodes' as stored: a text
  // value of 4 units occupies 8 bytes but reports 4. The returned pointer lies inside the caller's
  // block and lives only as long as it.
  if (node.begin == 0 && node.valueBytes < sizeof(VS_FIXEDFILEINFO)) return FALSE;
  *buffer = const_cast<uint8_t*>(bytes + node.valueAt);
  *length = UINT(node.begin == 0 ? node.valueBytes : node.valueLength);
  return TRUE;
}
