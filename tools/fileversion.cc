// The file version object.
#include "tools/fileversion.h"

#include "platform/win/kernel.h"
#include "platform/win/version.h"
#include "runtime/utf16.h"

#include <cstddef>
#include <cstring>

HRESULT CFileVersion::get_path(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = path_;
  return S_OK;
}

HRESULT CFileVersion::put_path(BSTR newVal) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(newVal.c_str(), &handle);
  if (size == 0) return E_INVALIDARG;
  // Reading into a local block lets both members change together, after the last call that can
  // refuse the file, so `path_` and `block_` describe the same file.
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoW(newVal.c_str(), handle, size, block.data())) return E_FAIL;
  path_ = newVal;
  block_ = std::move(block);
  return S_OK;
}

HRESULT CFileVersion::getStringValue(BSTR name, BSTR* value) {
  if (!value) return E_POINTER;
  // An empty block marks that no path was accepted; put_path refuses size 0, so an accepted block
  // has bytes.
  if (block_.empty()) return E_FAIL;
  if (name.empty()) return E_INVALIDARG;  // the path would name the table itself
  void* text = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block_.data(), ("\\StringFileInfo\\040904b0\\" + name).c_str(), &text,
                      &length))
    return E_INVALIDARG;
  const auto* units = static_cast<const uint8_t*>(text);
  std::u16string wide;
  for (UINT i = 0; i < length; ++i) {
    // Units are joined low byte first, which needs no alignment in the block: bytes 0x31 0x00 give
    // 0x0031, "1".
    const char16_t unit = char16_t(units[2 * i] | (units[2 * i + 1] << 8));
    // The first zero unit ends the text, so the terminator that `length` may count stays out of
    // the result.
    if (!unit) break;
    wide += unit;
  }
  *value = utf16ToUtf8(wide);
  return S_OK;
}

HRESULT CFileVersion::fixedValue(size_t offset, ULONG* pVal) const {
  if (!pVal) return E_POINTER;
  if (block_.empty()) return E_FAIL;
  void* fixed = nullptr;
  UINT length = 0;
  // The length check keeps the copy below inside the fixed part, since the offsets passed in come
  // from offsetof on the same struct.
  if (!VerQueryValueW(block_.data(), "\\", &fixed, &length) || length < sizeof(VS_FIXEDFILEINFO))
    return E_FAIL;
  DWORD number;
  // Copied bytewise because the block is a plain byte vector with no promised DWORD alignment.
  std::memcpy(&number, static_cast<const uint8_t*>(fixed) + offset, sizeof number);
  *pVal = number;
  return S_OK;
}

HRESULT CFileVersion::get_fileVersionMS(ULONG* pVal) {
  return fixedValue(offsetof(VS_FIXEDFILEINFO, dwFileVersionMS), pVal);
}

HRESULT CFileVersion::get_fileVersionLS(ULONG* pVal) {
  return fixedValue(offsetof(VS_FIXEDFILEINFO, dwFileVersionLS), pVal);
}

HRESULT CFileVersion::get_productVersionMS(ULONG* pVal) {
  return fixedValue(offsetof(VS_FIXEDFILEINFO, dwProductVersionMS), pVal);
}

HRESULT CFileVersion::get_productVersionLS(ULONG* pVal) {
  return fixedValue(offsetof(VS_FIXEDFILEINFO, dwProductVersionLS), pVal);
}
