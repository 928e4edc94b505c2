// The stores of a profile walked as the mail and PIM sessions walk them:
// stores, special folders, hierarchies, contents in batches, envelopes,
// recipients, bodies, attachments and the status row.
#include "mapiclient.h"
#include "platform/mail/provider.h"
#include "platform/mail/testing/mailfixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

namespace {

using mailtest::MapiClient;

// Both ids are kept as hex text because the table row they come from is freed after its callback;
// openItem hands them back to openById later.
struct Item {
  std::string messageClass;
  std::string entryHex;
  std::string storeHex;
};

// What a walk saw: folder paths (display names joined by "/") and the items
// of each folder.
struct Walk {
  std::vector<std::string> folders;
  // A key is made only when a first message is pushed, so an empty folder appears in folders but
  // has no entry here, and at() throws for it. Each vector keeps the order of the contents table.
  std::map<std::string, std::vector<Item>> items;
};

class MapiWalkTest : public ::testing::Test {
 protected:
  void SetUp() override { client = std::make_unique<MapiClient>(mailtest::libraryPath()); }
  // The client is destroyed before the count is read, so its destructor has run by then. A test
  // must therefore free each property buffer and finish with its tables before it ends, or this
  // check fails it.
  void TearDown() override {
    client.reset();
    EXPECT_EQ(mapi::liveBufferChains(), 0u) << "a buffer chain was not freed";
  }

  // The stores' entry ids, in table order.
  std::vector<std::vector<BYTE>> stores() {
    // The id bytes are copied into vectors because readTable frees the values of each row once the
    // callback returns.
    IMAPITable* table = nullptr;
    EXPECT_EQ(client->session->GetMsgStoresTable(0, &table), S_OK);
    std::vector<std::vector<BYTE>> out;
    client->readTable(table, {PR_ENTRYID}, [&](const SRow& row) {
      const SPropValue* id = MapiClient::find(row, PR_ENTRYID);
      // A fatal assertion inside the lambda leaves only the lambda: the failure is recorded, the
      // row adds nothing, and the reading of the table goes on.
      ASSERT_NE(id, nullptr);
      out.emplace_back(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
    });
    table->Release();
    return out;
  }

  // A failed open is recorded but does not stop the test, so callers check the result for null. A
  // store that is returned belongs to the caller, who must release it.
  IMsgStore* openStore(const std::vector<BYTE>& id) {
    IMsgStore* store = nullptr;
    EXPECT_EQ(client->session->OpenMsgStore(0, ULONG(id.size()), reinterpret_cast<const ENTRYID*>(id.data()),
                                            nullptr, 0x89, &store),
              S_OK);
    return store;
  }

  // Lists the folder itself, then its messages, then goes down into each child in hierarchy order,
  // so a parent stands before its children in the walk. The folder is only borrowed; whoever
  // opened it releases it. A fatal assertion ends this level alone, and the caller's loop carries
  // on.
  void walkFolder(IMAPIFolder* folder, const std::string& parent, const std::set<std::string>& skip, Walk& walk) {
    // The first call passes an empty parent, so a root named Inbox gives "/Inbox" and its child
    // Projects gives "/Inbox/Projects".
    const std::string path = parent + "/" + client->text(folder, PR_DISPLAY_NAME_A);
    walk.folders.push_back(path);
    IMAPITable* contents = nullptr;
    ASSERT_EQ(folder->GetContentsTable(MAPI_DEFERRED_ERRORS, &contents), S_OK);
    client->readTable(contents, {PR_ENTRYID, PR_MESSAGE_CLASS_A, PR_STORE_ENTRYID}, [&](const SRow& row) {
      const SPropValue* id = MapiClient::find(row, PR_ENTRYID);
      const SPropValue* cls = MapiClient::find(row, PR_MESSAGE_CLASS_A);
      const SPropValue* store = MapiClient::find(row, PR_STORE_ENTRYID);
      ASSERT_TRUE(id && cls && store) << path;
      // 510 bytes is the longest message id that passes. Ids of folders and stores are not held to
      // this limit here.
      EXPECT_LT(id->Value.bin.cb, 511u);
      walk.items[path].push_back({cls->Value.lpszA, MapiClient::hex(id->Value.bin), MapiClient::hex(store->Value.bin)});
    });
    contents->Release();
    IUnknown* object = nullptr;
    ASSERT_EQ(folder->OpenProperty(PR_CONTAINER_HIERARCHY, &IID_IMAPITable, 0, MAPI_DEFERRED_ERRORS, &object), S_OK);
    auto* hierarchy = static_cast<IMAPITable*>(object);
    // The child ids are gathered first so that the hierarchy table is released before the
    // recursion, and no table stays open while deeper levels are walked.
    std::vector<std::vector<BYTE>> children;
    client->readTable(hierarchy, {PR_ENTRYID}, [&](const SRow& row) {
      const SPropValue* id = MapiClient::find(row, PR_ENTRYID);
      ASSERT_NE(id, nullptr);
      children.emplace_back(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
    });
    hierarchy->Release();
    for (const auto& child : children) {
      ULONG type = 0;
      IUnknown* sub = nullptr;
      ASSERT_EQ(folder->OpenEntry(ULONG(child.size()), reinterpret_cast<const ENTRYID*>(child.data()), nullptr,
                                  MAPI_DEFERRED_ERRORS, &type, &sub),
                S_OK);
      // OpenEntry hands out a bare IUnknown, and the cast below is valid only for a folder, so the
      // type is asserted first.
      ASSERT_EQ(type, MAPI_FOLDER);
      auto* subfolder = static_cast<IMAPIFolder*>(sub);
      SizedSPropTagArray<1> tags;
      tags.aulPropTag[0] = PR_ENTRYID;
      ULONG count = 0;
      SPropValue* values = nullptr;
      ASSERT_EQ(subfolder->GetProps(tags.get(), 0, &count, &values), S_OK);
      // The skip test compares the id that the opened folder reports about itself, not the one
      // from the table row. It works only while that id is byte for byte the one the store gives
      // in its special folder properties.
      const std::string hex = MapiClient::hex(values[0].Value.bin);
      client->freeBuffer(values);
      // A skipped folder loses its whole subtree: neither its path nor anything beneath it is
      // recorded. The test is made on children only, so the root of a store is listed without
      // being checked.
      if (!skip.count(hex)) walkFolder(subfolder, path, skip, walk);
      subfolder->Release();
    }
  }

  // The walk of the mail session: every store from its IPM subtree, never
  // into the outbox, the wastebasket, the favorites, nor into the public
  // folders unless they are enabled.
  Walk walkAll(bool publicFolders) {
    Walk walk;
    for (const auto& id : stores()) {
      IMsgStore* store = openStore(id);
      if (!store) continue;
      SizedSPropTagArray<5> tags;
      // The order matters: the code below reads index 0 as the subtree and index 3 as the
      // favorites, since GetProps returns values in the order of the tags asked for.
      const ULONG wanted[] = {PR_IPM_SUBTREE_ENTRYID, PR_IPM_OUTBOX_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID,
                              PR_IPM_FAVORITES_ENTRYID, PR_IPM_PUBLIC_FOLDERS_ENTRYID};
      std::copy(std::begin(wanted), std::end(wanted), tags.aulPropTag);
      ULONG count = 0;
      SPropValue* values = nullptr;
      // The warning is the expected result, because each store is to lack the favorites property.
      // GetProps still returns all five slots then, with the type of a missing one replaced by
      // PT_ERROR.
      EXPECT_EQ(store->GetProps(tags.get(), 0, &count, &values), MAPI_W_ERRORS_RETURNED);
      EXPECT_EQ(count, 5u);
      std::set<std::string> skip;
      // Starts at 1 because slot 0 holds the subtree, which is where the walk begins and not a
      // folder to skip.
      for (ULONG i = 1; i < count; ++i) {
        const ULONG tag = values[i].ulPropTag;
        // Whole tags are compared, type included. A missing property carries PT_ERROR in its tag
        // and so matches none of these, which keeps its error code from being read as a binary id.
        if (tag == PR_IPM_OUTBOX_ENTRYID || tag == PR_IPM_WASTEBASKET_ENTRYID || tag == PR_IPM_FAVORITES_ENTRYID ||
            (tag == PR_IPM_PUBLIC_FOLDERS_ENTRYID && !publicFolders))
          skip.insert(MapiClient::hex(values[i].Value.bin));
      }
      EXPECT_EQ(values[3].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_IPM_FAVORITES_ENTRYID)));
      EXPECT_EQ(values[3].Value.err, MAPI_E_NOT_FOUND);
      // A store without a subtree comes back with an error tag here and is left out of the walk.
      if (values[0].ulPropTag == PR_IPM_SUBTREE_ENTRYID) {
        ULONG type = 0;
        IUnknown* root = nullptr;
        EXPECT_EQ(store->OpenEntry(values[0].Value.bin.cb, reinterpret_cast<const ENTRYID*>(values[0].Value.bin.lpb),
                                   nullptr, MAPI_DEFERRED_ERRORS, &type, &root),
                  S_OK);
        EXPECT_EQ(type, MAPI_FOLDER);
        if (root) {
          walkFolder(static_cast<IMAPIFolder*>(root), "", skip, walk);
          root->Release();
        }
      }
      // The root's id lies inside this buffer, so it is freed only after OpenEntry has used it.
      client->freeBuffer(values);
      store->Release();
    }
    return walk;
  }

  // The index is the position in the folder's contents table. An unknown folder or index makes
  // at() throw, which fails the test. The caller checks the result for null and releases it.
  IMessage* openItem(const Walk& walk, const std::string& folder, size_t index) {
    const Item& item = walk.items.at(folder).at(index);
    ULONG type = 0;
    IUnknown* object = client->openById(item.entryHex, item.storeHex, &type);
    EXPECT_EQ(type, MAPI_MESSAGE);
    return static_cast<IMessage*>(object);
  }

  // The fixture is built before SetUp creates the client, so the profile is in place when the
  // library is loaded and logged on. Being declared first, it is also destroyed last.
  mailtest::ProfileFixture fixture;
  std::unique_ptr<MapiClient> client;
};

TEST_F(MapiWalkTest, StoresListTheMailboxThenThePublicFolders) {
  IMAPITable* table = nullptr;
  ASSERT_EQ(client->session->GetMsgStoresTable(0, &table), S_OK);
  std::vector<std::pair<std::string, bool>> rows;
  // The callback reads values by position, so the order of the columns asked for and the indexes
  // used must be changed together.
  client->readTable(table, {PR_DISPLAY_NAME_A, PR_DEFAULT_STORE}, [&](const SRow& row) {
    rows.emplace_back(row.lpProps[0].Value.lpszA, row.lpProps[1].Value.b != 0);
  });
  table->Release();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::make_pair(std::string("Mailbox - Mail"), true));
  EXPECT_EQ(rows[1], std::make_pair(std::string("Public Folders"), false));
}

// Whole vectors are compared, so the order is checked as well as the names. "/Public Folders" is
// listed even when public folders are off, because it is the root of the second store; only "All
// Public Folders" beneath it is skipped, and Announcements goes with it.
TEST_F(MapiWalkTest, WalkSkipsOutboxTrashAndPublicFoldersUnlessEnabled) {
  const std::vector<std::string> common = {"/Inbox",          "/Inbox/Projects", "/Inbox/Projects/Archive",
                                           "/Inbox/Sent",     "/Inbox/Contacts", "/Inbox/Calendar",
                                           "/Inbox/Tasks",    "/Inbox/Notes",    "/Public Folders"};
  EXPECT_EQ(walkAll(false).folders, common);
  std::vector<std::string> all = common;
  all.insert(all.end(), {"/Public Folders/All Public Folders", "/Public Folders/All Public Folders/Announcements"});
  const Walk walk = walkAll(true);
  EXPECT_EQ(walk.folders, all);
  ASSERT_EQ(walk.items.at("/Public Folders/All Public Folders/Announcements").size(), 1u);
}

TEST_F(MapiWalkTest, InboxClassesTellNotesReportsAndSignedMessagesApart) {
  const Walk walk = walkAll(false);
  std::vector<std::string> classes;
  for (const Item& item : walk.items.at("/Inbox")) classes.push_back(item.messageClass);
  // Other tests open inbox messages by these positions: 0 is the plain message, 1 the one with the
  // PDF, 2 the one with an attached message and 5 the one without a charset. A new fixture message
  // that changes the order breaks them too.
  EXPECT_EQ(classes, (std::vector<std::string>{"IPM.Note", "IPM.Note", "IPM.Note", "REPORT.IPM.NOTE.NDR",
                                               "IPM.Note.SMIME.MultipartSigned", "IPM.Note"}));
  EXPECT_EQ(walk.items.at("/Inbox/Contacts")[0].messageClass, "IPM.Contact");
  EXPECT_EQ(walk.items.at("/Inbox/Calendar")[0].messageClass, "IPM.Appointment");
  EXPECT_EQ(walk.items.at("/Inbox/Tasks")[0].messageClass, "IPM.Task");
  EXPECT_EQ(walk.items.at("/Inbox/Notes")[0].messageClass, "IPM.StickyNote");
}

TEST_F(MapiWalkTest, EnvelopeAndRecipients) {
  const Walk walk = walkAll(false);
  IMessage* message = openItem(walk, "/Inbox", 0);
  ASSERT_NE(message, nullptr);
  SizedSPropTagArray<6> tags;
  const ULONG wanted[] = {PR_CLIENT_SUBMIT_TIME, PR_CREATION_TIME, PR_SENDER_ADDRTYPE_A,
                          PR_SENDER_EMAIL_ADDRESS_A, PR_SENDER_NAME_A, PR_SUBJECT_A};
  std::copy(std::begin(wanted), std::end(wanted), tags.aulPropTag);
  ULONG count = 0;
  SPropValue* v = nullptr;
  // S_OK, not the warning, means that no slot holds an error, so the string pointers below can be
  // read without checking each tag.
  ASSERT_EQ(message->GetProps(tags.get(), 0, &count, &v), S_OK);
  EXPECT_EQ(mapi::provider::unixFromFileTime(v[0].Value.ft), 1772445600);  // 2026-03-02 10:00 UTC
  // Only the presence of the creation time is checked; its value is left open.
  EXPECT_EQ(v[1].ulPropTag, PR_CREATION_TIME);
  EXPECT_STREQ(v[2].Value.lpszA, "SMTP");
  EXPECT_STREQ(v[3].Value.lpszA, "alice@example.org");
  EXPECT_STREQ(v[4].Value.lpszA, "Alice Example");
  EXPECT_STREQ(v[5].Value.lpszA, "Plain message");
  client->freeBuffer(v);

  IMAPITable* recipients = nullptr;
  ASSERT_EQ(message->GetRecipientTable(MAPI_DEFERRED_ERRORS, &recipients), S_OK);
  std::vector<std::string> seen;
  client->readTable(recipients, {PR_ADDRTYPE_A, PR_DISPLAY_NAME_A, PR_EMAIL_ADDRESS_A, PR_RECIPIENT_TYPE},
                    [&](const SRow& row) {
                      // Each row becomes one line of address type, name, address and recipient
                      // type, where 1 is MAPI_TO and 2 is MAPI_CC. Bob is thus a To recipient and
                      // Carol a Cc recipient.
                      seen.push_back(std::string(row.lpProps[0].Value.lpszA) + " " + row.lpProps[1].Value.lpszA +
                                     " " + row.lpProps[2].Value.lpszA + " " +
                                     std::to_string(row.lpProps[3].Value.l));
                    });
  recipients->Release();
  EXPECT_EQ(seen, (std::vector<std::string>{"SMTP Bob Example bob@example.org 1", "SMTP Carol carol@example.org 2"}));

  IUnknown* object = nullptr;
  ASSERT_EQ(message->OpenProperty(PR_BODY_A, &IID_IStream, 0, 0, &object), S_OK);
  EXPECT_EQ(MapiClient::readStream(static_cast<IStream*>(object)), "Hello Bob,\r\nsee you soon.\r\n");
  object->Release();
  message->Release();
}

TEST_F(MapiWalkTest, OnlyMailOutsideSentCarriesReceivedBy) {
  const Walk walk = walkAll(false);
  // True only when both properties exist, as text() gives "<missing>" for one that does not. A
  // false result therefore says that at least one is absent, not that both are.
  auto received = [&](const std::string& folder) {
    IMessage* m = openItem(walk, folder, 0);
    const bool out = client->text(m, PR_RECEIVED_BY_ADDRTYPE_A) != "<missing>" &&
                     client->text(m, PR_RECEIVED_BY_EMAIL_ADDRESS_A) != "<missing>";
    m->Release();
    return out;
  };
  EXPECT_TRUE(received("/Inbox"));
  EXPECT_TRUE(received("/Inbox/Projects"));
  EXPECT_FALSE(received("/Inbox/Sent"));
}

TEST_F(MapiWalkTest, AttachmentsByValueFromZeroWithTheirStreams) {
  const Walk walk = walkAll(false);
  IMessage* message = openItem(walk, "/Inbox", 1);
  ASSERT_NE(message, nullptr);
  IUnknown* body = nullptr;
  ASSERT_EQ(message->OpenProperty(PR_BODY_A, &IID_IStream, 0, 0, &body), S_OK);
  // The accented letter is expected as the two UTF-8 bytes C3 A9. The hex escape ends by itself
  // because the p after it is no hex digit; a letter from a to f there would be taken into the
  // escape.
  EXPECT_EQ(MapiClient::readStream(static_cast<IStream*>(body)), "Here is the r\xc3\xa9port.");
  body->Release();
  IMAPITable* table = nullptr;
  ASSERT_EQ(message->GetAttachmentTable(MAPI_DEFERRED_ERRORS, &table), S_OK);
  std::vector<LONG> numbers;
  client->readTable(table, {PR_ATTACH_NUM}, [&](const SRow& row) { numbers.push_back(row.lpProps[0].Value.l); });
  table->Release();
  // The attachment number from the table is what OpenAttach takes, so this also justifies the
  // literal 0 below.
  ASSERT_EQ(numbers, std::vector<LONG>{0});
  IAttach* attach = nullptr;
  ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_DEFERRED_ERRORS, &attach), S_OK);
  SizedSPropTagArray<5> tags;
  const ULONG wanted[] = {PR_ATTACH_METHOD, PR_ATTACH_MIME_TAG_A, PR_ATTACH_LONG_FILENAME_A, PR_ATTACH_FILENAME_A,
                          PR_DISPLAY_NAME_A};
  std::copy(std::begin(wanted), std::end(wanted), tags.aulPropTag);
  ULONG count = 0;
  SPropValue* v = nullptr;
  // S_OK requires all five properties to exist, so the short file name and the display name are
  // covered although their values are not compared.
  ASSERT_EQ(attach->GetProps(tags.get(), 0, &count, &v), S_OK);
  EXPECT_EQ(v[0].Value.l, ATTACH_BY_VALUE);
  EXPECT_STREQ(v[1].Value.lpszA, "application/pdf");
  EXPECT_STREQ(v[2].Value.lpszA, "report.pdf");
  client->freeBuffer(v);
  IUnknown* stream = nullptr;
  // An attachment held by value offers no structured storage stream, so this request has to fail.
  // The data is then read as a plain stream through PR_ATTACH_DATA_BIN.
  EXPECT_TRUE(FAILED(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IStreamDocfile, 0, 0, &stream)));
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &stream), S_OK);
  EXPECT_EQ(MapiClient::readStream(static_cast<IStream*>(stream)), "%PDF-1.4 test");
  stream->Release();
  attach->Release();
  // One past the last number must give the not-found error. The pointer passed in was already
  // released above and is not used again.
  EXPECT_EQ(message->OpenAttach(1, nullptr, MAPI_DEFERRED_ERRORS, &attach), MAPI_E_NOT_FOUND);
  message->Release();
}

TEST_F(MapiWalkTest, AttachedMessageOpensWithItsOwnAttachment) {
  const Walk walk = walkAll(false);
  IMessage* message = openItem(walk, "/Inbox", 2);
  ASSERT_NE(message, nullptr);
  IAttach* attach = nullptr;
  ASSERT_EQ(message->OpenAttach(0, nullptr, MAPI_DEFERRED_ERRORS, &attach), S_OK);
  SizedSPropTagArray<1> tags;
  tags.aulPropTag[0] = PR_ATTACH_METHOD;
  ULONG count = 0;
  SPropValue* v = nullptr;
  ASSERT_EQ(attach->GetProps(tags.get(), 0, &count, &v), S_OK);
  EXPECT_EQ(v[0].Value.l, ATTACH_EMBEDDED_MSG);
  client->freeBuffer(v);
  IUnknown* object = nullptr;
  // An embedded message is opened through the object property with the message interface, whereas
  // a file attachment is read through the binary property as a stream. The result is a full
  // message, with its own body and attachments.
  ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &object), S_OK);
  attach->Release();
  message->Release();  // the attached message lives on by itself
  auto* inner = static_cast<IMessage*>(object);
  EXPECT_EQ(client->text(inner, PR_SUBJECT_A), "Minutes");
  IUnknown* body = nullptr;
  ASSERT_EQ(inner->OpenProperty(PR_BODY_A, &IID_IStream, 0, 0, &body), S_OK);
  EXPECT_EQ(MapiClient::readStream(static_cast<IStream*>(body)), "The minutes are attached.");
  body->Release();
  IAttach* innerAttach = nullptr;
  ASSERT_EQ(inner->OpenAttach(0, nullptr, 0, &innerAttach), S_OK);
  EXPECT_EQ(client->text(innerAttach, PR_ATTACH_LONG_FILENAME_A), "minutes.txt");
  IUnknown* stream = nullptr;
  ASSERT_EQ(innerAttach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &stream), S_OK);
  EXPECT_EQ(MapiClient::readStream(static_cast<IStream*>(stream)), "1. Budget");
  stream->Release();
  innerAttach->Release();
  inner->Release();
}

TEST_F(MapiWalkTest, EightBitTextWithoutCharsetIsWindows1252) {
  const Walk walk = walkAll(false);
  IMessage* message = openItem(walk, "/Inbox", 5);
  ASSERT_NE(message, nullptr);
  // The euro sign is what tells the character sets apart: Windows-1252 has it at byte 80, while
  // ISO 8859-1 has a control code there. The expected text is UTF-8, where it takes the three
  // bytes E2 82 AC.
  EXPECT_EQ(client->text(message, PR_SUBJECT_A), "Caf\xc3\xa9 \xe2\x82\xac menu");
  EXPECT_EQ(client->text(message, PR_SENDER_NAME_A), "Fran\xc3\xa7ois");
  message->Release();
}

TEST_F(MapiWalkTest, StatusTableHasOneTransportRowFollowingTheOfflineFlag) {
  // Reads the table afresh from the current client on each call, so it can be used again after the
  // client is replaced. Each pair holds the status code (column 2) and the resource type (column
  // 5).
  auto statusOf = [&] {
    IMAPITable* table = nullptr;
    EXPECT_EQ(client->session->GetStatusTable(0, &table), S_OK);
    std::vector<std::pair<LONG, LONG>> rows;
    client->readTable(table,
                      {PR_DISPLAY_NAME_A, PR_PROVIDER_DLL_NAME_A, PR_STATUS_CODE, PR_RESOURCE_FLAGS,
                       PR_RESOURCE_METHODS, PR_RESOURCE_TYPE},
                      [&](const SRow& row) { rows.emplace_back(row.lpProps[2].Value.l, row.lpProps[5].Value.l); });
    table->Release();
    return rows;
  };
  auto rows = statusOf();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, 36);
  // Only the offline bit is tested, so other bits of the status code may change without failing
  // the test.
  EXPECT_EQ(rows[0].first & LONG(STATUS_OFFLINE), 0);
  fixture.profile().offline = true;
  fixture.save();
  // The new client is built before the assignment destroys the old one, so for a moment two are
  // logged on. The profile must be saved before this line.
  client = std::make_unique<MapiClient>(mailtest::libraryPath());  // a new log-on reads the profile
  rows = statusOf();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].first & LONG(STATUS_OFFLINE), 0);
}

TEST_F(MapiWalkTest, ContentsTableComesInBatchesEndingEmpty) {
  const std::string big = fixture.root() + "/Big";
  mailtest::generateMaildir(big, 2100);
  // Replaces the profile's list of maildirs, so the generated one becomes the mailbox, and
  // stores()[0] below opens it.
  fixture.profile().maildirs = {big};
  fixture.save();
  client = std::make_unique<MapiClient>(mailtest::libraryPath());
  IMsgStore* store = openStore(stores()[0]);
  ASSERT_NE(store, nullptr);
  IUnknown* root = nullptr;
  ULONG type = 0;
  // An empty entry id asks for the store's root folder. Its contents table holds the messages of
  // the maildir itself.
  ASSERT_EQ(store->OpenEntry(0, nullptr, nullptr, 0, &type, &root), S_OK);
  IMAPITable* contents = nullptr;
  ASSERT_EQ(static_cast<IMAPIFolder*>(root)->GetContentsTable(0, &contents), S_OK);
  std::vector<size_t> batches;
  size_t withSender = 0;
  client->readTable(contents, {PR_ENTRYID, PR_MESSAGE_CLASS_A, PR_CLIENT_SUBMIT_TIME, PR_SENDER_NAME_A},
                    [&](const SRow& row) {
                      // A row without a sender name would carry an error tag in this slot and not
                      // be counted, so the total of 2100 shows that every row has one.
                      if (row.lpProps[3].ulPropTag == PR_SENDER_NAME_A) ++withSender;
                    },
                    &batches);
  // 2100 rows in batches of 1024 leave 2100 - 2048 = 52 for the third batch, and the fourth, empty
  // one ends the reading.
  EXPECT_EQ(batches, (std::vector<size_t>{1024, 1024, 52, 0}));
  EXPECT_EQ(withSender, 2100u);
  contents->Release();
  root->Release();
  store->Release();
}

TEST_F(MapiWalkTest, ContentsRowsGiveWhatTheOpenedMessageGives) {
  const Walk walk = walkAll(false);
  const std::vector<ULONG> columns = {PR_MESSAGE_CLASS_A,       PR_SUBJECT_A,          PR_CLIENT_SUBMIT_TIME,
                                      PR_SENDER_NAME_A,         PR_SENDER_EMAIL_ADDRESS_A, PR_SENDER_ADDRTYPE_A,
                                      PR_RECEIVED_BY_ADDRTYPE_A, PR_RECEIVED_BY_EMAIL_ADDRESS_A, PR_CREATION_TIME};
  // Turns property values into text so that a table row and an opened message can be compared. A
  // slot that is neither string nor time becomes "error", so a property missing on both sides
  // compares equal whatever the error code.
  auto describe = [](const SPropValue* v, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      const ULONG type = PROP_TYPE(v[i].ulPropTag);
      out.push_back(type == PT_STRING8   ? std::string(v[i].Value.lpszA)
                    : type == PT_SYSTIME ? std::to_string(mapi::provider::unixFromFileTime(v[i].Value.ft))
                                         : "error");
    }
    return out;
  };
  for (const std::string folder : {"/Inbox", "/Inbox/Sent"}) {
    const Item first = walk.items.at(folder).front();
    // The rows of the folder's contents table.
    IMAPIFolder* opened = nullptr;
    {
      mapi::provider::EntryRef ref;
      const std::vector<BYTE> id = MapiClient::unhex(first.entryHex);
      ASSERT_TRUE(mapi::provider::decodeEntryId(id.data(), id.size(), ref));
      // The walk keeps no folder ids, so one is made from the id of the folder's first message:
      // the kind is changed to Folder and the item key cleared, while the store and folder parts
      // stay.
      ref.kind = mapi::provider::EntryKind::Folder;
      ref.item.clear();
      const std::vector<BYTE> folderId = mapi::provider::encodeEntryId(ref);
      // The SBinary only points into folderId, which must outlive the call below. The cast is
      // needed because the structure's pointer is not const.
      SBinary bin{ULONG(folderId.size()), const_cast<BYTE*>(folderId.data())};
      opened = static_cast<IMAPIFolder*>(client->openById(MapiClient::hex(bin), first.storeHex));
    }
    ASSERT_NE(opened, nullptr);
    IMAPITable* contents = nullptr;
    ASSERT_EQ(opened->GetContentsTable(0, &contents), S_OK);
    std::vector<std::vector<std::string>> rows;
    std::vector<ULONG> withId = columns;
    // The entry id is put in front of the compared columns, which is why the callback starts at
    // lpProps + 1.
    withId.insert(withId.begin(), PR_ENTRYID);
    client->readTable(contents, withId, [&](const SRow& row) { rows.push_back(describe(row.lpProps + 1, columns.size())); });
    contents->Release();
    opened->Release();
    // Row i is compared with walked item i, so the counts must agree and both readings of the
    // table must come in the same order.
    ASSERT_EQ(rows.size(), walk.items.at(folder).size());
    for (size_t i = 0; i < rows.size(); ++i) {
      IMessage* message = openItem(walk, folder, i);
      ASSERT_NE(message, nullptr);
      // Builds an SPropTagArray by hand: a count followed by the tags. The nine columns need ten
      // ULONGs, the first of them holding 9.
      std::vector<ULONG> tags(columns.size() + 1);
      tags[0] = ULONG(columns.size());
      std::copy(columns.begin(), columns.end(), tags.begin() + 1);
      ULONG count = 0;
      SPropValue* v = nullptr;
      // A warning is accepted here, since messages in Sent lack received-by properties and
      // GetProps then returns errors in some slots.
      ASSERT_TRUE(SUCCEEDED(message->GetProps(reinterpret_cast<SPropTagArray*>(tags.data()), 0, &count, &v)));
      EXPECT_EQ(rows[i], describe(v, count)) << folder << " " << i;
      client->freeBuffer(v);
      message->Release();
    }
  }
}

// Maildir++ needs no parent for a nested folder name, and servers make such
// folders: each one is walked under its nearest ancestor that is a Maildir,
// named with the parts of the missing ones, and every message is found.
TEST_F(MapiWalkTest, NestedFoldersAreWalkedWhetherTheirParentsExistOrNot) {
  struct Layout {
    const char* name;
    std::vector<std::string> maildirs;  // Maildir++ folders made, one message each
    std::vector<std::string> plain;     // folders of the root that are no Maildir
    std::vector<std::string> walked;    // mail folders the walk reaches, in order
  };
  // With ".A" and ".A.B.C" present, the nearest Maildir above the second is ".A", so the rest of
  // its name stays joined as "/Inbox/A/B.C". Without ".A", ".A.B" hangs under the inbox as "A.B"
  // and ".A.B.C" goes beneath it as "C". Names with an empty part, such as ".Bad..Name" or
  // ".Trailing.", are not walked at all.
  const Layout layouts[] = {
      {"parent present", {".Lists", ".Lists.Newsletters"}, {}, {"/Inbox/Lists", "/Inbox/Lists/Newsletters"}},
      {"parent absent", {".Archive.2025", ".Lists.Newsletters"}, {}, {"/Inbox/Archive.2025", "/Inbox/Lists.Newsletters"}},
      {"parent no Maildir", {".Lists.Newsletters"}, {".Lists"}, {"/Inbox/Lists.Newsletters"}},
      {"two levels missing", {".Archive.2025.Q1"}, {}, {"/Inbox/Archive.2025.Q1"}},
      {"middle missing", {".A", ".A.B.C"}, {}, {"/Inbox/A", "/Inbox/A/B.C"}},
      {"top missing", {".A.B", ".A.B.C", ".A.D"}, {}, {"/Inbox/A.B", "/Inbox/A.B/C", "/Inbox/A.D"}},
      {"empty parts", {".Ok", ".Bad..Name", ".Trailing."}, {}, {"/Inbox/Ok"}},
  };
  // The walk also lists these folders for each layout, so they are taken out of both the paths and
  // the message count.
  const std::set<std::string> pim = {"/Inbox/Contacts", "/Inbox/Calendar", "/Inbox/Tasks", "/Inbox/Notes"};
  int n = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Each layout gets its own root, so folders made for one cannot show up in the next.
    const std::string root = fixture.root() + "/Nested" + std::to_string(++n);
    mailtest::generateMaildir(root, 1);
    for (const std::string& folder : layout.maildirs) mailtest::generateMaildir(root + "/" + folder, 1);
    for (const std::string& folder : layout.plain) std::filesystem::create_directories(root + "/" + folder);
    fixture.profile().maildirs = {root};
    fixture.save();
    client = std::make_unique<MapiClient>(mailtest::libraryPath());
    const Walk walk = walkAll(false);
    std::vector<std::string> walked;
    size_t messages = 0;
    for (const std::string& folder : walk.folders) {
      // The trailing slash keeps the inbox itself out of this list; the test below has none, so
      // that the inbox's own message is counted.
      if (folder.rfind("/Inbox/", 0) == 0 && !pim.count(folder)) walked.push_back(folder);
      if (folder.rfind("/Inbox", 0) == 0 && !pim.count(folder) && walk.items.count(folder))
        messages += walk.items.at(folder).size();
    }
    EXPECT_EQ(walked, layout.walked);
    // One message for each walked folder plus the one in the root. For "parent present" that is 2
    // + 1 = 3. For "empty parts" it is 1 + 1 = 2, although four messages were generated.
    EXPECT_EQ(messages, layout.walked.size() + 1);
  }
}

}  // namespace

// Messages in cur/ are found by their key however often they are opened,
// also after their flags (and so their file names) change, and not after
// they left.
TEST(MapiCurFolderTest, MessagesAreFoundByKeyAfterTheirFlagsChange) {
  mailtest::ProfileFixture fixture;
  MapiClient client(mailtest::libraryPath());
  const mapi::Profile profile = mapi::Profile::read();
  // The session data is loaded here only to learn the key of the first store, from which the test
  // encodes its ids itself. The messages are opened through the client.
  auto data = mapi::provider::SessionData::fromProfile(profile);
  const auto& store = data->stores[0];
  SBinary storeId{};
  const std::vector<BYTE> storeBytes =
      mapi::provider::encodeEntryId({mapi::provider::EntryKind::Store, store.key, {}, {}});
  storeId = {ULONG(storeBytes.size()), const_cast<BYTE*>(storeBytes.data())};
  // The item is named by the part of its file name before ":2,", which holds no flags, so the id
  // stays the same when the flags change.
  const std::vector<BYTE> itemBytes =
      mapi::provider::encodeEntryId({mapi::provider::EntryKind::Item, store.key, "", "1001.pdf"});
  const SBinary itemId{ULONG(itemBytes.size()), const_cast<BYTE*>(itemBytes.data())};
  // Opens the message anew on each call, with the same client throughout, so the renames below
  // happen under a session that has already found it.
  auto subject = [&]() -> std::string {
    ULONG type = 0;
    IUnknown* object = client.openById(MapiClient::hex(itemId), MapiClient::hex(storeId), &type);
    if (!object) return "<not found>";
    const std::string text = client.text(static_cast<IMessage*>(object), PR_SUBJECT_A);
    object->Release();
    return text;
  };
  const std::string cur = fixture.maildir() + "/cur/";
  EXPECT_EQ(subject(), "The report");
  EXPECT_EQ(subject(), "The report");
  // Adds the flagged mark F beside the seen mark S, as a mail reader would. The file name changes
  // but the key "1001.pdf" does not.
  std::filesystem::rename(cur + "1001.pdf:2,S", cur + "1001.pdf:2,FS");
  EXPECT_EQ(subject(), "The report");
  // Moves the file out of cur/ altogether. The session has opened it several times by now, and
  // must still report it as not found.
  std::filesystem::rename(cur + "1001.pdf:2,FS", fixture.root() + "/gone");
  EXPECT_EQ(subject(), "<not found>");
}
