/*
 * Reads the text properties of an OLE2 document's summary information through libgsf.
 * readSummaryInformation opens the path, checks the signature with isCompoundFile, looks up the
 * summary stream and has libgsf parse it; the helper text then takes single values from the
 * result. GObject references sit in Ref, so each early return drops what was opened so far.
 */
#include "platform/storage/compoundfile.h"

#include "platform/storage/storage.h"

#include <gsf/gsf-doc-meta-data.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-meta-names.h>
#include <gsf/gsf-msole-utils.h>
#include <gsf/gsf-utils.h>

#include <cstdio>
#include <cstring>

namespace storage {

namespace {

constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Drops the reference when it goes.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

// A property that is missing or not a string gives nullopt; a string property without a value
// gives an empty string.
std::optional<std::string> text(GsfDocMetaData* meta, const char* name) {
  GsfDocProp* prop = gsf_doc_meta_data_lookup(meta, name);
  if (!prop) return std::nullopt;
  const GValue* value = gsf_doc_prop_get_val(prop);
  if (!value || !G_VALUE_HOLDS_STRING(value)) return std::nullopt;
  const char* s = g_value_get_string(value);
  return std::string(s ? s : "");
}

}  // namespace

bool isCompoundFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char head[8];
  // A file shorter than the eight bytes fails the first test, so `head` is never compared half
  // filled.
  const bool ok = std::fread(head, 1, sizeof head, f) == sizeof head &&
                  std::memcmp(head, kSignature, sizeof head) == 0;
  std::fclose(f);
  return ok;
}

HRESULT readSummaryInformation(const std::string& path, SummaryInformation* info) {
  if (!info) return STG_E_INVALIDPARAMETER;
  *info = SummaryInformation{};
  // A function-local static runs gsf_init once, before any other libgsf call, even with several
  // threads.
  static const bool initialised [[maybe_unused]] = (gsf_init(), true);
  GError* error = nullptr;
  Ref<GsfInput> input;
  input.p = gsf_input_stdio_new(path.c_str(), &error);
  if (!input.p) {
    g_clear_error(&error);
    return STG_E_FILENOTFOUND;
  }
  // Checked after the open, because isCompoundFile is false for an unreadable file as well and the
  // two cases have different results.
  if (!isCompoundFile(path)) return STG_E_FILEALREADYEXISTS;
  Ref<GsfInfile> file;
  file.p = gsf_infile_msole_new(input.p, &error);
  if (!file.p) {
    g_clear_error(&error);
    return STG_E_DOCFILECORRUPT;
  }
  Ref<GsfInput> summary;
  summary.p = gsf_infile_child_by_name(file.p, "\005SummaryInformation");
  if (!summary.p) return S_FALSE;
  Ref<GsfDocMetaData> meta;
  meta.p = gsf_doc_meta_data_new();
  if (GError* failed = gsf_doc_meta_data_read_from_msole(meta.p, summary.p)) {
    g_error_free(failed);
    return STG_E_DOCFILECORRUPT;
  }
  info->title = text(meta.p, GSF_META_NAME_TITLE);
  info->subject = text(meta.p, GSF_META_NAME_SUBJECT);
  info->author = text(meta.p, GSF_META_NAME_CREATOR);
  info->keywords = text(meta.p, GSF_META_NAME_KEYWORDS);
  info->comments = text(meta.p, GSF_META_NAME_DESCRIPTION);
  return S_OK;
}

}  // namespace storage
