// The SOAP chef: cooks an order on a shuttle server reached with SOAP over
// HTTP (every server whose protocol is neither "jabber" nor "ci").
//
// `Cook` prepares the HTTP request (method and address from the server's
// `soap` element; two attempts, `retryDelay` apart), builds the shuttle
// request, wraps it in the envelope of "ENVELOPE.XSL" and posts it with
// the XMLHTTP object. Its request sink hears the ready-state changes; at
// "completed" the answer becomes the server entry:
//   "Complete"    the answer's `shuttle-response` element (any namespace)
//   "XML Error"   an answer that is not XML (the parse error)
//   "SOAP Error"  the answer's SOAP 1.1 fault
//   "HTTP Error"  anything else (status and status text; a server that
//                 cannot be reached, an answer cut off or timed out, or
//                 one over `kSoapAnswerBytes` or the process's budget
//                 gives the transport's status, whatever part of an
//                 answer came before)
//   "Canceled"    aborted first
//   "COM Error"   the request could not be prepared or built; `Cook`
//                 returns the error and the chef is finished without a
//                 report (the waitress drops a chef whose Cook fails).
// A send that cannot start an exchange is a failed cook as well, so no
// chef stays "In Progress". Debug dumps of the envelope never hold the
// server's password.
//
// Lifetime: while an exchange runs, its sink holds the chef, so the answer
// always finds it; finishing or aborting lets go.
#pragma once

#include "broker/qorLumora/kitchen.h"

#include <chrono>
#include <cstdint>
#include <memory>

class CSoapChef : public qorlumora::CChefBase<CSoapChef> {
 public:
  BEGIN_COM_MAP(CSoapChef)
  COM_INTERFACE_ENTRY(IChef)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  void FinalRelease();

  HRESULT Cook(IOrder* order, VARIANT_BOOL async) override;
  // Cancels the order, then stops the exchange.
  HRESULT abort() override;

  // The pause between the two attempts to prepare a request (2000 ms);
  // process-wide, for tests.
  static void setRetryDelay(std::chrono::milliseconds delay);
  static std::chrono::milliseconds retryDelay();
  // The longest an exchange may take (the request object's default);
  // process-wide, for tests.
  static void setTimeLimit(std::chrono::milliseconds limit);

  struct CRequestSink;

 protected:
  void finishOrder(bool canceled) override;

 private:
  // Opens the request with the server's method and address (two attempts).
  void prepareRequest(bool async);
  void createRequest();
  // Lets the sink go and stops the exchange; with `release` the request
  // object is let go too.
  void detachRequest(bool release);
  // From the sink: ready-state changes of the exchange.
  void onReadyStateChange();
  // Writes "COM Error" for `error` and finishes the chef without a report.
  void failCook(const _com_error& error);

  MSXML2::IXMLHTTPRequestPtr request_;
  std::shared_ptr<CRequestSink> sink_;
};

namespace qorlumora {
// The largest SOAP answer taken (a shuttle response is far smaller), and
// the bound on all answers the broker receives at once (set at its start):
// an order to many servers that flood cannot take more memory than that.
inline constexpr uint64_t kSoapAnswerBytes = uint64_t(8) << 20;
inline constexpr uint64_t kResponseBudget = uint64_t(64) << 20;
// Offers the SOAP chef to the kitchens.
void registerSoapChef();
// The COM-Response, XML-Response and HTTP-Response contents (as their own
// documents' roots) that the remote chefs write.
MSXML2::IXMLDOMElementPtr comResponse(HRESULT hr, const std::string& explanation);
MSXML2::IXMLDOMElementPtr xmlResponse(const MSXML2::IXMLDOMParseErrorPtr& error);
MSXML2::IXMLDOMElementPtr textElement(const std::string& xml);
}  // namespace qorlumora
