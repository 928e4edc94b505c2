/*
 * Loads a MAPI library at run time, finds its entry points by name and holds at most one logged-on
 * session. Logging on pulls in the library through getProcAddress, getLibrary and loadLibrary, so
 * callers need no separate load step. Teardown runs the other way: session, then MAPI, then
 * module. The members library_, initialized_ and session_ record how far set-up got, and teardown
 * looks at them before acting.
 */
#include "pimsession/mapisession.h"

#include "runtime/locks.h"

namespace {

// The Global prefix puts the mutex in the namespace shared by all Windows sessions on the machine.
const char kLogonMutex[] = "Global\\QOR_Lumora_MAPI_Logon_Mutex";

void logFailedCall(MailLog* logger, const std::string& call, HRESULT hr, const char* file,
                   int line) {
  logger->logComErrorWithText(call + " failed", _com_error(hr), file, line);
}

}  // namespace

HRESULT hresultFromLastError() {
  const LONG error = LONG(GetLastError());
  // Positive codes are packed as Win32 HRESULTs, so error 5 becomes 0x80070005; zero and negative
  // values pass through unchanged.
  return error > 0 ? HRESULT(0x80070000u | (ULONG(error) & 0xFFFF)) : HRESULT(error);
}

CMapiSession::CMapiSession(MailLog* logger, const std::string& libraryPath)
    : logger_(logger), m_libraryPath(libraryPath) {}

CMapiSession::~CMapiSession() { freeLibrary(); }

void CMapiSession::loadLibrary() {
  if (library_) return;
  logger_->log("CMapiSession::loadLibrary", nullptr, -1);
  if (m_libraryPath.empty()) {
    logger_->log("CMapiSession::loadLibrary: m_libraryPath.length() == 0", __FILE__, __LINE__);
    throw HRESULT(E_FAIL);
  }
  HMODULE library = LoadLibraryExW(m_libraryPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!library) {
    logger_->logLastError("LoadLibraryEx", __FILE__, __LINE__);
    throw hresultFromLastError();
  }
  // Set before the lookup below, because getProcAddress calls back into loadLibrary and must find
  // the library already there.
  library_ = library;
  auto initialize = reinterpret_cast<LPMAPIINITIALIZE>(getProcAddress("MAPIInitialize"));
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS};
  const HRESULT hr = initialize(&init);
  if (FAILED(hr)) {
    logFailedCall(logger_, "MAPIInitialize", hr, __FILE__, __LINE__);
    throw hr;
  }
  initialized_ = true;
}

HMODULE CMapiSession::getLibrary() {
  loadLibrary();
  return library_;
}

FARPROC CMapiSession::getProcAddress(const std::string& name) {
  FARPROC entry = GetProcAddress(getLibrary(), name.c_str());
  if (!entry) {
    logger_->logLastError(("GetProcAddress(" + name + ")").c_str(), __FILE__, __LINE__);
    throw hresultFromLastError();
  }
  return entry;
}

void CMapiSession::logon() {
  if (session_) return;
  try {
    CNamedMutex hold(kLogonMutex, INFINITE);
    logger_->log("CMapiSession::logon", nullptr, -1);
    auto logonEx = reinterpret_cast<LPMAPILOGONEX>(getProcAddress("MAPILogonEx"));
    IMAPISession* session = nullptr;
    HRESULT hr = logonEx(0, nullptr, nullptr,
                         MAPI_LOGON_UI | MAPI_NEW_SESSION | MAPI_EXTENDED | MAPI_USE_DEFAULT |
                             MAPI_NO_MAIL,
                         &session);
    // Without MAPI_NEW_SESSION the second attempt may join a shared session that already exists,
    // and MAPI_ALLOW_OTHERS lets others share this one.
    if (FAILED(hr))
      hr = logonEx(0, nullptr, nullptr,
                   MAPI_LOGON_UI | MAPI_ALLOW_OTHERS | MAPI_EXTENDED | MAPI_USE_DEFAULT |
                       MAPI_NO_MAIL,
                   &session);
    if (FAILED(hr)) {
      logFailedCall(logger_, "MAPILogonEx", hr, __FILE__, __LINE__);
      throw hr;
    }
    session_ = session;
  } catch (HRESULT) {
    throw;
  } catch (...) {
    logger_->log("CMapiSession::logon: unknown exception", __FILE__, __LINE__);
    throw HRESULT(E_FAIL);
  }
}

void CMapiSession::logoff() {
  if (!session_) return;
  try {
    logger_->log("CMapiSession::logoff", nullptr, -1);
    IMAPISession* session = session_;
    // Cleared first, so that whatever goes wrong below, no stale session stays behind and a second
    // call does nothing.
    session_ = nullptr;
    const HRESULT hr = session->Logoff(0, 0, 0);
    if (FAILED(hr)) logFailedCall(logger_, "IMAPISession::Logoff", hr, __FILE__, __LINE__);
    session->Release();
  } catch (...) {
    logger_->log("CMapiSession::logoff: unknown exception", __FILE__, __LINE__);
  }
}

void CMapiSession::freeLibrary() {
  logoff();
  if (!library_) return;
  logger_->log("CMapiSession::freeLibrary", nullptr, -1);
  // An initialisation that succeeded is balanced before the library goes.
  if (initialized_) {
    initialized_ = false;
    // Uses GetProcAddress directly, since the member function throws on a missing entry and this
    // path also runs in the destructor.
    if (auto uninitialize =
            reinterpret_cast<LPMAPIUNINITIALIZE>(GetProcAddress(library_, "MAPIUninitialize")))
      uninitialize();
    else
      logger_->logLastError("GetProcAddress(MAPIUninitialize)", __FILE__, __LINE__);
  }
  HMODULE library = library_;
  library_ = nullptr;
  // The cached pointer leads into the module being unloaded, so the next freeBuffer must look it
  // up again.
  freeBuffer_ = nullptr;
  if (!FreeLibrary(library)) logger_->logLastError("FreeLibrary", __FILE__, __LINE__);
}

void CMapiSession::freeBuffer(void* buffer) {
  if (!buffer) return;
  try {
    // Looked up on first use and kept until the library is freed.
    if (!freeBuffer_)
      freeBuffer_ = reinterpret_cast<LPMAPIFREEBUFFER>(getProcAddress("MAPIFreeBuffer"));
    if (!freeBuffer_) {
      logger_->log("CMapiSession::freeBuffer: lpFreeBuffer == 0", __FILE__, __LINE__);
      return;
    }
    freeBuffer_(buffer);
  } catch (...) {
    logger_->log("CMapiSession::freeBuffer: mysterious exception", __FILE__, __LINE__);
  }
}
