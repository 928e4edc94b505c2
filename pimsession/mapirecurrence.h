// The recurrence of one recurring appointment read over Extended MAPI: the
// pattern bytes, the range and the start from the appointment's named
// properties, and the start of every changed occurrence from its
// attachments, handed to the recurrence model.
#pragma once

#include "pimsession/mapiutilities.h"
#include "pimsession/recurrence.h"

#include <vector>

class CMapiRecurrence : public CRecurrence {
 public:
  explicit CMapiRecurrence(CMapiSession& session);
  ~CMapiRecurrence() override = default;

  // Fills the model; throws an HRESULT after one log line.
  void load(const IMessagePtr& message);
  // The changed occurrences' starts; failures are logged and swallowed, so
  // the starts found so far stay.
  void insertAdditions(const IMessagePtr& message);
  ULONG getRecurrenceStateTag(const IMessagePtr& message);
  void readRecurrenceState(const IMessagePtr& message);

  class CRecurrenceState {
   public:
    ULONG size() const { return ULONG(data.size()); }
    std::vector<BYTE> data;
  };

  class CEnumAttachmentsHandler : public CMapiUtilities::CEnumAttachmentsHandler {
   public:
    explicit CEnumAttachmentsHandler(CMapiRecurrence* recurrence) : recurrence_(recurrence) {}
    void processAttachment(const IAttachPtr& attachment) override;

   private:
    CMapiRecurrence* recurrence_;
  };

 private:
  CMapiSession& session_;
  CMapiUtilities utilities_;
  CRecurrenceState state_;
  std::vector<DATE> changedStarts_;
};
