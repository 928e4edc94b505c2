// The time utility object.
#include "tools/timeutility.h"

#include "platform/win/kernel.h"
#include "runtime/datetime.h"

#include <clocale>
#include <ctime>

namespace {

// The user's LC_TIME over the C locale; the C locale alone when the
// environment names a locale that is not installed.
class UserTimeLocale {
 public:
  UserTimeLocale() {
    locale_ = newlocale(LC_TIME_MASK, "", locale_t(0));
    if (!locale_) locale_ = newlocale(LC_TIME_MASK, "C", locale_t(0));
  }
  ~UserTimeLocale() {
    // Both attempts can fail, and freelocale must not be given a null locale.
    if (locale_) freelocale(locale_);
  }
  UserTimeLocale(const UserTimeLocale&) = delete;
  UserTimeLocale& operator=(const UserTimeLocale&) = delete;
  locale_t get() const { return locale_; }

 private:
  locale_t locale_ = locale_t(0);
};

}  // namespace

HRESULT CTimeUtility::format(VARIANT time, BSTR pattern, BSTR* pVal) {
  if (!pVal) return E_POINTER;
  try {
    *pVal = BSTR();
    DATE date = 0;
    if (time.vt == VT_DATE) {
      date = time.date;
    } else {
      VARIANT converted;
      // The output is already empty here, so returning is enough, and a VT_DATE owns nothing that
      // would need clearing.
      if (FAILED(VariantChangeType(&converted, &time, 0, VT_DATE))) return S_OK;
      date = converted.date;
    }
    SYSTEMTIME st;
    if (!VariantTimeToSystemTime(date, &st)) return S_OK;
    struct tm fields{};
    fields.tm_year = st.wYear - 1900;
    fields.tm_mon = st.wMonth - 1;
    fields.tm_mday = st.wDay;
    fields.tm_hour = st.wHour;
    fields.tm_min = st.wMinute;
    fields.tm_sec = st.wSecond;
    fields.tm_wday = st.wDayOfWeek;
    static const int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int year = st.wYear;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // tm_yday counts from zero. For 2004-03-01 it is 59 + 1 - 1 + 1 = 60, which %j prints as 061;
    // the leap day is added only from March on.
    fields.tm_yday = kDaysBefore[st.wMonth - 1] + st.wDay - 1 + (leap && st.wMonth > 2 ? 1 : 0);
    fields.tm_isdst = 0;

    UserTimeLocale locale;
    if (!locale.get()) return S_OK;
    // The pattern is translated under the same locale that formats it, so both steps agree on the
    // locale's forms.
    const std::string libcPattern = toLibcTimePattern(pattern, locale.get());
    char text[1024];
    // The length is 0 when the result with its terminator does not fit the buffer, so an overlong
    // result comes out as empty text and not cut short.
    const size_t length = strftime_l(text, sizeof text, libcPattern.c_str(), &fields, locale.get());
    *pVal = BSTR(text, length);
    return S_OK;
  } catch (...) {
    // No exception may cross the COM boundary, so a failed allocation, for example, leaves as an
    // HRESULT.
    return ComResultOfCurrentException();
  }
}

// The count wraps after 2^32 ms, about 49.7 days, so intervals have to be taken as unsigned 32-bit
// differences.
HRESULT CTimeUtility::getTickCount(ULONG* pTickCount) {
  if (!pTickCount) return E_POINTER;
  *pTickCount = GetTickCount();
  return S_OK;
}
