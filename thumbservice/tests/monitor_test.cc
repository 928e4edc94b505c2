// The thumbnail monitor as clients meet it: qorTMonitor started by the bus,
// a ThumbnailMonitorAccessor, the indexing service's real store and the
// launcher running the build's thumbnail maker.
#include "runtime/document.h"
#include "runtime/files.h"
#include "platform/com/testing/bustest.h"
#include "thumb_test_support.h"
#include "thumbservice/qortmonitor.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include "indexsvc/qorlumorasvc.h"
#include "settings/qorproperties.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
// Drives the monitor in its own process through an accessor, then checks the results in the store,
// the thumbnail folder and system.xml. The fixture writes default settings and empties the store,
// but leaves creating the accessor to the tests, so that records and settings can be in place
// before the monitor starts. Work is asynchronous: a record's thumbnail-flag goes from "2"
// (waiting) to "1" (done) or "0" (not wanted), and tests poll for it rather than expect it when a
// call returns. Settings reach a running monitor with a delay too, so tests wait for a getter to
// show them before they build on them.
constexpr char kBusName[] = "com.brevimark.Lumora.qorTMonitor";

// Cairo answers a failed creation with an error surface, not null, so the status of the final
// write covers that case too.
bool makePng(const std::string& path, int width, int height) {
  fs::create_directories(fs::path(path).parent_path());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.8, 0.4, 0.1);
  cairo_paint(cr);
  cairo_destroy(cr);
  const bool saved = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return saved;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The condition is tested before the deadline, so it runs at least once, and a call may overrun
// the timeout by one check and one 50 ms sleep. The steady clock keeps the limit right when the
// system time is changed.
bool waitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void writeSettings(const std::string& thumbnail) { thumbtest::writeSystemSettings(thumbnail); }

class MonitorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { thumbtest::registerStoreServers(); }

  void SetUp() override {
    // Written anew for each test, so that a pause or mail setting from an earlier one does not
    // carry over. Tests that need other settings overwrite this before they start the monitor.
    writeSettings(
        "<thumbnail enabled='true' turbo='false'><jit enabled='true'/>"
        "<background enabled='true' speed='fast' threads='1'/></thumbnail>");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(store.CreateInstance(CLSID_LumoraStorageAccessor, nullptr, CLSCTX_ALL), S_OK);
    // The queue counts cover the whole store, so a test that expects a total of 5 needs it empty
    // at the start.
    ASSERT_EQ(store->clearStorage(), S_OK);
    // A parameterised test's name ends in its index, such as "/0", so the two turbo runs get
    // folders of their own. The folder is not created here; makePng does that for the pictures.
    folder = thumbtest::stateFolder() + "/files/" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    // Both pointers must be released before CoUninitialize. Left to the fixture's destructor, they
    // would be released after COM has been shut down on this thread.
    accessor = nullptr;
    store = nullptr;
    CoUninitialize();
  }

  // Writes the file before its record, so that an agent already running finds the picture when it
  // takes the document. The returned path is also the record's key in the store. The checks are
  // EXPECT because a fatal gtest assertion cannot be used in a function that returns a value.
  std::string addPicture(const std::string& name, int flag = 2) {
    const std::string path = folder + "/" + name;
    EXPECT_TRUE(makePng(path, 300, 150));
    EXPECT_EQ(store->insertDocument(thumbtest::recordXml(path, flag, "local")), S_OK);
    return path;
  }

  // Asks the store, not the monitor, so success means that the result was recorded. A value that
  // comes and goes between two polls can be missed; use it for flags that stay.
  bool flagBecomes(const std::string& key, const std::string& flag, int timeoutMs = 60000) {
    return waitFor([&] { return thumbtest::storedProperty(key, "thumbnail-flag") == flag; },
                   timeoutMs);
  }

  // CLSCTX_LOCAL_SERVER keeps the object in the server's process, so the calls here cross a
  // process boundary.
  void createAccessor() {
    ASSERT_EQ(accessor.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_LOCAL_SERVER),
              S_OK);
  }

  // Takes the getter as a member pointer, so one helper checks the result of each flag. The raw
  // interface pointer is needed because ->* does not go through the smart pointer's operator->.
  // Starting at -1 exposes a getter that returns S_OK without writing a value.
  LONG flag(HRESULT (IThumbnailMonitorAccessor::*getter)(LONG*)) {
    LONG value = -1;
    EXPECT_EQ((accessor.GetInterfacePtr()->*getter)(&value), S_OK);
    return value;
  }

  ILumoraStorageAccessorPtr store;
  IThumbnailMonitorAccessorPtr accessor;
  std::string folder;
};

// Turbo (pipe agents) on and off. A machine of more than one processor
// always has two agents, whatever "threads" asks for.
class MonitorAgentsTest : public MonitorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MonitorAgentsTest, StartServesEveryWaitingDocument) {
  const bool turbo = GetParam();
  // Replaces the fixture's settings before the accessor exists, so the monitor's first start
  // already sees the chosen turbo mode.
  writeSettings(std::string("<thumbnail enabled='true' turbo='") + (turbo ? "true" : "false") +
                "'><jit enabled='true'/><background enabled='true' speed='fast' threads='2'/>"
                "</thumbnail>");
  std::vector<std::string> keys;
  // These five wait in the store before the monitor runs: start must find old work, not just
  // documents that arrive later.
  for (int i = 0; i < 5; ++i) keys.push_back(addPicture("p" + std::to_string(i) + ".png"));
  createAccessor();
  // Creating an accessor does not start the monitor; that takes an explicit start().
  EXPECT_EQ(flag(&IThumbnailMonitorAccessor::get_running), 0);
  ASSERT_EQ(accessor->start(), S_OK);
  EXPECT_EQ(flag(&IThumbnailMonitorAccessor::get_running), 1);
  for (const std::string& key : keys) {
    // The flag is the signal to wait for. Once it reads "1", the thumbnail file and the
    // force-thumbnail mark are checked without further waiting, so both must be in place by then.
    ASSERT_TRUE(flagBecomes(key, "1")) << key;
    const std::string id = thumbtest::storedProperty(key, "id");
    EXPECT_TRUE(fs::exists(getThumbnailPath(id, "local"))) << key;
    EXPECT_EQ(thumbtest::storedProperty(key, "force-thumbnail"), "true");
  }
  EXPECT_EQ(flag(&IThumbnailMonitorAccessor::get_enabled), 1);
  EXPECT_EQ(flag(&IThumbnailMonitorAccessor::get_jitEnabled), 1);
  EXPECT_EQ(flag(&IThumbnailMonitorAccessor::get_backgroundEnabled), 1);
  BSTR counts;
  ASSERT_EQ(accessor->get_numInQueue(&counts), S_OK);
  // With five documents done, the text must hold a pending count of 0 and a complete count of 5.
  // The search for total="5" further down does not match total-complete="5", since there a hyphen
  // follows "total" instead of the equals sign.
  EXPECT_NE(counts.find("total-pending=\"0\""), std::string::npos) << counts;
  EXPECT_NE(counts.find("total-complete=\"5\""), std::string::npos) << counts;
  EXPECT_NE(counts.find("total=\"5\""), std::string::npos) << counts;

  // A document that comes later is taken once the monitor is woken.
  const std::string later = addPicture("later.png");
  ASSERT_EQ(accessor->syncSettings(), S_OK);
  EXPECT_TRUE(flagBecomes(later, "1"));

  ASSERT_EQ(accessor->stop(), S_OK);
  // No polling here: stop() must have ended the monitor by the time it returns. Stopping it a
  // second time is no error.
  EXPECT_EQ(flag(&IThumbnailMonitorAccessor::get_running), 0);
  ASSERT_EQ(accessor->stop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Turbo, MonitorAgentsTest, ::testing::Bool());

TEST_F(MonitorTest, PauseHoldsWorkUntilResumed) {
  createAccessor();
  ASSERT_EQ(accessor->start(), S_OK);
  // pause(1) must have written the setting to system.xml when it returns, so the file is checked
  // at once. The monitor takes it up in its own time, hence the wait on get_paused.
  ASSERT_EQ(accessor->pause(1), S_OK);
  EXPECT_NE(readFile(thumbtest::stateFolder() + "/system.xml").find("paused=\"true\""),
            std::string::npos);
  ASSERT_TRUE(waitFor([&] { return flag(&IThumbnailMonitorAccessor::get_paused) == 1; }, 10000));
  const std::string held = addPicture("held.png");
  // Wakes the monitor while it is paused, so the new document is announced before the pause is
  // lifted.
  ASSERT_EQ(accessor->syncSettings(), S_OK);
  ASSERT_EQ(accessor->pause(0), S_OK);
  ASSERT_TRUE(waitFor([&] { return flag(&IThumbnailMonitorAccessor::get_paused) == 0; }, 10000));
  EXPECT_TRUE(flagBecomes(held, "1"));
}

TEST_F(MonitorTest, MembersThatNeedARunningMonitor) {
  createAccessor();
  // Just-in-time requests need a running monitor.
  EXPECT_EQ(accessor->queueJITRequest("/p/a.png", "0123456789", "local"), E_FAIL);
  // Unlike a just-in-time request, the batch calls succeed with no monitor running.
  EXPECT_EQ(accessor->startBatch(), S_OK);
  EXPECT_EQ(accessor->stopBatch(), S_OK);
  ASSERT_EQ(accessor->start(), S_OK);
  // start() may return before the settings are read. Just in time is off until then, so a 1 here
  // shows that they have been taken up and that requests can be queued.
  ASSERT_TRUE(waitFor([&] { return flag(&IThumbnailMonitorAccessor::get_jitEnabled) == 1; }, 10000));
  ASSERT_EQ(accessor->pause(1), S_OK);
  ASSERT_TRUE(waitFor([&] { return flag(&IThumbnailMonitorAccessor::get_paused) == 1; }, 10000));
  // Held by the pause, a request can be withdrawn by its destination alone.
  EXPECT_EQ(accessor->queueJITRequest("/p/a.png", "0123456789", "local"), S_OK);
  // Refused although the monitor runs and just in time is on: the extension decides. The id
  // differs from the request above, so the refusal cannot come from a clash with that one.
  EXPECT_EQ(accessor->queueJITRequest("/p/a.mp3", "0123456780", "local"), E_FAIL);
  // The destination follows from the id and the catalog type, so another source path with the same
  // two withdraws the request. The next call names the original path and fails, because nothing is
  // left to withdraw.
  EXPECT_EQ(accessor->dequeueJITRequest("/p/other.png", "0123456789", "local"), S_OK);
  EXPECT_EQ(accessor->dequeueJITRequest("/p/a.png", "0123456789", "local"), E_FAIL);
  ASSERT_EQ(accessor->pause(0), S_OK);
}

// An idle time that cannot be read as a number leaves the rest of the
// user's choice as written: still paused, just in time on, background off.
TEST_F(MonitorTest, AnUnreadableIdleTimeKeepsTheModesTheUserChose) {
  createAccessor();
  // A word, an empty value and a number too large for 32 bits: 99999999999 against a signed limit
  // of 2147483647.
  for (const char* idleTime : {"soon", "", "99999999999"}) {
    SCOPED_TRACE(std::string("idleTime='") + idleTime + "'");
    writeSettings(std::string("<thumbnail enabled='true' paused='true' turbo='false'>"
                              "<jit enabled='true'/><background enabled='false' speed='fast' "
                              "idleTime='") +
                  idleTime + "' threads='1'/></thumbnail>");
    // Each start reads the settings anew, after setting just in time off.
    ASSERT_EQ(accessor->start(), S_OK);
    // This wait has to come first. Once just in time is back on, the new settings are in force and
    // the other flags can be read without polling.
    EXPECT_TRUE(waitFor([&] { return flag(&IThumbnailMonitorAccessor::get_jitEnabled) == 1; }, 10000));
    EXPECT_EQ(flag(&IThumbnailMonitorAccessor::get_paused), 1);
    EXPECT_EQ(flag(&IThumbnailMonitorAccessor::get_backgroundEnabled), 0);
    EXPECT_EQ(flag(&IThumbnailMonitorAccessor::get_enabled), 1);
    // Without this stop, the next round's start would meet a running monitor and might not read
    // the new idle time.
    ASSERT_EQ(accessor->stop(), S_OK);
  }
}

TEST_F(MonitorTest, ClearThumbnailsDeletesOnlyCatalogFolders) {
  const std::string thumbnails = thumbtest::stateFolder() + "/thumbnails";
  // "keep" is a catalog folder like the others but is not named in the request, so it must
  // survive.
  for (const char* type : {"local", "email", "keep"}) {
    fs::create_directories(thumbnails + "/" + type + "/abc");
    std::ofstream(thumbnails + "/" + type + "/abc/x.jpg") << "x";
  }
  // A sibling of the thumbnails folder, so that "../outside" taken from there would lead exactly
  // here.
  const std::string outside = thumbtest::stateFolder() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/precious") << "x";
  createAccessor();
  ASSERT_EQ(accessor->start(), S_OK);
  // The names between "local" and "email" would lead to the sibling folder, the state folder, the
  // thumbnails folder itself and an absolute path. They are skipped without failing the call, and
  // "email" comes last to show that the work goes on after them.
  ASSERT_EQ(accessor->clearThumbnails(
                "<catalogs><catalog catalog-type='local'/><catalog catalog-type='../outside'/>"
                "<catalog catalog-type='..'/><catalog catalog-type=''/>"
                "<catalog catalog-type='" + outside + "'/><catalog catalog-type='email'/></catalogs>"),
            S_OK);
  EXPECT_FALSE(fs::exists(thumbnails + "/local"));
  EXPECT_FALSE(fs::exists(thumbnails + "/email"));
  EXPECT_TRUE(fs::exists(thumbnails + "/keep/abc/x.jpg"));
  EXPECT_TRUE(fs::exists(outside + "/precious"));
  // Left unpaused, as it was found, whether or not the monitor had seen the
  // pause.
  EXPECT_NE(readFile(thumbtest::stateFolder() + "/system.xml").find("paused=\"false\""),
            std::string::npos);
  // The file already says unpaused; the running monitor may take a moment longer to follow.
  ASSERT_TRUE(waitFor([&] { return flag(&IThumbnailMonitorAccessor::get_paused) == 0; }, 10000));

  // A failure on the way still resumes.
  EXPECT_NE(accessor->clearThumbnails("<catalogs><catalog"), S_OK);
  EXPECT_NE(readFile(thumbtest::stateFolder() + "/system.xml").find("paused=\"false\""),
            std::string::npos);
}

TEST_F(MonitorTest, ThumbnailServiceAnswersFromTheUserSettings) {
  ILumoraServicePtr service;
  ASSERT_EQ(service.CreateInstance(CLSID_ThumbnailService, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  BSTR text;
  ASSERT_EQ(service->get_name(&text), S_OK);
  EXPECT_EQ(text, "Thumbnail Service");
  ASSERT_EQ(service->get_description(&text), S_OK);
  EXPECT_EQ(text, "Creates thumbnail images of your documents.");
  ILumoraControlPtr control;
  // The control interface is asked of the same object, so name, enabled state and pause are
  // answered by one service object.
  ASSERT_EQ(service->QueryInterface(uuidof<ILumoraControl>(), reinterpret_cast<void**>(&control)),
            S_OK);
  IPropertiesPtr user;
  ASSERT_EQ(user.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL), S_OK);
  // Just the exact lower-case "true" counts as true; "True" and an empty value read as false.
  const struct {
    const char* value;
    VARIANT_BOOL answer;
  } rows[] = {{"true", VARIANT_TRUE}, {"True", VARIANT_FALSE}, {"false", VARIANT_FALSE},
              {"", VARIANT_FALSE}};
  for (const auto& row : rows) {
    for (const char* attribute : {"enabled", "paused"}) {
      SCOPED_TRACE(std::string(attribute) + "=" + row.value);
      // Changed from this process and read back through the service straight afterwards, so the
      // service must look up the current value on each call rather than keep the one from its
      // creation.
      ASSERT_EQ(user->setAttributeByPath("thumbnail", attribute, row.value), S_OK);
      // 7 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a getter that leaves the variable
      // alone fails the comparison.
      VARIANT_BOOL answer = 7;
      if (std::string(attribute) == "enabled")
        ASSERT_EQ(service->get_enabled(&answer), S_OK);
      else
        ASSERT_EQ(control->get_paused(&answer), S_OK);
      EXPECT_EQ(answer, row.answer);
    }
  }
  // These calls succeed without acting on the monitor. The fixture's settings have no "paused"
  // attribute, so finding that word in system.xml afterwards would mean that one of them had
  // written it.
  EXPECT_EQ(control->pause(VARIANT_TRUE), S_OK);
  EXPECT_EQ(control->start(), S_OK);
  EXPECT_EQ(control->stop(), S_OK);
  EXPECT_EQ(control->updateFromSettings(), S_OK);
  // Nothing of it reached the monitor's settings.
  EXPECT_EQ(readFile(thumbtest::stateFolder() + "/system.xml").find("paused"), std::string::npos);
}

TEST_F(MonitorTest, AccessorsShareTheMonitorAndTheProcessEndsAfterTheLast) {
  createAccessor();
  IThumbnailMonitorAccessorPtr second;
  ASSERT_EQ(second.CreateInstance(CLSID_ThumbnailMonitorAccessor, nullptr, CLSCTX_LOCAL_SERVER), S_OK);
  ASSERT_EQ(accessor->start(), S_OK);
  LONG running = 0;
  ASSERT_EQ(second->get_running(&running), S_OK);
  EXPECT_EQ(running, 1);
  // Taken while the server is in use; once it has ended, the bus name no longer leads to its pid.
  const pid_t server = thumbtest::ownerPid(kBusName);
  ASSERT_GT(server, 0);
  accessor = nullptr;
  ASSERT_EQ(second->get_running(&running), S_OK);
  EXPECT_EQ(running, 1);
  // The monitor was started and not stopped, yet releasing the last accessor must end the process:
  // a running monitor does not keep it alive.
  second = nullptr;
  EXPECT_TRUE(thumbtest::processEnds(server, 30000));
}

}  // namespace

namespace {

TEST_F(MonitorTest, TurningMailOffTakesWaitingMailOutOfTheQueue) {
  // Paused, so that nothing is served while the setting changes.
  writeSettings("<thumbnail enabled='true' paused='true' email='true' turbo='false'>"
                "<background enabled='true' speed='fast' threads='1'/></thumbnail>");
  std::vector<std::string> mails;
  for (const char* name : {"m1.eml", "m2.eml"}) {
    const std::string key = folder + "/" + name;
    // The store holds a record alone here; no mail file is written, and with the monitor paused
    // none is needed.
    ASSERT_EQ(store->insertDocument(thumbtest::recordXml(key, 2, "email", "message/rfc822")), S_OK);
    mails.push_back(key);
  }
  const std::string picture = addPicture("kept.png");
  createAccessor();
  ASSERT_EQ(accessor->start(), S_OK);
  // The monitor must have read the settings with mail on before they change. Otherwise it might
  // see just the second version, and there would be no switch from on to off to react to.
  ASSERT_TRUE(waitFor([&] { return flag(&IThumbnailMonitorAccessor::get_paused) == 1; }, 10000));

  // Differs from the first settings in the email attribute alone, so a changed flag can be put
  // down to that.
  writeSettings("<thumbnail enabled='true' paused='true' email='false' turbo='false'>"
                "<background enabled='true' speed='fast' threads='1'/></thumbnail>");
  ASSERT_EQ(accessor->syncSettings(), S_OK);
  for (const std::string& key : mails) EXPECT_TRUE(flagBecomes(key, "0", 20000)) << key;
  // Read after both mails have changed. A "2" shows that the picture was neither taken out with
  // them nor served during the pause.
  EXPECT_EQ(thumbtest::storedProperty(picture, "thumbnail-flag"), "2");
}

}  // namespace

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The script's temporary folder, before the session replaces TMPDIR: tests
// that need the X server's idle time take turns on a lock there.
const std::string scriptTmp = [] {
  // Runs during static initialisation, before main. A TMPDIR that is set but empty counts as
  // unset.
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp");
}();

// Speed "idle": background work only once the user has been away for the
// trigger time (a minute, made 8 s here), just-in-time work at once. The
// indexing service runs the session's idle hook; the user's input is
// XTest's, every 500 ms from a thread of its own while at the machine.
TEST_F(MonitorTest, IdleSpeedServesBackgroundWorkOnlyWhileTheUserIsAway) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "the tests run under an X server";
  // The lock belongs to the open file and goes when it is closed, even if the test crashes.
  // O_CLOEXEC keeps programs started from here from inheriting it and holding it longer than the
  // test.
  const int lock = open((scriptTmp + "/lumora-idle-x.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                        0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  Display* display = nullptr;
  for (int attempt = 0; attempt < 10 && !display; ++attempt)
    if (!(display = XOpenDisplay(nullptr))) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(display);
  // Shared with the user thread: atMachine turns the input on and off, done ends the loop.
  std::atomic<bool> atMachine{true}, done{false};
  std::thread user([&] {
    // The sleep is the loop's step expression, so "continue" sleeps too and the thread does not
    // spin while the user is away.
    for (int x = 100; !done; std::this_thread::sleep_for(std::chrono::milliseconds(500))) {
      if (!atMachine) continue;
      // x alternates between 300 and 100, so each event really moves the pointer. The flush sends
      // it at once; otherwise it could sit in Xlib's buffer and the idle time would go on growing.
      XTestFakeMotionEvent(display, -1, x = (x == 100 ? 300 : 100), 200, CurrentTime);
      XFlush(display);
    }
  });
  // Cleans up on each way out from here on, including a failed ASSERT, which returns from the
  // test. The order matters: done must be set before the join or the thread would not end, and the
  // join must come before the display is closed, because the thread uses it.
  struct Leave {
    std::atomic<bool>& done;
    std::thread& user;
    Display* display;
    int lock;
    ~Leave() {
      done = true;
      user.join();
      XCloseDisplay(display);
      close(lock);
      bustest::setActivationEnvironment("LUMORA_THUMBNAIL_IDLE_MINUTE", "");
    }
  } leave{done, user, display, lock};
  // 8 * 1000 = 8000 ms stand for a minute, so the idleTime of 1 below means 8 s.
  constexpr int kTriggerSeconds = 8;
  ASSERT_TRUE(bustest::setActivationEnvironment("LUMORA_THUMBNAIL_IDLE_MINUTE",
                                                std::to_string(kTriggerSeconds * 1000)));

  writeSettings(
      "<thumbnail enabled='true' turbo='false'><jit enabled='true'/>"
      "<background enabled='true' speed='idle' idleTime='1' threads='1'/></thumbnail>");
  const std::string background1 = addPicture("background1.png");
  const std::string background2 = addPicture("background2.png");
  // Flag 0 keeps this one out of the background queue, so it can become "1" only through the
  // explicit request.
  const std::string wanted = addPicture("wanted.png", 0);
  const std::string wantedId = thumbtest::storedProperty(wanted, "id");
  createAccessor();
  ASSERT_EQ(accessor->start(), S_OK);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return flag(&IThumbnailMonitorAccessor::get_jitEnabled) == 1; }, 10000));
  auto waiting = [&] {
    int n = 0;
    for (const std::string& key : {background1, background2})
      n += thumbtest::storedProperty(key, "thumbnail-flag") == "2";
    return n;
  };

  // While the user is at the machine no background work is done, for
  // longer than the trigger time.
  std::this_thread::sleep_until(started + std::chrono::seconds(kTriggerSeconds * 3 / 2));
  // Checked 8 * 3 / 2 = 12 s after the start, with input every 500 ms, so the idle time has stayed
  // far below the 8 s trigger.
  EXPECT_EQ(waiting(), 2);

  // A just-in-time request is served at once. (A second agent, when the
  // machine has one, takes one background document along with it.)
  ASSERT_EQ(accessor->queueJITRequest(wanted, wantedId, "local"), S_OK);
  EXPECT_TRUE(flagBecomes(wanted, "1", 30000));
  EXPECT_TRUE(fs::exists(getThumbnailPath(wantedId, "local")));
  // 8 * 3 / 4 = 6 s give background work time to show itself if the request had wrongly released
  // it. One of the two documents may be gone, not both.
  std::this_thread::sleep_for(std::chrono::seconds(kTriggerSeconds * 3 / 4));
  EXPECT_GE(waiting(), 1);

  // Away for the trigger time: the rest comes.
  atMachine = false;
  // The idle time counts from the last motion event, so nothing is due for about 8 s; the rest of
  // the limit is for a slow machine.
  EXPECT_TRUE(waitFor([&] { return waiting() == 0; }, 120000));
}

}  // namespace
