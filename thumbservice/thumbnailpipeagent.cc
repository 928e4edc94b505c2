// The pipe agent.
#include "thumbservice/thumbnailpipeagent.h"

#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"
#include "settings/qorproperties.h"
#include "thumbmaker/packet.h"
#include "thumbservice/comobjects.h"

#include <filesystem>
#include <mutex>
#include <sstream>

namespace {

// startThumbnailer fills these empty elements by their XPath, so the names here and the paths
// there must change together.
constexpr char kLaunchTemplate[] =
    "<qorLaunch><application><name/><cmdline/><priority/><timeout/><debug/></application>"
    "</qorLaunch>";
// The most the disconnect exchange may take when the thread ends.
constexpr DWORD kDisconnectWait = 5000;

// Guards pipePrefix, which agent threads read while a test may be setting it.
std::mutex prefixLock;
std::string pipePrefix = kThumbnailAgentPipePrefix;

// Plain digits without a prefix: E_FAIL gives "80004005". Error codes are cast to unsigned by the
// callers.
std::string hex(uint32_t value) {
  std::ostringstream text;
  text << std::hex << value;
  return text.str();
}

// Prefers the description supplied with the error and falls back to the general text for its code.
std::string errorText(const _com_error& e) {
  return e.description().empty() ? e.ErrorMessage() : e.description();
}

}  // namespace

// Takes effect for pipes created afterwards, a restart included; a pipe already open keeps its
// name.
void CThumbnailPipeAgent::setPipePrefixForTesting(const std::string& prefix) {
  std::lock_guard<std::mutex> hold(prefixLock);
  pipePrefix = prefix;
}

CThumbnailPipeAgent::CThumbnailPipeAgent(HANDLE doneEvent, DWORD timeout, bool deleteOnExit)
    : CThumbnailAgent(doneEvent, timeout, deleteOnExit) {
  // An auto-reset event, not set at first. Connecting, sending and receiving all use this one
  // OVERLAPPED, so only one pipe operation may be under way at a time.
  overlapped_.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CThumbnailPipeAgent::~CThumbnailPipeAgent() {
  if (overlapped_.hEvent) CloseHandle(overlapped_.hEvent);
  launcher_ = nullptr;
}

bool CThumbnailPipeAgent::initInstance() {
  // The launcher and settings objects are used on this thread, so COM is initialised here first;
  // exitInstance undoes it.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  logger_.write("Starting thumbnailer ...");
  try {
    startThumbnailer();
  } catch (const CLumoraException& e) {
    // startThumbnailer has already turned COM errors and unknown exceptions into this type, so one
    // handler is enough.
    logger_.write("Caught an exception in initInstance. " + e.getCodeText() + " " + e.getMessage());
    return false;
  }
  return true;
}

void CThumbnailPipeAgent::exitInstance() {
  // Not interrupted by the stop event, which is still set when the thread
  // ends through it: the maker is told to go and the pipe closed anyway.
  try {
    stopThumbnailer(true, nullptr);
  } catch (const CLumoraException&) {
  }
  // Does nothing when stopThumbnailer has closed the pipe already, as closePipe clears the handle.
  closePipe();
  // The launcher must be released before CoUninitialize, while COM is still available on this
  // thread.
  launcher_ = nullptr;
  CoUninitialize();
}

DWORD CThumbnailPipeAgent::run() {
  // The stop event comes first because the wait reports the lowest signalled index: with both set,
  // the stop wins over a request.
  const HANDLE events[] = {getStopEvent(), requestEvent_};
  // Set by a failed request and acted on when the next one arrives, so the failed one is marked
  // and reported done without waiting for a new maker.
  bool restartPending = false;
  while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    // Cleared for each request, or the outcome of the one before could be taken for this one's.
    made_ = false;
    if (restartPending) {
      try {
        restartThumbnailer();
      } catch (const CLumoraException&) {
        // The thread ends with the done event unset and the document unmarked. The monitor watches
        // the threads of busy agents as well as their done events, so it still notices.
        return 0;
      }
      restartPending = false;
    }
    try {
      processRequest(current_);
    } catch (const CLumoraException& e) {
      logger_.write("processRequest threw exeception, code: " + e.getCodeText() +
                    " message: " + e.getMessage());
      restartPending = true;
    }
    // The document is marked under the key the queue read.
    try {
      // Done after a failed request too, since the handler above does not leave the loop.
      CThumbnailQueue::instance().updateThumbnailFlag(current_, 1);
    } catch (...) {
      logger_.write("Exception while trying to update thumbnail flag.");
    }
    // Comes last: from here the monitor may treat the agent as idle and post another request, and
    // the steps above still read current_.
    SetEvent(doneEvent_);
  }
  return 0;
}

// True only when the request's maker is the default one and the file is not a "url". Everything
// else is left to the base class's processRequest.
bool CThumbnailPipeAgent::usesPersistentMaker(const CThumbnailRequest& request) {
  bool isDefault = true;
  getThumbnailMaker(request, &isDefault);
  return isDefault && getFileExtension(request.source) != "url";
}

HANDLE CThumbnailPipeAgent::createAgentPipe() {
  {
    std::lock_guard<std::mutex> hold(prefixLock);
    // A new GUID for each pipe keeps a restarted maker's pipe apart from the one before. The lock
    // is needed only while the prefix is read.
    pipeName_ = pipePrefix + createGuidString();
  }
  // Message mode keeps each packet whole, so a read does not run into the next one.
  // FILE_FLAG_OVERLAPPED is what lets the waits on this pipe end by time-out or stop event. One
  // instance is allowed: one maker per pipe.
  HANDLE pipe = CreateNamedPipeW(pipeName_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 2048,
                                 2048, timeout_, nullptr);
  if (pipe == INVALID_HANDLE_VALUE || !pipe)
    throw CLumoraException(LONG(GetLastError()), "Cannot create named pipe");
  logger_.write("pipe " + pipeName_ + " created");
  return pipe;
}

void CThumbnailPipeAgent::startThumbnailer() {
  try {
    // The pipe must exist before the maker is launched, since the maker is given its name on the
    // command line. If a later step fails, the pipe stays open until stopThumbnailer or
    // exitInstance closes it.
    pipe_ = createAgentPipe();
    launcher_ = nullptr;
    try {
      launcher_ = createRunning<ILaunch2>(CLSID_Launch2);
    } catch (const _com_error&) {
      launcher_ = nullptr;
    }
    IqorPropertiesPtr properties = createRunning<IqorProperties>(CLSID_SystemProperties);
    BSTR directory;
    ComCheck(properties->getExecutableDirectoryPath(&directory));
    makerPath_ = makePath(directory, "qorThumbnail", "");

    MSXML2::IXMLDOMDocument2Ptr config = MSXML2::createDOMDocument(true);
    config->setProperty("SelectionLanguage", "XPath");
    config->loadXML(kLaunchTemplate);
    config->selectSingleNode("/*/application/name")->put_text(makerPath_);
    config->selectSingleNode("/*/application/priority")->put_text("64");
    // The agent's own limit for its pipe waits is also given to the launcher.
    config->selectSingleNode("/*/application/timeout")->put_text(std::to_string(timeout_));
    config->selectSingleNode("/*/application/debug")->put_text("true");
    MSXML2::IXMLDOMNodePtr cmdline = config->selectSingleNode("/*/application/cmdline");
    // The pipe name is put in quotes so that it stays one argument.
    for (const std::string& text : {std::string("multiple_use"), "\"" + pipeName_ + "\""}) {
      MSXML2::IXMLDOMElementPtr argument = config->createElement("argument");
      argument->put_text(text);
      cmdline->appendChild(argument);
    }
    // A launcher that could not be created was let pass above; it becomes an E_POINTER error here
    // and leaves as a CLumoraException.
    if (!launcher_) _com_issue_error(E_POINTER);
    // The configuration has to be set before load(), which starts the maker from it. Only then can
    // the connection be awaited.
    ComCheck(launcher_->put_Config(config->get_xml()));
    ComCheck(launcher_->load());
    connectToThumbnailer(pipe_);
  } catch (const _com_error& e) {
    logger_.write("Exception: " + hex(uint32_t(e.Error())) + " (" + errorText(e) +
                  ") starting thumbnail process");
    throw CLumoraException(e.Error(), errorText(e));
  } catch (const CLumoraStopException&) {
    logger_.write("startThumbnailer:: Stop event.");
    throw;
  } catch (const CLumoraException& e) {
    logger_.write("Exception: " + e.getCodeText() + " (" + e.getMessage() +
                  ") starting thumbnail process");
    throw;
  } catch (...) {
    logger_.write("Unexpected exception starting thumbnail process");
    throw CLumoraException(-1, "Unexpected exception starting thumbnail process");
  }
}

void CThumbnailPipeAgent::connectToThumbnailer(HANDLE pipe) {
  try {
    DWORD error = ERROR_PIPE_CONNECTED;
    // With an overlapped pipe the call normally returns zero and ERROR_IO_PENDING, and the event
    // is set when the maker connects. ERROR_PIPE_CONNECTED means the maker connected between the
    // creation of the pipe and this call.
    if (!ConnectNamedPipe(pipe, &overlapped_)) {
      error = GetLastError();
      if (error != ERROR_PIPE_CONNECTED && error != ERROR_IO_PENDING)
        throw CLumoraException(LONG(error), "Error connecting to pipe");
    } else {
      error = 0;
    }
    // A maker that was already connected does not set the event, so waiting for it would only end
    // in a time-out.
    if (error != ERROR_PIPE_CONNECTED) {
      logger_.write("Waiting for connection");
      const HANDLE events[] = {overlapped_.hEvent, getStopEvent()};
      const DWORD woke = WaitForMultipleObjects(2, events, FALSE, timeout_);
      if (woke == WAIT_TIMEOUT) {
        logger_.write("Timeout waiting for connection!");
        throw CLumoraTimeoutException("Timeout");
      }
      // Index 1 is the stop event. Index 0 means the maker has connected, and the handshake goes
      // on below.
      if (woke == WAIT_OBJECT_0 + 1) throw CLumoraStopException();
    }
    logger_.write("Sending connect packet ...");
    {
      CThumbnailControlPacket packet("connect");
      try {
        sendPacket(pipe, packet, &overlapped_, timeout_, getStopEvent());
      } catch (const CLumoraStopException&) {
        logger_.write("connectToThumbnailer::sendPacket Stop event.");
        throw;
      } catch (const CLumoraTimeoutException& e) {
        logger_.write("connectToThumbnailer::sendPacket failed. message: " + e.getMessage());
        throw;
      }
    }
    logger_.write("Connect packet sent.");
    logger_.write("Waiting for response to connect packet ...");
    try {
      // Any reply completes the handshake; its content is not looked at. The stop event and the
      // time-out can both end the wait.
      receivePacket(pipe, &overlapped_, timeout_, getStopEvent());
    } catch (const CLumoraStopException&) {
      logger_.write("connectToThumbnailer::receivePacket Stop event.");
      throw;
    } catch (const CLumoraTimeoutException& e) {
      logger_.write("connectToThumbnailer::receivePacket failed. message: " + e.getMessage());
      throw;
    }
    logger_.write("Received response to connect packet.");
  } catch (...) {
    logger_.write("Caught an exception in connectToThumbnailer. Last error: " +
                  hex(GetLastError()));
    throw;
  }
}

// Sends the packet and waits for one reply, each step with its own `timeout`. exitInstance passes
// a null stop event so that a stop already signalled does not cut the exchange short.
void CThumbnailPipeAgent::disconnectFromThumbnailer(HANDLE pipe, HANDLE stopEvent, DWORD timeout) {
  logger_.write("Sending disconnect packet ...");
  {
    CThumbnailControlPacket packet("disconnect");
    try {
      sendPacket(pipe, packet, &overlapped_, timeout, stopEvent);
    } catch (const CLumoraStopException&) {
      logger_.write("disconnectFromThumbnailer::sendPacket Stop event.");
      throw;
    } catch (const CLumoraTimeoutException& e) {
      logger_.write("disconnectFromThumbnailer::sendPacket failed. message: " + e.getMessage());
      throw;
    }
  }
  logger_.write("Disconnect packet sent.");
  logger_.write("Waiting for response to disconnect packet ...");
  try {
    receivePacket(pipe, &overlapped_, timeout, stopEvent);
  } catch (const CLumoraStopException&) {
    logger_.write("disconnectFromThumbnailer::receivePacket Stop event.");
    throw;
  } catch (const CLumoraTimeoutException& e) {
    logger_.write("disconnectFromThumbnailer::receivePacket failed. message: " + e.getMessage());
    throw;
  }
  logger_.write("Received response to disconnect packet.");
}

void CThumbnailPipeAgent::closePipe() {
  // Clearing pipe_ below makes repeated calls harmless, which the overlapping clean-up paths rely
  // on.
  if (!pipe_) return;
  DisconnectNamedPipe(pipe_);
  CloseHandle(pipe_);
  pipe_ = nullptr;
}

void CThumbnailPipeAgent::stopThumbnailer(bool sendDisconnect, HANDLE stopEvent) {
  try {
    // A maker that does not answer is unloaded all the same.
    if (sendDisconnect && pipe_) {
      try {
        // The shorter limit applies: a timeout_ of 30000 is cut to 5000, one of 2000 stays 2000.
        // It holds for the sending and the reply separately.
        disconnectFromThumbnailer(pipe_, stopEvent, std::min<DWORD>(timeout_, kDisconnectWait));
      } catch (const CLumoraException&) {
      }
    }
    // Without a launcher there is nothing to unload; the error leads to the handler below, which
    // still closes the pipe.
    if (!launcher_) _com_issue_error(E_POINTER);
    ComCheck(launcher_->unload());
    launcher_ = nullptr;
    closePipe();
  } catch (const _com_error& e) {
    closePipe();
    logger_.write("Exception: " + hex(uint32_t(e.Error())) + " (" + errorText(e) +
                  ") stopping thumbnail process");
    throw CLumoraException(e.Error(), errorText(e));
  }
}

void CThumbnailPipeAgent::restartThumbnailer() {
  logger_.write("Restarting the thumbnailer...");
  try {
    try {
      // No disconnect packet is sent: the exchange with this maker has just failed, and waiting
      // for its answer would only delay the restart.
      stopThumbnailer(false, getStopEvent());
    } catch (const CLumoraException&) {
      // A maker that is already gone is started anew.
    }
    // Makes everything anew: a pipe with a new name, a launcher, a maker process and the
    // handshake.
    startThumbnailer();
  } catch (const CLumoraStopException&) {
    logger_.write("restartThumbnailer:: Stop event.");
    throw;
  } catch (const CLumoraException& e) {
    logger_.write("restartThumbnailer failed. code: " + e.getCodeText() + " message: " +
                  e.getMessage());
    throw;
  }
  logger_.write("Thumbnailer restarted successfully.");
}

bool CThumbnailPipeAgent::processRequest(const CThumbnailRequest& request) {
  if (!usesPersistentMaker(request)) return CThumbnailAgent::processRequest(request);
  // A thumbnail that is still current counts as made. Nothing is sent to the maker, and no entry
  // goes into the request log.
  if (isThumbnailUpToDate(request)) {
    made_ = true;
    return true;
  }
  std::error_code error;
  // The old thumbnail goes first, so a failed attempt does not leave an outdated one behind. The
  // error_code form keeps a missing file from throwing.
  std::filesystem::remove(request.destination, error);
  HRESULT code = S_OK;
  CStopWatch watch;
  try {
    // The maker is the persistent one (usesPersistentMaker looked it up):
    // asking the settings server for it again cost four bus round trips.
    CThumbnailWorkPacket packet;
    packet.setSource(request.source);
    packet.setDestination(request.destination);
    // The folder is made before the packet is sent, so that it exists when the maker writes its
    // file.
    createDirectories(getDirectoryPath(request.destination));
    packet.setMaxWidth(200);
    packet.setMaxHeight(200);
    packet.setTimeout(int32_t(timeout_));
    // A just-in-time request (type 1) gets 32, every other type 64.
    packet.setPriorityClass(request.type == 1 ? 32 : 64);
    // Started after the preparations, so the logged time is that of the exchange with the maker.
    watch.start();
    logger_.write("sending work packet. file=" + request.source);
    try {
      sendPacket(pipe_, packet, &overlapped_, timeout_, getStopEvent());
    } catch (const CLumoraStopException&) {
      logger_.write("processRequest::sendPacket Stop Event!");
      throw;
    } catch (const CLumoraTimeoutException& e) {
      logger_.write("processRequest::sendPacket failed. message: " + e.getMessage());
      throw;
    } catch (const CLumoraException& e) {
      logger_.write("processRequest::sendPacket failed. code: " + e.getCodeText() +
                    " message: " + e.getMessage());
      throw;
    }
    try {
      std::unique_ptr<CThumbnailPacket> response =
          receivePacket(pipe_, &overlapped_, timeout_, getStopEvent());
      const std::string outcome = response->getOutcome();
      logger_.write("work packet outcome=" + outcome + " message=" + response->getMessage());
      // An outcome other than "ok" is reported as not thumbnailed, yet `code` stays S_OK: the
      // maker answered, so it is kept and not restarted.
      reportThumbnailed(request, outcome == "ok");
    } catch (const CLumoraStopException&) {
      logger_.write("processRequest::sendPacket Stop Event!");
      throw;
    } catch (const CLumoraTimeoutException& e) {
      logger_.write("processRequest::receivePacket failed. message: " + e.getMessage());
      throw;
    } catch (const CLumoraException& e) {
      logger_.write("processRequest::receivePacket failed. code: " + e.getCodeText() +
                    " message: " + e.getMessage());
      throw;
    }
  } catch (const _com_error& e) {
    // A COM error is logged with the request and gives a false result, but does not cause a
    // restart.
    code = e.Error();
  } catch (...) {
    // Stop, time-out and pipe errors rethrown above all end here as one CLumoraException, which
    // makes run() restart the maker before the next request. The new pipe matters after a
    // time-out: a late reply on the old one could be read as the answer to the next request. After
    // a stop, run() leaves its loop at the next wait instead.
    throw CLumoraException(-1, "Unexpected error processing request: " + request.source);
  }
  writeRequestLog(request.source, watch.finish(), code, makerPath_);
  return code >= 0;
}
