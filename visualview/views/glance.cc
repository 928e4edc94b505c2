/*
 * Builds the panel that shows details of one document, or a short list when several are selected.
 * prepare loads fonts and colours, makes the background and then fills the panel with child
 * widgets. For a single document, the add methods run in a fixed order and share a cursor that
 * each moves on for the next, while positions saved on the way let setSize lay out again without
 * rebuilding. startGlanceTask hands a document to the view through a delayed event.
 */
#include "visualview/views/glance.h"

#include "runtime/daemon.h"
#include "visualview/host/commands.h"
#include "visualview/host/documents.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/utilities.h"
#include "visualview/host/viewwindow.h"
#include "visualview/toolkit/buttons.h"
#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"
#include "runtime/mailto.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// Returns the label so that it can be coloured inside the call that adds it. A null colour keeps
// the label's own.
template <typename Label>
Label* coloured(Label* label, const Uint8* colour) {
  if (colour) std::copy(colour, colour + 3, label->colour);
  return label;
}

// Keeps the final slash: "a/b/c.txt" gives "a/b/", and a path without a slash gives an empty
// string.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

CGlance::CGlance(int x, int y, int zOrder, int width, int height) : CContainer(x, y, zOrder, width, height) {}

CGlance::~CGlance() {
  removeAllChildren();
  delete document_;
}

// Takes ownership and deletes the former document, unless the same one is passed again. The
// children still show the old content until prepare runs.
void CGlance::setDocument(CResultDocument* document) {
  if (document != document_) delete document_;
  document_ = document;
}

// Must run before children are made, because they read these fonts and colours. A style without a
// font falls back to a default one.
void CGlance::loadStyles() {
  const CStreamTheme& t = viewerSkin().stream;
  auto font = [](const CSkinFont& f, CFont* fallback) { return f.font ? f.font : fallback; };
  titleFont_ = font(t.glanceTitle, defaultBoldFont());
  titleColour_ = t.glanceTitle.colour.rgb;
  detailFont_ = font(t.glanceMetaData, defaultFont());
  detailColour_ = t.glanceMetaData.colour.rgb;
  summaryFont_ = font(t.glanceSummary, defaultFont());
  summaryColour_ = t.glanceSummary.colour.rgb;
  labelFont_ = font(t.glanceLabel, defaultBoldFont());
  labelColour_ = t.glanceLabel.colour.rgb;
}

void CGlance::createBackground() {
  if (background()) return;
  auto* background = new CColorBackground(250, 250, 250);
  background->style = CDecoration::kSolid;
  setBackground(background);
  setOwnsBackground(true);
}

void CGlance::prepare() {
  loadStyles();
  createBackground();
  // A document takes precedence over the stream, and with neither the panel stays empty.
  if (document_) {
    addDocument();
  } else if (stream_) {
    addSelectionList();
  }
  CContainer::prepare();
}

void CGlance::addSelectionList() {
  const std::vector<int>& selected = selection().selected;
  // The heading counts the whole selection, although at most kListedTitles entries are listed
  // below it.
  addChild(coloured(new CTextLabel(4, 4, 10, std::to_string(selected.size()) + " documents selected.", titleFont_),
                    titleColour_),
           true);
  int y = titleFont_->height() + 8;
  const size_t listed = std::min<size_t>(selected.size(), kListedTitles);
  for (size_t i = 0; i < listed; ++i) {
    std::unique_ptr<CResultDocument> document(stream_->getDocumentAt(selected[i]));
    // Documents that cannot be fetched are skipped before y moves on, so they leave no empty row.
    if (!document) continue;
    auto* icon = new CImageWidget(10, y, 10);
    icon->setImage(document->getIcon());
    addChild(icon, true);
    const std::string title = document->getTitle();
    CTextLabel* label = coloured(new CTextLabel(28, y, 10, title, detailFont_), detailColour_);
    // The label may be too narrow for the title, so the tooltip carries it whole.
    label->setTooltipText(title);
    addChild(label, true);
    y += detailFont_->height();
  }
}

void CGlance::onMouseEnter(CDirtyRegion* region) {
  CContainer::onMouseEnter(region);
  setZOrder(10);
  // The new z-order can change what covers what, so the whole panel is repainted, here and on
  // leaving.
  region->addCopy(getBounds());
}

void CGlance::onMouseLeave(CDirtyRegion* region) {
  CContainer::onMouseLeave(region);
  setZOrder(2000);
  region->addCopy(getBounds());
}

namespace {

// Owns the document until the view accepts the event. Once it is queued, the pointer is cleared so
// that the destructor does not delete what the receiver now holds. The card pointer is only passed
// on and never used here.
class CGlanceTask : public CDaemon {
 public:
  CGlanceTask(void* card, CResultDocument* document)
      : CDaemon("unnamed", true, false, false), card_(card), document_(document) {}
  ~CGlanceTask() override { delete document_; }

 protected:
  DWORD run() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (pushUserEvent(USER_EVENT_GLANCE_READY, 0, card_, document_, 0)) document_ = nullptr;
    return 0;
  }

 private:
  void* card_;
  CResultDocument* document_;
};

}  // namespace

void startGlanceTask(void* card, CResultDocument* document) {
  // The caller gives up the document in every case. If the thread does not start, deleting the
  // task deletes the document too; after a successful start the task is not touched here again.
  if (!document) return;
  auto* task = new CGlanceTask(card, document);
  if (task->start(nullptr, THREAD_PRIORITY_NORMAL) == 0) delete task;
}

void CDocumentGlance::setColours(const Uint8* background, const Uint8* border) {
  // Makes sure there is a background to colour. One that is not a CColorBackground is left as it
  // is.
  createBackground();
  if (auto* colour = dynamic_cast<CColorBackground*>(this->background())) {
    colour->setColour(background[0], background[1], background[2]);
    for (int i = 0; i < 3; ++i) colour->borderColour[i] = border[i];
  }
}

CDocumentGlance::CDocumentGlance(int x, int y, int zOrder, int width, int height)
    : CGlance(x, y, zOrder, width, height) {}

void CDocumentGlance::createBackground() {
  if (background()) return;
  const CStreamTheme& t = viewerSkin().stream;
  auto* background = new CColorBackground(t.glanceBackground.r(), t.glanceBackground.g(), t.glanceBackground.b());
  background->style = CDecoration::kSolid;
  for (int i = 0; i < 3; ++i) background->borderColour[i] = t.glanceBorder.rgb[i];
  setBackground(background);
  setOwnsBackground(true);
}

void CDocumentGlance::prepare() {
  // The children are removed first and the pointers to them cleared, since they would otherwise
  // dangle when setSize uses them. The cursor goes back to its start because prepare runs again
  // for each matching thumbnail event.
  removeAllChildren();
  titleLink_ = nullptr;
  summaryBox_ = nullptr;
  separator_ = nullptr;
  pathLink_ = nullptr;
  cursorX_ = cursorY_ = 5;
  // Stands in for the icon's size when the document has none, so the title still gets a left
  // indent.
  iconWidth_ = iconHeight_ = 10;
  CGlance::prepare();
}

// The order matters: the icon sets the title's left edge, the title's height sets the top of the
// thumbnail, the thumbnail's width sets the left edge of the details, and the summary fills what
// is left below them.
void CDocumentGlance::addDocument() {
  addIcon();
  addTitleLink();
  addThumbnail();
  addDetails();
  addSummary();
}

void CDocumentGlance::onClick(CMouseEvent* event, CDirtyRegion* region) {
  if (event->button != 3) {
    CGlance::onClick(event, region);
    return;
  }
  auto* point = new CPoint{event->x, event->y};
  if (HWND view = viewWindow()) {
    POINT p{point->x, point->y};
    ClientToScreen(view, &p);
    point->x = p.x;
    point->y = p.y;
  }
  // The null widget tells that the menu was not asked for on a card. The point goes with the event
  // and is deleted here only if queueing fails.
  if (!pushUserEvent(USER_EVENT_CONTEXT_MENU, 0, nullptr, point, 0)) delete point;
}

void CDocumentGlance::onUserEvent(CUserEvent* event, CDirtyRegion* region) {
  // The tag has to hold the document's index for this to match. The panel is then rebuilt so that
  // it fetches the thumbnail again; the event's payload is left to others.
  if (event->code != USER_EVENT_THUMBNAIL_READY || event->value != getTag()) return;
  prepare();
  region->addCopy(getBounds());
}

// Adjusts the kept children to the new size. Before prepare has run their pointers are null and
// are skipped.
void CDocumentGlance::setSize(int width, int height) {
  CGlance::setSize(width, height);
  layoutTitle();
  layoutSummary();
  if (pathLink_) pathLink_->setMaxWidth(width - pathValueX_);
}

void CDocumentGlance::layoutTitle() {
  if (!titleLink_) return;
  titleLink_->setSize(width() - titleX_ - 4, 34);
  titleLink_->prepare();
}

void CDocumentGlance::layoutSummary() {
  if (summaryBox_) {
    // At least 1 pixel high, even if the details already reach the bottom: a height of 200 with
    // the summary at 195 would give -5.
    summaryBox_->setSize(width() - summaryX_ - 2, std::max(height() - summaryY_ - 10, 1));
    summaryBox_->prepare();
  }
  if (separator_) separator_->setSize(std::max(width() - summaryX_ - 7, 1), 1);
}

void CDocumentGlance::addThumbnail() {
  const int thumbnailY = cursorY_;
  auto* thumbnail = new CFramedImage(1, 5, thumbnailY, 5, document_->getThumbnail());
  addChild(thumbnail, true);
  // Sets the cursor anew instead of adding, because the thumbnail starts at the left edge under
  // the icon. A frame 100 wide puts the details at 115. The vertical cursor stays, so they start
  // level with its top.
  cursorX_ = 5 + thumbnail->width() + 10;
}

void CDocumentGlance::addIcon() {
  if (SDL_Surface* icon = document_->getIcon()) {
    iconWidth_ = icon->w;
    iconHeight_ = icon->h;
    // Centres the icon roughly on the first title line: one 16 high at cursor 5 lands at 6.
    auto* widget = new CImageWidget(cursorX_, cursorY_ + iconHeight_ / 2 - 7, 10);
    widget->setImage(icon);
    widget->setTooltipText(document_->getContentType());
    addChild(widget, true);
  }
  cursorX_ += iconWidth_ + 2;
}

void CDocumentGlance::addTitleLink() {
  // Kept for layoutTitle, since the cursor moves on afterwards.
  titleX_ = cursorX_;
  titleY_ = cursorY_;
  auto* title = new CLinkBox(document_->fileLink("file"), cursorX_, cursorY_, 10, width() - cursorX_ - 4,
                             2 * titleFont_->height() + 4, document_->getTitle());
  title->setFont(titleFont_);
  title->setMargins(1, 1, 1, 1);
  const CSkinColour& link = viewerSkin().stream.glanceLink;
  title->setHoverColour(link.r(), link.g(), link.b());
  title->setColour(titleColour_[0], titleColour_[1], titleColour_[2]);
  addChild(title, true);
  titleLink_ = title;
  // Reserves two lines even for a short title, so what follows starts at the same height.
  cursorY_ += 2 * titleFont_->height();
}

std::string CDocumentGlance::creationDate() const {
  return formatDate(parseIsoDateTime(document_->getCreationTime()), "%c");
}

void CDocumentGlance::addDetailLine(const std::string& label, const std::string& value, int lines,
                                    const std::string& target) {
  // The taller of the two fonts sets the row, so that neither label nor value runs into the next
  // one.
  const int rowHeight = std::max(labelFont_->height(), detailFont_->height());
  addChild(coloured(new CTextLabel(cursorX_, cursorY_, 10, label, labelFont_), labelColour_), true);
  const int x = cursorX_ + labelColumnWidth_;
  // A target makes the value a link whatever the line count. Otherwise one line gives a label and
  // several give a text box.
  if (!target.empty()) {
    auto* link = coloured(new CLinkLabel(target, x, cursorY_, 10, value, detailFont_), detailColour_);
    const CSkinColour& hover = viewerSkin().stream.glanceLink;
    link->setHoverColour(hover.r(), hover.g(), hover.b());
    link->setTooltipText(target);
    addChild(link, true);
  } else if (lines != 1) {
    auto* box = new CTextBox(x, cursorY_, 10, width() - x - 4, lines * detailFont_->height(), value);
    box->setFont(detailFont_);
    box->setColour(detailColour_[0], detailColour_[1], detailColour_[2]);
    box->setMargins(0, 0, 0, 0);
    box->setTooltipText(value);
    addChild(box, true);
    // A box moves the cursor by its own height, not by one row: 3 lines of a 14 pixel font take
    // 42.
    cursorY_ += lines * detailFont_->height();
    return;
  } else {
    CTextLabel* text = coloured(new CTextLabel(x, cursorY_, 10, value, detailFont_), detailColour_);
    text->setTooltipText(value);
    addChild(text, true);
  }
  cursorY_ += rowHeight;
}

void CDocumentGlance::addDetails() {
  // The first matching kind wins, and anything else is shown as a file.
  if (document_->isMail()) {
    addMailDetails();
  } else if (document_->isFeedItem()) {
    addFeedDetails();
  } else if (document_->isPimItem()) {
    addPimDetails();
  } else {
    addFileDetails();
  }
}

void CDocumentGlance::addFileDetails() {
  const std::string path = document_->getPath();
  const std::string folder = folderOf(path);
  const int rowHeight = std::max(labelFont_->height(), detailFont_->height());
  addChild(coloured(new CTextLabel(cursorX_, cursorY_, 10, "Path: ", labelFont_), labelColour_), true);
  const int x = cursorX_ + labelColumnWidth_;
  // Built here and not through addDetailLine because it needs a width limit, which shortens a long
  // folder, and because setSize must reach it later to adjust that limit.
  auto* link = coloured(new CLinkLabel(document_->fileLink("explore"), x, cursorY_, 10, folder, detailFont_, width() - x),
                        detailColour_);
  link->pathEllipsis = true;
  link->setTooltipText(folder);
  addChild(link, true);
  pathLink_ = link;
  pathValueX_ = x;
  cursorY_ += rowHeight;
  addDetailLine("Size: ", document_->getSizeText());
  addDetailLine("Date: ", creationDate());
  addDetailLine("Type: ", document_->getContentType());
}

void CDocumentGlance::addMailDetails() {
  addDetailLine("Size: ", document_->getSizeText());
  addDetailLine("Date: ", creationDate());
  addDetailLine("Type: ", "Email");
  if (document_->isSentMail()) {
    addDetailLine("To: ", document_->getAttribute("to"));
  } else {
    addDetailLine("From: ", document_->getAttribute("from"));
  }
}

void CDocumentGlance::addFeedDetails() {
  addDetailLine("Size: ", document_->getSizeText());
  addDetailLine("Date: ", creationDate());
  addDetailLine("Feed: ", document_->getAttribute("from"));
  // Only a web address read from the local stub, never fetched.
  const std::string link = document_->feedItemLink();
  if (!link.empty()) addDetailLine("Link: ", "CLICK HERE for more information", 1, link);
}

void CDocumentGlance::addPimDetails() {
  const CPimDetails& d = document_->details;
  // Leaves out the row when the value is empty and tells whether one was added.
  auto line = [&](const char* label, const std::string& value, int lines = 1, const std::string& target = {}) {
    if (value.empty()) return false;
    addDetailLine(label, value, lines, target);
    return true;
  };
  if (document_->isTask()) {
    // The column width must be set before the first row, as addDetailLine places each value by it.
    labelColumnWidth_ = 70;
    line("Status: ", d.status);
    line("Priority: ", d.priority);
    line("Due Date: ", d.dueDate);
    line("Start Date: ", d.startDate);
  } else if (document_->isEvent()) {
    labelColumnWidth_ = 65;
    line("Location: ", d.location);
    addDetailLine("Date: ", creationDate());
  } else if (document_->isContact()) {
    labelColumnWidth_ = 92;
    bool any = false;
    // The |= form matters: it calls line every time, while a short-circuiting || would stop after
    // the first row shown.
    any |= line("Job Title: ", d.jobTitle);
    any |= line("Company: ", d.companyName);
    // One line more than there are line feeds, so an address with two of them gets a box of 3
    // lines.
    any |= line("Address: ", d.mailingAddress, int(std::count(d.mailingAddress.begin(), d.mailingAddress.end(), '\n')) + 1);
    any |= line("Email Address: ", d.email1, 1, d.email1.empty() ? std::string() : QOR::mailtoUrl(d.email1));
    any |= line("Work Phone: ", d.businessPhone);
    any |= line("Work Fax: ", d.businessFax);
    any |= line("Home Phone: ", d.homePhone);
    any |= line("Mobile Phone: ", d.mobilePhone);
    // If no link target comes back, addDetailLine shows the address as plain text.
    any |= line("Web Address: ", d.webPage, 1, dataLinkTarget(d.webPage));
    if (!any) addDetailLine("Note: ", "No further information.");
  }
}

void CDocumentGlance::addSummary() {
  // A container one pixel high whose background forms the rule; the text starts right below it.
  auto* separator = new CContainer(cursorX_, cursorY_ + 1, 10, std::max(width() - cursorX_ - 7, 1), 1);
  auto* line = new CColorBackground(255, 255, 255);
  line->style = CDecoration::kSolid;
  separator->setBackground(line);
  separator->setOwnsBackground(true);
  addChild(separator, true);
  separator_ = separator;
  // Saved for layoutSummary, which keeps the left and top edges and changes only the sizes.
  summaryX_ = cursorX_;
  summaryY_ = cursorY_;
  const int summaryY = cursorY_;
  auto* summary = new CTextBox(cursorX_, cursorY_ + 2, 10, width() - cursorX_ - 2,
                               std::max(height() - summaryY - 3, 1), document_->getSummary());
  summary->setMargins(0, 0, 0, 0);
  summary->setFont(summaryFont_);
  summary->setColour(summaryColour_[0], summaryColour_[1], summaryColour_[2]);
  addChild(summary, true);
  summaryBox_ = summary;
  // Ends up at the panel's height plus 2, as summaryY is the cursor's old value: the summary uses
  // up all the remaining room.
  cursorY_ += height() - summaryY + 2;
}
