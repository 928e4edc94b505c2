// The Windows base types that the system's code is written against.
//
// Stands in for <windows.h>/<oaidl.h>/<comutil.h> type declarations:
//  - HRESULT with the codes the system uses; `hresultMessage` gives the
//    system's message text for a code (what FormatMessage would say).
//  - GUID/CLSID/IID with parsing and the braced upper-case registry form.
//  - BSTR: text inside programs is UTF-8; a BSTR is a std::string.
//  - VARIANT / _variant_t with the types that cross COM boundaries, and
//    `vtMissing` (VT_ERROR holding DISP_E_PARAMNOTFOUND).
//  - _bstr_t and _com_error.
//  - FILETIME (100 ns ticks since 1601 UTC), SYSTEMTIME, OLE DATE.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using HRESULT = int32_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using UINT = unsigned int;
using WORD = uint16_t;
using BYTE = uint8_t;
using BOOL = int;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using SCODE = int32_t;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using DATE = double;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using BSTR = std::string;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT MAKE_HRESULT(unsigned sev, unsigned fac, unsigned code) {
  return static_cast<HRESULT>((uint32_t(sev) << 31) | (uint32_t(fac) << 16) | (code & 0xFFFF));
}
constexpr unsigned HRESULT_CODE(HRESULT hr) { return uint32_t(hr) & 0xFFFF; }
constexpr unsigned HRESULT_FACILITY(HRESULT hr) { return (uint32_t(hr) >> 16) & 0x1FFF; }
constexpr unsigned FACILITY_WIN32 = 7;
constexpr unsigned FACILITY_ITF = 4;
constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
  return HRESULT(e) <= 0 ? HRESULT(e) : HRESULT((e & 0xFFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
constexpr HRESULT E_ABORT = HRESULT(0x80004004u);
constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = HRESULT(0x80070005u);
constexpr HRESULT E_HANDLE = HRESULT(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = HRESULT(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = HRESULT(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = HRESULT(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = HRESULT(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = HRESULT(0x80020006u);
constexpr HRESULT DISP_E_BADVARTYPE = HRESULT(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = HRESULT(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = HRESULT(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = HRESULT(0x8002000Bu);
constexpr HRESULT DISP_E_BADPARAMCOUNT = HRESULT(0x8002000Eu);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = HRESULT(0x8002000Fu);
constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HRESULT(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = HRESULT(0x80040154u);
constexpr HRESULT CO_E_CLASSSTRING = HRESULT(0x800401F3u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = HRESULT(0x80080005u);
constexpr HRESULT RPC_E_DISCONNECTED = HRESULT(0x80010108u);
constexpr HRESULT RPC_E_SERVERFAULT = HRESULT(0x80010105u);
constexpr HRESULT CONNECT_E_NOCONNECTION = HRESULT(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = HRESULT(0x80040201u);
constexpr HRESULT STG_E_FILENOTFOUND = HRESULT(0x80030002u);
constexpr HRESULT STG_E_PATHNOTFOUND = HRESULT(0x80030003u);
constexpr HRESULT STG_E_ACCESSDENIED = HRESULT(0x80030005u);
constexpr HRESULT STG_E_FILEALREADYEXISTS = HRESULT(0x80030050u);

// Win32 error codes (GetLastError values) the system names.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_NOT_READY = 21;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_OPEN_FAILED = 110;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_BAD_PIPE = 230;
constexpr DWORD ERROR_PIPE_BUSY = 231;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_BADKEY = 1010;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_PIPE_CONNECTED = 535;
constexpr DWORD ERROR_FILE_CORRUPT = 1392;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD WAIT_TIMEOUT_ERROR = 258;

// The system's message text for an HRESULT or a Win32 error code, as
// FormatMessage gives it (without a trailing newline). Unknown codes give
// "Unknown error 0x%08X", except the dispatch-error codes 0x80040201 to
// 0x8004FFFF without a text, which give "IDispatch error #" and their number
// above 0x80040200 (the COM error object's text for them).
std::string hresultMessage(HRESULT hr);
std::string win32ErrorMessage(DWORD error);

// ---------------------------------------------------------------- GUID
struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  friend bool operator==(const GUID&, const GUID&) = default;
  friend auto operator<=>(const GUID&, const GUID&) = default;
};
using CLSID = GUID;
using IID = GUID;
using REFGUID = const GUID&;
using REFCLSID = const GUID&;
using REFIID = const GUID&;
inline constexpr GUID GUID_NULL{};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" upper case (StringFromCLSID form).
std::string guidToString(const GUID& g);
// Accepts the braced or unbraced form, any case. nullopt when malformed.
std::optional<GUID> guidFromString(std::string_view text);
// A new random (version 4) GUID.
GUID newGuid();
// Compile-time GUID from "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (no braces).
consteval GUID makeGuid(const char (&s)[37]) {
  auto hex = [](char c) -> uint32_t {
    return c >= '0' && c <= '9' ? uint32_t(c - '0')
         : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
         : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
         : throw "bad hex digit";
  };
  auto num = [&](int pos, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v * 16 + hex(s[pos + i]);
    return v;
  };
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "bad guid";
  GUID g{};
  g.Data1 = num(0, 8);
  g.Data2 = uint16_t(num(9, 4));
  g.Data3 = uint16_t(num(14, 4));
  g.Data4[0] = uint8_t(num(19, 2));
  g.Data4[1] = uint8_t(num(21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = uint8_t(num(24 + 2 * i, 2));
  return g;
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

// ---------------------------------------------------------------- times
struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
  friend bool operator==(const FILETIME&, const FILETIME&) = default;
};
struct SYSTEMTIME {
  WORD wYear = 0, wMonth = 0, wDayOfWeek = 0, wDay = 0;
  WORD wHour = 0, wMinute = 0, wSecond = 0, wMilliseconds = 0;
  friend bool operator==(const SYSTEMTIME&, const SYSTEMTIME&) = default;
};
inline uint64_t fileTimeTicks(const FILETIME& ft) {
  return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME fileTimeFromTicks(uint64_t t) {
  return FILETIME{DWORD(t & 0xFFFFFFFFu), DWORD(t >> 32)};
}
// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// The proleptic Gregorian calendar, for years within +-32767: days since
// 1970-01-01 of a date and back, and the length of a month (1 to 12).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);
unsigned daysInMonth(int64_t year, unsigned month);

// Time conversions. They fail (FALSE / 0, last error ERROR_INVALID_PARAMETER)
// on fields out of range, as Win32 does. An OLE DATE counts days since
// 1899-12-30; its fraction is the time of day (for dates before 1899-12-30
// the fraction still counts forward from midnight). Dates convert to
// whole seconds: SystemTimeToVariantTime ignores milliseconds and
// VariantTimeToSystemTime rounds to the nearest second. Valid DATEs cover
// the years 100 to 9999.
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTimeAsFileTime(FILETIME* ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
int SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date);
int VariantTimeToSystemTime(DATE date, SYSTEMTIME* st);
// The local-time DATE of a moment in seconds since 1970, in whole seconds.
DATE localVariantTimeFromUnix(int64_t seconds);
// Local time is the time zone of the process (TZ); the offset in force at
// the given moment applies. `zone` must be null (the current zone).
struct TIME_ZONE_INFORMATION;
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local);
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);

// ---------------------------------------------------------------- COM bases
struct IUnknown;
struct IDispatch;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6,
  VT_DATE = 7, VT_BSTR = 8, VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12,
  VT_UNKNOWN = 13, VT_DECIMAL = 14, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19,
  VT_I8 = 20, VT_UI8 = 21, VT_INT = 22, VT_UINT = 23, VT_LPSTR = 30, VT_LPWSTR = 31,
  VT_FILETIME = 64, VT_CLSID = 72, VT_VECTOR = 0x1000, VT_ARRAY = 0x2000, VT_BYREF = 0x4000
};

struct VARIANT;
// A SAFEARRAY of bytes or of variants, one dimension (all the system uses).
struct SAFEARRAY {
  VARTYPE elementType = VT_UI1;  // VT_UI1 or VT_VARIANT
  std::vector<uint8_t> bytes;
  std::vector<VARIANT> variants;
};

// A VARIANT owns its value: BSTR text, arrays, and one reference on an
// interface pointer (AddRef on copy, Release on clear).
struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  union {
    int16_t iVal;
    int32_t lVal;
    int32_t intVal;
    uint32_t ulVal;
    uint32_t uintVal;
    uint8_t bVal;
    int64_t llVal;
    uint64_t ullVal;
    float fltVal;
    double dblVal;
    DATE date;
    VARIANT_BOOL boolVal;
    SCODE scode;
    IUnknown* punkVal;
    IDispatch* pdispVal;
  };
  std::string bstrVal;                  // VT_BSTR
  std::shared_ptr<SAFEARRAY> parray;    // VT_ARRAY|...

  VARIANT() : llVal(0) {}
  VARIANT(const VARIANT& o);
  VARIANT(VARIANT&& o) noexcept;
  VARIANT& operator=(const VARIANT& o);
  VARIANT& operator=(VARIANT&& o) noexcept;
  ~VARIANT();
  void Clear();
};
using VARIANTARG = VARIANT;

inline void VariantInit(VARIANT* v) { v->Clear(); }
inline HRESULT VariantClear(VARIANT* v) { v->Clear(); return S_OK; }
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
// Converts src to type vt (the conversions of VariantChangeType the system
// relies on: numbers, booleans, dates and text among each other).
// DISP_E_TYPEMISMATCH when no conversion exists (VT_ERROR to text, for one).
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, unsigned short flags, VARTYPE vt);
// Flags of VariantChangeType. Without VARIANT_ALPHABOOL a boolean becomes
// "-1" or "0"; with it "True" or "False".
constexpr unsigned short VARIANT_NOVALUEPROP = 0x1;
constexpr unsigned short VARIANT_ALPHABOOL = 0x2;
constexpr unsigned short VARIANT_NOUSEROVERRIDE = 0x4;
constexpr unsigned short VARIANT_LOCALBOOL = 0x10;

class _bstr_t;

// The COM error object: an HRESULT and, optionally, an error-info record
// (source and description). ErrorMessage is the system's text for the code.
class _com_error {
 public:
  explicit _com_error(HRESULT hr) : hr_(hr) {}
  _com_error(HRESULT hr, std::string description, std::string source = {})
      : hr_(hr), description_(std::move(description)), source_(std::move(source)) {}
  HRESULT Error() const { return hr_; }
  std::string ErrorMessage() const { return hresultMessage(hr_); }
  _bstr_t Description() const;
  _bstr_t Source() const;
  const std::string& description() const { return description_; }
  const std::string& source() const { return source_; }
 private:
  HRESULT hr_;
  std::string description_;
  std::string source_;
};
[[noreturn]] void _com_issue_error(HRESULT hr);
[[noreturn]] void _com_issue_errorex(HRESULT hr, const std::string& description,
                                     const std::string& source = {});

// BSTR holder. Null and empty differ: a default _bstr_t is null.
class _bstr_t {
 public:
  _bstr_t() = default;
  _bstr_t(const char* s) { if (s) s_ = std::string(s); }
  _bstr_t(std::string s) : s_(std::move(s)) {}
  _bstr_t(std::string_view s) : s_(std::string(s)) {}
  _bstr_t(const VARIANT& v);  // converts to text; throws _com_error when it cannot
  bool isNull() const { return !s_.has_value(); }
  size_t length() const { return s_ ? s_->size() : 0; }
  const std::string& str() const { static const std::string empty; return s_ ? *s_ : empty; }
  const char* c_str() const { return str().c_str(); }
  operator const std::string&() const { return str(); }
  bool operator!() const { return !s_ || s_->empty(); }
  _bstr_t& operator+=(const _bstr_t& o) { s_ = str() + o.str(); return *this; }
  friend _bstr_t operator+(const _bstr_t& a, const _bstr_t& b) { return _bstr_t(a.str() + b.str()); }
  friend bool operator==(const _bstr_t& a, const _bstr_t& b) { return a.str() == b.str(); }
  friend bool operator==(const _bstr_t& a, const char* b) { return a.str() == (b ? b : ""); }
 private:
  std::optional<std::string> s_;
};

// VARIANT holder with the conversions of comutil's _variant_t.
class _variant_t : public VARIANT {
 public:
  _variant_t() = default;
  _variant_t(const VARIANT& v) : VARIANT(v) {}
  _variant_t(VARIANT&& v) : VARIANT(std::move(v)) {}
  _variant_t(const _variant_t&) = default;
  _variant_t(_variant_t&&) = default;
  _variant_t& operator=(const _variant_t&) = default;
  _variant_t& operator=(_variant_t&&) = default;
  _variant_t(int16_t v) { vt = VT_I2; iVal = v; }
  _variant_t(int32_t v, VARTYPE t = VT_I4) { vt = t; lVal = v; }
  _variant_t(uint32_t v) { vt = VT_UI4; ulVal = v; }
  _variant_t(int64_t v) { vt = VT_I8; llVal = v; }
  _variant_t(uint8_t v) { vt = VT_UI1; bVal = v; }
  _variant_t(double v, VARTYPE t = VT_R8) { vt = t; dblVal = v; }
  _variant_t(bool v) { vt = VT_BOOL; boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; }
  _variant_t(const char* s) { vt = VT_BSTR; bstrVal = s ? s : ""; }
  _variant_t(const std::string& s) { vt = VT_BSTR; bstrVal = s; }
  _variant_t(std::string&& s) { vt = VT_BSTR; bstrVal = std::move(s); }
  _variant_t(const _bstr_t& s) { vt = VT_BSTR; bstrVal = s.str(); }
  _variant_t(IUnknown* p, bool addRef = true);
  _variant_t(IDispatch* p, bool addRef = true);

  // Conversions throw _com_error (DISP_E_TYPEMISMATCH and friends) as comutil does.
  operator _bstr_t() const { return _bstr_t(static_cast<const VARIANT&>(*this)); }
  operator std::string() const { return _bstr_t(static_cast<const VARIANT&>(*this)).str(); }
  operator int32_t() const;
  operator int64_t() const;
  operator uint32_t() const;
  operator double() const;
  operator bool() const;
  void ChangeType(VARTYPE t, const VARIANT* src = nullptr);
  void Clear() { VARIANT::Clear(); }
  bool isMissing() const { return vt == VT_ERROR && scode == DISP_E_PARAMNOTFOUND; }
};

// The "missing" value: VT_ERROR holding DISP_E_PARAMNOTFOUND.
extern const _variant_t vtMissing;
