#include "broker/qorLumora/cichef.h"

#include "broker/qorLumora/filestamp.h"
#include "broker/qorLumora/keptthreads.h"
#include "broker/qorLumora/order.h"
#include "catalog/catalogaccessor.h"
#include "platform/xml/markup.h"
#include "runtime/datetime.h"
#include "runtime/files.h"
#include "settings/qorproperties.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr const char kXslNamespaces[] = "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'";

// The catalog kinds in the order their catalogs are searched.
constexpr const char* kSearchOrder[] = {"local", "email", "feeds", "pim", "net", "archive"};

IqorPropertiesPtr userSettings() {
  IqorPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties));
  return settings;
}

// A value read from a settings server, kept while the file that server
// writes after every change keeps its stamp: asking costs round trips (and
// the server's start when it has ended since).
template <class Value>
class CKeptSetting {
 public:
  template <class Read>
  Value get(const std::string& path, Read read) {
    const FileStamp before = stampOf(path);
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (before == stamp_) return kept_;
    }
    timespec started;
    clock_gettime(CLOCK_REALTIME, &started);
    Value value = read();
    // Kept only when the file did not change while it was read.
    if (stampOf(path) == before && stampIsSettled(before, started)) {
      std::lock_guard<std::mutex> hold(lock_);
      stamp_ = before;
      kept_ = value;
    }
    return value;
  }

 private:
  std::mutex lock_;
  FileStamp stamp_;
  Value kept_{};
};

// What an order reads of the user's settings ("user.xml", written by the
// settings server): the catalog of each kind (empty when the user has
// none) and "max-rows".
struct SearchSettings {
  std::map<std::string, std::string> catalogs;
  long maxRows = 250;
};

SearchSettings readSearchSettings() {
  SearchSettings read;
  IqorPropertiesPtr settings = userSettings();
  for (const char* type : kSearchOrder) {
    VARIANT name;
    ComCheck(settings->getXPath(
        std::string("/*/CIS/catalogs/catalog[@catalog-type='") + type + "']/@catalog-name",
        vtMissing, &name));
    _variant_t text(name);
    if (SUCCEEDED(VariantChangeType(&text, &text, 0, VT_BSTR))) read.catalogs[type] = text.bstrVal;
  }
  VARIANT maxRows;
  ComCheck(settings->getXPath("/*/general/query/@max-rows", _variant_t(int32_t(250)), &maxRows));
  _variant_t limit(maxRows);
  ComCheck(VariantChangeType(&limit, &limit, 0, VT_I4));
  read.maxRows = limit.lVal;
  return read;
}

SearchSettings searchSettings() {
  static CKeptSetting<SearchSettings> kept;
  return kept.get(qorlumora::userSettingsPath(), readSearchSettings);
}

// The catalogs section of the installation settings ("system.xml", written
// by the indexing service after every change).
std::string catalogsSection() {
  static CKeptSetting<std::string> kept;
  return kept.get(qorlumora::systemSettingsPath(), CCatalogEnumerator::readSection);
}

// A column name that stands in an element as written: no namespace, no
// reserved name.
bool plainName(const std::string& name) {
  if (name.empty() || name.compare(0, 3, "xml") == 0) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return false;
  }
  return true;
}

// The query stylesheet with the `catalogs` variable filled for one list of
// catalogs, and the response stylesheet: each loaded and compiled once per
// process (the XML layer keeps a document's compiled form until the
// document is edited, and these are never edited once kept).
MSXML2::IXMLDOMDocument2Ptr loadStylesheet(const char* resource) {
  MSXML2::IXMLDOMDocument2Ptr stylesheet = MSXML2::createDOMDocument(true);
  if (stylesheet->loadXML(qorlumora::loadResourceText(resource)) != VARIANT_TRUE) ComThrow(E_FAIL);
  stylesheet->setProperty("SelectionNamespaces", kXslNamespaces);
  return stylesheet;
}

MSXML2::IXMLDOMDocument2Ptr requestStylesheet(const std::vector<std::string>& catalogNames) {
  static std::mutex lock;
  static std::map<std::vector<std::string>, MSXML2::IXMLDOMDocument2Ptr> sheets;
  {
    std::lock_guard<std::mutex> hold(lock);
    auto found = sheets.find(catalogNames);
    if (found != sheets.end()) return found->second;
  }
  MSXML2::IXMLDOMDocument2Ptr stylesheet = loadStylesheet("CIREQUEST.XSL");
  MSXML2::IXMLDOMNodePtr catalogs =
      stylesheet->selectSingleNode("/*/xsl:variable[@name = 'catalogs']");
  if (!catalogs) ComThrow(E_FAIL);
  for (const std::string& name : catalogNames) {
    MSXML2::IXMLDOMElementPtr catalog = stylesheet->createElement("catalog");
    catalog->setAttribute("catalog-name", name);
    catalogs->appendChild(catalog);
  }
  std::lock_guard<std::mutex> hold(lock);
  // A handful of lists in a program's life; a bound all the same.
  if (sheets.size() >= 32) sheets.clear();
  return sheets.emplace(catalogNames, stylesheet).first->second;
}

MSXML2::IXMLDOMDocument2Ptr responseStylesheet() {
  static std::mutex lock;
  static MSXML2::IXMLDOMDocument2Ptr kept;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (kept) return kept;
  }
  MSXML2::IXMLDOMDocument2Ptr stylesheet = loadStylesheet("CIRESPONSE.XSL");
  if (CUtilities::isWindowsXPOr2003()) {
    MSXML2::IXMLDOMNodeListPtr marked =
        stylesheet->selectNodes("/*/xsl:variable/field[@undoEmailHack]");
    for (long i = 0; i < marked->get_length(); ++i)
      MSXML2::IXMLDOMElementPtr(marked->get_item(i))->removeAttribute("undoEmailHack");
  }
  qorlumora::addColumnTemplates(stylesheet);
  std::lock_guard<std::mutex> hold(lock);
  if (!kept) kept = stylesheet;
  return kept;
}

// Brings every catalog the index has into the paused state its settings
// give. Failures end this step only: the search goes on.
void applyPausedSettings() {
  try {
    CActiveCatalogEnumerator catalogs(catalogsSection());
    CCatalogAccessor accessor;
    std::unique_ptr<CCIUtility> utility;
    for (;;) {
      catalogs.next(accessor);
      if (!utility) utility = std::make_unique<CCIUtility>();
      if (accessor.isMarkedPaused())
        utility->pauseCatalog(accessor.getCatalogName(), 20);
      else
        utility->continueCatalog(accessor.getCatalogName(), 20);
    }
  } catch (...) {
    // The end of the enumeration, or a failure: either ends this step.
  }
}

std::string comResponse(HRESULT hr, const std::string& message) {
  return "<com-response><hresult>" + qorlumora::hresultText(hr) + "</hresult><explanation>" +
         MSXML2::escapeXmlText(message) + "</explanation></com-response>";
}

}  // namespace

HRESULT CCIChef::FinalConstruct() {
  HRESULT hr = CChefCore::FinalConstruct();
  if (FAILED(hr)) return hr;
  try {
    response_ = MSXML2::createDOMDocument(true);
    response_->setProperty("SelectionLanguage", "XPath");
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

HRESULT CCIChef::Cook(IOrder* order, VARIANT_BOOL) {
  if (!order) return E_POINTER;
  if (!qorlumora::orderAdmin(order)) return E_INVALIDARG;
  try {
    {
      std::lock_guard<std::recursive_mutex> hold(completion_);
      order_ = order;
      finished_ = false;
      cookCalled_ = std::chrono::steady_clock::now();
      // Before the worker starts, so that its result cannot be overwritten.
      writeServerEntry("In Progress", nullptr);
    }
    if (!startWorker()) {
      const std::string message = "The content-index worker cannot start";
      std::lock_guard<std::recursive_mutex> hold(completion_);
      // The entry says why in place of "In Progress"; Cook fails, so no
      // report follows.
      try {
        response_->loadXML(comResponse(E_FAIL, message));
        writeServerEntry("com error", response_->get_documentElement());
      } catch (...) {
      }
      finished_ = true;
      order_.Release();
      return ComReportError(E_FAIL, message);
    }
    return S_OK;
  } catch (...) {
    return qorlumora::resultOfCurrentException();
  }
}

bool CCIChef::startWorker() {
  // The task holds the chef until its cook has ended.
  return qorlumora::contentIndexWorkers().run(
      [self = CComPtr<IChef>(static_cast<IChef*>(this)), chef = this] { chef->cook(); });
}

void CCIChef::finishOrder(bool canceled) {
  std::string status = "complete";
  MSXML2::IXMLDOMNodePtr content;
  try {
    if (canceled) {
      response_->loadXML("<user-response>Canceled</user-response>");
      status = "canceled";
    } else if (response_->selectSingleNode("com-response")) {
      status = "com error";
    }
    content = response_->get_documentElement();
    CComPtr<IOrderAdmin> admin = qorlumora::orderAdmin(order_);
    qorlumora::CStageTimer timer(admin ? admin->stages() : nullptr, "chef.serverEntry");
    if (order_) writeServerEntry(status, content);
    timer.stop();
    if (admin && admin->stages()) admin->stages()->markNow("chef.done");
  } catch (...) {
    // The sinks hear of the end even when the entry could not be written.
  }
  order_.Release();
  notifyDone();
}

void CCIChef::finishWithError(HRESULT hr, const std::string& message) {
  std::lock_guard<std::recursive_mutex> hold(completion_);
  if (finished_) return;
  try {
    response_->loadXML(comResponse(hr, message));
  } catch (...) {
  }
  finishOnce(false);
}

void CCIChef::cook() {
  struct Apartment {
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ~Apartment() {
      if (SUCCEEDED(init)) CoUninitialize();
    }
  } apartment;
  // The worker's own reference: an abort releases the chef's.
  CComPtr<IOrder> order;
  {
    std::lock_guard<std::recursive_mutex> hold(completion_);
    if (finished_) return;
    order = order_;
  }
  CComPtr<IOrderAdmin> admin = qorlumora::orderAdmin(order);
  qorlumora::CStageRecord* stages = admin ? admin->stages() : nullptr;
  qorlumora::CStageTimer whole(stages, "chef.cook");
  if (stages && qorlumora::CStageRecord::enabled())
    stages->add("chef.workerStart", std::chrono::duration<double, std::milli>(
                                         std::chrono::steady_clock::now() - cookCalled_).count());
  {
    qorlumora::CStageTimer timer(stages, "chef.pausedCatalogs");
    applyPausedSettings();
  }
  try {
    MSXML2::IXMLDOMDocument2Ptr request = admin ? admin->requestDocument() : nullptr;
    if (!request || !request->get_documentElement()) ComThrow(E_POINTER);
    std::map<std::string, bool> searched;
    for (const char* type : kSearchOrder) searched[type] = true;
    MSXML2::IXMLDOMElementPtr chosen =
        request->selectSingleNode("/request/command[@name='Search']/order[@version='2']/catalogs");
    if (chosen && _variant_t(chosen->getAttribute("enable")).bstrVal == "yes") {
      for (auto& [type, on] : searched) on = false;
      MSXML2::IXMLDOMNodeListPtr entries = chosen->selectNodes("catalog");
      for (long i = 0; i < entries->get_length(); ++i) {
        MSXML2::IXMLDOMElementPtr entry = entries->get_item(i);
        if (!entry || _variant_t(entry->getAttribute("enable")).bstrVal != "yes") continue;
        const std::string type = _variant_t(entry->getAttribute("type")).bstrVal;
        auto found = searched.find(type);
        if (found != searched.end()) found->second = true;
      }
      if (!searched["local"] && !searched["email"] && !searched["net"] && !searched["pim"] &&
          !searched["feeds"])
        searched["local"] = true;
    }
    qorlumora::CStageTimer settingsTimer(stages, "chef.settings");
    const SearchSettings settings = searchSettings();
    std::vector<std::string> catalogNames;
    for (const char* type : kSearchOrder) {
      if (!searched[type]) continue;
      auto found = settings.catalogs.find(type);
      // A kind the user has no catalog of cannot be searched.
      if (found == settings.catalogs.end() || found->second.empty()) continue;
      catalogNames.push_back(found->second);
    }
    settingsTimer.stop();
    qorlumora::CStageTimer sheetTimer(stages, "chef.requestSheetLoad");
    MSXML2::IXMLDOMDocument2Ptr stylesheet = requestStylesheet(catalogNames);
    sheetTimer.stop();
    qorlumora::CStageTimer sqlTimer(stages, "chef.requestSheetRun");
    MSXML2::IXMLDOMDocument2Ptr query = MSXML2::createDOMDocument(true);
    request->transformNodeToObject(stylesheet, query);
    dumpToDebugFolder(query);
    sqlTimer.stop();

    qorlumora::CStageTimer connectTimer(stages, "chef.connect");
    ADODB::_ConnectionPtr connection;
    connection.CreateInstance("ADODB.Connection");
    connection->Open("provider=msidxs;", "", "", ADODB::adConnectUnspecified);
    MSXML2::IXMLDOMNodeListPtr fields = query->selectNodes("/*/fields/field");
    for (long i = 0; i < fields->get_length(); ++i)
      connection->Execute(fields->get_item(i)->get_text());
    if (isFinished()) return;
    connectTimer.stop();

    qorlumora::CStageTimer openTimer(stages, "chef.queryOpen");
    MSXML2::IXMLDOMNodePtr sql = query->selectSingleNode("/*/query");
    if (!sql) ComThrow(E_FAIL);
    ADODB::_RecordsetPtr recordset;
    recordset.CreateInstance();
    recordset->Open(sql->get_text(), connection, ADODB::adOpenStatic, ADODB::adLockReadOnly,
                    ADODB::adCmdText);
    openTimer.stop();

    qorlumora::CStageTimer rowsTimer(stages, "chef.rows");
    MSXML2::IXMLDOMDocument2Ptr rows = MSXML2::createDOMDocument(true);
    qorlumora::recordsetToXml(recordset, rows, qorlumora::orderRowLimit(settings.maxRows), stages);
    dumpToDebugFolder(rows);
    rowsTimer.stop();

    qorlumora::CStageTimer responseLoadTimer(stages, "chef.responseSheetLoad");
    MSXML2::IXMLDOMDocument2Ptr responseSheet = responseStylesheet();
    responseLoadTimer.stop();
    {
      std::lock_guard<std::recursive_mutex> hold(completion_);
      if (finished_) return;
      qorlumora::CStageTimer responseTimer(stages, "chef.responseSheetRun");
      rows->transformNodeToObject(responseSheet, response_);
      responseTimer.stop();
      // Counting reads the records past the last row written.
      qorlumora::CStageTimer countTimer(stages, "chef.recordCount");
      MSXML2::IXMLDOMNodePtr size = response_->selectSingleNode("/*/*/stream-size");
      if (size) size->put_text(std::to_string(long(recordset->RecordCount)));
      countTimer.stop();
      finishOnce(false);
    }
  } catch (const _com_error& e) {
    finishWithError(e.Error(), qorlumora::explanationOf(e));
  } catch (const std::exception& e) {
    finishWithError(E_FAIL, e.what());
  } catch (...) {
    finishWithError(E_FAIL, _com_error(E_FAIL).ErrorMessage());
  }
}

namespace qorlumora {

void registerContentIndexChef() {
  registerChefClass<CCIChef>(ChefKind::ContentIndex);
}

std::string dateText(DATE date) {
  SYSTEMTIME st;
  // Whole seconds: the fraction is dropped, not rounded.
  const double seconds = date * 86400.0;
  const DATE whole = DATE(int64_t(seconds >= 0 ? seconds : seconds - 0.999999)) / 86400.0;
  if (!VariantTimeToSystemTime(whole, &st)) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.000000000", st.wYear, st.wMonth,
                st.wDay, st.wHour, st.wMinute, st.wSecond);
  return text;
}

void addColumnTemplates(const MSXML2::IXMLDOMDocument2Ptr& stylesheet) {
  MSXML2::IXMLDOMElementPtr root = stylesheet->get_documentElement();
  MSXML2::IXMLDOMNodeListPtr fields =
      stylesheet->selectNodes("/*/xsl:variable[@name = 'field-map']/field");
  std::vector<std::string> names;
  std::map<std::string, std::pair<std::string, bool>> columns;  // name -> match, marked
  for (long i = 0; i < fields->get_length(); ++i) {
    MSXML2::IXMLDOMElementPtr field = fields->get_item(i);
    const _variant_t name = field->getAttribute("name");
    if (name.vt != VT_BSTR || !plainName(name.bstrVal)) continue;
    const _variant_t match = field->getAttribute("match");
    const bool marked = _variant_t(field->getAttribute("undoEmailHack")).vt != VT_NULL;
    auto [entry, fresh] = columns.try_emplace(
        name.bstrVal, match.vt == VT_BSTR ? std::string(match.bstrVal) : std::string(), marked);
    if (fresh) names.push_back(name.bstrVal);
    else entry->second.second = entry->second.second || marked;
  }
  const _variant_t qor = root->getAttribute("xmlns:qor");
  std::string text = std::string("<xsl:stylesheet ") + kXslNamespaces + " xmlns:qor='" +
                     MSXML2::escapeXmlAttribute(qor.vt == VT_BSTR ? qor.bstrVal : "") + "'>";
  for (const std::string& name : names) {
    const auto& [match, marked] = columns[name];
    text += "<xsl:template match='@" + name + "' mode='attribute'><attribute><name><xsl:text>" +
            MSXML2::escapeXmlText(match) + "</xsl:text></name><value><xsl:value-of select='" +
            (marked ? "qor:restoreEmailAddress(string(.))" : ".") +
            "'/></value></attribute></xsl:template>";
  }
  text += "</xsl:stylesheet>";
  MSXML2::IXMLDOMDocument2Ptr templates = MSXML2::createDOMDocument(true);
  if (templates->loadXML(text) != VARIANT_TRUE) ComThrow(E_FAIL);
  MSXML2::IXMLDOMElementPtr made = templates->get_documentElement();
  while (MSXML2::IXMLDOMNodePtr one = made->get_firstChild()) root->appendChild(one);
}

long orderRowLimit(long maxRows) {
  return maxRows >= 1 && maxRows <= kMaxOrderRows ? maxRows : kMaxOrderRows;
}

namespace {

// The rows as one text, parsed once: the same document as setting every
// attribute in turn, for a fraction of the calls. False, with `rows` left to
// the caller, when a column name or a value needs the DOM's own handling.
bool writeRowsAsText(const MSXML2::IXMLDOMDocument2Ptr& rows, const std::vector<std::string>& names,
                     const std::vector<std::vector<_variant_t>>& records) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (!plainName(names[i])) return false;
    for (size_t j = 0; j < i; ++j)
      if (names[j] == names[i]) return false;
  }
  std::string text = "<xml><data>";
  try {
    for (const auto& record : records) {
      text += "<row";
      for (size_t i = 0; i < names.size(); ++i) {
        const _variant_t& value = record[i];
        // The conversion the DOM makes of a value it is handed.
        const std::string valueText =
            value.vt == VT_BSTR ? std::string(value.bstrVal)
                                : _bstr_t(static_cast<const VARIANT&>(value)).str();
        text += " " + names[i] + "=\"" + MSXML2::escapeXmlAttribute(valueText) + "\"";
      }
      text += "/>";
    }
  } catch (const _com_error&) {
    return false;
  }
  text += "</data></xml>";
  // A value with a character that markup cannot carry does not parse.
  return rows->loadXML(text) == VARIANT_TRUE;
}

}  // namespace

void recordsetToXml(const ADODB::_RecordsetPtr& recordset, const MSXML2::IXMLDOMDocument2Ptr& rows,
                    long limit, CStageRecord* stages) {
  CStageTimer readTimer(stages, "chef.rowsRead");
  rows->loadXML("<xml><data/></xml>");
  if (recordset->BOF && recordset->EndOfFile) return;
  recordset->MoveFirst();
  // A field stands for its column in whichever record is current.
  ADODB::FieldsPtr fields = recordset->Fields;
  std::vector<ADODB::FieldPtr> columns;
  std::vector<std::string> names;
  for (long i = 0, count = fields->Count; i < count; ++i) {
    ADODB::FieldPtr field = fields->GetItem(_variant_t(int32_t(i)));
    columns.push_back(field);
    names.emplace_back(_bstr_t(field->Name));
  }
  std::vector<std::vector<_variant_t>> records;
  while (!recordset->EndOfFile) {
    std::vector<_variant_t>& record = records.emplace_back();
    for (auto& field : columns) {
      _variant_t value = field->Value;
      if (value.vt == VT_DATE) value = _variant_t(dateText(value.date));
      // A field without a value is an empty attribute, in every row alike.
      if (value.vt == VT_NULL || value.vt == VT_EMPTY) value = _variant_t(std::string());
      record.push_back(std::move(value));
    }
    if (limit != 0 && long(records.size()) >= limit) break;
    recordset->MoveNext();
  }
  readTimer.stop();
  CStageTimer writeTimer(stages, "chef.rowsWrite");
  if (writeRowsAsText(rows, names, records)) return;

  rows->loadXML("<xml><data/></xml>");
  MSXML2::IXMLDOMNodePtr data = rows->selectSingleNode("xml/data");
  for (const auto& record : records) {
    MSXML2::IXMLDOMElementPtr row = rows->createElement("row");
    data->appendChild(row);
    for (size_t i = 0; i < names.size(); ++i) {
      try {
        row->setAttribute(names[i], record[i]);
      } catch (const _com_error&) {
        // A column that cannot be an attribute is left out of the row.
      }
    }
  }
}

}  // namespace qorlumora
