// The cookie object.
#include "tools/cookie.h"

#include "platform/html/site.h"
#include "platform/xml/cookiejar.h"
#include "runtime/logger.h"
#include "runtime/utf16.h"

namespace {

// The characters of the text that the caller's buffer holds, its zero
// included.
constexpr size_t kBufferCharacters = 1024;

}  // namespace

HRESULT CCookie::getCookie(BSTR url, BSTR Cookie, BSTR* data) {
  if (!data) return E_POINTER;
  *data = BSTR();
  try {
    std::string text = m_spUnkSite ? html::ViewCookies(url) : CCookieJar().getCookies(url, false);
    if (utf8ToUtf16(text).size() >= kBufferCharacters) {
      // The text itself stays out of the log: cookies are secrets.
      CSimpleLogger log("QTL", true, true);
      log.write("CCookie::getCookie: the cookies of the address take " +
                    std::to_string(utf8ToUtf16(text).size()) + " characters; none returned\n",
                __FILE__, __LINE__);
      return S_OK;
    }
    *data = text;
  } catch (...) {
  }
  return S_OK;
}

HRESULT CCookie::setCookie(BSTR url, BSTR Cookie, BSTR data) {
  try {
    CCookieJar().setCookie(url, data);
    if (m_spUnkSite) html::AddViewCookie(url, data);
  } catch (...) {
  }
  return S_OK;
}
