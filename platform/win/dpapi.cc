/*
 * Encrypts and decrypts small blobs under a per-user key file, calling libcrypto through a table
 * of function pointers filled once. Both entry points take the same path: check the arguments, get
 * the table from crypto(), get the key from userKey(), then run AES-256-GCM with the bytes of
 * aad() as authenticated data. crypto() has to come first and its loaded flag be tested, because
 * the pointers are called unchecked afterwards. Results leave in malloc memory from copyOut(),
 * which LocalFree() gives back.
 */
#include "platform/win/dpapi.h"

#include "platform/win/folders.h"
#include "platform/win/kernel.h"
#include "platform/win/lazylibrary.h"
#include "platform/win/module.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char kMagic[4] = {'L', 'D', 'P', '1'};
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 4 + 12 + 16 = 32 bytes, laid out as magic, nonce, tag; the ciphertext follows. Changing any of
// these sizes makes existing blobs unreadable.
constexpr size_t kHeaderSize = sizeof kMagic + kNonceSize + kTagSize;

using Key = std::array<unsigned char, kKeySize>;

// The cryptographic library is loaded at the first protection: few programs
// protect data, and every program would pay for loading it at its start.
#define LUMORA_CRYPTO_FUNCTIONS(X)                                                            \
  X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_ctrl) X(EVP_aes_256_gcm)      \
  X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_EncryptFinal_ex) X(EVP_DecryptInit_ex)     \
  X(EVP_DecryptUpdate) X(EVP_DecryptFinal_ex) X(RAND_bytes) X(OPENSSL_cleanse)

struct Crypto {
// decltype takes each pointer's type from the OpenSSL header without evaluating the name, so calls
// are type-checked yet need no link to the library.
#define LUMORA_CRYPTO_POINTER(name) decltype(&::name) name = nullptr;
  LUMORA_CRYPTO_FUNCTIONS(LUMORA_CRYPTO_POINTER)
#undef LUMORA_CRYPTO_POINTER
  bool loaded = false;
};

const Crypto& crypto() {
  static const Crypto table = [] {
    Crypto t;
    // Static, since the table keeps pointers taken from the library after the lambda returns. The
    // name follows the major version of the headers compiled against, which the pointer types come
    // from: major 3 gives libcrypto.so.3.
    static LazyLibrary library(("libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR)).c_str());
#define LUMORA_CRYPTO_LOOKUP(name) library.bind(t.name, #name);
    LUMORA_CRYPTO_FUNCTIONS(LUMORA_CRYPTO_LOOKUP)
#undef LUMORA_CRYPTO_LOOKUP
    t.loaded = library.loaded();
    return t;
  }();
  return table;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { crypto().EVP_CIPHER_CTX_free(c); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

std::string keyPath() {
  const std::string registry = folders::registry();  // ".../Brevimark/Lumora/registry", made 0700
  if (registry.empty()) return {};
  return registry.substr(0, registry.find_last_of('/')) + "/secret.key";
}

bool readKey(const std::string& path, Key* key) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  // fstat looks at the descriptor already open, so the checks and the read concern one file even
  // if the path is replaced meanwhile. On false, the key's contents must not be used.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            st.st_size == off_t(kKeySize) &&
            read(fd, key->data(), kKeySize) == ssize_t(kKeySize);
  close(fd);
  return ok;
}

// The user's key, made on first use: written to a private temporary file and
// linked into place, so a second process either wins or reads the winner's.
std::optional<Key> userKey() {
  const std::string path = keyPath();
  if (path.empty()) return std::nullopt;
  Key key;
  if (readKey(path, &key)) return key;
  if (access(path.c_str(), F_OK) == 0) return std::nullopt;  // there, but not a key of ours
  Key fresh;
  const Crypto& k = crypto();
  if (!k.loaded || k.RAND_bytes(fresh.data(), int(fresh.size())) != 1) return std::nullopt;
  // mkostemp writes the final name over the X's in this string. The file sits beside the key
  // because a hard link cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The data is synced before link() gives it the key's name, so that name never stands for a
  // half-written key.
  const bool written = fchmod(fd, 0600) == 0 &&
                       write(fd, fresh.data(), fresh.size()) == ssize_t(fresh.size()) &&
                       fsync(fd) == 0;
  close(fd);
  if (written) link(temp.c_str(), path.c_str());  // EEXIST: another process won
  unlink(temp.c_str());
  // Reads back what is on disk instead of returning the fresh bytes: if link() found a key already
  // there, the fresh one is worthless.
  if (readKey(path, &key)) return key;
  return std::nullopt;
}

BYTE* copyOut(const void* data, size_t size) {
  // At least one byte is asked for, as malloc(0) may return null and callers take null to mean out
  // of memory.
  BYTE* out = static_cast<BYTE*>(std::malloc(size ? size : 1));
  if (out && size) std::memcpy(out, data, size);
  return out;
}

std::vector<unsigned char> aad(const DATA_BLOB* entropy) {
  // Null entropy, a null pointer inside it and a zero length all give the same bytes, the magic
  // alone, so such blobs open interchangeably.
  const DWORD extra = entropy && entropy->pbData ? entropy->cbData : 0;
  std::vector<unsigned char> bytes;
  bytes.reserve(sizeof kMagic + extra);
  for (char c : kMagic) bytes.push_back(static_cast<unsigned char>(c));
  for (DWORD i = 0; i < extra; ++i) bytes.push_back(entropy->pbData[i]);
  return bytes;
}

}  // namespace

BOOL CryptProtectData(const DATA_BLOB* in, const char* description, const DATA_BLOB* entropy,
                      void*, void*, DWORD, DATA_BLOB* out) {
  if (!in || !out || (in->cbData && !in->pbData)) return fail(ERROR_INVALID_PARAMETER);
  const Crypto& k = crypto();
  if (!k.loaded) return fail(ERROR_MOD_NOT_FOUND);
  const std::optional<Key> key = userKey();
  if (!key) return fail(ERROR_ACCESS_DENIED);
  // Plain: description length (4 bytes, little-endian), description, data.
  const std::string desc = description ? description : "";
  // With the description "ab" and 10 bytes of data this is 4 + 2 + 10 = 16 bytes, and the blob
  // below is 32 + 16 = 48.
  std::vector<unsigned char> plain(4 + desc.size() + in->cbData);
  const uint32_t n = uint32_t(desc.size());
  for (int i = 0; i < 4; ++i) plain[i] = (n >> (8 * i)) & 0xFF;
  std::memcpy(plain.data() + 4, desc.data(), desc.size());
  if (in->cbData) std::memcpy(plain.data() + 4 + desc.size(), in->pbData, in->cbData);

  std::vector<unsigned char> blob(kHeaderSize + plain.size());
  std::memcpy(blob.data(), kMagic, sizeof kMagic);
  // These pointers reach into the blob's buffer, so it must not be resized from here on.
  unsigned char* nonce = blob.data() + sizeof kMagic;
  unsigned char* tag = nonce + kNonceSize;
  unsigned char* cipherText = tag + kTagSize;
  // GCM breaks down if a nonce repeats under one key, so each blob draws its own. Twelve bytes is
  // GCM's default length and needs no extra setup call.
  if (k.RAND_bytes(nonce, int(kNonceSize)) != 1) return fail(ERROR_NOT_ENOUGH_MEMORY);
  Cipher c(k.EVP_CIPHER_CTX_new());
  const std::vector<unsigned char> extra = aad(entropy);
  int len = 0;
  // The order is fixed: authenticated data (null output) before the text, and the tag only after
  // the final call. GCM ciphertext is as long as its input, so it fills the blob exactly.
  if (!c || k.EVP_EncryptInit_ex(c.get(), k.EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      k.EVP_EncryptUpdate(c.get(), nullptr, &len, extra.data(), int(extra.size())) != 1 ||
      k.EVP_EncryptUpdate(c.get(), cipherText, &len, plain.data(), int(plain.size())) != 1 ||
      k.EVP_EncryptFinal_ex(c.get(), cipherText + len, &len) != 1 ||
      k.EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) != 1)
    return fail(ERROR_INVALID_DATA);
  k.OPENSSL_cleanse(plain.data(), plain.size());
  out->pbData = copyOut(blob.data(), blob.size());
  if (!out->pbData) return fail(ERROR_NOT_ENOUGH_MEMORY);
  out->cbData = DWORD(blob.size());
  return TRUE;
}

BOOL CryptUnprotectData(const DATA_BLOB* in, char** description, const DATA_BLOB* entropy,
                        void*, void*, DWORD, DATA_BLOB* out) {
  if (!in || !out || (in->cbData && !in->pbData)) return fail(ERROR_INVALID_PARAMETER);
  // The smallest blob is 32 + 4 = 36 bytes, an empty description with no data. This keeps the
  // subtractions below from wrapping and the four length bytes readable.
  if (in->cbData < kHeaderSize + 4 || std::memcmp(in->pbData, kMagic, sizeof kMagic) != 0)
    return fail(ERROR_INVALID_DATA);
  const Crypto& k = crypto();
  if (!k.loaded) return fail(ERROR_MOD_NOT_FOUND);
  const std::optional<Key> key = userKey();
  if (!key) return fail(ERROR_ACCESS_DENIED);
  const unsigned char* nonce = in->pbData + sizeof kMagic;
  const unsigned char* tag = nonce + kNonceSize;
  const unsigned char* cipherText = tag + kTagSize;
  const size_t size = in->cbData - kHeaderSize;
  std::vector<unsigned char> plain(size);
  const std::vector<unsigned char> extra = aad(entropy);
  Cipher c(k.EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag must be set before the final call, which compares it. Until that call returns 1 the
  // decrypted bytes are unverified, so nothing reads them earlier.
  if (!c || k.EVP_DecryptInit_ex(c.get(), k.EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      k.EVP_DecryptUpdate(c.get(), nullptr, &len, extra.data(), int(extra.size())) != 1 ||
      k.EVP_DecryptUpdate(c.get(), plain.data(), &len, cipherText, int(size)) != 1 ||
      k.EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize),
                          const_cast<unsigned char*>(tag)) != 1 ||
      k.EVP_DecryptFinal_ex(c.get(), plain.data() + len, &len) != 1)
    return fail(ERROR_INVALID_DATA);
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= uint32_t(plain[i]) << (8 * i);
  // Comparing with size - 4 avoids a sum that could overflow. For size 16, n may be at most 12; n
  // = 2 puts the data at offset 6, 10 bytes long.
  if (n > size - 4) return fail(ERROR_INVALID_DATA);
  if (description) {
    // The blob stores no terminating zero, so the copy takes one byte more than the length.
    std::string desc(reinterpret_cast<const char*>(plain.data() + 4), n);
    *description = reinterpret_cast<char*>(copyOut(desc.c_str(), desc.size() + 1));
  }
  // Empty data still yields a non-null buffer, with cbData 0, which the caller frees as usual.
  out->pbData = copyOut(plain.data() + 4 + n, size - 4 - n);
  k.OPENSSL_cleanse(plain.data(), plain.size());
  if (!out->pbData) return fail(ERROR_NOT_ENOUGH_MEMORY);
  out->cbData = DWORD(size - 4 - n);
  return TRUE;
}

// Pairs with the malloc in copyOut(). The null result lets a caller free and clear a pointer in
// one assignment.
void* LocalFree(void* memory) {
  std::free(memory);
  return nullptr;
}
