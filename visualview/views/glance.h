// Glances: the detail panel beside the cards. `CGlance` lists a multiple
// selection (its count and the first titles); `CDocumentGlance` shows one
// document: its icon, its title as a link, and detail lines by kind
// (file, mail, feed item, task, event, contact), then its summary.
#pragma once

#include "visualview/toolkit/container.h"

#include <string>

class CDocumentStream;
class CFont;
class CLinkBox;
class CLinkLabel;
class CResultDocument;
class CTextBox;

class CGlance : public CContainer {
 public:
  static constexpr int kListedTitles = 35;

  CGlance(int x, int y, int zOrder, int width, int height);
  ~CGlance() override;

  void prepare() override;
  void onMouseEnter(CDirtyRegion* region) override;
  void onMouseLeave(CDirtyRegion* region) override;
  // Not owned: the stream whose selection the glance lists.
  virtual void setStream(CDocumentStream* stream) { stream_ = stream; }
  // Owned from now on.
  virtual void setDocument(CResultDocument* document);

 protected:
  virtual void loadStyles();
  virtual void createBackground();
  virtual void addSelectionList();
  virtual void addDocument() {}

  CResultDocument* document_ = nullptr;
  CDocumentStream* stream_ = nullptr;
  CFont* titleFont_ = nullptr;
  const Uint8* titleColour_ = nullptr;
  CFont* detailFont_ = nullptr;
  const Uint8* detailColour_ = nullptr;
  CFont* summaryFont_ = nullptr;
  const Uint8* summaryColour_ = nullptr;
  CFont* labelFont_ = nullptr;
  const Uint8* labelColour_ = nullptr;
};

// Hands the glance of a hovered card to the view thread: after 50 ms, user
// event 14 with the card as source and `document` (a copy the task owns
// until then) as payload. The view builds the glance's widgets itself,
// only if the card is still hovered.
void startGlanceTask(void* card, CResultDocument* document);

class CDocumentGlance : public CGlance {
 public:
  CDocumentGlance(int x, int y, int zOrder, int width, int height);

  void prepare() override;
  // Button 3 asks for the selection's menu at the pressed point.
  void onClick(CMouseEvent* event, CDirtyRegion* region) override;
  // Its thumbnail made: built again with it.
  void onUserEvent(CUserEvent* event, CDirtyRegion* region) override;
  // The title, the summary and the path follow the new size.
  void setSize(int width, int height) override;
  int labelColumnWidth() const { return labelColumnWidth_; }
  // The hover colours the view gives a hovered card's glance.
  void setColours(const Uint8* background, const Uint8* border);
  CLinkBox* titleLink() const { return titleLink_; }
  CTextBox* summaryBox() const { return summaryBox_; }
  CContainer* separator() const { return separator_; }
  CLinkLabel* pathLink() const { return pathLink_; }
  int titleX() const { return titleX_; }
  int pathValueX() const { return pathValueX_; }
  int summaryX() const { return summaryX_; }
  int summaryY() const { return summaryY_; }

 protected:
  void createBackground() override;
  void addDocument() override;

 private:
  void addIcon();
  void addTitleLink();
  void addThumbnail();
  void layoutTitle();
  void layoutSummary();
  void addDetails();
  void addFileDetails();
  void addMailDetails();
  void addFeedDetails();
  void addPimDetails();
  void addSummary();
  // One label and its value; `lines` above 1 makes a box of that many lines.
  void addDetailLine(const std::string& label, const std::string& value, int lines = 1,
                     const std::string& target = {});
  std::string creationDate() const;

  int cursorX_ = 5;
  int cursorY_ = 5;
  int iconWidth_ = 10;
  int iconHeight_ = 10;
  int labelColumnWidth_ = 50;
  int titleX_ = 0;
  int titleY_ = 0;
  int summaryX_ = 0;
  int summaryY_ = 0;
  int pathValueX_ = 0;
  CLinkBox* titleLink_ = nullptr;
  CTextBox* summaryBox_ = nullptr;
  CContainer* separator_ = nullptr;
  CLinkLabel* pathLink_ = nullptr;
};
