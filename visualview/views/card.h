// The stream view's cards: a document widget that knows its document's
// place in the stream and turns presses into the selection, context-menu
// and opening events, and the card that shows it, a title strip and a
// detail strip over the shared card background, tinted when selected.
#pragma once

#include "visualview/host/thumbnailworker.h"
#include "visualview/toolkit/widget.h"
#include "visualview/views/layout.h"

class CDocumentStream;
class CResultDocument;
class CSharedCardBackground;

class CDocumentWidget : public CWidget, public CLayoutCard {
 public:
  // Takes the document (null allowed).
  CDocumentWidget(int x, int y, int maxWidth, int maxHeight, int zOrder, int tag, CResultDocument* document);
  ~CDocumentWidget() override;

  int width() override { return maxWidth_; }
  int height() override { return maxHeight_; }
  void prepare() override;
  void onMouseDown(CMouseEvent* event, CDirtyRegion* region) override;
  void onClick(CMouseEvent* event, CDirtyRegion* region) override;
  void onDoubleClick(CMouseEvent* event, CDirtyRegion* region) override;

  void setMaxSize(int width, int height) override;
  CWidget* widget() override { return this; }

  virtual int getDocumentIndex() const { return documentIndex_; }
  virtual void setDocumentIndex(int index) { documentIndex_ = index; }
  virtual void select() { selected_ = true; }
  virtual void deselect() { selected_ = false; }
  virtual void highlight() { highlighted_ = true; }
  virtual void unhighlight() { highlighted_ = false; }
  virtual bool open() = 0;
  bool isSelected() const { return selected_; }
  bool isHighlighted() const { return highlighted_; }
  CResultDocument* document() const { return document_; }

 protected:
  int maxWidth_;
  int maxHeight_;
  int documentIndex_ = 0;
  bool selected_ = false;
  bool highlighted_ = false;
  bool prepared_ = false;
  CResultDocument* document_;
};

class CCard : public CDocumentWidget, public CThumbnailWorkerListener {
 public:
  // The card of the document at `index`, counted from the stream's end.
  static CCard* create(CDocumentStream* stream, int index);
  CCard(int x, int y, int maxWidth, int maxHeight, int zOrder, int tag, CResultDocument* document);
  ~CCard() override;

  // The card's place and largest size.
  SDL_Rect* getBounds() override;
  void drawRect(SDL_Surface* target, const SDL_Rect* clip) override;
  void draw(SDL_Surface* target) override { drawRect(target, getBounds()); }
  bool intersects(const SDL_Rect* rect) override;
  bool contains(int x, int y) override;
  void prepare() override;
  // Below 255 only the icon area shows over the translucent background;
  // 255 brings the title strip back as it was first drawn.
  void setAlpha(Uint8 alpha) override;
  void setMaxSize(int width, int height) override;
  bool open() override;
  // Code 13 for this card's document brings its thumbnail; a new, changed
  // or ended stream closes the card tooltip.
  void onUserEvent(CUserEvent* event, CDirtyRegion* region) override;
  // In place of the widget's tooltip: the whole title when it is cut.
  void onMouseEnter(CDirtyRegion* region) override;
  void onMouseLeave(CDirtyRegion* region) override;
  void onMouseDown(CMouseEvent* event, CDirtyRegion* region) override;
  void onClick(CMouseEvent* event, CDirtyRegion* region) override;
  // On the worker's thread, under the workers' lock.
  void workerFinished() override { worker_ = nullptr; }

  int titleWidth() const { return titleWidth_; }
  Uint8 alpha() const { return alpha_; }
  SDL_Surface* thumbnail() const { return thumbnail_; }
  const SDL_Rect& thumbnailRect() const { return thumbnailRect_; }
  bool hasWorker() const { return worker_ != nullptr; }

 private:
  void placeStrips();
  void renderTitle();
  void renderDetails();
  void drawThumbnail(CDirtyRegion* region);

  int titleWidth_ = 0;
  Uint8 alpha_ = 255;
  SDL_Rect iconRect_{0, 0, 16, 16};
  SDL_Rect thumbnailRect_{0, 0, 58, 75};
  SDL_Surface* thumbnail_ = nullptr;
  CThumbnailWorker* worker_ = nullptr;
  CSharedCardBackground* background_;
  SDL_Rect bounds_{0, 0, 0, 0};
};

// The card backgrounds and the selection tint every card draws with; the
// view's start makes them from the stream theme and its end frees them.
void createSharedSurfaces();
void freeSharedSurfaces();
// Whether overlapping cards may turn translucent ("true" when the
// settings cannot answer).
bool cardTransparency();
// Whether a title `titleWidth` wide, drawn at `stripX` + 18, runs past the
// card's right edge less its border.
bool cardTitleIsCut(int stripX, int titleWidth, int cardX, int cardWidth);
