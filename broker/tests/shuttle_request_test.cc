// The shuttle request that the remote chefs send: its command set, the
// server entry's credentials, and the contents of uploaded documents,
// which only come from regular files in catalog scopes or the system's
// own folders and are read whole or not at all.
#include "broker/qorLumora/kitchen.h"
#include "broker/qorLumora/order.h"
#include "broker/qorLumora/shuttle.h"
#include "broker_support.h"
#include "platform/index/config.h"
#include "platform/xml/msxml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using brokertest::Session;

std::string server(const std::string& docstore, const std::string& ip = "127.0.0.1") {
  return "<server protocol='soap'><name>Remote</name><user>joe</user><password>pw</password>"
         "<docstore>" + docstore + "</docstore><soap><protocol>http</protocol><method>post</method>"
         "<ip>" + ip + "</ip><port>1</port><path>/rpc</path></soap></server>";
}

MSXML2::IXMLDOMDocument2Ptr document(const std::string& xml) {
  MSXML2::IXMLDOMDocument2Ptr d = MSXML2::createDOMDocument(true);
  d->setProperty("SelectionLanguage", "XPath");
  EXPECT_EQ(d->loadXML(xml), VARIANT_TRUE) << xml;
  return d;
}

std::string attribute(const MSXML2::IXMLDOMNodePtr& node, const char* name) {
  MSXML2::IXMLDOMElementPtr e = node;
  if (!e) return "<no element>";
  _variant_t v = e->getAttribute(name);
  return v.vt == VT_BSTR ? v.bstrVal : std::string("<absent>");
}

std::string addRequest(const std::string& path, const std::string& nameAttributes = "") {
  return "<request><command name='AddDocument' uuid='u-1'><document docid='d1'><meta-data>"
         "<attribute name='title' value='T'/></meta-data><parts><part><meta-data>"
         "<attribute name='mime' value='text/plain'/></meta-data><content type='file' name='" +
         path + "'/></part></parts></document></command><servers><name" + nameAttributes +
         ">Remote</name></servers></request>";
}

class ShuttleRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Session& s = Session::get();
    scope = s.root() + "/shared";
    outside = s.root() + "/outside";
    fs::create_directories(scope + "/private");
    fs::create_directories(outside);
    ci::config::createCatalog("UploadScope", s.root() + "/catalogs/upload");
    ci::config::addScope("UploadScope", {scope, false, ""});
    ci::config::addScope("UploadScope", {scope + "/private", true, ""});
  }

  MSXML2::IXMLDOMDocument2Ptr build(const std::string& serverXml, const std::string& request) {
    CComObject<COrder>* order = nullptr;
    EXPECT_EQ(CComObject<COrder>::CreateInstance(&order), S_OK);
    CComPtr<IOrder> held(static_cast<IOrder*>(order));
    EXPECT_EQ(held->put_request(request), S_OK);
    return qorlumora::buildShuttleRequest(document(serverXml), held, "default");
  }

  // The build's failure, or "" when it succeeded.
  std::string failure(const std::string& serverXml, const std::string& request) {
    try {
      build(serverXml, request);
      return "";
    } catch (const _com_error& e) {
      return hresultText(e.Error()) + " " + e.description();
    }
  }
  static std::string hresultText(HRESULT hr) { return qorlumora::hresultText(hr); }

  static inline std::string scope, outside;
};

TEST_F(ShuttleRequestTest, CommandSetAttributesFollowTheCommands) {
  struct Case {
    const char* commands;
    const char* cookie;
    const char* action;
  } cases[] = {
      {"<command name='Search'/><command name='GetDocument'/>", "true", "<absent>"},
      {"<command name='AddDocument' uuid='a'/>", "<absent>", "logout"},
      {"<command name='GetDocument'><parameters doc='1'/></command>", "<absent>", "<absent>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.commands);
    auto shuttle = build(server("reference"), std::string("<request>") + k.commands +
                                                  "<servers><name>Remote</name></servers></request>");
    auto set = shuttle->selectSingleNode("/shuttle-request/command-set");
    EXPECT_EQ(attribute(set, "servlet-cookie"), k.cookie);
    EXPECT_EQ(attribute(set, "action"), k.action);
    EXPECT_EQ(attribute(set, "session-id"), "<absent>");
    auto commands = shuttle->selectNodes("/shuttle-request/command-set/command");
    ASSERT_GT(commands->get_length(), 0);
    for (long i = 0; i < commands->get_length(); ++i)
      EXPECT_EQ(attribute(commands->get_item(i), "protocol"), "default");
    EXPECT_EQ(shuttle->selectSingleNode("/shuttle-request/authorization/name")->get_text(), "Desktop");
    EXPECT_EQ(shuttle->selectSingleNode("/shuttle-request/authorization/key")->get_text().size(), 11u);
  }
  // A command other than the known ones travels unchanged.
  auto shuttle = build(server("reference"),
                       "<request><command name='GetDocument'><parameters doc='1'/></command>"
                       "<servers><name>Remote</name></servers></request>");
  EXPECT_TRUE(shuttle->selectSingleNode("//command[@name='GetDocument']/parameters[@doc='1']"));
}

TEST_F(ShuttleRequestTest, TheServerEntryKeepsGivenCredentialsOrGetsTheListsOnes) {
  auto given = build(server("reference"),
                     "<request><command name='Search'/><servers><name user='ann' password='cGFzcw==' "
                     "session-id='s-9'>Remote</name></servers></request>");
  auto set = given->selectSingleNode("/shuttle-request/command-set");
  EXPECT_EQ(attribute(set, "user"), "ann");
  EXPECT_EQ(attribute(set, "password"), "cGFzcw==");
  EXPECT_EQ(attribute(set, "session-id"), "s-9");

  auto filled = build(server("reference"),
                      "<request><command name='Search'/><servers><name>Other</name>"
                      "<name>Remote</name></servers></request>");
  set = filled->selectSingleNode("/shuttle-request/command-set");
  EXPECT_EQ(attribute(set, "user"), "joe");
  EXPECT_EQ(attribute(set, "password"), "cHc=");  // Base64 of "pw"
  EXPECT_EQ(failure(server("reference"),
                    "<request><command name='Search'/><servers><name>Other</name></servers></request>")
                .substr(0, 10),
            "0X80004003");
}

TEST_F(ShuttleRequestTest, AFileInAScopeIsSentIn64ByteSegments) {
  const std::string path = scope + "/hundred.bin";
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += char('A' + i % 26);
  brokertest::writeFile(path, bytes);
  auto shuttle = build(server("copy"), addRequest(path));
  auto segments = shuttle->selectNodes("//part/content/data-segment");
  ASSERT_EQ(segments->get_length(), 2);
  EXPECT_EQ(segments->get_item(0)->get_text(), qorlumora::base64(bytes.substr(0, 64)));
  EXPECT_EQ(segments->get_item(0)->get_text().size(), 88u);
  EXPECT_EQ(segments->get_item(1)->get_text().size(), 48u);
  EXPECT_EQ(segments->get_item(1)->get_text(), qorlumora::base64(bytes.substr(64)));
  // The document's owner is the server's user.
  EXPECT_TRUE(shuttle->selectSingleNode("//document[@docid='d1']/meta-data/attribute[name='owner' and value='joe']"));

  brokertest::writeFile(scope + "/empty.txt", "");
  auto empty = build(server("copy"), addRequest(scope + "/empty.txt"));
  EXPECT_EQ(empty->selectNodes("//data-segment")->get_length(), 0);
  EXPECT_TRUE(empty->selectSingleNode("//part/content[@name]"));
}

TEST_F(ShuttleRequestTest, AFileOfTheSystemsOwnFoldersMayBeSent) {
  const std::string path = Session::get().dataFolder() + "/note.txt";
  brokertest::writeFile(path, "note");
  auto shuttle = build(server("copy"), addRequest(path));
  EXPECT_EQ(shuttle->selectNodes("//data-segment")->get_length(), 1);
}

TEST_F(ShuttleRequestTest, FilesOutsideTheScopesOrUnreadableFailTheBuildNamingThem) {
  brokertest::writeFile(outside + "/secret.txt", "secret");
  brokertest::writeFile(scope + "/private/excluded.txt", "excluded");
  fs::remove(scope + "/link.txt");
  fs::create_symlink(outside + "/secret.txt", scope + "/link.txt");
  fs::create_directories(scope + "/folder");
  brokertest::writeFile(scope + "/locked.txt", "locked");
  chmod((scope + "/locked.txt").c_str(), 0);
  const bool rootReads = access((scope + "/locked.txt").c_str(), R_OK) == 0;
  struct Case {
    std::string path;
  } cases[] = {
      {outside + "/secret.txt"},
      {scope + "/private/excluded.txt"},
      {scope + "/link.txt"},
      {scope + "/folder"},
      {scope + "/missing.txt"},
      {scope + "/../outside/secret.txt"},
      {"relative.txt"},
      {"/etc/passwd"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    const std::string why = failure(server("copy"), addRequest(k.path));
    EXPECT_FALSE(why.empty());
    EXPECT_NE(why.find(k.path), std::string::npos) << why;
  }
  if (!rootReads) {
    const std::string why = failure(server("copy"), addRequest(scope + "/locked.txt"));
    EXPECT_NE(why.find(scope + "/locked.txt"), std::string::npos) << why;
  }
  EXPECT_FALSE(qorlumora::mayUpload(outside + "/secret.txt"));
  EXPECT_FALSE(qorlumora::mayUpload(scope + "/link.txt"));
  EXPECT_TRUE(qorlumora::mayUpload(scope + "/hundred.bin") || !fs::exists(scope + "/hundred.bin"));
}

TEST_F(ShuttleRequestTest, ALocalServerThatStoresByReferenceGetsNoContent) {
  // Not even a file outside the scopes is looked at: nothing is read.
  for (const char* docstore : {"reference", "Reference", "REFERENCE"}) {
    SCOPED_TRACE(docstore);
    auto shuttle = build(server(docstore), addRequest(outside + "/secret.txt"));
    EXPECT_EQ(shuttle->selectNodes("//data-segment")->get_length(), 0);
    EXPECT_TRUE(shuttle->selectSingleNode("//part/content[@type='file']"));
  }
  // A remote server storing by reference still gets the contents.
  EXPECT_FALSE(failure(server("reference", "192.0.2.1"), addRequest(outside + "/secret.txt")).empty());
}

TEST_F(ShuttleRequestTest, DumpCopiesHoldNoPasswords) {
  auto d = document(
      "<message><x><shuttle-request><command-set user='u' password='c2VjcmV0'/>"
      "</shuttle-request></x><password>plain</password></message>");
  const std::string text = qorlumora::withoutPasswords(d)->get_xml();
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
  EXPECT_EQ(text.find("plain"), std::string::npos) << text;
  EXPECT_NE(text.find("user=\"u\""), std::string::npos) << text;
  EXPECT_NE(d->get_xml().find("c2VjcmV0"), std::string::npos);  // the original is untouched
}

}  // namespace
