// The proxy filter's chunk and value stream.
#include "filters/filekeywords.h"
#include "filters/filterlog.h"
#include "runtime/keptobject.h"
#include "filters/lumorafilter.h"
#include "filters/properties.h"
#include "filters/proxyfilter.h"
#include "indexsvc/qorlumorasvc.h"
#include "platform/win/kernel.h"
#include "runtime/datetime.h"

#include <cstring>

namespace qorfilters {

namespace {

using namespace MSXML2;

inline constexpr CLSID CLSID_CIFilterHookClass = makeGuid("418BAD5E-0998-4BE7-9B30-59F2E96BB5B3");
// Counted in code points, not bytes. It bounds the text gathered in GetText, which serves as
// summary when the native filter gave none.
constexpr size_t kSummaryCharacters = 320;

// The kind is tested along with the id, since propid only has a meaning when ulKind is
// PRSPEC_PROPID. GetValue uses this both to merge keywords into a native value and to recognise
// the proxy's own keywords chunk.
bool isKeywordsChunk(const STAT_CHUNK& chunk) {
  return chunk.attribute.guidPropSet == FMTID_SummaryInformation &&
         chunk.attribute.psProperty.ulKind == PRSPEC_PROPID &&
         chunk.attribute.psProperty.propid == PIDSI_KEYWORDS;
}

// The caller owns the result and its string, both from the COM task allocator. Running out of
// memory throws a _com_error instead of returning null, and the outer block is freed first if only
// the string copy failed.
PROPVARIANT* newText(const std::string& text) {
  auto* value = static_cast<PROPVARIANT*>(CoTaskMemAlloc(sizeof(PROPVARIANT)));
  if (!value) _com_issue_error(E_OUTOFMEMORY);
  PropVariantInit(value);
  value->vt = VT_LPWSTR;
  value->pwszVal = CoTaskMemStrdup(text.c_str());
  if (!value->pwszVal) {
    CoTaskMemFree(value);
    _com_issue_error(E_OUTOFMEMORY);
  }
  return value;
}

// The first `limit` characters (code points) of `text`, never half a one.
std::string firstCharacters(const std::string& text, size_t limit) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < limit) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of the sequence, and a stray continuation byte counts as one
    // character. For the 6 bytes of "aé€" (1 + 2 + 3) a limit of 2 returns the first 3 bytes.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is left out whole.
    if (i + len > text.size()) break;
    i += len;
    ++count;
  }
  return text.substr(0, i);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the 6 bytes of "aé€" give
// 3.
size_t characterCount(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string expandAddresses(const std::string& text) {
  if (text.empty() || CUtilities::isWindowsXPOr2003()) return text;
  return expandEmailAddresses(text);
}

// The named flag selects the comparison: by name for string properties, by id for the others. The
// field not selected is ignored.
struct WatchedProperty {
  GUID set;
  bool named;
  PROPID id;
  const char* name;
};

// In the order of the proxy's Seen flags.
const WatchedProperty kWatched[] = {
    {PSGUID_MAIL_HEADERS, false, PID_MAIL_SUBJECT, nullptr},
    {PSGUID_STORAGE, false, PID_STG_PATH, nullptr},
    {FMTID_Characterization, false, PID_CHARACTERIZATION, nullptr},
    {FMTID_SummaryInformation, false, PIDSI_TITLE, nullptr},
    {PSGUID_MAIL_HEADERS, true, 0, "To"},
    {PSGUID_MAIL_HEADERS, false, PID_MAIL_FROM, nullptr},
    {kLumoraPropertySet, false, kPropFrom, nullptr},
    {PSGUID_MAIL_HEADERS, true, 0, "Cc"},
    {kLumoraPropertySet, false, kPropNumAttachments, nullptr},
    {kLumoraPropertySet, false, kPropAttachmentInfo, nullptr},
    {kLumoraPropertySet, false, kPropContentType, nullptr},
    {kLumoraPropertySet, false, kPropSummary, nullptr},
    {kLumoraPropertySet, false, kPropTitle, nullptr},
    {kLumoraPropertySet, false, kPropFeedName, nullptr},
    {kLumoraPropertySet, false, kPropFeedUrl, nullptr},
    {kLumoraPropertySet, false, kPropStatus, nullptr},
    {kLumoraPropertySet, false, kPropFileAttributes, nullptr},
    {kLumoraPropertySet, false, kPropIntendedTime, nullptr},
    {kLumoraPropertySet, false, kPropArchiveName, nullptr},
};

// Indexed by the same number as kWatched and the Seen flags. A new watched property needs its
// entry at the same position in all of them, or values are logged and stored under the wrong
// property.
const char* const kSeenLabels[] = {
    "\tSubject: ", "\tPath: ", "\tCharacterization: ", "\tDocTitle: ", "\tTo: ", "\tFrom: ",
    "\tFrom: ", "\tCC: ", "\tnum-attachments: ", "\tattachment-info: ", "\tcontent-type: ",
    "\tsummary: ", "\ttitle: ", "\tfeed-name: ", "\tfeed-url: ", "\tstatus: ",
    "\tfile-attributes: ", "\tintended-time: ", "\tarchive-name: ",
};

}  // namespace

std::string CLumoraCISProxyFilter::fileKeywords() { return readFileKeywords(m_filterPath); }

// Resets the stream so that a document can be read again from its first chunk, then initialises
// the native filter and returns its result. In pass-through mode the call goes straight to the
// native filter and none of the proxy's state is touched.
SCODE CLumoraCISProxyFilter::Init(ULONG grfFlags, ULONG cAttributes,
                                  const FULLPROPSPEC* aAttributes, ULONG* pFlags) {
  try {
    if (m_passThrough)
      return m_nativeFilter ? m_nativeFilter->Init(grfFlags, cAttributes, aAttributes, pFlags)
                            : E_FAIL;
    log("Proxy Init called\n");
    m_propid = -1;
    m_chunkKind = -1;
    // Only a starting point: GetChunk replaces it with the id of each native chunk. If the native
    // filter gives none, the first own chunk gets id 2.
    m_chunkId = 1;
    m_nativeDone = m_applyIndexAttributes = m_valuesDone = false;
    m_fields = nullptr;
    m_summaryText.clear();
    m_nativeTexts.clear();
    m_summaryLength = 0;
    m_seen.reset();
    // Decides whether the field values of the settings follow the native chunks. Without the flag
    // ownChunk offers only the keywords.
    m_applyIndexAttributes = (grfFlags & IFILTER_INIT_APPLY_INDEX_ATTRIBUTES) != 0;
    if (!m_nativeFilter) return E_FAIL;
    SCODE result = m_nativeFilter->Init(grfFlags, cAttributes, aAttributes, pFlags);
    m_nativeFlags = pFlags ? *pFlags : 0;
    log((m_nativeFlags & IFILTER_FLAGS_OLE_PROPERTIES)
            ? "Native filter wants indexer to import OLE property sets.\n"
            : "Native filter does not want indexer to import OLE property sets.\n");
    m_keywordsDone = false;
    for (std::string* text : {&m_subject, &m_characterization, &m_docTitle, &m_path, &m_to,
                              &m_from, &m_cc, &m_id, &m_summary, &m_title, &m_fileAttributes})
      text->clear();
    return result;
  } catch (...) {
    return logCurrentException(m_logger, "Init");
  }
}

// Remembers which watched property a native value chunk announces. The value itself comes later
// through GetValue, where takeSeenValue uses the flag to pick the member to fill. A chunk sets one
// flag at most, and chunks of unwatched properties set none.
void CLumoraCISProxyFilter::noteNativeChunk(const STAT_CHUNK& chunk) {
  const FULLPROPSPEC& a = chunk.attribute;
  if (m_logOn) {
    std::ostringstream& line = m_logger.stream();
    line << "value> guid: " << a.guidPropSet << " ulKind: " << a.psProperty.ulKind;
    if (a.psProperty.ulKind == PRSPEC_LPWSTR)
      line << " name: " << (a.psProperty.lpwstr ? a.psProperty.lpwstr : "");
    else
      line << " propid: " << a.psProperty.propid;
    line << "\n";
    m_logger.write(line, nullptr, -1);
  }
  for (size_t i = 0; i < kSeenCount; ++i) {
    const WatchedProperty& w = kWatched[i];
    if (a.guidPropSet != w.set) continue;
    // Names are compared case-sensitively, so "To" matches and "to" does not. A null name matches
    // nothing.
    const bool match = w.named ? a.psProperty.ulKind == PRSPEC_LPWSTR && a.psProperty.lpwstr &&
                                     std::strcmp(a.psProperty.lpwstr, w.name) == 0
                               : a.psProperty.ulKind == PRSPEC_PROPID && a.psProperty.propid == w.id;
    if (match) {
      m_seen.set(i);
      break;
    }
  }
}

// Stores the value under the lowest flag that is set, then clears that flag and stops. One
// announced chunk thus fills one member, and a further value of the same chunk finds no flag left
// and is not stored.
void CLumoraCISProxyFilter::takeSeenValue(const PROPVARIANT& value) {
  for (size_t i = 0; i < kSeenCount; ++i) {
    if (!m_seen.test(i)) continue;
    // The text is cleansed before it is stored, so the field values built from these members later
    // are already clean XML text.
    const std::string text = cleanseXMLText(value.pwszVal ? value.pwszVal : "");
    std::string* target = nullptr;
    switch (Seen(i)) {
      case kSeenSubject: target = &m_subject; break;
      case kSeenPath: target = &m_path; break;
      case kSeenCharacterization: target = &m_characterization; break;
      case kSeenDocTitle: target = &m_docTitle; break;
      case kSeenTo: target = &m_to; break;
      // Both sender properties fill the same member; the one that arrives last wins.
      case kSeenMailFrom:
      case kSeenFrom: target = &m_from; break;
      case kSeenCc: target = &m_cc; break;
      case kSeenNumAttachments: target = &m_numAttachments; break;
      case kSeenAttachmentInfo: target = &m_attachmentInfo; break;
      case kSeenContentType: target = &m_contentType; break;
      case kSeenSummary: target = &m_summary; break;
      case kSeenTitle: target = &m_title; break;
      case kSeenFileAttributes: target = &m_fileAttributes; break;
      // Feed name, feed URL, status, intended time and archive name have no member to go to. They
      // are logged and their flag is cleared.
      default: break;
    }
    if (target) *target = text;
    log(std::string(kSeenLabels[i]) + text + "\n");
    m_seen.reset(i);
    return;
  }
}

// Completes a chunk of the proxy's own. The id is raised before it is assigned, so own ids
// continue after the native ones: after native chunk 7 comes 8. Call it once the attribute and
// flags are filled in, because it copies the whole chunk to m_lastChunk, from which GetValue
// recognises the keywords chunk.
void CLumoraCISProxyFilter::finishChunk(STAT_CHUNK* pStat) {
  ++m_chunkId;
  pStat->idChunk = pStat->idChunkSource = m_chunkId;
  pStat->locale = GetSystemDefaultLCID();
  pStat->cwcStartSource = pStat->cwcLenSource = 0;
  m_lastChunk = *pStat;
  log("proxy returning a chunk\n");
}

// Produces the chunks that follow the native ones: one per indexed field of the settings, then the
// keywords. Each call returns a single chunk, and the position is kept between calls in m_fields,
// whose nextNode moves on by one. A null m_fields with m_valuesDone unset means that the first
// field is still to come, so the hook is called and the map loaded.
HRESULT CLumoraCISProxyFilter::ownChunk(STAT_CHUNK* pStat) {
  if (m_applyIndexAttributes && !m_valuesDone) {
    try {
      if (!m_fields) {
        // Stays TRUE unless the native filter offers ILumoraFilter and changes it; the hook
        // receives the outcome as 1 or 0.
        BOOL force = TRUE;
        CComPtr<ILumoraFilter> lumoraFilter;
        if (m_nativeFilter && SUCCEEDED(m_nativeFilter->QueryInterface(IID_ILumoraFilter,
                                                     reinterpret_cast<void**>(&lumoraFilter.p))) &&
            lumoraFilter) {
          log("calling forceThumbnail\n");
          lumoraFilter->forceThumbnail(&force);
        }
        log(force ? "Force Thumbnail was TRUE\n" : "Force Thumbnail was FALSE\n");
        BSTR id;
        // One hook object for the documents of a run, not one each.
        static auto* hook = new CKeptObject<ICIFilterHookPtr>(CLSID_CIFilterHookClass);
        // A failing hook throws here and ends in the catch below, so the fields are given up but
        // the keywords are still offered.
        ComCheck(hook->call([&](const ICIFilterHookPtr& object) {
          return object->hook(m_filterPath, m_catalogType, force ? 1 : 0, &id);
        }));
        // Needed before the fields are walked, since the id property takes its value from this
        // member.
        m_id = id;
        IXMLDOMNodePtr map;
        {
          IXMLDOMNodePtr settings = proxySettings();
          if (settings) map = settings->selectSingleNode("field-property-map");
        }
        if (map) m_fields = map->selectNodes("fields/field[@index=\"true\"]");
        // Without a map there is nothing to walk, so the field stage ends at once and control
        // falls through to the keywords.
        if (!m_fields) {
          m_propid = -1;
          m_valuesDone = true;
          log("Proxy Chunk: No more values\n");
        }
      }
      while (!m_valuesDone) {
        IXMLDOMElementPtr field = m_fields->nextNode();
        if (!field) {
          m_propid = -1;
          m_valuesDone = true;
          m_fields = nullptr;
        } else {
          _variant_t set = field->getAttribute("property-set");
          // A field without a property-set attribute, or with one that is no GUID, belongs to the
          // system set. The attribute's text is kept as written, because fieldValue searches the
          // settings for exactly that text.
          m_currentSetId = m_propertySetId;
          m_currentSetText.clear();
          if (set.vt == VT_BSTR) {
            m_currentSetText = set.bstrVal;
            if (auto g = guidFromString(m_currentSetText)) m_currentSetId = *g;
          }
          _variant_t id = field->getAttribute("property-id");
          // An id that is missing or not a number becomes 0. For the system set such a chunk is
          // still announced, but fieldValue finds no text for it and reports no more values.
          m_propid = id.vt == VT_BSTR ? std::atoi(id.bstrVal.c_str()) : 0;
          // A native filter that gave the same value already (the PIM and
          // feed filters give their own titles and summaries) would have it
          // twice in the index.
          std::string value;
          const char* prefix = nullptr;
          const auto native = m_nativeTexts.find(PROPID(m_propid));
          // A field is skipped only when the texts are equal. If the native filter gave title (11)
          // as "Trip" and the proxy would also give "Trip", no chunk is made; if the proxy arrives
          // at another title, its chunk follows as a second value.
          if (m_currentSetId == m_propertySetId && native != m_nativeTexts.end() &&
              systemFieldText(m_propid, &value, &prefix) && value == native->second) {
            log("Proxy Chunk: the native filter gave m_propid=" + std::to_string(m_propid) + " already\n");
            continue;
          }
          pStat->attribute.guidPropSet = m_currentSetId;
          pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
          pStat->attribute.psProperty.propid = PROPID(m_propid);
          pStat->flags = CHUNK_VALUE;
          pStat->breakType = CHUNK_EOS;
          // Marks the chunk as one whose value the proxy supplies itself; GetValue checks for this
          // number.
          m_chunkKind = 2;
          log("Proxy Chunk: Value m_propid=" + std::to_string(m_propid) + "\n");
          finishChunk(pStat);
          return S_OK;
        }
      }
    } catch (const _com_error& e) {
      // Without the hook or the map no field values follow; the keywords
      // chunk still does.
      m_logger.write(e);
      m_valuesDone = true;
      m_fields = nullptr;
      m_propid = -1;
    }
  }
  // GetValue sets this flag, either after meeting a native keywords value or after emitting the
  // proxy's own, so the keywords do not appear in two places.
  if (m_keywordsDone) {
    log("proxy returning end of chunks\n");
    return FILTER_E_END_OF_CHUNKS;
  }
  pStat->attribute.guidPropSet = FMTID_SummaryInformation;
  pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
  pStat->attribute.psProperty.propid = PIDSI_KEYWORDS;
  pStat->flags = CHUNK_VALUE;
  pStat->breakType = CHUNK_EOS;
  m_chunkKind = 2;
  finishChunk(pStat);
  return S_OK;
}

// Passes on the native filter's chunks until it reports their end, then continues with ownChunk.
// Any other native failure is returned as it is and does not start the proxy's own chunks, so the
// caller may ask the native filter again.
SCODE CLumoraCISProxyFilter::GetChunk(STAT_CHUNK* pStat) {
  try {
    if (!pStat) return E_POINTER;
    if (m_passThrough) return m_nativeFilter ? m_nativeFilter->GetChunk(pStat) : E_FAIL;
    // A failed load leaves no document to add anything to.
    if (!m_nativeFilter) return FILTER_E_END_OF_CHUNKS;
    if (!m_nativeDone) {
      SCODE result = m_nativeFilter ? m_nativeFilter->GetChunk(pStat) : FILTER_E_END_OF_CHUNKS;
      if (result != FILTER_E_END_OF_CHUNKS) {
        if (SUCCEEDED(result)) {
          m_lastChunk = *pStat;
          // Keeps the native numbering in step, because finishChunk continues from this id.
          m_chunkId = pStat->idChunk;
          // Only value chunks are noted, as only their values reach takeSeenValue.
          if (pStat->flags & CHUNK_VALUE) noteNativeChunk(*pStat);
        }
        return result;
      }
      log("real filter returned end of chunks\n");
      // From here on GetText reports no text and GetValue answers from the proxy's own data.
      m_nativeDone = true;
    }
    return ownChunk(pStat);
  } catch (...) {
    return logCurrentException(m_logger, "GetChunk");
  }
}

SCODE CLumoraCISProxyFilter::GetText(ULONG* pcwcBuffer, WCHAR* awcBuffer) {
  try {
    if (!m_nativeFilter) return FILTER_E_NO_TEXT;
    if (!pcwcBuffer || !awcBuffer) return E_POINTER;
    // The native filter's count is not trusted past the buffer it was given.
    const ULONG capacity = *pcwcBuffer;
    // Applied to both native calls below, so neither the caller nor the summary copy reads past
    // the buffer's capacity.
    auto clamp = [&](SCODE result) {
      if (*pcwcBuffer > capacity) {
        log("native filter overstated its text: " + std::to_string(*pcwcBuffer) + " of " +
            std::to_string(capacity) + "\n");
        *pcwcBuffer = capacity;
      }
      return result;
    };
    if (m_passThrough) return clamp(m_nativeFilter->GetText(pcwcBuffer, awcBuffer));
    if (m_nativeDone) return FILTER_E_NO_TEXT;
    SCODE result = clamp(m_nativeFilter->GetText(pcwcBuffer, awcBuffer));
    if (result == FILTER_E_NO_TEXT || result == FILTER_E_NO_MORE_TEXT || !pcwcBuffer ||
        *pcwcBuffer == 0 || FAILED(result))
      return result;
    // Gathers the start of the text as a fallback summary. The buffer count is in bytes while the
    // limit is in code points: with 300 characters held, at most 20 more are taken, however many
    // bytes they need. The caller's buffer is not changed.
    if (size_t(m_summaryLength) < kSummaryCharacters) {
      m_summaryText += firstCharacters(std::string(awcBuffer, *pcwcBuffer),
                                       kSummaryCharacters - size_t(m_summaryLength));
      m_summaryLength = int(characterCount(m_summaryText));
    }
    return result;
  } catch (...) {
    return logCurrentException(m_logger, "GetText");
  }
}

// Gives the value of the field chunk that ownChunk announced last. Each path that answers sets
// m_propid to -1, so a second call for the same chunk reports no more values. Fields of a foreign
// property set take a fixed value from the settings; fields of the system set take what was
// gathered from the document.
HRESULT CLumoraCISProxyFilter::fieldValue(PROPVARIANT** ppPropValue) {
  // One value per field chunk, whatever its property set.
  if (m_propid == -1) return FILTER_E_NO_MORE_VALUES;
  if (m_currentSetId != m_propertySetId) {
    std::string attribute, value = "Unknown custom field?";
    IXMLDOMNodePtr settings = proxySettings();
    // Set and id are matched together, since different sets may use the same number. If the field
    // is not found or has no value attribute, the placeholder text above is emitted.
    IXMLDOMElementPtr field =
        settings ? settings->selectSingleNode("//field-property-map/fields/field[@property-id='" +
                                              std::to_string(m_propid) + "' and @property-set='" +
                                              m_currentSetText + "']")
                 : nullptr;
    if (field) {
      _variant_t a = field->getAttribute("attribute"), v = field->getAttribute("value");
      if (a.vt == VT_BSTR) attribute = a.bstrVal;
      if (v.vt == VT_BSTR) value = v.bstrVal;
    }
    *ppPropValue = newText(value);
    log("emit value for CUSTOM property: " + attribute + " [" + value + "]");
    log("processed a custom property.\n");
    m_propid = -1;
    return S_OK;
  }
  // Handled apart from the others because it is a VT_BOOL, while systemFieldText only yields
  // strings.
  if (m_propid == kPropSupported) {
    auto* pv = static_cast<PROPVARIANT*>(CoTaskMemAlloc(sizeof(PROPVARIANT)));
    if (!pv) return E_OUTOFMEMORY;
    PropVariantInit(pv);
    pv->vt = VT_BOOL;
    pv->boolVal = m_supported ? 1 : 0;
    *ppPropValue = pv;
    log(std::string("emit value for property 'supported': ") + (m_supported ? "1" : "0") + "\n");
    m_propid = -1;
    return S_OK;
  }
  std::string value;
  const char* prefix = nullptr;
  // An id without text here, such as the file size (15), was announced as a chunk but has no value
  // to give.
  if (!systemFieldText(m_propid, &value, &prefix)) {
    m_propid = -1;
    return FILTER_E_NO_MORE_VALUES;
  }
  *ppPropValue = newText(value);
  log(std::string(prefix) + value + "\n");
  m_propid = -1;
  return S_OK;
}

// The single source of the proxy's texts: ownChunk calls it to detect what the native filter gave
// already, and fieldValue calls it to emit. Both must see the same text, or the comparison would
// be meaningless. The out parameters are written only when the result is true.
bool CLumoraCISProxyFilter::systemFieldText(int propid, std::string* out, const char** outPrefix) {
  const std::string path = m_filterPath;
  std::string value;
  const char* prefix = nullptr;
  switch (propid) {
    case kPropContentType: value = m_contentType; prefix = "emit value for property content-type: "; break;
    case kPropId: value = m_id; prefix = "emit value for property id: "; break;
    case kPropSubject: value = m_subject; prefix = "emit value for property subject: "; break;
    case kPropSummary:
      // A summary from the native filter wins. Otherwise the gathered start of the text is used,
      // which is complete by now because field chunks begin only after the native filter has
      // ended.
      value = m_summary.empty() ? cleanseXMLText(m_summaryText) : m_summary;
      prefix = "emit value for property summary: ";
      break;
    case kPropTo: value = expandAddresses(m_to); prefix = "emit value for property to: "; break;
    case kPropCc: value = expandAddresses(m_cc); prefix = "emit value for property CC: "; break;
    case kPropNumAttachments:
      value = m_numAttachments;
      prefix = "emit value for property num-attachments: ";
      break;
    case kPropAttachmentInfo:
      value = m_attachmentInfo;
      prefix = "emit value for property attachment-info: ";
      break;
    case kPropTitle:
      value = lumoraTitle(m_title, m_contentType, m_subject, m_docTitle, path);
      prefix = "emit value for property lumora_title: ";
      break;
    case kPropFrom: value = expandAddresses(m_from); prefix = "emit value for property from: "; break;
    case kPropCatalogType:
      value = m_catalogType;
      prefix = "emit value for property catalog-type: ";
      break;
    case kPropFileAttributes:
      // Worked out at the first request and kept, so the check in ownChunk and the later emission
      // do not compute it twice. Attributes that the native filter supplied are left alone.
      if (m_fileAttributes.empty()) m_fileAttributes = fileAttributeWords(m_fileName);
      value = m_fileAttributes;
      prefix = "emit value for property lumora_file_attributes: ";
      break;
    default:
      return false;
  }
  *out = value;
  *outPrefix = prefix;
  return true;
}

// Answers in three stages: native values while the native filter still has chunks, then the field
// values, then the keywords. Native text values are also recorded on their way through, for the
// field chunks that follow.
SCODE CLumoraCISProxyFilter::GetValue(PROPVARIANT** ppPropValue) {
  SCODE result = FILTER_E_NO_VALUES;
  try {
    if (!ppPropValue) return E_POINTER;
    if (m_passThrough) return m_nativeFilter ? m_nativeFilter->GetValue(ppPropValue) : E_FAIL;
    if (!m_nativeFilter) return FILTER_E_NO_VALUES;
    if (!m_nativeDone) {
      try {
        result = m_nativeFilter->GetValue(ppPropValue);
        PROPVARIANT* value = SUCCEEDED(result) ? *ppPropValue : nullptr;
        // Values of other types go to the caller untouched and unrecorded.
        if (value && value->vt == VT_LPWSTR) {
          const FULLPROPSPEC& a = m_lastChunk.attribute;
          // Kept by property id for the duplicate check in ownChunk, and cleansed first so that it
          // compares equal to the proxy's texts.
          if (a.guidPropSet == m_propertySetId && a.psProperty.ulKind == PRSPEC_PROPID)
            m_nativeTexts[a.psProperty.propid] = cleanseXMLText(value->pwszVal ? value->pwszVal : "");
          takeSeenValue(*value);
          if (isKeywordsChunk(m_lastChunk)) {
            const std::string keywords = fileKeywords();
            if (!keywords.empty()) {
              const std::string native = value->pwszVal ? value->pwszVal : "";
              log("appending Lumora keywords '" + keywords + "' to filter keywords '" + native +
                  "'\n");
              // The merged string is built before the native one is released. If "red blue" came
              // from the filter and "green" from the file, the caller gets "red blue green"; if
              // the copy fails, the native value stays as it was.
              char* merged = CoTaskMemStrdup((native + " " + keywords).c_str());
              if (merged) {
                PropVariantClear(value);
                value->vt = VT_LPWSTR;
                value->pwszVal = merged;
              }
            }
            // Set even when the file has no keywords of its own: the native chunk already stands
            // for this property, so ownChunk must not add another.
            m_keywordsDone = true;
          }
        }
        return result;
      } catch (const _com_error& e) {
        m_logger.write(e);
        return FILTER_E_NO_MORE_VALUES;
      }
    }
    // While fields are being walked this comes first. By the time ownChunk offers the keywords
    // chunk it has set m_valuesDone, so that chunk passes on to the test below.
    if (m_applyIndexAttributes && !m_valuesDone && m_chunkKind == 2) return fieldValue(ppPropValue);
    if (!m_keywordsDone && isKeywordsChunk(m_lastChunk)) {
      try {
        const std::string keywords = fileKeywords();
        *ppPropValue = newText(keywords);
        // Set only after the value was allocated, so a failed attempt does not count as emitted.
        m_keywordsDone = true;
        log("emitting Lumora keywords '" + keywords + "'\n");
        return S_OK;
      } catch (const _com_error& e) {
        m_logger.write(e);
        return FILTER_E_NO_MORE_VALUES;
      }
    }
    // Reached when the keywords were already given: the first further call reports no more values,
    // and resetting m_chunkKind makes later ones report no values.
    if (m_applyIndexAttributes && m_valuesDone && m_chunkKind == 2) {
      m_chunkKind = -1;
      return FILTER_E_NO_MORE_VALUES;
    }
    return FILTER_E_NO_VALUES;
  } catch (const _com_error& e) {
    m_logger.write(e);
    return result;
  } catch (...) {
    log("GetValue: unknown exception");
    return result;
  }
}

// Regions belong to the native filter, in pass-through mode or not; the proxy's own chunks add
// none.
SCODE CLumoraCISProxyFilter::BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) {
  if (!m_passThrough) log("Proxy BindRegion called\n");
  return m_nativeFilter ? m_nativeFilter->BindRegion(origPos, riid, ppunk) : E_FAIL;
}

}  // namespace qorfilters
