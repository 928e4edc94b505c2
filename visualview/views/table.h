// The pieces of the tabular view's table: the header row with its four
// column cells and an invisible resize grip on each column's right edge,
// and one row widget per visible document, coloured by the tabular theme.
// Columns are numbered from 1: Title, Size, Type, Date/Time.
#pragma once

#include "visualview/toolkit/container.h"

#include <string>
#include <vector>

class CFont;
class CColorBackground;
class CResultDocument;
class CTextLabel;

class CColumnListener {
 public:
  // `rightEdge` relative to the header's left edge.
  virtual void columnResized(int column, int rightEdge, CDirtyRegion* region) = 0;
  virtual void autoSizeColumn(int column, CDirtyRegion* region) = 0;

 protected:
  ~CColumnListener() = default;
};

// A column's resize grip: dragged, it resizes the column (never below 48
// pixels); double-clicked, it fits the column to its widest visible text.
class CColumnHeader : public CContainer {
 public:
  CColumnHeader(int x, int y, int zOrder, int width, int height, CColumnListener* listener);
  ~CColumnHeader() override;
  // Resizing the header leaves the grips where they are.
  void align(int parentWidth, int parentHeight) override;
  void onMouseDown(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseUp(CMouseEvent* event, CDirtyRegion* region) override;
  void onDoubleClick(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseEnter(CDirtyRegion* region) override;
  void onMouseLeave(CDirtyRegion* region) override;
  void onDrag(CMouseEvent* event, CDirtyRegion* region) override;
  void onDragEnd(CDirtyRegion* region) override;

  // The leftmost home x the grip may be dragged to.
  int minimumX = 0;

 private:
  CColumnListener* listener_;
  bool dragging_ = false;
  int grabOffset_ = 0;
};

class CTableHeader : public CContainer, public CColumnListener {
 public:
  CTableHeader(int x, int y, int zOrder, int width, int height, CColumnListener* listener);
  ~CTableHeader() override;
  void align(int parentWidth, int parentHeight) override;
  void prepare() override;
  void setSize(int width, int height) override;
  virtual void setColumnWidth(int column, int width);

  void addColumn(const std::string& name, int width, CFont* font);
  void columnResized(int column, int rightEdge, CDirtyRegion* region) override;
  void autoSizeColumn(int column, CDirtyRegion* region) override;

  CContainer* cell(int column) const { return cells_[size_t(column - 1)]; }
  CColumnHeader* grip(int column) const { return grips_[size_t(column - 1)]; }
  CContainer* filler() const { return filler_; }

 private:
  CContainer* makeCell(int x, int width);

  CColumnListener* listener_;
  CContainer* filler_;
  std::vector<CContainer*> cells_;
  std::vector<CColumnHeader*> grips_;
  int nextColumnX_ = 0;
};

class CTableRow : public CContainer {
 public:
  // Takes the document.
  CTableRow(int x, int y, int zOrder, int width, int height, CResultDocument* document, int index);
  ~CTableRow() override;
  void align(int parentWidth, int parentHeight) override;
  void setSize(int width, int height) override;
  void prepare() override;
  // A prepared row is drawn once into a picture of its own, which every
  // later draw copies until the row's look changes.
  void drawRect(SDL_Surface* target, const SDL_Rect* clip) override;
  void onMouseDown(CMouseEvent* event, CDirtyRegion* region) override;
  void onClick(CMouseEvent* event, CDirtyRegion* region) override;
  void onDoubleClick(CMouseEvent* event, CDirtyRegion* region) override;
  void onMouseEnter(CDirtyRegion* region) override;
  void onMouseLeave(CDirtyRegion* region) override;

  virtual void release();
  virtual bool isPrepared() const { return prepared_; }
  virtual void setColumnWidth(int column, int width);
  virtual void select();
  virtual void unselect();
  virtual int preferredWidth(int column);

  void addColumnWidth(int width) { columnWidths_.push_back(width); }
  int index() const { return index_; }
  bool isSelected() const { return selected_; }
  const std::string& text(int column) const { return texts_[size_t(column - 1)]; }
  // How many times the row's picture was drawn anew.
  int renderCount() const { return renders_; }
  CTextLabel* cellLabel(int column) const { return cells_[size_t(column - 1)]; }
  CResultDocument* document() const { return document_; }

 private:
  // The odd or even colour of the row's stream index.
  void setStripeColour();
  // The row's look changed: its picture is drawn anew before the next copy.
  void dropPicture();

  CResultDocument* document_;
  int index_;
  bool selected_;
  bool prepared_ = false;
  std::vector<std::string> texts_;
  std::vector<CTextLabel*> cells_;
  std::vector<int> columnWidths_;
  CColorBackground* colour_ = nullptr;
  SDL_Surface* picture_ = nullptr;
  int renders_ = 0;
};
