// The Outlook roads over the mail layer's object model and a profile of
// local stores: items shown through their copies, occurrences of a weekly
// series (a moved one through the exceptions), retries of refused calls,
// the texts of the failures, and "mailto:" for a contact.
#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "platform/com/testing/sessionenv.h"
#include "platform/mail/provider.h"
#include "platform/mail/testing/mailfixture.h"
#include "platform/win/module.h"
#include "runtime/datetime.h"
#include "runtime/document.h"
#include "runtime/files.h"
#include "shell/outlook.h"
#include "shell/shellcommon.h"

#include <gtest/gtest.h>
#include <libical/ical.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace qorshell {
namespace {

namespace fs = std::filesystem;

// Folders of the program's own: logs, pipes and named objects.
const auto* const session =
    ::testing::AddGlobalTestEnvironment(new bustest::SessionEnvironment("shell-outlook"));

std::mutex standInLock;
std::map<std::string, std::string> records;  // key -> document record XML
std::string repository;

// Builds the record through CLumoraDocument itself, so the code under test parses the XML that
// this class writes. In these tests type 1 is a contact, 2 an event, 4 a note and 8 a task.
std::string record(const std::string& key, const std::string& id, int type) {
  CLumoraDocument document(key);
  document.setProperty("item-id", id);
  document.setProperty("item-type", std::to_string(type));
  return document.getXML().str();
}

// Hands out the records of PIM items by key; a key without a record gives E_INVALIDARG.
class CStandInPimStore : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CStandInPimStore>,
                         public IDispatchImpl<IPimStoreAccessor, &IID_IPimStoreAccessor, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CStandInPimStore)
  COM_INTERFACE_ENTRY(IPimStoreAccessor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT get(BSTR key, BSTR* xml) override {
    std::lock_guard<std::mutex> hold(standInLock);
    auto it = records.find(key);
    if (it == records.end()) return E_INVALIDARG;
    *xml = it->second;
    return S_OK;
  }
  HRESULT getContactsModifiedCount(LONG*) override { return E_NOTIMPL; }
  HRESULT getContactsXML(BSTR*) override { return E_NOTIMPL; }
  HRESULT getTotalItemCount(LONG*) override { return E_NOTIMPL; }
};

class CStandInSystemProperties
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CStandInSystemProperties>,
      public IDispatchImpl<IqorProperties, &IID_IqorProperties, &LIBID_QORLUMORASVCLib> {
 public:
  BEGIN_COM_MAP(CStandInSystemProperties)
  COM_INTERFACE_ENTRY(IqorProperties)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT getXPath(BSTR xpath, VARIANT, VARIANT* value) override {
    if (xpath != "/*/repository/user/@location") return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(standInLock);
    *value = _variant_t(repository);
    return S_OK;
  }
  HRESULT setXPath(BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT getApplicationDataPath(BSTR*) override { return E_NOTIMPL; }
  HRESULT getExecutableDirectoryPath(BSTR*) override { return E_NOTIMPL; }
  HRESULT getTempPath(BSTR*) override { return E_NOTIMPL; }
};

class CStandInMailStore : public CComObjectRootEx<CComMultiThreadModel>,
                          public CComCoClass<CStandInMailStore>,
                          public IDispatchImpl<IMailStoreAccessor, &IID_IMailStoreAccessor, &LIBID_QORMonitor> {
 public:
  BEGIN_COM_MAP(CStandInMailStore)
  COM_INTERFACE_ENTRY(IMailStoreAccessor)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()
  HRESULT get(BSTR key, BSTR* xml) override {
    std::lock_guard<std::mutex> hold(standInLock);
    auto it = records.find(key);
    if (it == records.end()) return E_INVALIDARG;
    *xml = it->second;
    return S_OK;
  }
  HRESULT getTotalMessageCount(LONG*) override { return E_NOTIMPL; }
};

// Leaves the class registered until the process ends, since the cookie is not kept; SetUp
// therefore calls it from a static initializer.
template <class T>
void serve(const CLSID& clsid) {
  DWORD cookie = 0;
  IClassFactory* factory = CComClassFactory::create(&T::_CreateInstance);
  ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  factory->Release();
}

// Writes two upper-case digits per byte, the high half first: 0x4F gives 4 and 15, so "4F".
std::string hex(const std::vector<BYTE>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (BYTE b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class OutlookRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    HMODULE module = LoadLibraryExW(mailtest::libraryPath().c_str(), nullptr, 0);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    static const bool served = [] {
      serve<CStandInPimStore>(CLSID_PimStoreAccessor);
      serve<CStandInMailStore>(CLSID_MailStoreAccessor);
      serve<CStandInSystemProperties>(CLSID_SystemProperties);
      return true;
    }();
    (void)served;
    {
      std::lock_guard<std::mutex> hold(standInLock);
      // Only the path is set; the folder is not made here, and the copies are later expected in
      // its "temp" folder.
      repository = fixture_.root() + "/repository";
      records.clear();
    }
    // Keeps caption, type and text in one string, so a comparison checks all three. A type of 16
    // is the error icon with a single OK button. The lock is there because a box may be shown from
    // a daemon's worker thread.
    desktop().messageBox = [this](const std::string& text, const std::string& caption, UINT type) {
      std::lock_guard<std::mutex> hold(lock_);
      boxes_.push_back(caption + "|" + std::to_string(type) + "|" + text);
      return IDOK;
    };
    desktop().shellExecuteEx = [this](SHELLEXECUTEINFOW* info) {
      std::lock_guard<std::mutex> hold(lock_);
      opened_.push_back(info->lpFile);
      return TRUE;
    };
    desktop().shellExecute = [this](const char* verb, const char* file) {
      std::lock_guard<std::mutex> hold(lock_);
      opened_.push_back(std::string(verb) + " " + file);
      // ShellExecute reports success by a value above 32, so 42 counts as opened.
      return reinterpret_cast<HINSTANCE>(intptr_t(42));
    };
  }
  void TearDown() override {
    // Clears refusals that were armed but not used up; otherwise they would hit the object model
    // calls of the next test.
    mapi::refuseObjectModelCalls(0, S_OK);
    resetDesktop();
  }

  // Builds an item id as the records hold it: the item's entry id in hex, the optional suffix, a
  // bar, a middle field, a bar, and the store's entry id in hex. The suffix carries the
  // occurrence, such as ";0", and so must stand before the first bar.
  std::string id(const std::string& folder, const std::string& key, const std::string& suffix = {}) {
    // The profile is read anew and its first store taken, so the fixture's profile must have at
    // least one store.
    const auto data = mapi::provider::SessionData::fromProfile(mapi::Profile::read());
    const auto& store = data->stores[0];
    using mapi::provider::EntryKind;
    return hex(mapi::provider::encodeEntryId({EntryKind::Item, store.key, folder, key})) + suffix +
           "|anything|" + hex(mapi::provider::encodeEntryId({EntryKind::Store, store.key, {}, {}}));
  }

  void stub(const std::string& key, const std::string& itemId, int type) {
    std::lock_guard<std::mutex> hold(standInLock);
    records[key] = record(key, itemId, type);
  }

  // Goes through CMapiDateTime, so that the occurrence in an id is counted in the same minutes as
  // that class counts them.
  static uint32_t minutes(int y, int m, int d, int h, int min) {
    return uint32_t(CMapiDateTime(y, m, d, h, min, 0).toMinutes());
  }

  mailtest::ProfileFixture fixture_;
  std::mutex lock_;
  std::vector<std::string> boxes_, opened_;
};

TEST_F(OutlookRoads, AStoredMessageOpensAsACopyOfItsFile) {
  {
    std::lock_guard<std::mutex> hold(standInLock);
    CLumoraDocument message(std::string("m1"));
    message.setProperty("message-id", id("", "1000.plain"));
    records["m1"] = message.getXML().str();
    CLumoraDocument foreign(std::string("m2"));
    // An ordinary Internet message id has no bars and no entry ids, so it must be refused with a
    // text and not looked up.
    foreign.setProperty("message-id", "<local@x.test>");
    records["m2"] = foreign.getXML().str();
  }
  openMessageThroughOutlook("m1");
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(fs::path(opened_[0]).extension(), ".eml");
  EXPECT_EQ(fileText(opened_[0]), fileText(fixture_.maildir() + "/new/1000.plain"));

  openMessageThroughOutlook("m2");
  EXPECT_EQ(boxes_, std::vector<std::string>{"Brevimark Lumora|16|This is not a Microsoft Outlook message."});
}

TEST_F(OutlookRoads, AContactATaskAndANoteOpenAsCopies) {
  stub("c1", id("#Contacts", "jane.vcf"), 1);
  stub("t1", id("#Tasks", "taxes.ics"), 8);
  stub("n1", id("#Notes", "shopping.ics"), 4);
  // The key is the file name without folder and extension, so "/stubs/c1.qzcontact" leads to the
  // record "c1". No such file has to exist.
  for (const char* key : {"/stubs/c1.qzcontact", "/stubs/t1.qztask", "/stubs/n1.qznote"}) openPim(key);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  ASSERT_EQ(opened_.size(), 3u);
  EXPECT_EQ(fs::path(opened_[0]).extension(), ".vcf");
  EXPECT_NE(fileText(opened_[0]).find("jane@example.org"), std::string::npos);
  EXPECT_NE(fileText(opened_[1]).find("SUMMARY:File taxes"), std::string::npos);
  EXPECT_EQ(fileText(opened_[2]), fileText(fixture_.root() + "/Notes/shopping.ics"));
  // The desktop must be given the copy in the repository's "temp" folder, not the file inside the
  // store.
  for (const std::string& path : opened_) EXPECT_EQ(fs::path(path).parent_path(), repository + "/temp");
}

TEST_F(OutlookRoads, AnOccurrenceOpensAloneAndAMovedOneIsFoundThroughTheExceptions) {
  stub("o1", id("#Calendar", "weekly.ics", ";" + std::to_string(minutes(2026, 1, 12, 9, 30))), 2);
  // 12 January 2026 is a Monday and 27 January a Tuesday, so this start is off the weekly rhythm
  // of the first one and can be found only as a moved occurrence, by its new time.
  stub("o2", id("#Calendar", "weekly.ics", ";" + std::to_string(minutes(2026, 1, 27, 14, 0))), 2);
  stub("s1", id("#Calendar", "weekly.ics", ";0"), 2);
  openPim("/stubs/o1.qzevent");
  openPim("/stubs/o2.qzevent");
  openPim("/stubs/s1.qzevent");
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  ASSERT_EQ(opened_.size(), 3u);
  for (const auto& [path, start, summary] :
       {std::tuple{opened_[0], "DTSTART;TZID=Europe/Berlin:20260112T093000\r\n", "SUMMARY:Team meeting\r\n"},
        std::tuple{opened_[1], "DTSTART;TZID=Europe/Berlin:20260127T140000\r\n",
                   "SUMMARY:Team meeting (moved)\r\n"}}) {
    const std::string text = fileText(path);
    icalcomponent* root = icalparser_parse_string(text.c_str());
    ASSERT_NE(root, nullptr) << text;
    // Exactly one event may be left: the series together with its exceptions would count more.
    EXPECT_EQ(icalcomponent_count_components(root, ICAL_VEVENT_COMPONENT), 1) << text;
    icalcomponent_free(root);
    EXPECT_NE(text.find(start), std::string::npos) << text;
    EXPECT_NE(text.find(summary), std::string::npos) << text;
    // A rule left in the copy would make the calendar program show the whole series again.
    EXPECT_EQ(text.find("RRULE"), std::string::npos) << text;
  }
  // Without occurrence minutes the whole series opens.
  EXPECT_EQ(fileText(opened_[2]), fileText(fixture_.root() + "/Calendar/weekly.ics"));
}

TEST_F(OutlookRoads, RefusedCallsAreRetriedAndTwentyRefusalsShowTheComError) {
  stub("c1", id("#Contacts", "jane.vcf"), 1);
  // Three refusals are fewer than the attempts allowed, so the item still opens and the user sees
  // no box.
  mapi::refuseObjectModelCalls(3, RPC_E_SERVERFAULT);
  openPim("/stubs/c1.qzcontact");
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(opened_.size(), 1u);

  opened_.clear();
  const std::string logs = getUserApplicationDataFolder(true) + "/Debug";
  fs::create_directories(logs);
  // Retries logged by an earlier opening would satisfy the searches below, so the log starts
  // empty.
  fs::remove(logs + "/qorPim.log");
  // Far more refusals than there are attempts, so the opening cannot succeed by outlasting them.
  mapi::refuseObjectModelCalls(1000, RPC_E_SERVERFAULT);
  openPim("/stubs/c1.qzcontact");
  EXPECT_TRUE(opened_.empty());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Brevimark Lumora|16|" +
                           comErrorText("opening the item", _com_error(RPC_E_SERVERFAULT)));
  const std::string log = fileText(logs + "/qorPim.log");
  // Twenty attempts have nineteen retries between them. The line break in the searched text
  // matters: without it "retry 1" would also be found in "retry 10" to "retry 19".
  for (int retry = 1; retry <= 19; ++retry)
    EXPECT_NE(log.find("COpenOutlookItemDaemon::open: retry " + std::to_string(retry) + "\n"),
              std::string::npos)
        << retry;
  EXPECT_EQ(log.find("COpenOutlookItemDaemon::open: retry 20"), std::string::npos);
}

TEST_F(OutlookRoads, ItemTextsAreShownAsTheyStand) {
  // A valid id with an unknown type, while the next record has a known type and an id without a
  // bar. Each one fails at a different check and so shows a different text.
  stub("x16", id("#Contacts", "jane.vcf"), 16);
  stub("nobar", "ABCDEF", 1);
  openPim("/stubs/x16.qzcontact");
  openPim("/stubs/nobar.qzcontact");
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[0], "Brevimark Lumora|16|Unrecognized item type.");
  EXPECT_EQ(boxes_[1], "Brevimark Lumora|16|This is not a Microsoft Outlook item.");
  EXPECT_TRUE(opened_.empty());
}

TEST_F(OutlookRoads, SendEmailOpensAnEncodedMailtoAndATaskIsAPointerError) {
  // The address holds characters that have a meaning of their own in a mailto link. "&" must
  // become "%26" and "?" become "%3F", or the mail program would take the rest for header fields,
  // while "@" stays.
  fixture_.write(fixture_.root() + "/Contacts/odd.vcf",
                 "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Odd\r\nEMAIL:a&b?c@x.test\r\nEND:VCARD\r\n");
  stub("odd", id("#Contacts", "odd.vcf"), 1);
  stub("task", id("#Tasks", "taxes.ics"), 8);
  sendEmail("/stubs/odd.qzcontact");
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(opened_, std::vector<std::string>{"open mailto:a%26b%3Fc@x.test"});
  // The extension says contact but the record says task: the record decides, and the result is
  // E_POINTER, 0x80004003.
  sendEmail("/stubs/task.qzcontact");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Brevimark Lumora|16|An error occurred while opening the item: COM error 0x80004003 " +
                           _com_error(E_POINTER).ErrorMessage() + "\n");
}

TEST_F(OutlookRoads, ThePleaseWaitWindowIsClosedBeforeAnErrorBoxShows) {
  stub("x16", id("#Contacts", "jane.vcf"), 16);
  HWND wait = nullptr;
  // Notes with each box whether the wait window still exists at that moment. It captures locals by
  // reference, which works because TearDown removes the hook before another test could call it.
  desktop().messageBox = [&](const std::string& text, const std::string&, UINT) {
    std::lock_guard<std::mutex> hold(lock_);
    boxes_.push_back(text + (wait && IsWindow(wait) ? " (wait window up)" : ""));
    return IDOK;
  };
  CWaitDialog dialog(IDD_OPENITEM);
  // A copy of the window handle, so the later checks ask about this very window whatever the
  // dialog's own handle holds by then.
  wait = *dialog.handle();
  ASSERT_NE(wait, nullptr);
  // The daemon is given a pointer into the dialog, so the dialog is declared first and outlives
  // it.
  COpenOutlookItemDaemon daemon(dialog.handle(), "x16");
  daemon.runModal();
  // The bare text, without the note about the wait window, proves the order: first the window
  // went, then the box came.
  EXPECT_EQ(boxes_, std::vector<std::string>{"Unrecognized item type."});
  EXPECT_FALSE(IsWindow(wait));
}

}  // namespace
}  // namespace qorshell
