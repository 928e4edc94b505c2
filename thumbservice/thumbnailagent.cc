// The one-shot thumbnail agent.
#include "thumbservice/thumbnailagent.h"

#include "launcher/qorlaunch.h"
#include "runtime/documentactivity.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"
#include "runtime/registrykey.h"
#include "settings/qorproperties.h"
#include "thumbservice/comobjects.h"

#include <filesystem>
#include <sstream>

namespace {

// Makes one thumbnail at a time on a daemon thread by having the launcher start a maker program.
// postRequest hands over a request and wakes the thread, which processes it, marks it as done in
// the queue and then signals the done event. That event is the caller's and also paces it: a new
// request may be posted only after the event has been set, because there is a single request slot.
// A thumbnail at least as new as its source is kept without starting a maker.
constexpr char kLaunchTemplate[] =
    "<qorLaunch><application><name/><cmdline/><priority/><timeout/><debug/></application>"
    "</qorLaunch>";
constexpr int32_t kMakerPriority = 64;  // IDLE_PRIORITY_CLASS

// Throws through ComCheck when the value does not convert to a 16-bit number, so a malformed
// result code is handled as a COM failure.
int16_t toShort(const _variant_t& value) {
  VARIANT number;
  ComCheck(VariantChangeType(&number, &value, 0, VT_I2));
  return number.iVal;
}

std::string hex(uint32_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

void appendArgument(const MSXML2::IXMLDOMDocument2Ptr& document,
                    const MSXML2::IXMLDOMNodePtr& cmdline, const std::string& text) {
  MSXML2::IXMLDOMElementPtr argument = document->createElement("argument");
  argument->put_text(text);
  cmdline->appendChild(argument);
}

}  // namespace

CThumbnailAgent::CThumbnailAgent(HANDLE doneEvent, DWORD timeout, bool deleteOnExit,
                                 int32_t launchTimeout)
    : CDaemon("CThumbnailAgent", deleteOnExit, true, false),
      requestEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      doneEvent_(doneEvent),
      logger_("TAG", true, true),
      timeout_(timeout),
      launchTimeout_(launchTimeout) {}

// Closes only the event created here. The done event came from outside and stays with its owner.
CThumbnailAgent::~CThumbnailAgent() {
  if (requestEvent_) CloseHandle(requestEvent_);
}

// The order matters: the done event is reset first so that an old signal is not taken for this
// request, and the request is stored before the thread is woken to read it.
bool CThumbnailAgent::postRequest(const CThumbnailRequest& request) {
  ResetEvent(doneEvent_);
  current_ = request;
  SetEvent(requestEvent_);
  return true;
}

bool CThumbnailAgent::initInstance() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  return true;
}

void CThumbnailAgent::exitInstance() { CoUninitialize(); }

DWORD CThumbnailAgent::run() {
  // The stop event comes first because the wait reports the lowest signalled index, so a stop wins
  // over a request that is waiting as well.
  const HANDLE events[] = {getStopEvent(), requestEvent_};
  try {
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      made_ = false;
      try {
        processRequest(current_);
      } catch (const CLumoraException& e) {
        logger_.write("processRequest threw exeception, code: " + e.getCodeText() +
                      " message: " + e.getMessage());
      }
      try {
        // Flag 1 is written even when making the thumbnail failed, so a file that cannot be
        // handled does not return in every batch.
        CThumbnailQueue::instance().updateThumbnailFlag(current_, 1);
      } catch (...) {
        logger_.write("Exception while trying to update thumbnail flag.");
      }
      // Signalled after the flag update, so a waiter that loads the next batch does not race with
      // it.
      SetEvent(doneEvent_);
    }
  } catch (...) {
    // A failure outside the guarded steps ends the agent; its done event
    // stays reset and the monitor replaces it.
  }
  return 0;
}

// A maker registered for the extension wins; for "txt" it is the default value of
// .txt\qorThumbnail. Otherwise the default maker's path is built from the settings service's
// executable folder and kept for later requests. If that lookup fails the result is empty and is
// not kept, so the next request asks again.
std::string CThumbnailAgent::getThumbnailMaker(const CThumbnailRequest& request, bool* isDefault) {
  const std::string extension = getFileExtension(request.source);
  std::string maker;
  // A backslash would be read as a separator and lead to a different registry key.
  if (!extension.empty() && extension.find('\\') == std::string::npos) {
    QOR::CRegistryKey key(HKEY_CLASSES_ROOT, "." + extension + "\\qorThumbnail", KEY_READ);
    try {
      maker = key.getString("");
    } catch (const _com_error&) {
      maker.clear();
    }
  }
  if (!maker.empty()) {
    *isDefault = false;
    logger_.write("processRequest: processing " + request.source + " with " + maker);
    return maker;
  }
  *isDefault = true;
  if (!defaultMaker_.empty()) return defaultMaker_;
  try {
    IqorPropertiesPtr properties = createRunning<IqorProperties>(CLSID_SystemProperties);
    BSTR directory;
    ComCheck(properties->getExecutableDirectoryPath(&directory));
    // Programs carry no extension here.
    maker = makePath(directory, "qorThumbnail", "");
  } catch (const _com_error&) {
    maker.clear();
  }
  defaultMaker_ = maker;
  return maker;
}

// Equal times count as up to date. If either file's time cannot be read, for example because there
// is no thumbnail yet, the answer is false and a maker is started.
bool CThumbnailAgent::isThumbnailUpToDate(const CThumbnailRequest& request) {
  std::error_code error;
  const auto source = std::filesystem::last_write_time(request.source, error);
  if (error) return false;
  const auto destination = std::filesystem::last_write_time(request.destination, error);
  if (error) return false;
  return source <= destination;
}

// The result code is cast to unsigned and written in hexadecimal without a prefix, so E_FAIL
// appears as 80004005.
std::string CThumbnailAgent::requestLogLine(const std::string& source, DWORD milliseconds,
                                            HRESULT code, const std::string& maker) {
  return csvField(source) + "," + std::to_string(milliseconds) + "," +
         hex(static_cast<uint32_t>(code)) + "," + csvField(maker);
}

void CThumbnailAgent::writeRequestLog(const std::string& source, DWORD milliseconds, HRESULT code,
                                      const std::string& maker) {
  CSimpleLogger log("thumbnail-request.csv", false, false, "");
  log.write(requestLogLine(source, milliseconds, code, maker));
}

void CThumbnailAgent::reportThumbnailed(const CThumbnailRequest& request, bool success) {
  made_ = success;
  raiseThumbnailedActivity(request.source, request.destination, success);
}

bool CThumbnailAgent::processRequest(const CThumbnailRequest& request) {
  if (isThumbnailUpToDate(request)) {
    made_ = true;
    return true;
  }
  std::error_code error;
  // The outdated thumbnail goes first, so it cannot be mistaken for a new one if the maker fails.
  // A missing file is not an error here.
  std::filesystem::remove(request.destination, error);

  bool isDefault = true;
  const std::string maker = getThumbnailMaker(request, &isDefault);

  ILaunchPtr launch = createRunning<ILaunch>(CLSID_Launch);
  MSXML2::IXMLDOMDocument2Ptr config = MSXML2::createDOMDocument(true);
  config->setProperty("SelectionLanguage", "XPath");
  config->loadXML(kLaunchTemplate);
  config->selectSingleNode("//name")->put_text(maker);
  config->selectSingleNode("//priority")->put_text(std::to_string(kMakerPriority));
  // This limit is for the launcher. The agent's other timeout goes to the maker itself as its last
  // argument.
  config->selectSingleNode("//timeout")->put_text(std::to_string(launchTimeout_));
  config->selectSingleNode("//debug")->put_text("true");
  MSXML2::IXMLDOMNodePtr cmdline = config->selectSingleNode("//cmdline");
  // The quotes keep a path with spaces together as one argument.
  appendArgument(config, cmdline, "\"" + request.source + "\"");
  appendArgument(config, cmdline, "\"" + request.destination + "\"");
  // The folder must exist before the maker starts writing into it.
  createDirectories(getDirectoryPath(request.destination));
  appendArgument(config, cmdline, "200");
  appendArgument(config, cmdline, "200");
  appendArgument(config, cmdline, std::to_string(timeout_));

  ComCheck(launch->put_Config(config->get_xml()));
  CStopWatch watch;
  watch.start();
  HRESULT code = S_OK;
  try {
    code = launch->Launch();
    ComCheck(code);
    BSTR answer;
    ComCheck(launch->get_Config(&answer));
    config->loadXML(answer);
    MSXML2::IXMLDOMElementPtr result = config->selectSingleNode("/*/result");
    // The maker's own result decides success. With a result code of 1 a failure is reported, yet
    // the HRESULT stays S_OK, so the log shows 0 and the method returns true.
    const bool success = toShort(result->getAttribute("code")) == 0;
    reportThumbnailed(request, success);
  } catch (const _com_error& e) {
    // A COM failure skips the report, so made_ stays false, but the request is still logged with
    // this code.
    code = e.Error();
  }
  writeRequestLog(request.source, watch.finish(), code, maker);
  return code >= 0;
}
