// The broker keeps what an order reads of the user's settings between
// orders; a change made through the settings server between two orders is
// honoured by the second: the row limit, the catalog of a kind, a kind's
// catalog added, a server added to the stored list. So too the paused
// mark of a catalog in the installation settings, which every order
// brings the index's catalog to.
#include "broker_support.h"
#include "catalog/ciutility.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/com/testing/bustest.h"
#include "msidxs_fixture.h"
#include "platform/xml/msxml.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using brokertest::Session;

void fill(msxtest::Catalog& catalog, const std::string& prefix, int count) {
  catalog.cacheSystemProperties();
  for (int i = 0; i < count; ++i) {
    msxtest::Document d;
    d.path = "/" + prefix + "/" + std::to_string(i) + ".txt";
    d.write = msxtest::ticks(2024, 3, 1 + i, 9, 30);
    d.contents = "report " + prefix;
    d.values = {msxtest::text(msxtest::kLumoraSet, 3, "text/plain")};
    catalog.add(d);
  }
}

std::string cis(const std::string& local, const std::string& email) {
  std::string xml = "<CIS><catalogs><catalog catalog-type='local' catalog-name='" + local + "'/>";
  if (!email.empty()) xml += "<catalog catalog-type='email' catalog-name='" + email + "'/>";
  return xml + "</catalogs></CIS>";
}

class SettingsChangeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Session& session = Session::get();
    std::filesystem::create_directories(session.root() + "/catalogs");
    first = new msxtest::Catalog("ChangeFirst", session.root() + "/catalogs/first");
    fill(*first, "first", 3);
    second = new msxtest::Catalog("ChangeSecond", session.root() + "/catalogs/second");
    fill(*second, "second", 1);
    session.writeUserSettings("<properties><servers>" + brokertest::ciServer("My Computer") +
                              "</servers>" + cis("ChangeFirst", "") +
                              "<general><query max-rows='250'/></general></properties>");
    ASSERT_TRUE(session.startBus());
  }

  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  // The urls an order over the kinds `kinds` finds, and its stream-size.
  static std::vector<std::string> search(const std::string& kinds, std::string* size,
                                         const std::string& server = "My Computer",
                                         HRESULT* result = nullptr) {
    IWaitressPtr waitress;
    EXPECT_EQ(waitress.CreateInstance(CLSID_Waitress), S_OK);
    IOrderPtr order;
    EXPECT_EQ(order.CreateInstance(CLSID_order), S_OK);
    EXPECT_EQ(order->put_request(
                  "<request><command name='Search'><order version='2'><fields>"
                  "<field name='url'/></fields><sort field='url' order='ascending'/>"
                  "<query type='term' term='report' field='' raw-query='report'/>"
                  "<catalogs enable='yes'>" + kinds + "</catalogs></order></command>"
                  "<servers><name>" + server + "</name></servers></request>"),
              S_OK);
    const HRESULT hr = waitress->order(order, VARIANT_FALSE);
    if (result) {
      *result = hr;
      if (FAILED(hr)) return {};
    } else {
      EXPECT_EQ(hr, S_OK);
    }
    BSTR text;
    EXPECT_EQ(order->get_response(&text), S_OK);
    MSXML2::IXMLDOMDocument2Ptr response = MSXML2::createDOMDocument();
    EXPECT_EQ(response->loadXML(text), VARIANT_TRUE) << std::string(text);
    MSXML2::IXMLDOMNodePtr sizeNode = response->selectSingleNode("//stream-size");
    *size = sizeNode ? sizeNode->get_text() : std::string("none");
    std::vector<std::string> urls;
    MSXML2::IXMLDOMNodeListPtr values =
        response->selectNodes("//attribute[name='url']/value");
    for (long i = 0; i < values->get_length(); ++i) urls.push_back(values->get_item(i)->get_text());
    return urls;
  }

  static inline msxtest::Catalog* first = nullptr;
  static inline msxtest::Catalog* second = nullptr;
};

TEST_F(SettingsChangeTest, NextOrderSeesTheChange) {
  const std::string local = "<catalog enable='yes' type='local'/>";
  const std::string localAndEmail = local + "<catalog enable='yes' type='email'/>";
  IPropertiesPtr properties;
  ASSERT_EQ(properties.CreateInstance(CLSID_Properties), S_OK);
  IqorPropertiesPtr settings = properties;
  ASSERT_TRUE(settings);
  std::string size;

  EXPECT_EQ(search(local, &size).size(), 3u);
  EXPECT_EQ(size, "3");

  // The row limit.
  ASSERT_EQ(settings->setXPath("/*/general/query/@max-rows", _variant_t("2")), S_OK);
  EXPECT_EQ(search(local, &size).size(), 2u);
  EXPECT_EQ(size, "3");
  ASSERT_EQ(settings->setXPath("/*/general/query/@max-rows", _variant_t("250")), S_OK);
  EXPECT_EQ(search(local, &size).size(), 3u);

  // The catalog of a kind.
  ASSERT_EQ(properties->setSectionXML("CIS", cis("ChangeSecond", "")), S_OK);
  EXPECT_EQ(search(local, &size), std::vector<std::string>{"/second/0.txt"});

  // A kind's catalog added: e-mail was not searched while it had none.
  EXPECT_EQ(search(localAndEmail, &size).size(), 1u);
  ASSERT_EQ(properties->setSectionXML("CIS", cis("ChangeSecond", "ChangeFirst")), S_OK);
  EXPECT_EQ(search(localAndEmail, &size).size(), 4u);
  EXPECT_EQ(size, "4");
}

// A server stored by another program (the settings server writes
// "user.xml") is known to the next order, without a restart of the broker;
// one taken away is gone for the next order.
TEST_F(SettingsChangeTest, AServerListEditIsSeenByTheNextOrder) {
  const std::string local = "<catalog enable='yes' type='local'/>";
  IPropertiesPtr properties;
  ASSERT_EQ(properties.CreateInstance(CLSID_Properties), S_OK);
  ASSERT_EQ(properties->setSectionXML("CIS", cis("ChangeFirst", "")), S_OK);
  std::string size;
  HRESULT hr = S_OK;
  EXPECT_EQ(search(local, &size).size(), 3u);
  search(local, &size, "Other Computer", &hr);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;

  const std::string mine = brokertest::ciServer("My Computer");
  ASSERT_EQ(properties->setSectionXML(
                "servers", "<servers>" + mine + brokertest::ciServer("Other Computer") + "</servers>"),
            S_OK);
  EXPECT_EQ(search(local, &size, "Other Computer", &hr).size(), 3u);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(size, "3");

  ASSERT_EQ(properties->setSectionXML("servers", "<servers>" + mine + "</servers>"), S_OK);
  search(local, &size, "Other Computer", &hr);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_EQ(search(local, &size).size(), 3u);
}

// The installation settings are served by the indexing service, which
// writes "system.xml" after each change.
TEST_F(SettingsChangeTest, EachOrderAppliesThePausedMarkAsItIsNow) {
  // The content index and its administration, as an installation has them.
  std::string err;
  ASSERT_TRUE(bustest::registerServer(std::string(LUMORA_BUILD_DIR) + "/platform/index/ciservice", &err)) << err;
  ASSERT_TRUE(bustest::registerLibrary(std::string(LUMORA_BUILD_DIR) + "/platform/index/libindexadmin.so",
                                       false, &err))
      << err;
  CCIUtility utility;
  ASSERT_TRUE(utility.startCI(30));
  const std::string name = "ChangeMarked";
  utility.createCatalog(name, Session::get().root() + "/catalogs/marked");
  IqorPropertiesPtr system;
  ASSERT_EQ(system.CreateInstance(CLSID_SystemProperties, nullptr, CLSCTX_ALL), S_OK);
  VARIANT before;
  ASSERT_EQ(system->getXPath("/", vtMissing, &before), S_OK);
  const _variant_t original(before);
  const std::string mark = "/*/CIS/catalogs/catalog[@catalog-name='" + name + "']/@paused";
  ASSERT_EQ(system->setXPath("/", _variant_t("<properties><user name='tester'/><CIS><catalogs>"
                                             "<catalog catalog-type='local' catalog-name='" +
                                             name + "' paused='true'/></catalogs></CIS></properties>")),
            S_OK);
  const std::string local = "<catalog enable='yes' type='local'/>";
  std::string size;
  const struct {
    const char* mark;
    bool paused;
  } steps[] = {{"true", true}, {"false", false}, {"true", true}};
  for (const auto& step : steps) {
    ASSERT_EQ(system->setXPath(mark, _variant_t(step.mark)), S_OK);
    EXPECT_EQ(search(local, &size).size(), 3u);
    EXPECT_EQ(utility.isCatalogPaused(name), step.paused) << "marked " << step.mark;
    EXPECT_EQ(utility.isCatalogRunning(name), !step.paused) << "marked " << step.mark;
  }
  EXPECT_EQ(system->setXPath("/", original), S_OK);
  utility.removeCatalog(name);
}

}  // namespace
