// One document in the thumbnail grid: its picture in a thin frame, its
// title centred below, hover and selected colours, and a pull-out with the
// document's details that slides over the tile once the pointer has rested
// on it for half a second. Presses, right clicks and double clicks become
// the view's user events; the picture comes from a worker thread.
#pragma once

#include "visualview/host/thumbnailworker.h"
#include "visualview/toolkit/buttons.h"
#include "visualview/toolkit/container.h"

#include <string>

class CColorBackground;
class CFont;
class CFramedImage;
class CResultDocument;
class CTextLabel;

class CThumbnailTile : public CContainer, public CButtonListener, public CThumbnailWorkerListener {
 public:
  // Takes the document.
  CThumbnailTile(int x, int y, int zOrder, int width, int height, CResultDocument* document);
  ~CThumbnailTile() override;
  void prepare() override;
  void onMouseDown(CMouseEvent* event, CDirtyRegion* region) override;
  void onClick(CMouseEvent* event, CDirtyRegion* region) override;
  void onDoubleClick(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseEnter(CDirtyRegion* region) override;
  void onMouseLeave(CDirtyRegion* region) override;
  void onUserEvent(CUserEvent* event, CDirtyRegion* region) override;

  virtual void open();
  // Null for no surface or one less than a pixel wide; else a widget not
  // yet added that took the surface.
  virtual CFramedImage* createPictureWidget(SDL_Surface* surface);
  virtual CFramedImage* createPictureWidgetFromFile(const std::string& path);
  virtual void buildPullout();
  virtual void addPimDetails();
  virtual void addFeedDetails();
  virtual void addMailDetails();
  virtual SDL_Surface* makeGlanceSurface();
  virtual void reset();
  virtual bool isSelected() const { return selected_; }
  virtual void select();
  virtual void deselect();

  void clicked(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;
  void held(CMouseEvent* event, CDirtyRegion* region, CButton* button) override;
  void workerFinished() override;

  CTextLabel* titleLabel() const { return titleLabel_; }
  CContainer* pullout() const { return pullout_; }
  CContainer* pulloutPanel() const { return panel_; }
  CImageButton* pulloutButton() const { return pulloutButton_; }
  CFramedImage* pictureWidget() const { return pictureWidget_; }
  bool hasWorker() const { return worker_ != nullptr; }
  bool isHovered() const { return hovered_; }
  CResultDocument* document() const { return document_; }
  int valueColumn() const { return valueColumn_; }

 private:
  void applyLook(int look, CDirtyRegion* region);
  void addFileDetails();
  void addDetailLine(const std::string& label, const std::string& value, int lines, bool isLink,
                     const std::string& target);
  // The frame around the detail lines (panel) and what follows them.
  void startPanel();
  void finishPullout();
  void slideIn();

  int cursorY_ = 2;
  int detailX_ = 5;
  int valueColumn_ = 40;
  CResultDocument* document_;
  bool selected_ = false;
  bool hovered_ = false;
  bool prepared_ = false;
  bool pointerInside_ = false;
  CFont* titleFont_ = nullptr;
  const Uint8* titleColour_ = nullptr;
  CFont* hoverTitleFont_ = nullptr;
  const Uint8* hoverTitleColour_ = nullptr;
  CFont* selectedTitleFont_ = nullptr;
  const Uint8* selectedTitleColour_ = nullptr;
  CFont* detailFont_ = nullptr;
  const Uint8* detailColour_ = nullptr;
  CFont* labelFont_ = nullptr;
  const Uint8* labelColour_ = nullptr;
  CFont* summaryFont_ = nullptr;
  const Uint8* summaryColour_ = nullptr;
  CTextLabel* titleLabel_ = nullptr;
  CContainer* pullout_ = nullptr;
  CContainer* panel_ = nullptr;
  CImageButton* pulloutButton_ = nullptr;
  CFramedImage* pictureWidget_ = nullptr;
  CColorBackground* colour_ = nullptr;
  CThumbnailWorker* worker_ = nullptr;
};
