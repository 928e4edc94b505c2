/*
 * Loads a MAPI library at run time, logs on through its exports and gives tests short ways to read
 * tables, properties, streams and single items. The constructor throws unless it ends with a
 * session and all four function pointers, which table, property and open calls then rely on.
 * Identifiers travel as hex text: hex writes them, and openById turns them back into bytes with
 * unhex. Property and row buffers go back through the library's own freeBuffer.
 */
#include "mapiclient.h"

#include <gtest/gtest.h>

#include <cstring>

namespace mailtest {

MapiClient::MapiClient(const std::string& library) {
  module = LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) throw std::runtime_error("cannot load " + library);
  initialize = reinterpret_cast<LPMAPIINITIALIZE>(GetProcAddress(module, "MAPIInitialize"));
  uninitialize = reinterpret_cast<LPMAPIUNINITIALIZE>(GetProcAddress(module, "MAPIUninitialize"));
  logonEx = reinterpret_cast<LPMAPILOGONEX>(GetProcAddress(module, "MAPILogonEx"));
  freeBuffer = reinterpret_cast<LPMAPIFREEBUFFER>(GetProcAddress(module, "MAPIFreeBuffer"));
  if (!initialize || !uninitialize || !logonEx || !freeBuffer) throw std::runtime_error("missing export");
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
  if (FAILED(initialize(&init))) throw std::runtime_error("MAPIInitialize");
  if (FAILED(logonEx(0, nullptr, nullptr, 0x8063, &session)))
    throw std::runtime_error("MAPILogonEx");
}

MapiClient::~MapiClient() {
  if (session) {
    session->Logoff(0, 0, 0);
    session->Release();
  }
  // MAPIUninitialize follows the release of the session, and the library goes last because the
  // function pointers lead into it.
  uninitialize();
  FreeLibrary(module);
}

void MapiClient::readTable(IMAPITable* table, std::vector<ULONG> columns,
                           const std::function<void(const SRow&)>& each, std::vector<size_t>* batches) {
  // An SPropTagArray is a count followed by the tags, hence one ULONG more: two columns give {2,
  // first, second}.
  std::vector<ULONG> tags(columns.size() + 1);
  tags[0] = ULONG(columns.size());
  std::copy(columns.begin(), columns.end(), tags.begin() + 1);
  EXPECT_EQ(table->SetColumns(reinterpret_cast<SPropTagArray*>(tags.data()), TBL_BATCH), S_OK);
  for (;;) {
    SRowSet* rows = nullptr;
    if (FAILED(table->QueryRows(1024, 0, &rows))) break;
    const ULONG count = rows->cRows;
    // The closing empty batch is recorded as well, so five rows read at once give {5, 0}.
    if (batches) batches->push_back(count);
    for (ULONG i = 0; i < count; ++i) {
      each(rows->aRow[i]);
      // Each row's property array is an allocation of its own, freed right after the callback,
      // which must copy what it wants to keep.
      freeBuffer(rows->aRow[i].lpProps);
    }
    freeBuffer(rows);
    if (count == 0) break;
  }
}

const SPropValue* MapiClient::find(const SRow& row, ULONG tag) {
  // The whole tag is compared, type included, so a column that came back as PT_ERROR is not found.
  // The result points into the row and dies with it.
  for (ULONG i = 0; i < row.cValues; ++i)
    if (row.lpProps[i].ulPropTag == tag) return &row.lpProps[i];
  return nullptr;
}

std::string MapiClient::hex(const SBinary& bin) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (ULONG i = 0; i < bin.cb; ++i) {
    out += digits[bin.lpb[i] >> 4];
    out += digits[bin.lpb[i] & 15];
  }
  return out;
}

std::vector<BYTE> MapiClient::unhex(const std::string& text) {
  std::vector<BYTE> out;
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // "3F" gives 3 * 16 + 15 = 63; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(BYTE(digit(text[i]) * 16 + digit(text[i + 1])));
  return out;
}

std::string MapiClient::text(IMAPIProp* object, ULONG tag) {
  SizedSPropTagArray<1> tags;
  tags.aulPropTag[0] = tag;
  ULONG count = 0;
  SPropValue* values = nullptr;
  if (FAILED(object->GetProps(tags.get(), 0, &count, &values))) return "<failed>";
  // A property the object lacks comes back with its tag's type changed to PT_ERROR, so the tags
  // differ.
  std::string out = values[0].ulPropTag == tag ? values[0].Value.lpszA : "<missing>";
  freeBuffer(values);
  return out;
}

std::string MapiClient::readStream(IStream* stream) {
  std::string out;
  char block[4096];
  for (;;) {
    ULONG read = 0;
    if (FAILED(stream->Read(block, sizeof block, &read)) || read == 0) break;
    out.append(block, read);
  }
  return out;
}

IUnknown* MapiClient::openById(const std::string& entryHex, const std::string& storeHex, ULONG* type) {
  const std::vector<BYTE> storeId = unhex(storeHex);
  IMsgStore* store = nullptr;
  if (FAILED(session->OpenMsgStore(0, ULONG(storeId.size()), reinterpret_cast<const ENTRYID*>(storeId.data()),
                                   nullptr, 0x89, &store)))
    return nullptr;
  const std::vector<BYTE> entryId = unhex(entryHex);
  IUnknown* object = nullptr;
  ULONG objType = 0;
  const HRESULT hr = store->OpenEntry(ULONG(entryId.size()), reinterpret_cast<const ENTRYID*>(entryId.data()),
                                      nullptr, MAPI_DEFERRED_ERRORS, &objType, &object);
  store->Release();
  // Written even when OpenEntry failed, but left alone when the store did not open.
  if (type) *type = objType;
  return SUCCEEDED(hr) ? object : nullptr;
}

}  // namespace mailtest
