// A client of the layer's library as the sessions are: it loads the
// library by path and calls it only through the entry points it looks up.
#pragma once

#include "platform/mail/mapi.h"
#include "platform/win/module.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mailtest {

struct MapiClient {
  explicit MapiClient(const std::string& library);
  ~MapiClient();
  MapiClient(const MapiClient&) = delete;
  MapiClient& operator=(const MapiClient&) = delete;

  // Reads a table in batches of 1024 rows up to the empty batch, freeing
  // each row's values and each batch; `batches` receives the batch sizes.
  void readTable(IMAPITable* table, std::vector<ULONG> columns, const std::function<void(const SRow&)>& each,
                 std::vector<size_t>* batches = nullptr);
  static const SPropValue* find(const SRow& row, ULONG tag);
  static std::string hex(const SBinary& bin);
  static std::vector<BYTE> unhex(const std::string& text);
  // A PT_STRING8 property, "<missing>" when the object has none.
  std::string text(IMAPIProp* object, ULONG tag);
  static std::string readStream(IStream* stream);
  // Opens an entry by its hex identifiers as the sessions do.
  IUnknown* openById(const std::string& entryHex, const std::string& storeHex, ULONG* type = nullptr);

  HMODULE module = nullptr;
  LPMAPIINITIALIZE initialize = nullptr;
  LPMAPIUNINITIALIZE uninitialize = nullptr;
  LPMAPILOGONEX logonEx = nullptr;
  LPMAPIFREEBUFFER freeBuffer = nullptr;
  IMAPISession* session = nullptr;
};

}  // namespace mailtest
