/*
 * Reads one recurring appointment out of a MAPI message and passes it to the base class's pattern
 * reader. Named properties are resolved to tags and then read as variants, the raw recurrence
 * bytes are fetched separately into state_, and an attachment walk gathers changed starts into
 * changedStarts_. All of that has to be done before readPattern, which takes the results as
 * arguments. A failed read of the bytes ends the load, while a failure in the attachment walk does
 * not.
 */
#include "pimsession/mapirecurrence.h"

#include <cmath>

namespace {

MAPINAMEID appointmentName(LONG id) {
  // Static because the returned name carries a pointer to it; a local GUID would be gone by the
  // time the name is used.
  static GUID set = PSETID_Appointment;
  MAPINAMEID name{};
  name.lpguid = &set;
  name.ulKind = MNID_ID;
  name.Kind.lID = id;
  return name;
}

DATE dateOf(const CMapiUtilities::ValueMap& values, const char* key) {
  auto it = values.find(key);
  // A missing value or one of another type gives 0, which processAttachment also treats as no
  // date.
  if (it == values.end() || it->second.vt != VT_DATE) return 0;
  return it->second.date;
}

}  // namespace

CMapiRecurrence::CMapiRecurrence(CMapiSession& session)
    : session_(session), utilities_(this, &session, false) {}

void CMapiRecurrence::load(const IMessagePtr& message) {
  MAPINAMEID end = appointmentName(0x8236), start = appointmentName(0x8235),
             startDate = appointmentName(0x820D), zone = appointmentName(0x8234);
  CMapiUtilities::NameMap names{{"recurrence-end", &end},
                                {"recurrence-start", &start},
                                {"start-date", &startDate},
                                {"time-zone", &zone}};
  CMapiUtilities::TagMap tags;
  utilities_.getIDsFromNames(message, names, tags);
  // The subject has a fixed tag, so it joins the map without a name lookup.
  tags["title"] = PR_SUBJECT_A;
  CMapiUtilities::ValueMap values;
  utilities_.getProperties(message, tags, values);
  std::string subject;
  if (auto it = values.find("title"); it != values.end() && it->second.vt == VT_BSTR)
    subject = it->second.bstrVal;

  if (auto it = values.find("time-zone"); it != values.end() && it->second.vt == VT_BSTR)
    setTimeZone(std::string(it->second.bstrVal));
  readRecurrenceState(message);
  insertAdditions(message);
  readPattern(state_.data, dateOf(values, "start-date"), dateOf(values, "recurrence-start"),
              dateOf(values, "recurrence-end"), subject, changedStarts_);
}

ULONG CMapiRecurrence::getRecurrenceStateTag(const IMessagePtr& message) {
  MAPINAMEID state = appointmentName(0x8216);
  CMapiUtilities::TagMap tags;
  utilities_.getIDsFromNames(message, {{"recurrence-state", &state}}, tags);
  auto it = tags.find("recurrence-state");
  // An unresolved name asks for a tag no value carries, so the read fails below.
  const ULONG tag = it == tags.end() ? 0 : it->second;
  // The lookup yields a tag without a type; setting PT_BINARY lets readRecurrenceState compare the
  // whole tag.
  return CHANGE_PROP_TYPE(tag, PT_BINARY);
}

void CMapiRecurrence::readRecurrenceState(const IMessagePtr& message) {
  SizedSPropTagArray<1> tags;
  tags.aulPropTag[0] = getRecurrenceStateTag(message);
  ULONG count = 0;
  SPropValue* values = nullptr;
  const HRESULT hr = message->GetProps(tags.get(), 0, &count, &values);
  CMapiSession::CAutoBuffer hold(&session_, values);
  if (FAILED(hr)) {
    logComErrorWithText("IMAPIProp::GetProps failed", _com_error(hr), __FILE__, __LINE__);
    throw hr;
  }
  // A property that can't be read comes back under the same identifier with type PT_ERROR, so
  // comparing the whole tag catches it too.
  if (count < 1 || !values || values[0].ulPropTag != tags.aulPropTag[0]) {
    log("Unexpected result from IMAPIProp::GetProps", __FILE__, __LINE__);
    throw HRESULT(E_FAIL);
  }
  const SBinary& bin = values[0].Value.bin;
  CRecurrenceState state;
  // Copied, because the bytes lie in the MAPI buffer handed to hold, which doesn't outlive this
  // call.
  state.data.assign(bin.lpb, bin.lpb + bin.cb);
  state_ = std::move(state);
}

void CMapiRecurrence::CEnumAttachmentsHandler::processAttachment(const IAttachPtr& attachment) {
  _variant_t value = recurrence_->utilities_.getProperty(attachment, PR_EXCEPTION_STARTTIME);
  DATE start = 0;
  if (value.vt != VT_EMPTY) start = double(value);
  // An attachment without a start time ends up at 0 and is not counted as a changed occurrence.
  if (start != 0) recurrence_->changedStarts_.push_back(start);
}

void CMapiRecurrence::insertAdditions(const IMessagePtr& message) {
  try {
    CEnumAttachmentsHandler handler(this);
    utilities_.enumAttachments(message, handler);
  } catch (HRESULT hr) {
    logHResult(hr, __FILE__, __LINE__);
  } catch (const _com_error& e) {
    logComError(e, __FILE__, __LINE__);
  } catch (const std::exception& e) {
    logException(e, __FILE__, __LINE__);
  } catch (...) {
    log("CMapiRecurrence::insertAdditions: unknown exception", __FILE__, __LINE__);
  }
}
