// The saved-streams model while the broker cannot be reached: the
// configuration is read and kept as it is, never pruned against a listing
// that could not be made. A program of its own, so that no broker of an
// earlier test is still serving. The broker is unregistered meanwhile: a
// registered one that declines to serve without the tray fails the model's
// two attempts alike, but each only after the bus's start time-out (it
// leaves without its name).
#include "viewer/search/substreamsmodel.h"

#include "session.h"

#include "broker/qorlumora.h"
#include "platform/com/com.h"
#include "platform/com/testing/bustest.h"
#include "settings/qorproperties.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(SubstreamsBrokerDown, TheConfigurationIsKeptUntilTheStreamsCanBeListed) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  ASSERT_EQ(bustest::ownerPid("com.brevimark.Lumora.qorLumora"), 0);
  IPropertiesPtr properties;
  ASSERT_EQ(properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  BSTR app;
  ASSERT_EQ(properties->getApplicationDirectoryPath(&app), S_OK);
  const std::string config = app + "/streamscfg.xml";
  const std::string text =
      "<streams-config><upgrade onBuild=\"410\" completed=\"true\"/><init-streams "
      "created=\"true\"/><home name=\"Work\" startwith=\"true\"/><toolbar enabled=\"true\">"
      "<stream name=\"Work\"/><stream name=\"Play\"/></toolbar></streams-config>";
  std::filesystem::create_directories(app);
  bustest::writeFile(config, text);

  const std::string broker = std::string(LUMORA_BUILD_DIR) + "/broker/qorLumora";
  searchtest::setTrayRunning(false);
  ASSERT_EQ(bustest::run({broker, "-UnregServer"}), 0);
  {
    void* none = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StreamManager, nullptr, CLSCTX_ALL, IID_IStreamManager, &none),
              REGDB_E_CLASSNOTREG);
    CSubstreamsModel model;
    EXPECT_EQ(model.getToolbarStreams(), (std::vector<std::string>{"Work", "Play"}));
    EXPECT_EQ(model.getHome(), "Work");
    std::vector<CLumoraStream> streams;
    EXPECT_FALSE(model.getSubstreams(streams));
    CLumoraStream found;
    EXPECT_FALSE(model.findByName("Work", found));
  }
  EXPECT_EQ(bustest::readFile(config), text);

  // With the broker serving, the streams are known to be gone.
  std::string err;
  ASSERT_TRUE(bustest::registerServer(broker, &err)) << err;
  searchtest::setTrayRunning(true);
  {
    CSubstreamsModel model;
    EXPECT_TRUE(model.getToolbarStreams().empty());
    EXPECT_EQ(model.getHome(), "");
  }
  CoUninitialize();
}

}  // namespace
