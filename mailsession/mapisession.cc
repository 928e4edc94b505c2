/*
 * Loads the chosen client's MAPI library at run time, looks up its entry points and mails one file
 * through it while a small wait window is up. sendFile loads the library, logs on, builds the
 * window and starts a worker thread, then pumps messages until that thread ends. The worker fills
 * a Simple MAPI message, calls MAPISendMail and leaves its outcome in result_. It reaches the
 * window by posting work to the main thread's loop; the window's state is shared through a lock
 * and a shared pointer.
 */
#include "mailsession/mapisession.h"

#include "platform/win/msgloop.h"
#include "settings/qorproperties.h"

#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>

namespace {

constexpr char kCaption[] = "Brevimark Lumora";
constexpr char kWaitText[] = "Please wait... preparing email message.";

// Throws the thread's last error as an HRESULT, which guardMapi turns into a return value.
// ERROR_MOD_NOT_FOUND (126) becomes 0x8007007E; a last error of zero becomes E_FAIL, so a failure
// can't pass as success. Nothing that changes the last error may run between the failing call and
// this one.
[[noreturn]] void throwLastError() {
  const DWORD error = GetLastError();
  throw HRESULT(error ? HRESULT_FROM_WIN32(error) : E_FAIL);
}

std::string hexText(unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lx", value);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- the client library
CMAPISession::~CMAPISession() {
  if (module_) FreeLibrary(module_);
}

// Runs the body of a public call and turns whatever it throws into an HRESULT, since C++
// exceptions must not cross a COM interface. A thrown HRESULT or _com_error keeps its code; other
// exceptions become E_FAIL.
template <class Operation>
static HRESULT guardMapi(MailLog& log, const char* method, Operation&& operation) {
  try {
    return operation();
  } catch (HRESULT hr) {
    log.logComErrorWithText("COM Error", _com_error(hr), __FILE__, __LINE__);
    return hr;
  } catch (const _com_error& e) {
    log.logComErrorWithText("COM Error", e, __FILE__, __LINE__);
    return e.Error();
  } catch (const std::exception& e) {
    log.logException(e, __FILE__, __LINE__);
    return E_FAIL;
  } catch (...) {
    log.log(std::string(method) + ": unknown exception", __FILE__, __LINE__);
    return E_FAIL;
  }
}

HRESULT CMAPISession::getClientLibrary(BSTR* pClientLibrary) {
  if (!pClientLibrary) return E_POINTER;
  return guardMapi(*this, "CMAPISession::getClientLibrary", [&] {
    *pClientLibrary = clientLibrary_;
    return S_OK;
  });
}

HRESULT CMAPISession::getClientName(BSTR* pClientName) {
  if (!pClientName) return E_POINTER;
  return guardMapi(*this, "CMAPISession::getClientName", [&] {
    *pClientName = clientName_;
    return S_OK;
  });
}

// Stores the names without loading anything; loadClientLibrary reads clientLibrary_ when no module
// is loaded.
HRESULT CMAPISession::setClient(BSTR clientName, BSTR clientLibrary) {
  return guardMapi(*this, "CMAPISession::setClient", [&] {
    clientName_ = clientName;
    clientLibrary_ = clientLibrary;
    return S_OK;
  });
}

void CMAPISession::loadClientLibrary() {
  if (module_) return;
  // With this flag and a full path, the libraries this one depends on are looked for in its own
  // directory first.
  module_ = LoadLibraryExW(clientLibrary_.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module_) {
    logLastError("LoadLibraryEx", __FILE__, __LINE__);
    throwLastError();
  }
  mapiFreeBuffer_ = reinterpret_cast<LPMAPIFREEBUFFER>(GetProcAddress(module_, "MAPIFreeBuffer"));
  if (!mapiFreeBuffer_) {
    logLastError("GetProcAddress(MAPIFreeBuffer) failed", __FILE__, __LINE__);
    throwLastError();
  }
}

void CMAPISession::unloadClientLibrary() {
  if (!module_) return;
  // Both members are cleared before the library goes, so from here on freeBuffer does nothing,
  // procAddress returns null and a later loadClientLibrary starts afresh.
  HMODULE module = std::exchange(module_, nullptr);
  mapiFreeBuffer_ = nullptr;
  if (!FreeLibrary(module)) logLastError("FreeLibrary", __FILE__, __LINE__);
}

void CMAPISession::freeBuffer(void* buffer) {
  try {
    if (mapiFreeBuffer_) mapiFreeBuffer_(buffer);
  } catch (...) {
  }
}

FARPROC CMAPISession::procAddress(const char* name) {
  if (!module_) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return GetProcAddress(module_, name);
}

// Keeps what follows the last separator of either kind: "a/b\c.txt" gives "c.txt", "dir/" gives an
// empty string, and "x/.." is cut to ".." and then cleared.
std::string CMAPISession::attachmentFileName(const std::string& name) {
  const size_t separator = name.find_last_of("/\\");
  std::string last = separator == std::string::npos ? name : name.substr(separator + 1);
  if (last == "." || last == "..") last.clear();
  return last;
}

// ---------------------------------------------------------------- sending a file
HRESULT CMAPISession::sendFile(BSTR path, BSTR address, BSTR subject) {
  return guardMapi(*this, "CMAPISession::sendFile", [&]() -> HRESULT {
    log("CMAPISession::sendFile", __FILE__, __LINE__);
    loadClientLibrary();
    auto sendMail = reinterpret_cast<LPMAPISENDMAIL>(procAddress("MAPISendMail"));
    if (!sendMail) {
      logLastError("GetProcAddress(MAPISendMail)", __FILE__, __LINE__);
      return E_FAIL;
    }
    // Logged on here, on the apartment's thread: the worker below runs while
    // the apartment serves other calls, which test and set the session too.
    logon();
    // The daemon keeps a pointer to the dialog, so the dialog is declared first and destroyed
    // last.
    CSendMailDialog dialog;
    CSendMailDaemon daemon(this, &dialog, sendMail, path, address, subject);
    CDaemon::ThreadHandles handles;
    if (!daemon.start(&handles, THREAD_PRIORITY_NORMAL)) {
      dialog.destroy();
      return E_FAIL;
    }
    // The apartment keeps serving (and the window keeps drawing) meanwhile.
    for (;;) {
      // With one handle, WAIT_OBJECT_0 means the worker has ended and WAIT_OBJECT_0 + 1 that input
      // is waiting. The worker's show and close run on this thread's loop, so a plain wait on the
      // handle would hold them up.
      const DWORD wait = MsgWaitForMultipleObjects(1, &handles.thread, FALSE, INFINITE, QS_ALLINPUT);
      if (wait == WAIT_OBJECT_0 + 1) {
        pumpMessages();
        continue;
      }
      break;
    }
    CDaemon::closeHandles(&handles);
    dialog.destroy();
    return daemon.result();
  });
}

// ---------------------------------------------------------------- the wait window
struct CSendMailDialog::State {
  std::mutex lock;
  GtkWidget* window = nullptr;
  bool closed = false;
};

namespace {

bool onTheMainThread() { return syscall(SYS_gettid) == getpid(); }

// GTK lives on the main thread, the session's apartment, and needs a display.
bool gtkReady() {
  if (!onTheMainThread()) return false;
  // Worked out at the first call from the main thread and kept: if there is no display then, later
  // calls answer false as well.
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

// Runs `work` on the main thread's loop when it next turns.
void post(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // The context takes its own reference here, so ours can go; the copied function is deleted with
  // the source after its single run.
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  g_main_context_wakeup(g_main_context_default());
}

// The pointer is taken out under the lock, so a second call finds null and the window is destroyed
// once, whichever of the close button, close or destroy comes first. The widget goes after the
// lock is released, so handlers GTK runs meanwhile can't block on it.
void destroyWindow(CSendMailDialog::State& state) {
  GtkWidget* window = nullptr;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    state.closed = true;
    window = std::exchange(state.window, nullptr);
  }
  if (window) gtk_widget_destroy(window);
}

}  // namespace

CSendMailDialog::CSendMailDialog() : state_(std::make_shared<State>()) {
  if (!gtkReady()) return;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kCaption);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 288, 104);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  // Closing it destroys it: its only handling.
  g_signal_connect_swapped(window, "delete-event", G_CALLBACK(+[](gpointer data) -> gboolean {
                             destroyWindow(*static_cast<State*>(data));
                             // TRUE stops GTK's default handler, which would destroy the window a
                             // second time.
                             return TRUE;
                           }),
                           state_.get());
  GtkWidget* label = gtk_label_new(kWaitText);
  gtk_container_set_border_width(GTK_CONTAINER(window), 24);
  gtk_container_add(GTK_CONTAINER(window), label);
  // Shows the label alone; the window stays hidden until show presents it.
  gtk_widget_show(label);
  state_->window = window;
}

CSendMailDialog::~CSendMailDialog() { destroy(); }

void CSendMailDialog::show() {
  // The posted work holds its own share of the state, so it may run after the dialog object is
  // gone.
  std::shared_ptr<State> state = state_;
  post([state] {
    std::lock_guard<std::mutex> hold(state->lock);
    if (state->window && !state->closed) gtk_window_present(GTK_WINDOW(state->window));
  });
}

void CSendMailDialog::close() {
  std::shared_ptr<State> state = state_;
  post([state] { destroyWindow(*state); });
}

void CSendMailDialog::destroy() {
  if (!onTheMainThread()) return;
  destroyWindow(*state_);
  // Let the display hear of it before the call returns.
  if (gtkReady()) gdk_display_sync(gdk_display_get_default());
}

// ---------------------------------------------------------------- the send-mail thread
CSendMailDaemon::CSendMailDaemon(CMAPISession* session, CSendMailDialog* dialog,
                                 LPMAPISENDMAIL sendMail, std::string path, std::string address,
                                 std::string subject)
    : CDaemon("SendMail", false, false, false),
      MailLog("qorMail.log"),
      session_(session),
      dialog_(dialog),
      sendMail_(sendMail),
      path_(std::move(path)),
      address_(std::move(address)),
      subject_(std::move(subject)) {}

DWORD CSendMailDaemon::run() {
  dialog_->show();
  // CoUninitialize must match a successful CoInitializeEx, so the outcome is kept.
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  try {
    send();
  } catch (HRESULT hr) {
    logComErrorWithText("COM Error", _com_error(hr), __FILE__, __LINE__);
    result_ = hr;
  } catch (const _com_error& e) {
    logComErrorWithText("COM Error", e, __FILE__, __LINE__);
    result_ = e.Error();
  } catch (const std::exception& e) {
    logException(e, __FILE__, __LINE__);
    result_ = E_FAIL;
  } catch (...) {
    log("CSendMailDaemon::run: unknown exception", __FILE__, __LINE__);
    result_ = E_FAIL;
  }
  if (com) CoUninitialize();
  // The window cannot learn when the client's own window comes up: it goes
  // when the client has taken the message.
  dialog_->close();
  return 0;
}

void CSendMailDaemon::send() {
  // The message holds bare pointers into these locals and the members, so they must outlive the
  // sendMail_ calls. As the structures start zeroed, an empty path leaves the file count at 0 and
  // an empty address the recipient count.
  MapiFileDesc file{};
  MapiRecipDesc recipient{};
  MapiMessage message{};
  std::string smtpAddress;
  if (!path_.empty()) {
    file.nPosition = 0xFFFFFFFFu;
    file.lpszPathName = path_.data();
    message.nFileCount = 1;
    message.lpFiles = &file;
  }
  if (!address_.empty()) {
    smtpAddress = "SMTP:" + address_;
    recipient.ulRecipClass = MAPI_TO;
    recipient.lpszName = address_.data();
    recipient.lpszAddress = smtpAddress.data();
    message.nRecipCount = 1;
    message.lpRecips = &recipient;
  }
  message.lpszSubject = subject_.data();

  IPropertiesPtr properties;
  HRESULT hr = properties.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL);
  if (FAILED(hr)) _com_issue_error(hr);
  BSTR body;
  hr = properties->getElementValueByPath("email/body", &body);
  if (FAILED(hr)) _com_issue_error(hr);
  properties = nullptr;
  std::string noteText = body;
  message.lpszNoteText = noteText.data();

  // First tried without a log-on prompt, then once more with one. Backing out counts as success:
  // MAPI_E_LOGIN_FAILURE followed by MAPI_USER_ABORT gives S_OK, while other failure codes are
  // logged and give E_FAIL.
  ULONG result = sendMail_(0, 0, &message, MAPI_DIALOG, 0);
  if (result == MAPI_E_LOGIN_FAILURE) result = sendMail_(0, 0, &message, MAPI_DIALOG | MAPI_LOGON_UI, 0);
  if (result == SUCCESS_SUCCESS || result == MAPI_USER_ABORT || result == MAPI_E_LOGIN_FAILURE) {
    result_ = S_OK;
  } else {
    result_ = E_FAIL;
    log("MAPISendMail failed, result = 0x" + hexText(result), __FILE__, __LINE__);
  }
}
