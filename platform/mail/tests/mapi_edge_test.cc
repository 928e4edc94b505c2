// What the layer refuses: a log-on before MAPIInitialize, calls after
// Logoff, identifiers that are not its own, writing; and the allocator's
// chains.
#include "mapiclient.h"
#include "platform/mail/testing/mailfixture.h"

#include <gtest/gtest.h>

namespace {

using mailtest::MapiClient;

TEST(MapiEdgeTest, LogonNeedsMapiInitialize) {
  mailtest::ProfileFixture fixture;
  IMAPISession* session = reinterpret_cast<IMAPISession*>(0x1);
  EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, 0x8063, &session), MAPI_E_NOT_INITIALIZED);
  EXPECT_EQ(session, nullptr);
}

TEST(MapiEdgeTest, ForeignIdentifiersWritingAndLoggedOffSessionsAreRefused) {
  mailtest::ProfileFixture fixture;
  MapiClient client(mailtest::libraryPath());
  const BYTE garbage[] = {0, 0, 0, 0, 'X', 'Y', 'Z', 1, 'S', 1, 2, 3, 4, 5, 6, 7, 8};
  IMsgStore* store = nullptr;
  EXPECT_EQ(client.session->OpenMsgStore(0, sizeof garbage, reinterpret_cast<const ENTRYID*>(garbage), nullptr,
                                         0x89, &store),
            MAPI_E_INVALID_ENTRYID);
  EXPECT_EQ(client.session->OpenMsgStore(0, 3, reinterpret_cast<const ENTRYID*>(garbage), nullptr, 0x89, &store),
            MAPI_E_INVALID_ENTRYID);

  IMAPITable* table = nullptr;
  ASSERT_EQ(client.session->GetMsgStoresTable(0, &table), S_OK);
  std::vector<BYTE> id;
  client.readTable(table, {PR_ENTRYID}, [&](const SRow& row) {
    if (id.empty()) id.assign(row.lpProps[0].Value.bin.lpb, row.lpProps[0].Value.bin.lpb + row.lpProps[0].Value.bin.cb);
  });
  table->Release();
  EXPECT_EQ(client.session->OpenMsgStore(0, ULONG(id.size()), reinterpret_cast<const ENTRYID*>(id.data()), nullptr,
                                         0x89 | MDB_WRITE, &store),
            MAPI_E_NO_ACCESS);
  ASSERT_EQ(client.session->OpenMsgStore(0, ULONG(id.size()), reinterpret_cast<const ENTRYID*>(id.data()), nullptr,
                                         0x89, &store),
            S_OK);
  // A folder name that climbs out of the store opens nothing.
  std::vector<BYTE> climbing(id.begin(), id.end());
  climbing[8] = 'F';
  const std::string name = "./../../etc";
  climbing.insert(climbing.end(), name.begin(), name.end());
  climbing.push_back(0);
  ULONG type = 0;
  IUnknown* object = nullptr;
  EXPECT_EQ(store->OpenEntry(ULONG(climbing.size()), reinterpret_cast<const ENTRYID*>(climbing.data()), nullptr, 0,
                             &type, &object),
            MAPI_E_NOT_FOUND);
  EXPECT_EQ(object, nullptr);
  store->Release();

  ASSERT_EQ(client.session->Logoff(0, 0, 0), S_OK);
  EXPECT_EQ(client.session->GetMsgStoresTable(0, &table), MAPI_E_LOGON_FAILED);
  EXPECT_EQ(client.session->GetStatusTable(0, &table), MAPI_E_LOGON_FAILED);
}

TEST(MapiEdgeTest, OneFreeOfTheFirstBlockFreesTheWholeChain) {
  const size_t before = mapi::liveBufferChains();
  void* root = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(16, &root), S_OK);
  void* more = nullptr;
  ASSERT_EQ(MAPIAllocateMore(32, root, &more), S_OK);
  void* evenMore = nullptr;
  ASSERT_EQ(MAPIAllocateMore(64, more, &evenMore), S_OK);  // chained through a later block
  EXPECT_EQ(mapi::liveBufferChains(), before + 1);
  // A block that is not a chain's first frees nothing.
  EXPECT_NE(MAPIFreeBuffer(more), ULONG(S_OK));
  EXPECT_EQ(mapi::liveBufferChains(), before + 1);
  EXPECT_EQ(MAPIFreeBuffer(root), ULONG(S_OK));
  EXPECT_EQ(mapi::liveBufferChains(), before);
  EXPECT_EQ(MAPIFreeBuffer(nullptr), ULONG(S_OK));
}

}  // namespace
