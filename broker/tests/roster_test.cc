// The server list, the roster, kitchens and the chef framework, served in
// this process as the program serves them (the user settings from the
// settings server on the session bus).
#include "broker/qorLumora/cichef.h"
#include "broker/qorLumora/kitchen.h"
#include "broker/qorLumora/order.h"
#include "broker/qorLumora/roster.h"
#include "broker_support.h"
#include "platform/com/dispatch.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using brokertest::Session;
using qorlumora::_Module;

// Runs the broker's server list and its chefs inside the test process, with only the user settings
// coming over the bus. Most roster tests store a "servers" section, let the module load it, and
// then look at it through a new roster object; changes made there go to the module's one list,
// which save() may write back. The chef tests build kitchens straight from server XML, cook an
// order and read the entry the chef left in its response. Because the module and the stored
// settings outlive a single test, a test that depends on the list's content loads it first.
const std::string kTemplateUser = "<properties><servers/></properties>";

// The process joins the multithreaded apartment once for the whole suite, so tests may hand
// interface pointers to threads they start without marshalling them.
class RosterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Session::get().writeUserSettings(kTemplateUser);
    ASSERT_TRUE(Session::get().startBus());
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    _Module.Init(qorlumora::objectMap(), nullptr, &LIBID_QORLUMORALib);
  }

  // Loads the roster from a settings section "servers" of this text.
  void load(const std::string& servers) {
    // The text travels through the settings server, the same way the program gets it. A failed
    // ASSERT here leaves only this helper, and the calling test goes on.
    IPropertiesPtr settings;
    ASSERT_EQ(settings.CreateInstance(CLSID_Properties), S_OK);
    ASSERT_EQ(settings->setSectionXML("servers", servers), S_OK);
    ASSERT_EQ(_Module.roster().load(), S_OK);
  }

  IRosterPtr roster() {
    // CreateInstance hands back an object with no references; the returned smart pointer takes the
    // first one and so owns it. Separate roster objects show the same module list.
    CComObject<CRoster>* object = nullptr;
    EXPECT_EQ(CComObject<CRoster>::CreateInstance(&object), S_OK);
    return IRosterPtr(static_cast<IRoster*>(object));
  }

  static std::string text(IKitchen* kitchen) {
    BSTR xml;
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(kitchen->get_xml(&xml), S_OK);
    return xml;
  }
};

TEST_F(RosterTest, TheTemplateServesWhenTheStoredListDoesNotParse) {
  ASSERT_EQ(_Module.roster().loadText(""), S_OK);
  IRosterPtr r = roster();
  LONG length = 0;
  ASSERT_EQ(r->get_length(&length), S_OK);
  IKitchen* first = nullptr;
  IKitchen* named = nullptr;
  // The details are checked only when the list has one server and it is found by name; otherwise
  // the else branch reports a single failure.
  if (length == 1 && SUCCEEDED(r->Item(_variant_t("My Computer"), &named))) {
    // Positions count from 1, so with one server 1 is valid and 2, tried below, is past the end.
    ASSERT_EQ(r->Item(_variant_t(int32_t(1)), &first), S_OK);
    // The two lookups are compared by their XML, since nothing here requires them to return the
    // same kitchen object.
    EXPECT_EQ(text(first), text(named));
    // Item hands over a reference, and these are raw pointers, so they must be released by hand.
    first->Release();
    named->Release();
    IKitchen* none = nullptr;
    EXPECT_EQ(r->Item(_variant_t(int32_t(2)), &none), E_INVALIDARG);
    EXPECT_EQ(r->Item(_variant_t("x"), &none), E_INVALIDARG);
    BSTR name;
    ASSERT_EQ(r->getDefaultServerName(&name), S_OK);
    EXPECT_EQ(name, "My Computer");
    tagServerType type;
    ASSERT_EQ(r->getDefaultServerType(&type), S_OK);
    EXPECT_EQ(type, ST_HTTPSERVER);
    VARIANT_BOOL local = VARIANT_FALSE;
    ASSERT_EQ(r->isLocalServer("My Computer", &local), S_OK);
    EXPECT_EQ(local, VARIANT_TRUE);
    // No password is built into the program: each use of the template gets its own.
    MSXML2::IXMLDOMNodePtr password =
        _Module.roster().document()->selectSingleNode("//server/password");
    ASSERT_TRUE(password);
    EXPECT_EQ(password->get_text().size(), 7u);
    // The list cannot be edited through Add and Remove; even position 1, which exists, is refused.
    EXPECT_EQ(r->Add(nullptr), E_NOTIMPL);
    EXPECT_EQ(r->Remove(_variant_t(int32_t(1))), E_NOTIMPL);
  } else {
    ADD_FAILURE() << "the template was not used";
  }
}

TEST_F(RosterTest, LookupsCompareNamesInCode) {
  // The first name holds both kinds of quote, which no single XPath 1.0 string literal can
  // express. The default server is deliberately not the first, so picking the first entry would
  // give the wrong type below.
  load("<servers>"
       "<server protocol='ci'><name>it's \"quoted\"</name></server>"
       "<server protocol='com' default='true'><name>Com</name>"
       "<soap><ip>10.255.255.1</ip><port>1</port></soap></server>"
       "<server protocol='soap'><name>') or ('1'='1</name></server>"
       "</servers>");
  IRosterPtr r = roster();
  IKitchen* kitchen = nullptr;
  ASSERT_EQ(r->Item(_variant_t("it's \"quoted\""), &kitchen), S_OK);
  EXPECT_NE(text(kitchen).find("protocol=\"ci\""), std::string::npos);
  kitchen->Release();
  // A name made to widen an XPath selects only itself.
  ASSERT_EQ(r->Item(_variant_t("') or ('1'='1"), &kitchen), S_OK);
  EXPECT_NE(text(kitchen).find("soap"), std::string::npos);
  kitchen->Release();
  // This text names no server, so it must find nothing; spliced into a quoted XPath comparison it
  // would match every server.
  EXPECT_EQ(r->Item(_variant_t("' or '1'='1"), &kitchen), E_INVALIDARG);

  tagServerType type;
  ASSERT_EQ(r->getDefaultServerType(&type), S_OK);
  EXPECT_EQ(type, ST_COMSERVER);
  // Starts as true so that the false checked below must have been written by the call.
  VARIANT_BOOL local = VARIANT_TRUE;
  ASSERT_EQ(r->isLocalServer("Com", &local), S_OK);
  EXPECT_EQ(local, VARIANT_FALSE);
  // An unknown name is an error, not merely "not local".
  EXPECT_EQ(r->isLocalServer("nobody", &local), E_POINTER);
  EXPECT_EQ(local, VARIANT_FALSE);

  ASSERT_EQ(r->setClientXML("it's \"quoted\"", "ShellUI", "<settings a='1'/>"), S_OK);
  BSTR xml;
  ASSERT_EQ(r->getClientXML("it's \"quoted\"", "ShellUI", &xml), S_OK);
  // The single quotes come back as double ones because the entry is parsed and written out again,
  // not kept as text.
  EXPECT_EQ(xml, "<settings a=\"1\"/>");
}

TEST_F(RosterTest, ClientSettingsAreReplacedOnlyByAValidEntry) {
  load("<servers><server protocol='ci' default='true'><name>A</name>"
       "<password>secret</password></server></servers>");
  IRosterPtr r = roster();
  BSTR xml;
  ASSERT_EQ(r->getClientXML("A", "ShellUI", &xml), S_OK);
  EXPECT_EQ(xml, "");
  ASSERT_EQ(r->setClientXML("A", "ShellUI", "<settings><buddy selected='true'/></settings>"), S_OK);
  // The second write under the same key must replace the first; the read below would otherwise
  // still show "true" or a second entry.
  ASSERT_EQ(r->setClientXML("A", "ShellUI", "<settings><buddy selected='false'/></settings>"), S_OK);
  ASSERT_EQ(r->getClientXML("A", "ShellUI", &xml), S_OK);
  EXPECT_EQ(xml, "<settings><buddy selected=\"false\"/></settings>");

  const struct {
    const char* server;
    const char* key;
    const char* xml;
  } refused[] = {
      {"A", "ShellUI", "<settings>"},        // does not parse
      {"A", "Shell UI", "<settings/>"},      // not an element name
      {"B", "ShellUI", "<settings/>"},       // no such server
  };
  // The refusals differ in cause, and after each the old entry is read back, which catches a
  // setter that removes the old entry before it has checked the new one.
  for (const auto& c : refused) {
    EXPECT_TRUE(FAILED(r->setClientXML(c.server, c.key, c.xml))) << c.xml;
    // The entry that was there stays whole.
    ASSERT_EQ(r->getClientXML("A", "ShellUI", &xml), S_OK);
    EXPECT_EQ(xml, "<settings><buddy selected=\"false\"/></settings>") << c.key;
  }
  BSTR all;
  ASSERT_EQ(r->get_xml(&all), S_OK);
  // Equal first and last positions rule out a second entry for the key.
  EXPECT_EQ(all.find("<ShellUI>"), all.rfind("<ShellUI>"));
  // Readers get the servers without their passwords; the roster keeps them.
  EXPECT_NE(all.find("<server"), std::string::npos);
  EXPECT_EQ(all.find("password"), std::string::npos) << all;
  // Looks at the module's own document, because the text given to readers has the passwords taken
  // out.
  EXPECT_TRUE(_Module.roster().document()->selectSingleNode("//server/password"));

  // Writers of one key at once leave one entry.
  std::vector<std::thread> writers;
  // Eight threads write the same key 20 times each, 160 replacements in all. Which value wins is
  // left open; what matters is that finding and replacing the entry is one step, or two threads
  // could both append.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&r, i] {
      // COM is set up per thread, so each writer joins the multithreaded apartment before it uses
      // the shared roster pointer.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int n = 0; n < 20; ++n)
        r->setClientXML("A", "Race", "<v n='" + std::to_string(i) + "'/>");
    });
  for (auto& w : writers) w.join();
  ASSERT_EQ(r->get_xml(&all), S_OK);
  EXPECT_EQ(all.find("<Race>"), all.rfind("<Race>"));
}

TEST_F(RosterTest, KitchensChooseChefsAndNameTheirServers) {
  const struct {
    const char* server;
    qorlumora::ChefKind kind;
    const char* uniqueId;  // null: E_FAIL
  } cases[] = {
      {"<server protocol='jabber'><name>J</name><jabber><node>joe</node><domain>example.org</domain></jabber></server>",
       qorlumora::ChefKind::Jabber, "joe@example.org"},
      {"<server protocol='ci'><name>C</name></server>", qorlumora::ChefKind::ContentIndex, nullptr},
      {"<server protocol='soap'><name>S</name><soap><ip>10.0.0.1</ip><port>8081</port></soap></server>",
       qorlumora::ChefKind::Soap, "10.0.0.1.8081"},
      {"<server protocol='shuttle'><name>T</name></server>", qorlumora::ChefKind::Soap, nullptr},
      {"<server><name>N</name></server>", qorlumora::ChefKind::Soap, nullptr},
  };
  // An unknown protocol ("shuttle") and a missing one both fall back to the SOAP chef. The unique
  // id is node@domain for jabber and address, dot, port for SOAP; a server without those elements
  // has none and gives E_FAIL.
  for (const auto& c : cases) {
    CComPtr<IKitchen> kitchen;
    ASSERT_EQ(qorlumora::makeKitchen(c.server, &kitchen), S_OK);
    MSXML2::IXMLDOMDocument2Ptr doc = MSXML2::createDOMDocument();
    doc->loadXML(c.server);
    EXPECT_EQ(qorlumora::chefKindOf(doc), c.kind) << c.server;
    BSTR id;
    if (c.uniqueId) {
      ASSERT_EQ(kitchen->get_uniqueId(&id), S_OK) << c.server;
      EXPECT_EQ(id, c.uniqueId);
    } else {
      EXPECT_EQ(kitchen->get_uniqueId(&id), E_FAIL) << c.server;
      EXPECT_EQ(id, "");
    }
    CComPtr<IChef> chef;
    const HRESULT hr = kitchen->createChef(&chef);
    // Only the content-index kind is required to produce a chef here; for the other kinds the
    // result is not checked.
    if (c.kind == qorlumora::ChefKind::ContentIndex) {
      ASSERT_EQ(hr, S_OK);
      BSTR name;
      ASSERT_EQ(chef->get_serverName(&name), S_OK);
      EXPECT_EQ(name, "C");
    }
  }
}

// The references held on a chef.
ULONG references(IUnknown* object) {
  // AddRef and Release cancel out, and Release returns the count that remains. The caller's own
  // reference is included, so 1 means that nobody else holds the object. The value is a snapshot,
  // which is why the tests poll it.
  object->AddRef();
  return object->Release();
}

// A sink that counts its done calls, or fails them.
class CCountingSink : public CComObjectRootEx<CComMultiThreadModel>, public IChefEvents {
 public:
  BEGIN_COM_MAP(CCountingSink)
  COM_INTERFACE_ENTRY(IChefEvents)
  END_COM_MAP()
  HRESULT done(IChef*) override {
    // The call is noted before the result is chosen, so a sink told to fail is still counted.
    calls.push_back(id);
    return fail ? E_FAIL : S_OK;
  }
  // Shared by all sinks, so one list shows the order of calls across them; a test must clear it
  // before it cooks.
  static std::vector<int> calls;
  int id = 0;
  bool fail = false;
};
std::vector<int> CCountingSink::calls;

// Two sinks are advised, one of them twice, and the order is aborted twice. Each sink must still
// hear once, and the response must hold one canceled entry.
TEST_F(RosterTest, ChefSinksHearOnceInCookieOrderAndAbortWritesOnce) {
  CComPtr<IKitchen> kitchen;
  ASSERT_EQ(qorlumora::makeKitchen("<server protocol='ci'><name>C</name></server>", &kitchen), S_OK);
  CComPtr<IChef> chef;
  ASSERT_EQ(kitchen->createChef(&chef), S_OK);

  CComObject<CCountingSink>* sinks[2];
  LONG cookies[2];
  for (int i = 0; i < 2; ++i) {
    CComObject<CCountingSink>::CreateInstance(&sinks[i]);
    // CreateInstance leaves the count at zero. This reference keeps the sink alive for the raw
    // pointer until the Release at the end of the test.
    sinks[i]->AddRef();
    ASSERT_EQ(chef->ChefAdvise(static_cast<IChefEvents*>(sinks[i]), &cookies[i]), S_OK);
    // The cookie is the low 32 bits of the sink's IChefEvents pointer, read as a signed number.
    // Casting to another base could give a different address and so a different cookie.
    EXPECT_EQ(cookies[i], LONG(uint32_t(reinterpret_cast<uintptr_t>(static_cast<IChefEvents*>(sinks[i])))));
  }
  // Advising the same sink again yields the same cookie; the call list below shows that it does
  // not make the sink hear twice.
  LONG again = 0;
  ASSERT_EQ(chef->ChefAdvise(static_cast<IChefEvents*>(sinks[0]), &again), S_OK);
  EXPECT_EQ(again, cookies[0]);
  // Cookies come from aligned object addresses and are therefore even, so 12345 can belong to no
  // sink.
  EXPECT_EQ(chef->ChefUnadvise(12345), E_INVALIDARG);
  sinks[0]->id = 0;
  sinks[1]->id = 1;
  // Calls go in rising cookie order, but where the sinks land in memory varies, so the expected
  // order is worked out here. With cookies 200 and 100 the second sink is called first and the
  // list must read 1, 0.
  const bool firstLower = cookies[0] < cookies[1];
  // The sink called first fails; the other still hears.
  (firstLower ? sinks[0] : sinks[1])->fail = true;

  CComObject<COrder>* order = nullptr;
  ASSERT_EQ(CComObject<COrder>::CreateInstance(&order), S_OK);
  CComPtr<IOrder> held(static_cast<IOrder*>(order));
  ASSERT_EQ(order->put_request("<request/>"), S_OK);
  ASSERT_EQ(order->put_response("<response></response>"), S_OK);
  // Text that does not parse is answered with S_FALSE, which SUCCEEDED would accept, so callers
  // must compare with S_OK. A good request is put back before cooking.
  EXPECT_EQ(order->put_request("<request>"), S_FALSE);
  ASSERT_EQ(order->put_request("<request/>"), S_OK);
  CCountingSink::calls.clear();
  ASSERT_EQ(chef->Cook(held, VARIANT_TRUE), S_OK);
  ASSERT_EQ(chef->abort(), S_OK);
  // A second abort succeeds too, but must neither call the sinks again nor add another entry.
  ASSERT_EQ(chef->abort(), S_OK);
  // The worker ends later (it gives its chef back) and changes nothing.
  ASSERT_TRUE(brokertest::waitFor([&] { return references(chef) == 1; }, 30000));
  // Checked only after the worker has let go of the chef, so a late second call from it would show
  // up here.
  EXPECT_EQ(CCountingSink::calls, (firstLower ? std::vector<int>{0, 1} : std::vector<int>{1, 0}));
  BSTR response;
  ASSERT_EQ(order->get_response(&response), S_OK);
  EXPECT_EQ(response, "<response><server name=\"C\" protocol=\"ci\" url=\"\" status=\"canceled\">"
                      "<user-response>Canceled</user-response></server></response>");
  for (auto* s : sinks) s->Release();
}

// A content-index chef whose worker thread cannot start.
class CNoWorkerChef : public CCIChef {
 protected:
  // Makes Cook take the path of a failed thread start, which a test could not otherwise bring
  // about reliably.
  bool startWorker() override { return false; }
};

CComPtr<IOrder> searchOrder() {
  CComObject<COrder>* order = nullptr;
  EXPECT_EQ(CComObject<COrder>::CreateInstance(&order), S_OK);
  CComPtr<IOrder> held(static_cast<IOrder*>(order));
  EXPECT_EQ(order->put_request(brokertest::searchRequest({"C"}, "report")), S_OK);
  // The response needs its root element before cooking, because the chef's server entry is placed
  // inside it.
  EXPECT_EQ(order->put_response("<response></response>"), S_OK);
  return held;
}

TEST_F(RosterTest, AContentIndexChefWhoseWorkerCannotStartSaysSoInItsEntry) {
  // The concrete pointer is kept next to the interface because setServerXml is called on the
  // object itself; the CComPtr below holds the reference.
  CComObject<CNoWorkerChef>* object = nullptr;
  ASSERT_EQ(CComObject<CNoWorkerChef>::CreateInstance(&object), S_OK);
  CComPtr<IChef> chef(static_cast<IChef*>(object));
  ASSERT_EQ(object->setServerXml("<server protocol='ci'><name>C</name></server>"), S_OK);
  CComPtr<IOrder> order = searchOrder();
  // The failure is reported twice: as the return value, and as an entry that readers of the
  // response can see.
  EXPECT_EQ(chef->Cook(order, VARIANT_TRUE), E_FAIL);
  BSTR text;
  ASSERT_EQ(order->get_response(&text), S_OK);
  MSXML2::IXMLDOMDocument2Ptr response = MSXML2::createDOMDocument();
  ASSERT_EQ(response->loadXML(text), VARIANT_TRUE);
  MSXML2::IXMLDOMNodeListPtr entries = response->selectNodes("/response/server");
  ASSERT_EQ(entries->get_length(), 1) << text;
  MSXML2::IXMLDOMElementPtr entry = entries->get_item(0);
  EXPECT_EQ(_variant_t(entry->getAttribute("status")).bstrVal, "com error") << text;
  // 0X80004005 is E_FAIL, the same code Cook returned, and the predicate also demands an
  // explanation that is not empty.
  EXPECT_TRUE(entry->selectSingleNode("com-response[hresult = '0X80004005']/explanation[. != '']"))
      << text;
}

TEST_F(RosterTest, AnAbortRacingTheWorkersStartLeavesOneCanceledEntry) {
  CComPtr<IKitchen> kitchen;
  ASSERT_EQ(qorlumora::makeKitchen("<server protocol='ci'><name>C</name></server>", &kitchen), S_OK);
  std::vector<CComPtr<IChef>> chefs;
  // Repeated because the abort may land before, during or after the worker's first steps; fifty
  // rounds give the different timings a chance to occur.
  for (int round = 0; round < 50; ++round) {
    CComPtr<IChef> chef;
    ASSERT_EQ(kitchen->createChef(&chef), S_OK);
    CComPtr<IOrder> order = searchOrder();
    ASSERT_EQ(chef->Cook(order, VARIANT_TRUE), S_OK);
    ASSERT_EQ(chef->abort(), S_OK);
    BSTR text;
    // Read without waiting: the canceled entry must already be there when abort returns, however
    // far the worker has got.
    ASSERT_EQ(order->get_response(&text), S_OK);
    EXPECT_EQ(text, "<response><server name=\"C\" protocol=\"ci\" url=\"\" status=\"canceled\">"
                    "<user-response>Canceled</user-response></server></response>");
    // Keeps the chef past its round, so the workers can overlap and their references can be
    // checked at the end.
    chefs.push_back(chef);
  }
  // Each worker gives its chef back when it ends, and changes nothing.
  for (CComPtr<IChef>& chef : chefs)
    EXPECT_TRUE(brokertest::waitFor([&] { return references(chef) == 1; }, 30000));
}

TEST_F(RosterTest, TheJabberSessionNamesTheJabberEventsAsItsSource) {
  const com::CoClassInfo* session = com::findCoClassInfo(CLSID_JabberSession);
  ASSERT_TRUE(session);
  // The source is held by pointer and may be null, so it is checked before it is dereferenced.
  ASSERT_TRUE(session->defaultSource);
  EXPECT_EQ(*session->defaultSource, DIID__IJabberEvents);
  EXPECT_EQ(*session->defaultInterface, IID_IJabberSession);
}

TEST_F(RosterTest, TheListIsWrittenBackOnlyWhenChangedHereAndNeverOverANewerOne) {
  IPropertiesPtr settings;
  ASSERT_EQ(settings.CreateInstance(CLSID_Properties), S_OK);
  auto stored = [&] {
    BSTR text;
    EXPECT_EQ(settings->getSectionXML("servers", &text), S_OK);
    return std::string(text);
  };
  // A peer of the list is never written back: its presence shows that no write happened.
  const std::string mine =
      "<servers><server protocol='ci'><name>Mine</name></server>"
      "<server protocol='jabber' storage='jabber'><name>Peer</name></server></servers>";

  // Read and let go unchanged: nothing is written.
  load(mine);
  // The reference text is read back from the store rather than taken from the literal, since
  // storing may change its formatting.
  const std::string before = stored();
  _Module.roster().save();
  EXPECT_EQ(stored(), before);

  // Another program stores its list meanwhile: it stays, although the roster changed its own.
  load(mine);
  // The temporary roster object is gone after this line, but the change stays in the module's
  // list, which save() looks at.
  ASSERT_EQ(roster()->setClientXML("Mine", "viewer", "<v/>"), S_OK);
  ASSERT_EQ(settings->setSectionXML("servers", "<servers><server protocol='ci'><name>Theirs</name></server></servers>"),
            S_OK);
  // Taken after the other program's write and before save(), so any overwriting by the roster
  // would show as a difference.
  const std::string theirs = stored();
  _Module.roster().save();
  EXPECT_EQ(stored(), theirs);

  // Changed here and nobody else wrote: written.
  load(mine);
  ASSERT_EQ(roster()->setClientXML("Mine", "viewer", "<v a='1'/>"), S_OK);
  _Module.roster().save();
  const std::string written = stored();
  // The new client settings show that the write took place, and the missing peer shows that it was
  // filtered out on the way.
  EXPECT_NE(written.find("client-xml"), std::string::npos) << written;
  EXPECT_EQ(written.find("Peer"), std::string::npos) << written;
}

}  // namespace
