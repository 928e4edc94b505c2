/*
 * Sends an order as a Jabber message to the server named in the server document and turns the
 * answer into the order's outcome. One process-wide client lives on its own apartment thread;
 * other threads pass it work through Host::run and wait. Cook builds the message, attaches the
 * sink, sends, and leaves a detached thread in wait. Incoming elements go from the sink to
 * elementReceived, which matches id and sender and wakes that thread; finishOrder then translates
 * a reply, timeout or cancellation into a status. The sink must be attached before sending, and
 * state_ guards what the event and waiting threads share.
 */
#include "broker/qorLumora/jabberchef.h"

#include "broker/qorLumora/order.h"
#include "broker/qorLumora/shuttle.h"
#include "broker/qorLumora/soapchef.h"
#include "platform/win/dpapi.h"
#include "platform/win/msgloop.h"
#include "platform/win/pumpuntil.h"
#include "runtime/files.h"
#include "runtime/identifiers.h"
#include "settings/qorproperties.h"

#include <glib.h>

#include <cctype>
#include <future>

namespace qorlumora {

namespace {

constexpr DWORD kLoginWaitMs = 10000;
constexpr long long kDefaultReplyTimeoutMs = 60000;

// The x element has to stay the last child: buildMessage appends the shuttle to whatever root's
// last child is.
constexpr const char kMessageTemplate[] =
    "<message to='' id=''><body/><x xmlns='jabber:x:brevimark:shuttle'/></message>";

// The value of `name` on the first start tag of `xml`, read without a
// parser (an answer that is not XML still names its sender).
std::string startTagAttribute(const std::string& xml, const std::string& name) {
  const size_t open = xml.find('<');
  if (open == std::string::npos) return {};
  const size_t close = xml.find('>', open);
  // Without a closing '>' the rest of the text counts as the tag, so a truncated answer can still
  // be matched to its sender.
  const std::string tag = xml.substr(open, close == std::string::npos ? std::string::npos : close - open);
  for (size_t at = tag.find(name); at != std::string::npos; at = tag.find(name, at + 1)) {
    // A hit counts only as a whole attribute name: looking for "from", the text "xfrom='a'" is
    // skipped here and "fromage='a'" at the test for '='.
    if (at == 0 || !isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
    size_t p = at + name.size();
    while (p < tag.size() && isspace(static_cast<unsigned char>(tag[p]))) ++p;
    if (p >= tag.size() || tag[p] != '=') continue;
    ++p;
    while (p < tag.size() && isspace(static_cast<unsigned char>(tag[p]))) ++p;
    if (p >= tag.size() || (tag[p] != '"' && tag[p] != '\'')) continue;
    // The value ends at the same kind of quote that opened it, so from="a'b" yields a'b; an
    // unclosed value yields an empty string.
    const size_t end = tag.find(tag[p], p + 1);
    if (end == std::string::npos) return {};
    return tag.substr(p + 1, end - p - 1);
  }
  return {};
}

// The account as read from the settings; the defaults stand for whatever the settings leave out.
struct JabberSettings {
  std::string domain, node, password, resource;
  LONG port = 5222;
  long long replyTimeoutMs = kDefaultReplyTimeoutMs;
};

// Reads one setting as text, whatever variant type it comes in. A failed read or conversion gives
// an empty string, so callers cannot tell it from an empty setting.
std::string settingText(const IqorPropertiesPtr& settings, const std::string& xpath) {
  VARIANT value;
  if (FAILED(settings->getXPath(xpath, _variant_t(""), &value))) return {};
  _variant_t text(value);
  if (FAILED(VariantChangeType(&text, &text, 0, VT_BSTR))) return {};
  return text.bstrVal;
}

JabberSettings readSettings() {
  JabberSettings s;
  IqorPropertiesPtr settings;
  // Without the settings object the domain and node stay empty, which Host::client answers with
  // "No Jabber account is configured".
  if (FAILED(settings.CreateInstance(CLSID_Properties))) return s;
  s.domain = settingText(settings, "/*/p2p/jabber/domain/text()");
  s.node = settingText(settings, "/*/p2p/jabber/node/text()");
  s.resource = settingText(settings, "/*/p2p/jabber/resource/text()");
  s.password = unprotectPassword(settingText(settings, "/*/p2p/jabber/password/text()"));
  const std::string port = settingText(settings, "/*/p2p/jabber/port/text()");
  if (!port.empty()) s.port = LONG(std::strtol(port.c_str(), nullptr, 10));
  const std::string timeout = settingText(settings, "/*/p2p/jabber/@reply-timeout");
  // A timeout must be a positive number of milliseconds: "90000" gives 90 seconds, while "0" or
  // "abc" leaves the default of 60000.
  if (!timeout.empty() && std::strtoll(timeout.c_str(), nullptr, 10) > 0)
    s.replyTimeoutMs = std::strtoll(timeout.c_str(), nullptr, 10);
  return s;
}

}  // namespace

// ---------------------------------------------------------------- passwords

std::string protectPassword(const std::string& password) {
  DATA_BLOB in{DWORD(password.size()), reinterpret_cast<BYTE*>(const_cast<char*>(password.data()))};
  DATA_BLOB out;
  // With UI forbidden, DPAPI fails instead of showing a prompt; the failure comes back as an empty
  // string.
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return {};
  std::string stored = base64(std::string(reinterpret_cast<char*>(out.pbData), out.cbData));
  // DPAPI allocates the output with LocalAlloc, so it is released with LocalFree once base64 has
  // its copy.
  LocalFree(out.pbData);
  return stored;
}

// Reverses protectPassword. Text that DPAPI cannot decrypt, such as one protected by another user,
// gives an empty password and no error.
std::string unprotectPassword(const std::string& stored) {
  if (stored.empty()) return {};
  gsize size = 0;
  guchar* bytes = g_base64_decode(stored.c_str(), &size);
  DATA_BLOB in{DWORD(size), bytes};
  DATA_BLOB out;
  std::string password;
  if (CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    password.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
  }
  // The decoded bytes belong to GLib and the decrypted ones to the system, hence the two different
  // release calls.
  g_free(bytes);
  return password;
}

// Cuts the resource and lowers the case so that two addresses of one account compare equal:
// "Node@Domain/server" becomes "node@domain". Without a slash, find returns npos and the whole
// text is kept.
std::string bareJid(const std::string& jid) {
  return toLowerAscii(jid.substr(0, jid.find('/')));
}

// ---------------------------------------------------------------- the client's thread

// Hears the log-in result and the end of the session.
class LoginSink : public CComObjectRootEx<CComSingleThreadModel>,
                  public IDispatchImpl<_IJabberEvents> {
 public:
  BEGIN_COM_MAP(LoginSink)
  COM_INTERFACE_ENTRY(_IJabberEvents)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT sessionStart() override { return S_OK; }
  // Clearing the flag makes the next Host::connect log in again, even if the socket still reports
  // a connection.
  HRESULT sessionEnd() override {
    loggedIn = false;
    return S_OK;
  }
  HRESULT authenticationResult(LONG error, BSTR description) override {
    // answered tells a refusal from silence: connect stops waiting as soon as it is set, and
    // loggedIn then says how the attempt ended.
    answered = true;
    loggedIn = error == 0;
    refusal = description;
    return S_OK;
  }
  HRESULT dataSent(BSTR) override { return S_OK; }
  HRESULT dataReceived(BSTR) override { return S_OK; }
  HRESULT elementReceived(BSTR, BSTR, BSTR) override { return S_OK; }
  HRESULT error(int16_t, BSTR, LONG, BSTR) override { return S_OK; }

  bool answered = false;
  bool loggedIn = false;
  std::string refusal;
};

// Owns the client's thread and the single client object on it. The client is used on that thread,
// inside run; current is the way for other threads to learn whether it exists.
class JabberClient::Host {
 public:
  Host() {
    std::promise<void> ready;
    // The thread enters a single-threaded apartment, so it must keep a message loop running for as
    // long as the client lives.
    thread_ = std::thread([this, &ready] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      threadId_ = std::this_thread::get_id();
      // Taken on the new thread because the context belongs to the calling thread; the extra
      // reference is dropped in the destructor.
      context_ = g_main_context_ref(GetThreadMainContext());
      ready.set_value();
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
      release();
      CoUninitialize();
    });
    // run needs both threadId_ and context_, so the constructor does not return before the thread
    // has set them.
    ready.get_future().wait();
  }
  ~Host() {
    // WM_QUIT goes to the calling thread's queue, so it is posted from inside run; the loop then
    // ends and the thread releases the client in its own apartment.
    run([] {
      PostQuitMessage(0);
      return S_OK;
    });
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
    g_main_context_unref(context_);
  }

  // Runs `work` on the client's thread and waits for it.
  HRESULT run(const std::function<HRESULT()>& work) {
    // Work started on the client's thread itself runs directly; queuing it and waiting would block
    // the very thread that has to execute it.
    if (std::this_thread::get_id() == threadId_) return work();
    // The call record can live on this stack because the function does not return before result is
    // ready.
    struct Call {
      const std::function<HRESULT()>* work;
      std::promise<HRESULT> done;
      std::string description;
    } call{&work, {}, {}};
    std::future<HRESULT> result = call.done.get_future();
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          HRESULT hr;
          // An exception must not pass through GLib's C frames, and without a result the caller
          // would wait forever, so it becomes an HRESULT.
          try {
            hr = (*c->work)();
          } catch (...) {
            hr = ComResultOfCurrentException();
          }
          // COM error information belongs to a thread. It is fetched here, before set_value
          // releases the caller, and set again on the caller's thread.
          if (FAILED(hr)) ComGetErrorInfo(&c->description);
          c->done.set_value(hr);
          return G_SOURCE_REMOVE;
        },
        &call);
    const HRESULT hr = result.get();
    // The failure's description travels back with it.
    if (FAILED(hr) && !call.description.empty()) ComSetErrorInfo(call.description);
    return hr;
  }

  // On the client's thread: the client, made from `settings` when missing.
  HRESULT client(const JabberSettings& settings, IJabber** out) {
    // The settings matter only while no client exists; later calls hand in an empty JabberSettings
    // and get the client made earlier.
    if (!jabber_) {
      if (settings.domain.empty() || settings.node.empty())
        return ComReportError(E_POINTER, "No Jabber account is configured");
      CComPtr<IJabber> made;
      HRESULT hr = CoCreateInstance(CLSID_Jabber, nullptr, CLSCTX_INPROC_SERVER, IID_IJabber,
                                    reinterpret_cast<void**>(&made.p));
      if (FAILED(hr)) return ComReportError(E_POINTER, "The Jabber client cannot be created");
      made->put_domain(settings.domain);
      made->put_port(settings.port);
      made->put_node(settings.node);
      made->put_resource(settings.resource);
      made->put_password(settings.password);
      // The client's own sink lives as long as the client: it must not keep
      // the idle program running.
      auto* sink = new CComObjectNoLock<LoginSink>;
      // A new ATL object starts with no references. loginHolder_ takes the owning one, while
      // login_ is a plain pointer for reading the flags.
      login_ = sink;
      loginHolder_ = sink->GetUnknown();
      adviseOn(made, loginHolder_, &loginCookie_);
      // Published last and under the lock, so that current on another thread sees either no client
      // or one that is fully set up.
      std::lock_guard<std::mutex> hold(mutex_);
      jabber_ = made;
    }
    *out = jabber_;
    (*out)->AddRef();
    return S_OK;
  }

  // On the client's thread: connects and logs in when not logged in.
  HRESULT connect(const JabberSettings& settings) {
    CComPtr<IJabber> jabber;
    HRESULT hr = client(settings, &jabber.p);
    if (FAILED(hr)) return hr;
    VARIANT_BOOL connected = VARIANT_FALSE;
    jabber->get_connected(&connected);
    // Both are needed: an open connection alone does not show that the log-in succeeded.
    if (connected != VARIANT_FALSE && login_->loggedIn) return S_OK;
    // The wait below pumps messages, so other queued work may reach this method while a log-in is
    // under way; it is turned away instead of starting a second session.
    if (connecting_) return ComReportError(E_POINTER, "The Jabber client is connecting");
    connecting_ = true;
    int16_t state = 0;
    jabber->get_socketState(&state);
    // Ends what is left of an earlier session before the flags are cleared, so that startSession
    // begins from a closed socket.
    if (state != 0) jabber->endSession();
    // Cleared before startSession, or the answer to an earlier attempt would end the wait at once.
    login_->answered = false;
    login_->loggedIn = false;
    hr = jabber->startSession(VARIANT_FALSE);
    // The deadline is fixed once, so messages arriving in between do not extend the 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoginWaitMs);
    // A quit posted to this thread meanwhile stops the wait and is kept for
    // the thread's own loop.
    bool quit = false;
    while (SUCCEEDED(hr) && !login_->answered && !quit &&
           std::chrono::steady_clock::now() < deadline) {
      // Sleeps until a message arrives or 50 ms pass, so the deadline is looked at regularly;
      // pumping is what lets the log-in result reach the sink.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      quit = !pumpWaitingMessages();
    }
    connecting_ = false;
    if (login_->loggedIn) return S_OK;
    // A failed attempt is closed again, so a late log-in does not leave a session nobody waits
    // for. The error names the start failure first, then the server's refusal, then "no answer".
    jabber->endSession();
    BSTR domain;
    jabber->get_domain(&domain);
    return ComReportError(E_POINTER, "The Jabber client cannot log in to " + domain + ": " +
                                         (FAILED(hr)          ? hresultMessage(hr)
                                          : login_->answered ? login_->refusal
                                                             : std::string("no answer")));
  }

  // Connects a sink to the client's event interface. The cookie is what unadviseOn later needs to
  // remove exactly this connection.
  static HRESULT adviseOn(IJabber* jabber, IUnknown* sink, DWORD* cookie) {
    CComPtr<IConnectionPointContainer> container;
    HRESULT hr = jabber->QueryInterface(IID_IConnectionPointContainer,
                                        reinterpret_cast<void**>(&container.p));
    CComPtr<IConnectionPoint> point;
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IJabberEvents, &point.p);
    if (SUCCEEDED(hr)) hr = point->Advise(sink, cookie);
    return hr;
  }
  static HRESULT unadviseOn(IJabber* jabber, DWORD cookie) {
    CComPtr<IConnectionPointContainer> container;
    HRESULT hr = jabber->QueryInterface(IID_IConnectionPointContainer,
                                        reinterpret_cast<void**>(&container.p));
    CComPtr<IConnectionPoint> point;
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IJabberEvents, &point.p);
    if (SUCCEEDED(hr)) hr = point->Unadvise(cookie);
    return hr;
  }

  // Hands out a counted reference taken under the lock; null until client has made the object and
  // again after release.
  CComPtr<IJabber> current() {
    std::lock_guard<std::mutex> hold(mutex_);
    return jabber_;
  }

 private:
  // On the client's thread, at its end.
  void release() {
    if (jabber_) {
      // The session ends while the log-in sink is still connected; after that the sink is removed,
      // and its holder goes last because login_ points into it.
      jabber_->endSession();
      if (loginCookie_) unadviseOn(jabber_, loginCookie_);
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      jabber_.Release();
    }
    loginHolder_.Release();
  }

  std::thread thread_;
  std::thread::id threadId_;
  GMainContext* context_ = nullptr;
  std::mutex mutex_;  // jabber_ is set on the client's thread, read anywhere
  CComPtr<IJabber> jabber_;
  LoginSink* login_ = nullptr;
  CComPtr<IUnknown> loginHolder_;
  DWORD loginCookie_ = 0;
  bool connecting_ = false;
};

JabberClient& JabberClient::instance() {
  // Deliberately never deleted, so no static destructor has to join the client's thread at program
  // exit.
  static JabberClient* client = new JabberClient;
  return *client;
}

// Starts the client's thread on first use. Callers keep the shared pointer for the length of their
// call, so the Host cannot go away under them.
std::shared_ptr<JabberClient::Host> JabberClient::host() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!host_) host_ = std::make_shared<Host>();
  return host_;
}

// Connects and logs in if necessary, then runs the work on the client's thread. The caller blocks
// for both, which can take the full log-in wait.
HRESULT JabberClient::call(const std::function<HRESULT(IJabber*)>& work) {
  std::shared_ptr<Host> h = host();
  // The settings are read here: the client's thread never waits for them.
  const JabberSettings settings = h->current() ? JabberSettings{} : readSettings();
  return h->run([&]() -> HRESULT {
    HRESULT hr = h->connect(settings);
    if (FAILED(hr)) return hr;
    return work(h->current());
  });
}

// Makes the client if necessary but does not log in, so a sink can be in place before the first
// session starts.
HRESULT JabberClient::advise(IUnknown* sink, DWORD* cookie) {
  std::shared_ptr<Host> h = host();
  const JabberSettings settings = h->current() ? JabberSettings{} : readSettings();
  return h->run([&]() -> HRESULT {
    CComPtr<IJabber> jabber;
    HRESULT hr = h->client(settings, &jabber.p);
    if (FAILED(hr)) return hr;
    return Host::adviseOn(jabber, sink, cookie);
  });
}

// Uses host_ as it is instead of calling host: removing a sink should not start a thread and a
// client.
HRESULT JabberClient::unadvise(DWORD cookie) {
  std::shared_ptr<Host> h;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    h = host_;
  }
  if (!h) return E_POINTER;
  return h->run([&]() -> HRESULT {
    CComPtr<IJabber> jabber = h->current();
    return jabber ? Host::unadviseOn(jabber, cookie) : E_POINTER;
  });
}

// Reads the settings afresh at each call, so a changed timeout applies to the next order, unlike
// the account data.
std::chrono::milliseconds JabberClient::replyTimeout() {
  return std::chrono::milliseconds(readSettings().replyTimeoutMs);
}

void registerJabberChef() {
  registerChefClass<CJabberChef>(ChefKind::Jabber);
}

}  // namespace qorlumora

// ---------------------------------------------------------------- sink

HRESULT CJabberSink::attach(qorlumora::CJabberListener* listener) {
  {
    // The listener is set before advise, since events may arrive before advise returns. The guard
    // is not held across that call: it waits for the client's thread, and an event there needing
    // the guard would block both.
    std::lock_guard<std::recursive_mutex> hold(guard_);
    listener_ = listener;
  }
  DWORD cookie = 0;
  HRESULT hr = qorlumora::JabberClient::instance().advise(GetUnknown(), &cookie);
  std::lock_guard<std::recursive_mutex> hold(guard_);
  if (FAILED(hr)) {
    listener_ = nullptr;
    return hr;
  }
  cookie_ = cookie;
  return S_OK;
}

// Clears the listener first, then disconnects outside the guard for the same reason as attach. The
// cookie is taken and zeroed in one step, so a second call, as from fail or wait and then
// FinalRelease, does nothing more.
void CJabberSink::detach() {
  DWORD cookie;
  {
    std::lock_guard<std::recursive_mutex> hold(guard_);
    listener_ = nullptr;
    cookie = cookie_;
    cookie_ = 0;
  }
  if (cookie) qorlumora::JabberClient::instance().unadvise(cookie);
}

bool CJabberSink::attached() {
  std::lock_guard<std::recursive_mutex> hold(guard_);
  return listener_ != nullptr;
}

HRESULT CJabberSink::sessionStart() {
  relay([](auto* l) { l->sessionStart(); });
  return S_OK;
}
HRESULT CJabberSink::sessionEnd() {
  relay([](auto* l) { l->sessionEnd(); });
  return S_OK;
}
HRESULT CJabberSink::authenticationResult(LONG error, BSTR description) {
  relay([&](auto* l) { l->authenticationResult(error, description); });
  return S_OK;
}
HRESULT CJabberSink::dataSent(BSTR data) {
  relay([&](auto* l) { l->dataSent(data); });
  return S_OK;
}
HRESULT CJabberSink::dataReceived(BSTR data) {
  relay([&](auto* l) { l->dataReceived(data); });
  return S_OK;
}
HRESULT CJabberSink::elementReceived(BSTR id, BSTR xmlResponse, BSTR xmlRequest) {
  relay([&](auto* l) { l->elementReceived(id, xmlResponse, xmlRequest); });
  return S_OK;
}
HRESULT CJabberSink::error(int16_t Number, BSTR description, LONG Scode, BSTR Source) {
  relay([&](auto* l) { l->error(Number, description, Scode, Source); });
  return S_OK;
}

// ---------------------------------------------------------------- chef

HRESULT CJabberChef::FinalConstruct() {
  HRESULT hr = CChefCore::FinalConstruct();
  if (FAILED(hr)) return hr;
  CComObject<CJabberSink>* sink = nullptr;
  hr = CComObject<CJabberSink>::CreateInstance(&sink);
  if (FAILED(hr)) return hr;
  sink_ = sink;
  return S_OK;
}

void CJabberChef::FinalRelease() {
  // Detached before the chef goes, because the sink holds a plain pointer to it. sink_ is null
  // when FinalConstruct failed early.
  if (sink_) sink_->detach();
  sink_.Release();
  CChefCore::FinalRelease();
}

// Fills the template with the receiver and the shuttle: node "n" and domain "d" give "n@d/server".
// If either is missing from the server document, the receiver stays empty.
MSXML2::IXMLDOMDocument2Ptr CJabberChef::buildMessage(const MSXML2::IXMLDOMDocument2Ptr& shuttle) {
  MSXML2::IXMLDOMDocument2Ptr message = MSXML2::createDOMDocument(true);
  message->setProperty("SelectionLanguage", "XPath");
  if (message->loadXML(qorlumora::kMessageTemplate) != VARIANT_TRUE) _com_issue_error(E_FAIL);
  MSXML2::IXMLDOMElementPtr root = message->get_documentElement();
  MSXML2::IXMLDOMNodePtr node = serverDocument_->selectSingleNode("//jabber/node");
  MSXML2::IXMLDOMNodePtr domain = serverDocument_->selectSingleNode("//jabber/domain");
  root->setAttribute("to", node && domain ? node->get_text() + "@" + domain->get_text() + "/server"
                                          : std::string());
  if (shuttle && shuttle->get_documentElement())
    root->get_lastChild()->appendChild(shuttle->get_documentElement());
  return message;
}

// Starts one order per chef. `async` decides only whether "In Progress" is written; in both cases
// S_OK means the message was sent and the outcome follows from the waiting thread.
HRESULT CJabberChef::Cook(IOrder* order, VARIANT_BOOL async) {
  if (!order) return E_POINTER;
  {
    std::lock_guard<std::recursive_mutex> hold(completion_);
    // Claimed under the lock, so of two simultaneous calls one gets the chef, and a finished chef
    // takes no further order.
    if (order_ || finished_) return E_FAIL;
    order_ = order;
  }
  // Any failure until the message is out ends the chef with its status;
  // Cook returns it and no report follows.
  auto fail = [&](HRESULT hr, const std::string& explanation) {
    {
      std::lock_guard<std::recursive_mutex> hold(completion_);
      // Trouble while writing the error entry is swallowed, so that finished_ is still set and the
      // order still released.
      try {
        MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
        MSXML2::IXMLDOMElementPtr root = document->createElement("Jabber-Response");
        document->appendChild(root);
        MSXML2::IXMLDOMElementPtr status = document->createElement("status");
        status->put_text("error");
        root->appendChild(status);
        MSXML2::IXMLDOMElementPtr text = document->createElement("explanation");
        text->put_text(explanation);
        root->appendChild(text);
        if (order_) writeServerEntry("Jabber Error", root);
      } catch (...) {
      }
      finished_ = true;
      order_.Release();
    }
    sink_->detach();
    return ComReportError(hr, explanation);
  };

  std::string text;
  try {
    MSXML2::IXMLDOMDocument2Ptr shuttle =
        qorlumora::buildShuttleRequest(serverDocument_, order, getCommandProtocol());
    MSXML2::IXMLDOMDocument2Ptr message = buildMessage(shuttle);
    MSXML2::IXMLDOMElementPtr root = message->get_documentElement();
    // The id is ours and known before the message leaves, so the earliest
    // answer finds it.
    const std::string id = "LMR-" + createGuidString();
    root->setAttribute("id", id);
    {
      // The lock matches the one in elementReceived, which compares both values on the thread that
      // delivers events.
      std::lock_guard<std::mutex> hold(state_);
      messageId_ = id;
      peer_ = qorlumora::bareJid(_variant_t(root->getAttribute("to")).bstrVal);
    }
    dumpToDebugFolder(qorlumora::withoutPasswords(message));
    text = message->get_xml();
  } catch (const _com_error& error) {
    return fail(error.Error(), qorlumora::explanationOf(error));
  } catch (...) {
    const HRESULT hr = qorlumora::resultOfCurrentException();
    return fail(hr, hresultMessage(hr));
  }

  if (async != VARIANT_FALSE) {
    std::lock_guard<std::recursive_mutex> hold(completion_);
    try {
      // Written before sending, so it cannot overwrite the final entry of a quick answer; the
      // finished_ test covers an abort that came in meanwhile.
      if (!finished_) writeServerEntry("In Progress", nullptr);
    } catch (...) {
    }
  }
  // The sink listens before the message leaves; the other way round, a fast answer could be lost
  // and the order would run into its timeout.
  HRESULT hr = sink_->attach(this);
  if (SUCCEEDED(hr))
    hr = qorlumora::JabberClient::instance().call([&](IJabber* jabber) {
      BSTR id;
      return jabber->sendElement(text, vtMissing, &id);
    });
  if (FAILED(hr)) {
    // Picked up right after the failure, before other COM calls can replace it; the HRESULT's
    // general text serves when there is no description.
    std::string description;
    ComGetErrorInfo(&description);
    return fail(hr, description.empty() ? hresultMessage(hr) : description);
  }

  const std::chrono::milliseconds timeout = qorlumora::JabberClient::instance().replyTimeout();
  // This reference keeps the chef alive for the detached thread, even if the caller lets go of it
  // right after Cook.
  CComPtr<IChef> self(static_cast<IChef*>(this));
  std::thread([self, this, timeout] { wait(timeout); }).detach();
  return S_OK;
}

void CJabberChef::wait(std::chrono::milliseconds timeout) {
  bool finish = false;
  {
    std::unique_lock<std::mutex> hold(state_);
    // The condition is tested before sleeping, so a reply that arrived between sending and this
    // line is not missed, and spurious wake-ups do not end the wait.
    changed_.wait_for(hold, timeout, [&] { return replied_ || stop_; });
    if (!replied_ && !stop_) timedOut_ = true;
    finish = !stop_;
  }
  // After a stop the outcome belongs to abort, so nothing is finished here. state_ has been
  // released by now: finishOrder locks it too, and the mutex is not recursive.
  if (finish) finishOnce(false);
  sink_->detach();
}

void CJabberChef::stopWaiting() {
  std::lock_guard<std::mutex> hold(state_);
  stop_ = true;
  changed_.notify_all();
}

// Waking the waiting thread lets it detach the sink and drop its reference now instead of at the
// timeout.
HRESULT CJabberChef::abort() {
  const HRESULT hr = CChefCore::abort();
  stopWaiting();
  return hr;
}

void CJabberChef::elementReceived(const std::string& id, const std::string& xmlResponse,
                                  const std::string&) {
  std::lock_guard<std::mutex> hold(state_);
  // The first matching answer wins, and nothing counts after a stop. An empty messageId_ means
  // that no message has been prepared yet.
  if (replied_ || stop_ || messageId_.empty() || id != messageId_) return;
  // Only the peer the message went to may answer it.
  if (qorlumora::bareJid(qorlumora::startTagAttribute(xmlResponse, "from")) != peer_) return;
  reply_ = xmlResponse;
  replied_ = true;
  changed_.notify_all();
}

void CJabberChef::finishOrder(bool canceled) {
  std::string status;
  MSXML2::IXMLDOMNodePtr content;
  std::string reply;
  bool timedOut;
  {
    // Copied under the lock, so the parsing below does not hold up the thread that delivers
    // events.
    std::lock_guard<std::mutex> hold(state_);
    reply = reply_;
    timedOut = timedOut_;
  }
  // The explanation is placed in the markup unescaped, so callers have to pass plain words without
  // '<' or '&'.
  auto jabberError = [](const std::string& explanation) {
    return qorlumora::textElement("<Jabber-Response><status>error</status><explanation>" +
                                  explanation + "</explanation></Jabber-Response>");
  };
  try {
    if (canceled) {
      status = "Canceled";
      content = qorlumora::textElement("<User-Response>Canceled</User-Response>");
    } else if (timedOut) {
      status = "Jabber Error";
      content = jabberError("timeout");
    } else {
      MSXML2::IXMLDOMDocument2Ptr answer = MSXML2::createDOMDocument(true);
      answer->setProperty("SelectionLanguage", "XPath");
      const bool parsed = answer->loadXML(reply) == VARIANT_TRUE;
      // local-name finds the element at any depth and in any namespace. A message containing
      // shuttle-response is "Complete", a reply cut off at "<message" is "XML Error", and a
      // well-formed one without that element, or an empty reply, is "Jabber Error".
      if (parsed && (content = answer->selectSingleNode("//*[local-name() = 'shuttle-response']"))) {
        status = "Complete";
      } else if (!parsed && !reply.empty()) {
        status = "XML Error";
        content = qorlumora::xmlResponse(answer->get_parseError());
      } else {
        status = "Jabber Error";
        content = jabberError("unknown");
      }
    }
  } catch (...) {
    // A failure while building the content still leaves a status, so endOrder is reached in every
    // case and the order does not stay open.
    status = "Jabber Error";
    content = nullptr;
  }
  endOrder(status, content);
}
