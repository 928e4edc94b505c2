/*
 * Downloads a web address into a file on a thread of its own and raises events about its progress.
 * put_url claims the object through running_, copies the settings under fields_ and starts a
 * CDownloadThread; when not asynchronous, it waits and returns the thread's exit code. The thread
 * calls back onStartBinding, then onBeginData and onData during the transfer, onCacheFileName if
 * the object chose the file, and onStopBinding last. fields_ guards the properties that both sides
 * touch, while abort_ is polled from the transfer's callbacks.
 */
#include "cache/download.h"

#include "cache/cachefiles.h"
#include "platform/win/folders.h"
#include "platform/xml/cookiejar.h"
#include "runtime/daemon.h"
#include "runtime/files.h"
#include "tools/qortools.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr HRESULT INET_E_RESOURCE_NOT_FOUND = HRESULT(0x800C0005u);
constexpr HRESULT INET_E_CANNOT_CONNECT = HRESULT(0x800C0004u);
constexpr HRESULT INET_E_DOWNLOAD_FAILURE = HRESULT(0x800C0008u);
constexpr HRESULT INET_E_UNKNOWN_PROTOCOL = HRESULT(0x800C000Du);

bool isWebAddress(const std::string& url) {
  return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

// A file name from the last segment of the address's path, or "download".
std::string nameFromUrl(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = path.find("://");
  const size_t slash = path.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string name = slash == std::string::npos ? std::string() : path.substr(path.rfind('/') + 1);
  return qorcache::isSafeName(name, 100) ? name : std::string("download");
}

HRESULT resultOf(CURLcode code, bool aborted) {
  // Tested first because an abort reaches libcurl as a write error or as a callback abort,
  // depending on which callback noticed it.
  if (aborted) return E_ABORT;
  switch (code) {
    case CURLE_OK:
      return S_OK;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return INET_E_UNKNOWN_PROTOCOL;
    case CURLE_COULDNT_RESOLVE_HOST:
      return INET_E_RESOURCE_NOT_FOUND;
    case CURLE_COULDNT_CONNECT:
      return INET_E_CANNOT_CONNECT;
    case CURLE_WRITE_ERROR:
      return E_FAIL;
    default:
      return INET_E_DOWNLOAD_FAILURE;
  }
}

}  // namespace

constexpr int kConnectSeconds = 60;
constexpr int kStalledSeconds = 120;
constexpr long kMaxRedirects = 20;

// The transfer of one put_url: libcurl on a thread of its own, reporting to
// the download object, which it holds until it ends.
class CDownloadThread : public CDaemon {
 public:
  CDownloadThread(CDownload* owner, std::string url, std::string path)
      : CDaemon("unnamed", true, false, false),
        owner_(owner),
        url_(std::move(url)),
        path_(std::move(path)) {
    // Given back in the destructor, so deleting a thread object that did not start releases it as
    // well.
    static_cast<IDownload*>(owner_)->AddRef();
  }
  ~CDownloadThread() override { static_cast<IDownload*>(owner_)->Release(); }

 protected:
  bool initInstance() override { return SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
  DWORD run() override;
  void exitInstance() override { CoUninitialize(); }

 private:
  static size_t onWrite(char* data, size_t size, size_t count, void* self);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static int onTransferInfo(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CDownload* owner_;
  std::string url_;
  std::string path_;
  CURL* curl_ = nullptr;
  FILE* file_ = nullptr;
  long long received_ = 0;
  // Stays 0 when the server does not tell the length.
  long long expected_ = 0;
  // Set once onBeginData has been called, so that a download reports it a single time.
  bool begun_ = false;
  bool aborted_ = false;
  bool writeFailed_ = false;
  // The answer being read is a redirect: its body is not the download's.
  bool redirectHop_ = false;
  int status_ = 0;
  long hops_ = 0;
  CCookieJar jar_;
};

size_t CDownloadThread::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CDownloadThread*>(self);
  const size_t n = size * count;
  // libcurl passes one header line at a time without a terminating zero, hence the copy.
  std::string line(data, n);
  if (strncasecmp(line.c_str(), "HTTP/", 5) == 0) {
    const size_t space = line.find(' ');
    // "HTTP/1.1 302 Found" gives 302. Each answer starts with such a line, so the state of the
    // previous one is reset here.
    t->status_ = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
    t->redirectHop_ = false;
  } else if (strncasecmp(line.c_str(), "Location:", 9) == 0) {
    // A Location header alone does not make a redirect: with status 201 the body is still the
    // download.
    t->redirectHop_ = t->status_ >= 300 && t->status_ < 400 && t->status_ != 304;
  }
  if (strncasecmp(line.c_str(), "Set-Cookie:", 11) == 0) {
    std::string value = line.substr(11);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    const size_t start = value.find_first_not_of(" \t");
    char* current = nullptr;
    // The cookie is filed under the address of the current hop, which may be another host than the
    // one first asked for.
    curl_easy_getinfo(t->curl_, CURLINFO_EFFECTIVE_URL, &current);
    if (start != std::string::npos && current) t->jar_.setCookie(current, value.substr(start));
  }
  return n;
}

size_t CDownloadThread::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CDownloadThread*>(self);
  const size_t n = size * count;
  // Returning the full count accepts the block, so the transfer goes on without the redirect's
  // body reaching the file.
  if (t->redirectHop_) return n;
  if (!t->begun_) {
    t->begun_ = true;
    char* finalUrl = nullptr;
    char* type = nullptr;
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl_, CURLINFO_EFFECTIVE_URL, &finalUrl);
    curl_easy_getinfo(t->curl_, CURLINFO_CONTENT_TYPE, &type);
    curl_easy_getinfo(t->curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t->expected_ = length > 0 ? length : 0;
    t->owner_->onBeginData(finalUrl ? finalUrl : t->url_, type ? type : "", t->hops_ > 0);
  }
  // Returning less than n makes libcurl stop with a write error, which resultOf turns into E_FAIL.
  // This count catches answers whose length was not announced; CURLOPT_MAXFILESIZE_LARGE needs the
  // length beforehand.
  if (t->received_ + (long long)n > CDownload::kMaxBytes) return 0;
  if (std::fwrite(data, 1, n, t->file_) != n) {
    t->writeFailed_ = true;
    return 0;
  }
  t->received_ += (long long)n;
  // The maximum is raised to what has arrived, so progress does not pass it: with no known length,
  // 5000 bytes are reported as 5000 of 5000.
  if (!t->owner_->onData(t->received_, std::max(t->expected_, t->received_))) {
    t->aborted_ = true;
    return 0;
  }
  return n;
}

// Called about once a second even while no data comes: an abort asked of
// a server that stopped sending ends the transfer too.
int CDownloadThread::onTransferInfo(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<CDownloadThread*>(self);
  if (!t->owner_->abort_) return 0;
  t->aborted_ = true;
  return 1;
}

// Each stage runs only while hr is a success, so a failure falls through to the clean-up, and
// onStopBinding is reached on every path. The returned hr becomes the exit code that put_url
// reads.
DWORD CDownloadThread::run() {
  owner_->onStartBinding();
  std::string target = path_;
  bool intoCache = target.empty();
  HRESULT hr = S_OK;
  std::string error;
  if (intoCache) {
    const std::string folder = qorcache::downloadFolder();
    std::string unique;
    // With 0 as its number, GetTempFileNameW creates the file and so reserves a unique name. The
    // rename then adds the name from the address; if it fails, the reserved file is used as it is.
    if (folder.empty() || GetTempFileNameW(folder.c_str(), "dl", 0, unique) == 0) {
      hr = E_FAIL;
    } else {
      target = makePath(folder, getFileBaseName(unique) + "-" + nameFromUrl(url_), "");
      if (std::rename(unique.c_str(), target.c_str()) != 0) target = unique;
    }
  }
  if (SUCCEEDED(hr)) {
    file_ = std::fopen(target.c_str(), "wb");
    if (!file_) {
      hr = E_ACCESSDENIED;
      error = "The file " + target + " cannot be written";
    }
  }
  if (SUCCEEDED(hr)) {
    curl_ = curl_easy_init();
    char message[CURL_ERROR_SIZE] = "";
    // Keeps libcurl from using signals, which would affect the other threads of the process.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    // Redirects are followed here, not by libcurl, which would send one
    // host's cookies to every host of the chain.
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(CDownload::kMaxBytes));
    // A status of 400 or above fails the transfer, so an error page is not stored as the download.
    curl_easy_setopt(curl_, CURLOPT_FAILONERROR, 1L);
    // Larger blocks: fewer data reports, each of which raises an event.
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CDownloadThread::onWrite);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &CDownloadThread::onHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
    // libcurl calls the transfer callback only while its progress meter is switched on.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &CDownloadThread::onTransferInfo);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
    // A server that stops sending ends the transfer instead of holding it.
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, long(kConnectSeconds));
    // Less than 1 byte per second over kStalledSeconds counts as stalled.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, long(kStalledSeconds));
    std::string hop = url_;
    CURLcode code;
    for (;;) {
      // Asked anew for each hop, so cookies set earlier in the chain are matched against the new
      // address. The null below clears the previous hop's cookie header.
      const std::string cookies = jar_.getCookies(hop, true);
      curl_easy_setopt(curl_, CURLOPT_URL, hop.c_str());
      curl_easy_setopt(curl_, CURLOPT_COOKIE, cookies.empty() ? nullptr : cookies.c_str());
      redirectHop_ = false;
      code = curl_easy_perform(curl_);
      if (code != CURLE_OK || !redirectHop_) break;
      char* next = nullptr;
      // libcurl gives the absolute address even for a relative Location. The string belongs to the
      // handle, so it is copied into `hop` before the next transfer.
      curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &next);
      if (!next) break;
      if (!isWebAddress(next)) {
        code = CURLE_UNSUPPORTED_PROTOCOL;
        break;
      }
      // Twenty redirects are followed; the twenty-first raises hops_ to 21 and ends the chain.
      if (++hops_ > kMaxRedirects) {
        code = CURLE_TOO_MANY_REDIRECTS;
        break;
      }
      hop = next;
    }
    hr = writeFailed_ ? E_FAIL : resultOf(code, aborted_);
    // Codes set by the loop itself do not come with a text from libcurl, hence the fallback.
    if (FAILED(hr)) error = message[0] ? message : curl_easy_strerror(code);
    // An answer without a body brings no data report.
    if (SUCCEEDED(hr) && !begun_) {
      begun_ = true;
      char* finalUrl = nullptr;
      char* type = nullptr;
      curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &finalUrl);
      curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type);
      owner_->onBeginData(finalUrl ? finalUrl : url_, type ? type : "", hops_ > 0);
    }
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }
  // Closing writes out what is still buffered, so a full disk may show up here first. An earlier
  // error is kept.
  if (file_ && std::fclose(file_) != 0 && SUCCEEDED(hr)) hr = E_FAIL;
  file_ = nullptr;
  // The target is removed after a failure only when it was chosen here; a file at the caller's own
  // path stays.
  if (intoCache) {
    if (SUCCEEDED(hr))
      owner_->onCacheFileName(target);
    else if (!target.empty())
      unlink(target.c_str());
  }
  // Comes after onCacheFileName, so a stopBinding handler can already read the file's path.
  owner_->onStopBinding(hr, error);
  return DWORD(hr);
}

// ---------------------------------------------------------------- CDownload

HRESULT CDownload::get_url(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::mutex> hold(fields_);
  *pVal = url_;
  return S_OK;
}

HRESULT CDownload::put_url(BSTR newVal) {
  // Page script and remote answers name the address: never a local file.
  if (!isWebAddress(newVal)) return E_INVALIDARG;
  bool idle = false;
  // Lets one caller through: a second put_url during a transfer gets E_FAIL and changes nothing.
  if (!running_.compare_exchange_strong(idle, true)) return E_FAIL;
  std::string path;
  bool async;
  {
    std::lock_guard<std::mutex> hold(fields_);
    url_ = newVal;
    mimeType_.clear();
    redirected_ = false;
    path = path_;
    async = async_;
  }
  // Drops an abort asked for before this download, which would otherwise end it at once.
  abort_ = false;
  auto* thread = new CDownloadThread(this, newVal, path);
  CDaemon::ThreadHandles handles;
  if (thread->start(&handles) == 0) {
    delete thread;
    running_ = false;
    return E_FAIL;
  }
  HRESULT hr = S_OK;
  if (!async) {
    // Waits on the handle and leaves `thread` alone, since the object is no longer ours after a
    // successful start.
    WaitForSingleObject(handles.thread, INFINITE);
    DWORD code = DWORD(E_FAIL);
    GetExitCodeThread(handles.thread, &code);
    hr = HRESULT(code);
  }
  CDaemon::closeHandles(&handles);
  return hr;
}

HRESULT CDownload::get_path(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::mutex> hold(fields_);
  *pVal = path_;
  return S_OK;
}

HRESULT CDownload::put_path(BSTR newVal) {
  std::lock_guard<std::mutex> hold(fields_);
  path_ = newVal;
  return S_OK;
}

HRESULT CDownload::get_mimeType(BSTR* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::mutex> hold(fields_);
  *pVal = mimeType_;
  return S_OK;
}

HRESULT CDownload::get_redirected(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::mutex> hold(fields_);
  *pVal = redirected_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CDownload::get_async(VARIANT_BOOL* pVal) {
  if (!pVal) return E_POINTER;
  std::lock_guard<std::mutex> hold(fields_);
  *pVal = async_ ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CDownload::put_async(VARIANT_BOOL newVal) {
  std::lock_guard<std::mutex> hold(fields_);
  // Only VARIANT_TRUE, which is -1, switches this on; a plain 1 counts as false.
  async_ = newVal == VARIANT_TRUE;
  return S_OK;
}

HRESULT CDownload::put_abort(VARIANT_BOOL newVal) {
  // Does not wait: the transfer ends at its next data or progress callback.
  abort_ = newVal == VARIANT_TRUE;
  return S_OK;
}

HRESULT CDownload::setCookie(BSTR url, BSTR cookie, BSTR data) {
  try {
    // A _com_error from here is swallowed, so the caller gets S_OK even when no cookie was set.
    ICookiePtr tool;
    ComCheck(tool.CreateInstance(CLSID_Cookie, nullptr, CLSCTX_ALL));
    tool->setCookie(url, cookie, data);
  } catch (const _com_error&) {
  }
  return S_OK;
}

void CDownload::onStartBinding() { Fire_startBinding(); }

void CDownload::onBeginData(const std::string& finalUrl, const std::string& mimeType,
                            bool redirected) {
  std::lock_guard<std::mutex> hold(fields_);
  if (redirected) redirected_ = true;
  url_ = finalUrl;
  mimeType_ = mimeType;
}

bool CDownload::onData(long long progress, long long progressMax) {
  // The event carries 32-bit values: 3,221,225,472 bytes are reported as 2,147,483,647.
  auto clamp = [](long long n) { return LONG(std::min<long long>(n, 0x7FFFFFFF)); };
  // Raised without holding fields_, which is not re-entrant: a handler that reads a property would
  // otherwise block on it.
  Fire_onProgress(clamp(progress), clamp(progressMax));
  return !abort_;
}

void CDownload::onCacheFileName(const std::string& path) {
  std::lock_guard<std::mutex> hold(fields_);
  path_ = path;
}

void CDownload::onStopBinding(HRESULT result, const std::string& error) {
  // Cleared before the event, so that a stopBinding handler can start the next download with
  // put_url.
  running_ = false;
  Fire_stopBinding(LONG(result), error);
}
