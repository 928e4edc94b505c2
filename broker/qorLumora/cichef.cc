#include "broker/qorLumora/cichef.h"

#include "broker/qorLumora/order.h"
#include "catalog/catalogaccessor.h"
#include "platform/xml/markup.h"
#include "runtime/daemon.h"
#include "runtime/datetime.h"
#include "settings/qorproperties.h"

#include <cstdio>
#include <map>
#include <memory>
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

// Brings every catalog the index has into the paused state its settings
// give. Failures end this step only: the search goes on.
void applyPausedSettings() {
  try {
    CActiveCatalogEnumerator catalogs;
    CCatalogAccessor accessor;
    std::unique_ptr<CCIUtility> utility;
    for (;;) {
      catalogs.next(accessor);
      MSXML2::IXMLDOMDocument2Ptr entry = MSXML2::createDOMDocument(true);
      bool paused = false;
      if (entry->loadXML(CCatalogAccessor::getCatalogEntry(accessor.getCatalogType())) == VARIANT_TRUE) {
        _variant_t flag = entry->get_documentElement()->getAttribute("paused");
        paused = flag.vt == VT_BSTR && flag.bstrVal == "true";
      }
      if (!utility) utility = std::make_unique<CCIUtility>();
      if (paused)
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

class CCIChef::CWorker : public CDaemon {
 public:
  explicit CWorker(CCIChef* chef)
      : CDaemon("CIWorker", true, false, false), holder_(static_cast<IChef*>(chef)), chef_(chef) {}

 protected:
  DWORD run() override {
    chef_->cook();
    return 0;
  }

 private:
  // The chef lives at least as long as its worker.
  CComPtr<IChef> holder_;
  CCIChef* chef_;
};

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
  auto* worker = new CWorker(this);
  if (worker->start() != 0) return true;
  delete worker;
  return false;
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
    qorlumora::CStageTimer sheetTimer(stages, "chef.requestSheetLoad");

    // The query stylesheet, with the catalogs to search.
    MSXML2::IXMLDOMDocument2Ptr stylesheet = MSXML2::createDOMDocument(true);
    if (stylesheet->loadXML(qorlumora::loadResourceText("CIREQUEST.XSL")) != VARIANT_TRUE)
      ComThrow(E_FAIL);
    stylesheet->setProperty("SelectionNamespaces", kXslNamespaces);
    MSXML2::IXMLDOMNodePtr catalogs =
        stylesheet->selectSingleNode("/*/xsl:variable[@name = 'catalogs']");
    if (!catalogs) ComThrow(E_FAIL);
    sheetTimer.stop();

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
    IqorPropertiesPtr settings = userSettings();
    for (const char* type : kSearchOrder) {
      if (!searched[type]) continue;
      VARIANT name;
      ComCheck(settings->getXPath(
          std::string("/*/CIS/catalogs/catalog[@catalog-type='") + type + "']/@catalog-name",
          vtMissing, &name));
      _variant_t text(name);
      // A kind the user has no catalog of cannot be searched.
      if (FAILED(VariantChangeType(&text, &text, 0, VT_BSTR)) || text.bstrVal.empty()) continue;
      MSXML2::IXMLDOMElementPtr catalog = stylesheet->createElement("catalog");
      catalog->setAttribute("catalog-name", text.bstrVal);
      catalogs->appendChild(catalog);
    }

    settingsTimer.stop();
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

    qorlumora::CStageTimer limitTimer(stages, "chef.settings");
    VARIANT maxRows;
    ComCheck(settings->getXPath("/*/general/query/@max-rows", _variant_t(int32_t(250)), &maxRows));
    _variant_t limit(maxRows);
    ComCheck(VariantChangeType(&limit, &limit, 0, VT_I4));
    limitTimer.stop();

    qorlumora::CStageTimer rowsTimer(stages, "chef.rows");
    MSXML2::IXMLDOMDocument2Ptr rows = MSXML2::createDOMDocument(true);
    qorlumora::recordsetToXml(recordset, rows, qorlumora::orderRowLimit(limit.lVal));
    dumpToDebugFolder(rows);
    rowsTimer.stop();

    qorlumora::CStageTimer responseLoadTimer(stages, "chef.responseSheetLoad");
    MSXML2::IXMLDOMDocument2Ptr responseSheet = MSXML2::createDOMDocument(true);
    if (responseSheet->loadXML(qorlumora::loadResourceText("CIRESPONSE.XSL")) != VARIANT_TRUE)
      ComThrow(E_FAIL);
    if (CUtilities::isWindowsXPOr2003()) {
      responseSheet->setProperty("SelectionNamespaces", kXslNamespaces);
      MSXML2::IXMLDOMNodeListPtr marked =
          responseSheet->selectNodes("/*/xsl:variable/field[@undoEmailHack]");
      for (long i = 0; i < marked->get_length(); ++i)
        MSXML2::IXMLDOMElementPtr(marked->get_item(i))->removeAttribute("undoEmailHack");
    }
    responseLoadTimer.stop();
    {
      std::lock_guard<std::recursive_mutex> hold(completion_);
      if (finished_) return;
      qorlumora::CStageTimer responseTimer(stages, "chef.responseSheetRun");
      rows->transformNodeToObject(responseSheet, response_);
      MSXML2::IXMLDOMNodePtr size = response_->selectSingleNode("/*/*/stream-size");
      if (size) size->put_text(std::to_string(long(recordset->RecordCount)));
      responseTimer.stop();
      finishOnce(false);
    }
  } catch (const _com_error& e) {
    finishWithError(e.Error(), e.ErrorMessage());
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

long orderRowLimit(long maxRows) {
  return maxRows >= 1 && maxRows <= kMaxOrderRows ? maxRows : kMaxOrderRows;
}

void recordsetToXml(const ADODB::_RecordsetPtr& recordset, const MSXML2::IXMLDOMDocument2Ptr& rows,
                    long limit) {
  rows->loadXML("<xml><data/></xml>");
  MSXML2::IXMLDOMNodePtr data = rows->selectSingleNode("xml/data");
  if (recordset->BOF && recordset->EndOfFile) return;
  recordset->MoveFirst();
  // A field stands for its column in whichever record is current.
  ADODB::FieldsPtr fields = recordset->Fields;
  std::vector<std::pair<ADODB::FieldPtr, std::string>> columns;
  for (long i = 0, count = fields->Count; i < count; ++i) {
    ADODB::FieldPtr field = fields->GetItem(_variant_t(int32_t(i)));
    columns.emplace_back(field, std::string(_bstr_t(field->Name)));
  }
  long written = 0;
  while (!recordset->EndOfFile) {
    MSXML2::IXMLDOMElementPtr row = rows->createElement("row");
    data->appendChild(row);
    ++written;
    for (auto& [field, name] : columns) {
      _variant_t value = field->Value;
      if (value.vt == VT_DATE) value = _variant_t(dateText(value.date));
      // A field without a value is an empty attribute, in every row alike.
      if (value.vt == VT_NULL || value.vt == VT_EMPTY) value = _variant_t(std::string());
      try {
        row->setAttribute(name, value);
      } catch (const _com_error&) {
        // A column that cannot be an attribute is left out of the row.
      }
    }
    if (limit != 0 && written >= limit) break;
    recordset->MoveNext();
  }
}

}  // namespace qorlumora
