// The detail panel beside the table: the document under the pointer while
// it is over a row, otherwise the selection (one document's details, or
// the titles of several under their count). Leaving a row goes back to
// the selection 100 ms later unless another row is entered first.
#pragma once

#include "visualview/host/thumbnailworker.h"
#include "visualview/toolkit/container.h"

#include <cstdint>
#include <functional>
#include <string>

class CDocumentStream;
class CFramedImage;
class CResultDocument;
struct CThumbnailResult;

class CTableGlance : public CContainer, public CThumbnailWorkerListener {
 public:
  static constexpr int kListedTitles = 60;
  static constexpr int kRevertDelayMs = 100;

  CTableGlance(int x, int y, int zOrder, int width, int height);
  ~CTableGlance() override;
  void onUserEvent(CUserEvent* event, CDirtyRegion* region) override;
  void onTick(int* tick, CDirtyRegion* region) override;

  // Reads the document here; the caller keeps it.
  void showDocument(CResultDocument* document, int index);
  void showSelection(CDocumentStream* stream);
  // Takes the result's picture when it shows its document, else frees it.
  void setThumbnail(CThumbnailResult* result);
  void addDetail(const std::string& label, const std::string& value, int lines, bool isLink,
                 const std::string& linkTarget, const std::string& tooltip, int maxWidth);

  void workerFinished() override;

  // The milliseconds the revert is timed by (SDL's ticks unless set).
  static void setClock(std::function<uint32_t()> clock);

  bool showingDocument() const { return showingDocument_; }
  int shownIndex() const { return shownIndex_; }
  bool revertPending() const { return revertPending_; }
  CFramedImage* thumbnail() const { return thumbnail_; }
  int thumbnailY() const { return thumbnailY_; }
  int labelWidth() const { return labelWidth_; }
  int leftX() const { return leftX_; }

 private:
  void addDetails(CResultDocument& document);
  void addSeparator();
  // Ends the pending revert and gives back its share of the heartbeat.
  void cancelRevert();
  void cancelWorker();
  void clearShown();

  int leftX_ = 10;
  int cursorY_ = 2;
  int labelWidth_ = 40;
  bool showingDocument_ = false;
  uint32_t revertAt_ = 0;
  bool revertPending_ = false;
  int shownIndex_ = -1;
  CFramedImage* thumbnail_ = nullptr;
  int thumbnailY_ = 0;
  CThumbnailWorker* worker_ = nullptr;
};
