// Recordset::Save: the rows and their schema in ADO's XML persistence format.
#include "platform/db/ado_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace lumora::db {

using namespace ADODB;

namespace {

constexpr const char* kSource = "ADODB.Recordset";

// An XML reader turns raw tabs and line ends inside an attribute into spaces, so they go out as
// character references and come back unchanged. Column names and field values both pass through
// here.
void escapeInto(std::string& out, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      // The cast matters where char is signed: the bytes of UTF-8 text from 0x80 up would be
      // negative there and be dropped as control characters.
      default:
        // Control characters cannot stand in XML 1.0 at all.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
    }
  }
}

const char* dataType(DataTypeEnum type) {
  switch (type) {
    case adDate:
    case adDBTimeStamp: return "dateTime";
    case adBoolean: return "boolean";
    case adTinyInt: return "i1";
    case adSmallInt: return "i2";
    case adInteger: return "int";
    case adBigInt: return "i8";
    case adUnsignedTinyInt: return "ui1";
    case adUnsignedSmallInt: return "ui2";
    case adUnsignedInt: return "ui4";
    case adUnsignedBigInt: return "ui8";
    case adSingle: return "r4";
    case adDouble: return "float";
    case adCurrency: return "i8";
    case adDecimal:
    case adNumeric: return "number";
    case adGUID: return "uuid";
    case adBinary:
    case adVarBinary:
    case adLongVarBinary: return "bin.hex";
    default: return "string";
  }
}

// A date or value that cannot be converted gives an empty string; saveXml then still writes the
// attribute, with nothing between its quotes.
std::string valueText(const _variant_t& value) {
  if (value.vt == VT_DATE) {
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(value.date, &st)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", unsigned(st.wYear), unsigned(st.wMonth),
                  unsigned(st.wDay), unsigned(st.wHour), unsigned(st.wMinute), unsigned(st.wSecond));
    return text;
  }
  if (value.vt == VT_BOOL) return value.boolVal ? "True" : "False";
  if (value.vt == (VT_ARRAY | VT_UI1) && value.parray) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // High half first: the byte 0x1f gives digits[1] and digits[15], so "1f".
    for (uint8_t b : value.parray->bytes) {
      text += digits[b >> 4];
      text += digits[b & 15];
    }
    return text;
  }
  _variant_t text;
  if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) return {};
  return text.bstrVal;
}

}  // namespace

void RecordsetCore::saveXml(const std::string& path) {
  // saveXml takes no lock itself, so Save holds mu around it. The loop over rows_ writes what is
  // there after these calls, which is why they come before any text is built.
  requireOpen();
  flushEdit();
  fetchAll();

  std::string out =
      "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\n"
      "\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'\n"
      "\txmlns:rs='urn:schemas-microsoft-com:rowset'\n"
      "\txmlns:z='#RowsetSchema'>\n"
      "<s:Schema id='RowsetSchema'>\n"
      "\t<s:ElementType name='row' content='eltOnly' rs:updatable='true'>\n";
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ColumnInfo& c = columns_[i];
    out += "\t\t<s:AttributeType name='";
    escapeInto(out, c.name);
    out += "' rs:number='" + std::to_string(i + 1) + "' rs:nullable='true'>\n";
    out += "\t\t\t<s:datatype dt:type='" + std::string(dataType(c.type)) + "'";
    if (c.definedSize > 0) out += " dt:maxLength='" + std::to_string(c.definedSize) + "'";
    out += "/>\n\t\t</s:AttributeType>\n";
  }
  out += "\t\t<s:extends type='rs:rowbase'/>\n\t</s:ElementType>\n</s:Schema>\n<rs:data>\n";
  for (const Row& row : rows_) {
    if (row.deleted) continue;
    out += "\t<z:row";
    for (size_t i = 0; i < columns_.size() && i < row.values.size(); ++i) {
      const _variant_t& value = row.values[i];
      // A null field gets no attribute at all, which is how a reader can tell it from empty text,
      // written as ''.
      if (value.vt == VT_NULL || value.vt == VT_EMPTY) continue;
      out += " ";
      escapeInto(out, columns_[i].name);
      out += "='";
      escapeInto(out, valueText(value));
      out += "'";
    }
    out += "/>\n";
  }
  out += "</rs:data>\n</xml>\n";

  // The text is complete before the file is opened, so a failure while building it leaves no file
  // behind. O_EXCL makes an existing file an error instead of overwriting it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Copied at once, because building the message may change errno.
    const int e = errno;
    if (e == EEXIST)
      throwError(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), "The file '" + path + "' already exists.", kSource);
    throwError(HRESULT_FROM_WIN32(e == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED),
               "The file '" + path + "' cannot be written.", kSource);
  }
  // write may take fewer bytes than asked: of 10000 bytes, a first call that takes 4096 leaves
  // done at 4096 and the next call asks for 5904. A failed write removes the partial file, whose
  // name would otherwise make the next Save fail with "already exists".
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(path.c_str());
      throwError(E_FAIL, "The file '" + path + "' could not be written.", kSource);
    }
    done += size_t(n);
  }
  ::close(fd);
}

}  // namespace lumora::db

namespace ADODB {

void Recordset::Save(const _variant_t& destination, PersistFormatEnum format) {
  if (format != adPersistXML)
    lumora::db::throwError(adErrFeatureNotAvailable, "Recordsets are saved in the XML format only.",
                           "ADODB.Recordset");
  if (destination.vt != VT_BSTR || destination.bstrVal.empty())
    lumora::db::throwError(adErrInvalidArgument, "Save needs a file name.", "ADODB.Recordset");
  std::lock_guard lock(core_->mu);
  core_->saveXml(destination.bstrVal);
}

}  // namespace ADODB
