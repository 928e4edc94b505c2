/*
 * Opens a stored message in the enabled mail client and passes files on for sending. openMessage
 * asks the mail administration which client is enabled, then either runs the Outlook worker or has
 * openMessageAsEml fetch the message into a file for the desktop. sendFile leaves the work to the
 * mail manager object. Helpers throw either a plain HRESULT or a _com_error, so both entry points
 * catch the two kinds and show a box for each.
 */
#include "shell/openmessage.h"

#include "indexsvc/qorlumorasvc.h"
#include "monitors/qormonitor.h"
#include "runtime/exceptions.h"
#include "runtime/files.h"
#include "runtime/logger.h"
#include "runtime/pipeclients.h"
#include "shell/comobjects.h"
#include "shell/outlook.h"
#include "shell/shellcommon.h"
#include "tools/qortools.h"

namespace qorshell {

namespace {

constexpr const char kOpeningMessage[] = "opening the message";
constexpr const char kSendingFile[] = "sending the file";

}  // namespace

std::string repositoryTempFolder() {
  IqorPropertiesPtr system = createRunning<IqorProperties>(CLSID_SystemProperties);
  // createRunning returns null instead of throwing when the interface is refused, so the pointer
  // is tested before its first use.
  if (!system) ComThrow(E_POINTER);
  VARIANT value;
  ComCheck(system->getXPath("/*/repository/user/@location", vtMissing, &value));
  const std::string location = _bstr_t(value).str();
  const std::string folder = makePath(location, "temp", "");
  return createDirectories(folder) ? folder : location;
}

void openWithDesktop(const std::string& path) {
  SHELLEXECUTEINFOW info;
  info.fMask = SEE_MASK_FLAG_DDEWAIT;
  info.lpFile = path.c_str();
  info.nShow = SW_SHOWNORMAL;
  // Throws a bare HRESULT, not a _com_error; a caller that handles just the latter would treat
  // this as an unknown exception.
  if (!desktop().shellExecuteEx(&info)) throw HRESULT_FROM_WIN32(GetLastError());
}

void openMessageAsEml(const std::string& key) {
  const std::string path = makePath(repositoryTempFolder(), key, "eml");
  // The file is opened only after the fetch has succeeded, so a failed fetch never launches the
  // handler on an absent or stale file.
  const HRESULT hr = CMessageServerClient().get(key, path, true, 0);
  if (FAILED(hr)) throw hr;
  openWithDesktop(path);
}

void openMessage(const std::string& commandLine) {
  // Taken before any mail work and kept in scope to the end of the function, error boxes included.
  // openPim uses the same name, so the two roads wait for each other across processes.
  CNamedMutex logon(kMapiLogonMutex, INFINITE);
  const std::string key = stubKey(commandLine);
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  CMailLog log;
  try {
    IMailAdminPtr admin = createRunning<IMailAdmin>(CLSID_MailAdmin);
    BSTR name;
    // A null object is turned into E_POINTER here and so takes the same error path as a failed
    // call.
    ComCheck(admin ? admin->getEnabledClientName(&name) : E_POINTER);
    // The name must match exactly; any other enabled client gets the message as an ".eml" file.
    if (name == "Microsoft Outlook")
      openMessageThroughOutlook(key);
    else
      openMessageAsEml(key);
  } catch (HRESULT hr) {
    log.logComErrorWithText("COM Error", _com_error(hr), "OpenMessage", __LINE__);
    showError(hresultErrorText(kOpeningMessage, hr));
  } catch (const _com_error& e) {
    log.logComErrorWithText("COM Error", e, "OpenMessage", __LINE__);
    showError(comErrorText(kOpeningMessage, e));
  } catch (...) {
    log.log("OpenMessage: unknown exception", "OpenMessage", __LINE__);
    showError(unknownErrorText(kOpeningMessage));
  }
  // The COM pointers were local to the try block or to the helpers, so they are gone before the
  // apartment is left.
  if (SUCCEEDED(init)) CoUninitialize();
}

void sendFile(const std::string& commandLine) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  try {
    // The monitor program lies in the program folder, beside rundll32 (the
    // library itself lies in "lib").
    const std::string folder = getExecutableDirectory();
    if (folder.empty()) throw HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    const std::string monitor = makePath(folder, "qorMonitor", "");
    // Windows lets a background process come to the front only with permission from the foreground
    // one, so it is granted before the request is sent. When the monitor is not found the sending
    // goes on without it.
    if (const DWORD pid = findProcessByModulePath(monitor)) AllowSetForegroundWindow(pid);
    IMailManagerPtr manager = createRunning<IMailManager>(CLSID_MailManager);
    ComCheck(manager ? manager->sendFile(commandLine, "", getFileName(commandLine))
                     : E_POINTER);
  } catch (HRESULT hr) {
    showError(hresultErrorText(kSendingFile, hr));
  } catch (const _com_error& e) {
    showError(comErrorText(kSendingFile, e));
  } catch (...) {
    showError(unknownErrorText(kSendingFile));
  }
  if (SUCCEEDED(init)) CoUninitialize();
}

}  // namespace qorshell
