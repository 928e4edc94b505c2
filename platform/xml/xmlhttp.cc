// The XMLHTTP request object on libcurl.
#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/xml/internals.h"

namespace MSXML2 {
namespace {

constexpr HRESULT kPending = HRESULT(0x8000000Au);  // E_PENDING

struct Status {
  long code;
  const char* text;
};

// WinINet error codes for exchanges that got no HTTP answer.
Status transportStatus(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {12007, "The server name or address could not be resolved"};
    case CURLE_COULDNT_CONNECT:
      return {12029, "A connection with the server could not be established"};
    case CURLE_OPERATION_TIMEDOUT:
      return {12002, "The operation timed out"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {12156, "The redirection failed"};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {12006, "The URL does not use a recognized protocol"};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {12045, "The certificate authority is invalid or incorrect"};
    case CURLE_SSL_CONNECT_ERROR:
      return {12157, "An error occurred in the secure channel support"};
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return {12030, "The connection with the server was terminated abnormally"};
    default:
      return {12152, "The server returned an invalid or unrecognized response"};
  }
}

const char* reasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool convert(const std::string& in, const char* from, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == iconv_t(-1)) return false;
  out.clear();
  std::vector<char> buf(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  bool ok = true;
  while (srcLeft > 0) {
    char* dst = buf.data();
    size_t dstLeft = buf.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf.data(), size_t(dst - buf.data()));
    if (r == size_t(-1)) {
      if (errno == E2BIG) continue;
      // An undecodable byte becomes U+FFFD and decoding goes on.
      out += "\xEF\xBF\xBD";
      ++src;
      --srcLeft;
      ok = false;
    }
  }
  iconv_close(cd);
  return ok || !out.empty();
}

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class HttpRequest final : public IXMLHTTPRequest {
 public:
  ~HttpRequest() override {
    std::thread t;
    {
      std::lock_guard l(mu);
      aborted = true;
      t = std::move(worker);
    }
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
  }

  // Request, set by open/setRequestHeader/send.
  std::mutex mu;
  long readyState = 0;
  uint64_t generation = 0;  // bumped by open and abort; stale transfers drop their results
  bool sent = false;
  bool async = true;
  bool aborted = false;
  std::string method, url, user, password;
  bool hasCredentials = false;
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  long resolveTimeout = 0, connectTimeout = 60000, sendTimeout = 30000, receiveTimeout = 30000;
  std::function<void()> handler;
  std::thread worker;

  // Answer.
  long status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  std::string body;
  std::string contentType;

  // Sets readyState and calls the handler outside the lock, unless the
  // transfer went stale meanwhile.
  void advance(uint64_t gen, long state) {
    std::function<void()> h;
    {
      std::lock_guard l(mu);
      if (gen != generation || aborted || readyState >= state) return;
      readyState = state;
      h = handler;
    }
    if (h) {
      try {
        h();
      } catch (...) {
        // The handler's failure is its own; the exchange goes on.
      }
    }
  }

  struct Transfer {
    HttpRequest* self;
    uint64_t gen;
    bool headersDone = false;
    bool bodyStarted = false;
  };

  static size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string line(data, size * n);
    HttpRequest* r = t->self;
    {
      std::lock_guard l(r->mu);
      if (t->gen != r->generation) return size * n;
      if (line.rfind("HTTP/", 0) == 0) {
        // A new answer (after 1xx or a redirect): forget the previous one.
        r->responseHeaders.clear();
        size_t sp = line.find(' ');
        r->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
        size_t sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
        r->statusText = sp2 == std::string::npos ? std::string() : trim(line.substr(sp2 + 1));
        if (r->statusText.empty()) r->statusText = reasonPhrase(r->status);
        return size * n;
      }
      std::string t2 = trim(line);
      if (!t2.empty()) {
        size_t colon = t2.find(':');
        if (colon != std::string::npos)
          r->responseHeaders.emplace_back(trim(t2.substr(0, colon)), trim(t2.substr(colon + 1)));
        return size * n;
      }
    }
    // The blank line that ends the headers of the final answer.
    bool final = true;
    {
      std::lock_guard l(r->mu);
      if (r->status < 200) final = false;
      if (r->status >= 300 && r->status < 400)
        for (auto& [k, v] : r->responseHeaders)
          if (lower(k) == "location") final = false;
    }
    if (final && !t->headersDone) {
      t->headersDone = true;
      r->advance(t->gen, 2);
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    HttpRequest* r = t->self;
    {
      std::lock_guard l(r->mu);
      if (t->gen != r->generation || r->aborted) return 0;
      r->body.append(data, size * n);
    }
    if (!t->bodyStarted) {
      t->bodyStarted = true;
      if (!t->headersDone) {
        t->headersDone = true;
        r->advance(t->gen, 2);
      }
      r->advance(t->gen, 3);
    }
    return size * n;
  }

  static int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    std::lock_guard l(t->self->mu);
    return t->gen != t->self->generation || t->self->aborted ? 1 : 0;
  }

  // Runs one exchange; the transport failure, if any (0 for none).
  long perform(uint64_t gen, const std::string& payload) {
    std::string m, u, usr, pwd, payloadType;
    std::vector<std::pair<std::string, std::string>> headers;
    long connectMs, receiveMs;
    bool credentials;
    {
      std::lock_guard l(mu);
      m = method;
      u = url;
      usr = user;
      pwd = password;
      credentials = hasCredentials;
      headers = requestHeaders;
      connectMs = connectTimeout;
      if (resolveTimeout > 0 && connectMs > 0) connectMs += resolveTimeout;
      receiveMs = std::max(sendTimeout, receiveTimeout);
      payloadType = contentType;
    }
    CURL* c = curl_easy_init();
    if (!c) throw _com_error(E_OUTOFMEMORY);
    Transfer t{this, gen};
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (connectMs > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    if (receiveMs > 0) {
      // No byte for that long ends the exchange.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, receiveMs / 1000));
    }
    if (credentials) {
      curl_easy_setopt(c, CURLOPT_USERNAME, usr.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, pwd.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    }
    bool hasBody = !payload.empty() || m == "POST" || m == "PUT";
    if (m == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (hasBody && m != "GET" && m != "HEAD") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(payload.size()));
      curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, payload.c_str());
    }
    curl_slist* list = nullptr;
    bool typed = false;
    for (auto& [k, v] : headers) {
      if (lower(k) == "content-type") typed = true;
      std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
      list = curl_slist_append(list, line.c_str());
    }
    if (hasBody && !typed && !payloadType.empty())
      list = curl_slist_append(list, ("Content-Type: " + payloadType).c_str());
    else if (hasBody && !typed)
      list = curl_slist_append(list, "Content-Type:");  // no form type of curl's own
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    long failure = 0;
    {
      std::lock_guard l(mu);
      if (gen != generation || aborted) return 0;
      if (rc != CURLE_OK) {
        Status s = transportStatus(rc);
        status = s.code;
        statusText = s.text;
        failure = s.code;
      }
    }
    if (!t.headersDone) advance(gen, 2);
    advance(gen, 3);
    advance(gen, 4);
    return failure;
  }
};

HttpRequest* impl(IXMLHTTPRequest* p) { return static_cast<HttpRequest*>(p); }
const HttpRequest* impl(const IXMLHTTPRequest* p) { return static_cast<const HttpRequest*>(p); }

std::string upperMethod(const std::string& m) {
  static const char* known[] = {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"};
  std::string u = m;
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (const char* k : known)
    if (u == k) return u;
  return m;
}

void sendWith(IXMLHTTPRequest* self, const std::string& payload, const std::string& type) {
  HttpRequest* r = impl(self);
  uint64_t gen;
  bool async;
  std::thread old;
  {
    std::lock_guard l(r->mu);
    if (r->readyState != 1 || r->sent) throwError(E_FAIL, "The request must be opened before it is sent.");
    r->sent = true;
    r->contentType = type;
    gen = r->generation;
    async = r->async;
    old = std::move(r->worker);
  }
  if (old.joinable()) old.join();
  if (!async) {
    long failure = r->perform(gen, payload);
    if (failure) throwError(HRESULT_FROM_WIN32(DWORD(failure)), r->get_statusText());
    return;
  }
  IXMLHTTPRequestPtr keep(self);  // the exchange outlives the caller's references
  std::lock_guard l(r->mu);
  r->worker = std::thread([keep, r, gen, payload]() mutable {
    try {
      r->perform(gen, payload);
    } catch (...) {
    }
    keep = nullptr;  // may delete the object: its destructor detaches this thread
  });
}

}  // namespace

IXMLHTTPRequestPtr createXMLHTTPRequest() {
  ensureCurl();
  return IXMLHTTPRequestPtr(new HttpRequest);
}

IXMLHTTPRequest::~IXMLHTTPRequest() = default;

void IXMLHTTPRequest::open(const std::string& method, const std::string& url, const _variant_t& async,
                           const _variant_t& user, const _variant_t& password) {
  std::string scheme = lower(url.substr(0, url.find(':')));
  if ((scheme != "http" && scheme != "https") || url.find("://") == std::string::npos)
    throwError(E_INVALIDARG, "Only http and https addresses can be opened: " + url);
  if (method.empty()) throwError(E_INVALIDARG, "The method is missing.");
  bool isAsync = true;
  if (!(async.vt == VT_ERROR && async.scode == DISP_E_PARAMNOTFOUND) && async.vt != VT_EMPTY)
    isAsync = async.vt == VT_BOOL ? async.boolVal != VARIANT_FALSE : _bstr_t(static_cast<const VARIANT&>(async)).str() != "0";
  auto given = [](const _variant_t& v, std::string& out) {
    if (v.vt == VT_BSTR) {
      out = v.bstrVal;
      return true;
    }
    return false;
  };
  abort();
  HttpRequest* r = impl(this);
  uint64_t gen;
  {
    std::lock_guard l(r->mu);
    gen = ++r->generation;
    r->aborted = false;
    r->sent = false;
    r->method = upperMethod(method);
    r->url = url;
    r->async = isAsync;
    r->user.clear();
    r->password.clear();
    r->hasCredentials = given(user, r->user);
    given(password, r->password);
    r->requestHeaders.clear();
    r->status = 0;
    r->statusText.clear();
    r->responseHeaders.clear();
    r->body.clear();
    r->readyState = 0;
  }
  r->advance(gen, 1);
}

void IXMLHTTPRequest::setRequestHeader(const std::string& header, const std::string& value) {
  HttpRequest* r = impl(this);
  std::lock_guard l(r->mu);
  if (r->readyState != 1 || r->sent) throwError(E_FAIL, "Headers can be set only between open and send.");
  if (header.empty() || header.find_first_of(":\r\n") != std::string::npos ||
      value.find_first_of("\r\n") != std::string::npos)
    throwError(E_INVALIDARG, "The header is not valid: " + header);
  r->requestHeaders.emplace_back(header, value);
}

void IXMLHTTPRequest::send() { sendWith(this, std::string(), std::string()); }

void IXMLHTTPRequest::send(const std::string& body) {
  sendWith(this, body, "text/plain; charset=UTF-8");
}

void IXMLHTTPRequest::send(const IXMLDOMNodePtr& body) {
  if (!body) {
    send();
    return;
  }
  sendWith(this, body->get_xml(), "text/xml; charset=UTF-8");
}

void IXMLHTTPRequest::abort() {
  HttpRequest* r = impl(this);
  std::thread t;
  {
    std::lock_guard l(r->mu);
    r->aborted = true;
    ++r->generation;
    r->readyState = 0;
    r->sent = false;
    t = std::move(r->worker);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

void IXMLHTTPRequest::put_onreadystatechange(std::function<void()> handler) {
  HttpRequest* r = impl(this);
  std::lock_guard l(r->mu);
  r->handler = std::move(handler);
}

void IXMLHTTPRequest::setTimeouts(long resolveTimeout, long connectTimeout, long sendTimeout,
                                  long receiveTimeout) {
  HttpRequest* r = impl(this);
  std::lock_guard l(r->mu);
  r->resolveTimeout = resolveTimeout;
  r->connectTimeout = connectTimeout;
  r->sendTimeout = sendTimeout;
  r->receiveTimeout = receiveTimeout;
}

long IXMLHTTPRequest::get_readyState() const {
  auto* r = const_cast<HttpRequest*>(impl(this));
  std::lock_guard l(r->mu);
  return r->readyState;
}

namespace {
template <class F>
auto whenDone(const IXMLHTTPRequest* p, F f) {
  auto* r = const_cast<HttpRequest*>(impl(p));
  std::lock_guard l(r->mu);
  if (r->readyState != 4) throwError(kPending, "The data necessary to complete this operation is not yet available.");
  return f(*r);
}

std::string charsetOf(const std::string& contentType) {
  std::string ct = lower(contentType);
  size_t at = ct.find("charset=");
  if (at == std::string::npos) return {};
  std::string cs = contentType.substr(at + 8);
  size_t end = cs.find(';');
  if (end != std::string::npos) cs = cs.substr(0, end);
  cs = trim(cs);
  if (cs.size() >= 2 && (cs.front() == '"' || cs.front() == '\'')) cs = cs.substr(1, cs.size() - 2);
  return cs;
}
}  // namespace

long IXMLHTTPRequest::get_status() const {
  return whenDone(this, [](HttpRequest& r) { return r.status; });
}

std::string IXMLHTTPRequest::get_statusText() const {
  return whenDone(this, [](HttpRequest& r) { return r.statusText; });
}

std::string IXMLHTTPRequest::getResponseHeader(const std::string& header) const {
  return whenDone(this, [&](HttpRequest& r) {
    std::string want = lower(header), out;
    for (auto& [k, v] : r.responseHeaders)
      if (lower(k) == want) out += (out.empty() ? "" : ", ") + v;
    return out;
  });
}

std::string IXMLHTTPRequest::getAllResponseHeaders() const {
  return whenDone(this, [](HttpRequest& r) {
    std::string out;
    for (auto& [k, v] : r.responseHeaders) out += k + ": " + v + "\r\n";
    return out;
  });
}

std::vector<uint8_t> IXMLHTTPRequest::get_responseBody() const {
  return whenDone(this, [](HttpRequest& r) { return std::vector<uint8_t>(r.body.begin(), r.body.end()); });
}

std::string IXMLHTTPRequest::get_responseText() const {
  std::string body, type;
  whenDone(this, [&](HttpRequest& r) {
    body = r.body;
    for (auto& [k, v] : r.responseHeaders)
      if (lower(k) == "content-type") type = v;
    return 0;
  });
  std::string charset = lower(charsetOf(type));
  auto bom = [&](const char* b, size_t n) { return body.size() >= n && std::memcmp(body.data(), b, n) == 0; };
  std::string out;
  if (bom("\xEF\xBB\xBF", 3)) return body.substr(3);
  if (bom("\xFF\xFE", 2)) return convert(body.substr(2), "UTF-16LE", out) ? out : body;
  if (bom("\xFE\xFF", 2)) return convert(body.substr(2), "UTF-16BE", out) ? out : body;
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") return body;
  return convert(body, charset.c_str(), out) ? out : body;
}

IXMLDOMDocumentPtr IXMLHTTPRequest::get_responseXML() const {
  std::string body;
  whenDone(this, [&](HttpRequest& r) {
    body = r.body;
    return 0;
  });
  IXMLDOMDocument2Ptr doc = createDOMDocument(true);
  auto* d = static_cast<DocumentImpl*>(doc.GetInterfacePtr());
  ParseInput in;
  in.data = body.data();
  in.size = body.size();
  in.url = impl(this)->url;
  auto* error = new IXMLDOMParseError;
  d->parseError = IXMLDOMParseErrorPtr(error);
  if (xmlDocPtr tree = parseDocument(in, *error)) d->replaceTree(tree);
  return doc;
}

}  // namespace MSXML2
