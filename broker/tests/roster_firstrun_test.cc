// The server list of a user who has never had one: the user settings (the
// settings server on the session bus) hold no "servers" section.
#include "broker/qorLumora/roster.h"
#include "broker_support.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

namespace {

using brokertest::Session;
using qorlumora::_Module;

constexpr const char kSettingsBusName[] = "com.brevimark.Lumora.qorProperties";

class RosterFirstRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Session::get().writeUserSettings("<properties/>");
    ASSERT_TRUE(Session::get().startBus());
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    _Module.Init(qorlumora::objectMap(), nullptr, &LIBID_QORLUMORALib);
  }

  static HRESULT storedServers(std::string* text) {
    IPropertiesPtr settings;
    HRESULT hr = settings.CreateInstance(CLSID_Properties);
    if (FAILED(hr)) return hr;
    BSTR xml;
    hr = settings->getSectionXML("servers", &xml);
    *text = xml;
    return hr;
  }

  static std::string userXml() {
    return brokertest::readFile(Session::get().dataFolder() + "/user.xml");
  }
};

TEST_F(RosterFirstRunTest, TheTemplateServesAndOnlyItsServersAreSaved) {
  std::string stored;
  ASSERT_EQ(storedServers(&stored), DISP_E_TYPEMISMATCH) << "the user settings already hold servers";

  ASSERT_EQ(_Module.roster().load(), S_OK);
  CComObject<CRoster>* object = nullptr;
  ASSERT_EQ(CComObject<CRoster>::CreateInstance(&object), S_OK);
  IRosterPtr roster(static_cast<IRoster*>(object));
  LONG length = 0;
  ASSERT_EQ(roster->get_length(&length), S_OK);
  EXPECT_EQ(length, 1);
  BSTR name;
  ASSERT_EQ(roster->getDefaultServerName(&name), S_OK);
  EXPECT_EQ(name, "My Computer");
  MSXML2::IXMLDOMDocument2Ptr document = _Module.roster().document();
  MSXML2::IXMLDOMNodePtr password = document->selectSingleNode("/servers/server/password");
  ASSERT_TRUE(password);
  ASSERT_EQ(password->get_text().size(), 7u);

  // The template itself, with the password the roster gave it, is what is kept.
  MSXML2::IXMLDOMDocument2Ptr expected = MSXML2::createDOMDocument();
  ASSERT_EQ(expected->loadXML(qorlumora::loadResourceText("SERVERS.XML")), VARIANT_TRUE);
  expected->selectSingleNode("/servers/server/password")->put_text(password->get_text());
  const std::string templateServer = expected->selectSingleNode("/servers/server")->get_xml();
  EXPECT_EQ(document->selectSingleNode("/servers/server")->get_xml(), templateServer);

  // A peer met during this run is served but not saved.
  MSXML2::IXMLDOMDocument2Ptr peer = MSXML2::createDOMDocument();
  ASSERT_EQ(peer->loadXML("<server protocol='jabber' storage='jabber'><name>Peer</name></server>"),
            VARIANT_TRUE);
  document->get_documentElement()->appendChild(peer->get_documentElement());
  ASSERT_EQ(roster->get_length(&length), S_OK);
  EXPECT_EQ(length, 2);

  _Module.roster().save();
  ASSERT_EQ(storedServers(&stored), S_OK);
  EXPECT_EQ(stored, "<servers>" + templateServer + "</servers>");
  EXPECT_NE(userXml().find("<name>My Computer</name>"), std::string::npos);
  EXPECT_EQ(userXml().find("Peer"), std::string::npos);

  // The next start reads the saved list, not a new template.
  ASSERT_EQ(_Module.roster().load(), S_OK);
  ASSERT_EQ(roster->get_length(&length), S_OK);
  EXPECT_EQ(length, 1);
  MSXML2::IXMLDOMNodePtr reread =
      _Module.roster().document()->selectSingleNode("/servers/server/password");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->get_text(), password->get_text());
  _Module.roster().save();
}

TEST_F(RosterFirstRunTest, ASettingsStoreThatCannotBeReachedStillFailsTheLoad) {
  std::string before;
  const HRESULT storedBefore = storedServers(&before);
  const std::string service =
      Session::get().root() + "/data/dbus-1/services/" + kSettingsBusName + ".service";
  const std::string saved = brokertest::readFile(service);
  ASSERT_FALSE(saved.empty());
  // The settings server ends and cannot be started again while the list loads...
  if (const pid_t pid = Session::get().ownerPid(kSettingsBusName)) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
  }
  ASSERT_TRUE(brokertest::waitFor([] { return Session::get().ownerPid(kSettingsBusName) == 0; },
                                  10000));
  std::remove(service.c_str());
  const HRESULT hr = _Module.roster().load();
  brokertest::writeFile(service, saved);

  EXPECT_TRUE(FAILED(hr));
  EXPECT_NE(hr, DISP_E_TYPEMISMATCH);
  CComObject<CRoster>* object = nullptr;
  ASSERT_EQ(CComObject<CRoster>::CreateInstance(&object), S_OK);
  IRosterPtr roster(static_cast<IRoster*>(object));
  LONG length = -1;
  ASSERT_EQ(roster->get_length(&length), S_OK);
  EXPECT_EQ(length, 0);
  // ... but could when the list is saved: the user's list stays as it was.
  _Module.roster().save();
  std::string after;
  EXPECT_EQ(storedServers(&after), storedBefore);
  EXPECT_EQ(after, before);
}

}  // namespace
