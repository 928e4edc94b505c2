// The stream mode's view: the documents of a result stream as a stack of
// cards receding from a pivot card, placed by a card layout and stepped by
// its buttons, the keys and the wheel. Slot i shows the document at offset
// i - pivot from the stream's current document; stepping moves the
// stream's current document and shifts the cards, making one new card.
#pragma once

#include "visualview/toolkit/buttons.h"
#include "visualview/views/modeview.h"

#include <memory>
#include <vector>

class CCard;
class CGlance;
class CLayout;
class CTimeHeader;
class CTimeNavigator;

class CStreamView : public CModeView, public CButtonListener {
 public:
  CStreamView(int x, int y, int zOrder, int width, int height);
  ~CStreamView() override;
  // The sprite's own show stays callable beside the private show of a stream.
  using CModeView::show;

  void onMouseDown(CMouseEvent* event, CDirtyRegion* region) override;
  void onKey(int* code, CDirtyRegion* region) override;
  // Code 100 turns the hidden mode on: presses then leave shots on the view.
  void onHiddenKeySequence(void* arg, CDirtyRegion* region) override;
  void onUserEvent(CUserEvent* event, CDirtyRegion* region) override;
  void setSize(int width, int height) override;
  void dispatchMouseEnter(CWidget* child, CDirtyRegion* region) override;
  void dispatchMouseLeave(CWidget* child, CDirtyRegion* region) override;
  CDocumentStream* releaseStream() override;
  void clicked(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;
  void held(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;

  CLayout* layout() const { return layout_.get(); }
  CCard* cardAt(int slot) const { return cards_[size_t(slot)]; }
  int cardCount() const { return static_cast<int>(cards_.size()); }
  bool streamShown() const { return shown_; }
  CImageButton* backButton() const { return back_; }
  CImageButton* forwardButton() const { return forward_; }
  CImageButton* homeButton() const { return home_; }
  CImageButton* endButton() const { return end_; }
  // How many cards were made since the view was built (tests).
  int cardsMade() const { return cardsMade_; }
  bool hiddenMode() const { return hiddenMode_; }
  CTimeHeader* timeHeader() const { return timeHeader_; }
  CTimeNavigator* timeNavigator() const { return timeNavigator_; }
  CImageWidget* logo() const { return logo_; }
  CGlance* selectionGlance() const { return selectionGlance_; }
  CGlance* hoverGlance() const { return hoverGlance_; }
  CContainer* hiddenOverlay() const { return hiddenOverlay_; }

 protected:
  void setStream(CDocumentStream* stream) override;
  void documentsRemoved(CDirtyRegion* region) override;

 private:
  CImageButton* makeButton(int x, int y, int navigation, const char* tooltip);
  CCard* makeCard(int slot);
  void createCards();
  void clearCards();
  void layoutAll();
  void showControls();
  void updateTimeHeader();
  void rebuild(CDirtyRegion* region);
  void scrollBy(int n);
  void show(CDocumentStream* stream, CDirtyRegion* region);
  void step(bool back, CDirtyRegion* region);
  void stepAll(bool back, CDirtyRegion* region);
  void onDocumentClicked(CUserEvent* event, CDirtyRegion* region);
  CCard* cardOfIndex(int documentIndex) const;
  // The cards in front of `card` that overlap it get `alpha`.
  void fadeCardsInFront(CCard* card, Uint8 alpha, CDirtyRegion* region);
  // The selection's glance: one document's, or the list of several.
  void showSelectionGlance(CDirtyRegion* region);
  void closeSelectionGlance(CDirtyRegion* region);
  void removeHoverGlance(CDirtyRegion* region);
  // User event 14: the hovered card's document, read on a task's thread.
  void onGlanceReady(CUserEvent* event, CDirtyRegion* region);
  // User event 21: the stream to the navigator's day.
  void navigateToDate(CDirtyRegion* region);
  void placeLogo();

  std::unique_ptr<CLayout> layout_;
  std::vector<CCard*> cards_;
  std::vector<int> offsets_;
  CImageButton* back_ = nullptr;
  CImageButton* backPage_ = nullptr;
  CImageButton* home_ = nullptr;
  CImageButton* forward_ = nullptr;
  CImageButton* forwardPage_ = nullptr;
  CImageButton* end_ = nullptr;
  bool shown_ = false;
  int cardsMade_ = 0;
  CContainer* hiddenOverlay_ = nullptr;
  CTimeHeader* timeHeader_ = nullptr;
  CTimeNavigator* timeNavigator_ = nullptr;
  CImageWidget* logo_ = nullptr;
  CGlance* selectionGlance_ = nullptr;
  CGlance* hoverGlance_ = nullptr;
  bool hiddenMode_ = false;
};
