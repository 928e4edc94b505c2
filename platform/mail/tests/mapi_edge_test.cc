// What the layer refuses: a log-on before MAPIInitialize, calls after
// Logoff, identifiers that are not its own, writing; and the allocator's
// chains.
#include "mapiclient.h"
#include "platform/mail/provider.h"
#include "platform/mail/testing/mailfixture.h"
#include "runtime/testing/peakmemory.h"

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

// A received message that nests attached messages as deep as the parser
// goes, around one large leaf, costs a small multiple of its size, is cut
// at a depth and says that it was read in part.
TEST(MapiEdgeTest, DeeplyNestedAttachedMessagesAreReadOnceAndMarkedPartial) {
  mailtest::ProfileFixture fixture;
  const std::string path = fixture.maildir() + "/cur/nested:2,S";
  std::string text;
  for (int i = 0; i < 600; ++i)
    text += "From: a@b\nSubject: deep " + std::to_string(i) + "\nMIME-Version: 1.0\nContent-Type: message/rfc822\n\n";
  text += "From: a@b\nSubject: leaf\nContent-Type: text/plain\n\n" + std::string(1 << 20, 'x') + "\n";
  mailtest::ProfileFixture::write(path, text);

  mapi::provider::initMime();
  const mapi::provider::Store store{false, true, fixture.maildir(), "Mail", {}, {}, {}, {}, {}};
  memtest::resetPeak();
  const long before = memtest::peakKb();
  ASSERT_GT(before, 0);
  auto data = mapi::provider::readMailMessage(store, "", {"nested", path});
  const long grown = memtest::peakKb() - before;
  ASSERT_TRUE(data);
  EXPECT_LT(grown, long(16 * text.size() / 1024)) << "kB over a file of " << text.size() / 1024 << " kB";

  int depth = 0;
  for (const mapi::provider::MessageData* level = data.get(); !level->attachments.empty(); ++depth) {
    ASSERT_TRUE(level->attachments[0].embedded);
    // Only the outermost attached message keeps its bytes, to be saved as a file.
    EXPECT_EQ(level->attachments[0].data.empty(), depth > 0) << depth;
    level = level->attachments[0].embedded.get();
  }
  EXPECT_LT(depth, 64);
  const mapi::provider::Value* partial = mapi::provider::lookup(data->props, PR_READ_IN_PART);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->l, 1);

  // An ordinary message with an attached one is whole.
  const std::string small = fixture.maildir() + "/cur/small:2,S";
  mailtest::ProfileFixture::write(small, "From: a@b\nSubject: carrier\nContent-Type: message/rfc822\n\n"
                                         "From: c@d\nSubject: inner\n\nhello\n");
  auto whole = mapi::provider::readMailMessage(store, "", {"small", small});
  ASSERT_TRUE(whole);
  EXPECT_EQ(mapi::provider::lookup(whole->props, PR_READ_IN_PART), nullptr);
  ASSERT_EQ(whole->attachments.size(), 1u);
  EXPECT_FALSE(whole->attachments[0].data.empty());
}

}  // namespace
