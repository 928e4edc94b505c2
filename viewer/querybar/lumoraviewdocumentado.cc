/*
 * Presents one row of a query's result as a viewer document. The constructor reads the url and
 * content type and classifies the document from them; for mail it also compares the url with the
 * user's mail folder. Properties are read from the row on request, with substitutes for a missing
 * size, summary or title.
 */
#include "viewer/querybar/lumoraviewdocumentado.h"

#include "platform/com/com.h"
#include "settings/qorproperties.h"

#include <strings.h>
#include <sys/stat.h>

namespace {

bool isNull(const _variant_t& value) { return value.vt == VT_NULL || value.vt == VT_EMPTY; }

bool endsWith(const std::string& text, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  // The length test comes first: with a shorter text the subtraction would wrap round.
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

std::string textOf(const _variant_t& value) {
  if (isNull(value) || value.vt == VT_ERROR) return {};
  try {
    return std::string(value);
  } catch (const _com_error&) {
    return {};
  }
}

// Throws _com_error when the settings fail; classifyMail catches it and treats the mail as not
// stored.
std::string userEmailFolder() {
  IPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  BSTR folder;
  ComCheck(settings->getUserEmailPath(&folder));
  return folder;
}

// The file name without folder and extension.
std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

}  // namespace

CLumoraViewDocumentADO::CLumoraViewDocumentADO(ILumoraQuery* query, long row) : query_(query), row_(row) {
  const std::string url = textOf(getProperty("url"));
  const std::string contentType = textOf(getProperty("content-type"));
  classifyMail(url, contentType);
  classify(url, contentType);
}

void CLumoraViewDocumentADO::classifyMail(const std::string& url, const std::string& contentType) {
  mail_ = storedMail_ = sentMail_ = false;
  if (url.size() <= 5) return;
  mail_ = endsWith(url, ".qzm") || endsWith(url, ".eml") || contentType == "message/rfc822";
  if (!mail_) return;
  try {
    const std::string folder = userEmailFolder();
    // Stored means that the url begins with the mail folder, letter case aside.
    storedMail_ = !folder.empty() && url.size() >= folder.size() &&
                  strncasecmp(url.c_str(), folder.c_str(), folder.size()) == 0;
  } catch (const _com_error&) {
    storedMail_ = false;
  }
  // Among stored mail, a file name starting with a small s marks sent mail: "s12.eml" counts,
  // "r12.eml" does not.
  sentMail_ = storedMail_ && baseName(url).rfind('s', 0) == 0;
}

// A null query or a failed read becomes a _com_error, so getProperty has one kind of failure to
// catch.
_variant_t CLumoraViewDocumentADO::column(const std::string& name) {
  if (!query_) _com_issue_error(E_POINTER);
  VARIANT out;
  const HRESULT hr = query_->get_row(row_, _variant_t(name), &out);
  if (FAILED(hr)) _com_issue_error(hr);
  return _variant_t(out);
}

// COM errors end here: the caller gets the value reached so far, empty if nothing was read.
_variant_t CLumoraViewDocumentADO::getProperty(const std::string& name) {
  _variant_t value;
  try {
    if (name == "size") {
      if (isStoredMail()) return value = column("message-size");
      // A PIM item's stub is empty; the index knows the item's own size.
      try {
        value = column("message-size");
        if (!isNull(value)) return value;
      } catch (const _com_error&) {
      }
      value = _variant_t();
      const std::string url = textOf(column("url"));
      struct stat st;
      if (!url.empty() && stat(url.c_str(), &st) == 0) value = _variant_t(int64_t(st.st_size));
      return value;
    }
    value = column(name);
    if (name == "summary" && isNull(value)) {
      value = column("url");
    } else if (name == "title" && isNull(value)) {
      value = column("subject");
      // A null subject gives the url; a subject that is present but empty gives "No Subject".
      if (isNull(value))
        value = column("url");
      else if (textOf(value).empty())
        value = _variant_t("No Subject");
    }
  } catch (const _com_error&) {
  }
  return value;
}

bool CLumoraViewDocumentADO::removeDeleted() {
  // The row is deleted only after the base class has agreed.
  if (!CLumoraViewDocument::removeDeleted()) return false;
  if (query_) query_->deleteRow(row_);
  return true;
}
