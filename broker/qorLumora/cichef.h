// The content-index chef: answers an order from the local content-index
// catalogs. `Cook` writes "In Progress" and starts a worker thread of its
// own ("CIWorker") that turns the request into the content index's SQL
// with "CIREQUEST.XSL", runs it through ADO ("provider=msidxs"), writes the
// rows into a rows document and the chef's response with "CIRESPONSE.XSL",
// and finishes the chef: "complete", "canceled" (aborted) or "com error"
// with the HRESULT and its message. Whatever fails inside the worker ends
// in "com error", so a chef never stays "In Progress".
#pragma once

#include "broker/qorLumora/kitchen.h"
#include "platform/db/ado.h"

#include <chrono>

class CCIChef : public qorlumora::CChefBase<CCIChef> {
 public:
  BEGIN_COM_MAP(CCIChef)
  COM_INTERFACE_ENTRY(IChef)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  HRESULT FinalConstruct();
  HRESULT Cook(IOrder* order, VARIANT_BOOL async) override;

  class CWorker;

 protected:
  void finishOrder(bool canceled) override;
  // Starts the worker thread; false when it cannot start.
  virtual bool startWorker();

 private:
  // Runs on the worker's thread.
  void cook();
  void finishWithError(HRESULT hr, const std::string& message);

  MSXML2::IXMLDOMDocument2Ptr response_;
  // When Cook started the worker (the benchmark's stage record).
  std::chrono::steady_clock::time_point cookCalled_;
};

namespace qorlumora {
// Offers the content-index chef to the kitchens ("ci" servers).
void registerContentIndexChef();
// "2003-01-15T13:45:30.000000000" of a date (no time-zone change); empty
// when the date cannot be split.
std::string dateText(DATE date);
// The rows one content-index order holds at most, whatever "max-rows"
// asks: a row costs some 8 KB in the rows and response documents (ten
// orders of 20,000 rows took the broker to 1.6 GB), so one order stays near
// 20 MB and forty at once well under a gigabyte. Ten pages of the default
// 250.
constexpr long kMaxOrderRows = 2500;
// The row limit of an order whose settings ask for `maxRows`: that many
// when it is between 1 and kMaxOrderRows, else kMaxOrderRows (0, "all",
// too).
long orderRowLimit(long maxRows);
// The rows of `recordset` (at most `limit`, 0 = all) as "<xml><data><row
// COLUMN='value' .../></data></xml>" in `rows`.
void recordsetToXml(const ADODB::_RecordsetPtr& recordset, const MSXML2::IXMLDOMDocument2Ptr& rows,
                    long limit);
}  // namespace qorlumora
