#include "visualview/views/tableglance.h"

#include "visualview/host/commands.h"
#include "visualview/host/documents.h"
#include "visualview/host/documentstate.h"
#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/utilities.h"
#include "visualview/toolkit/animation.h"
#include "visualview/toolkit/buttons.h"
#include "visualview/toolkit/decoration.h"
#include "visualview/toolkit/dirtyregion.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"
#include "runtime/mailto.h"

#include <algorithm>
#include <memory>

namespace {

std::function<uint32_t()>& glanceClock() {
  static std::function<uint32_t()> clock = [] { return SDL_GetTicks(); };
  return clock;
}

CFont* fontOf(const CSkinFont& font, CFont* fallback) { return font.font ? font.font : fallback; }

template <typename Label>
Label* coloured(Label* label, const CSkinColour& colour) {
  std::copy(colour.rgb, colour.rgb + 3, label->colour);
  return label;
}

// The folder of a path, without its last separator unless it is the root.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string dateOf(CResultDocument& document, const char* format) {
  return formatDate(parseIsoDateTime(document.getCreationTime()), format);
}

}  // namespace

void CTableGlance::setClock(std::function<uint32_t()> clock) {
  glanceClock() = clock ? std::move(clock) : [] { return SDL_GetTicks(); };
}

CTableGlance::CTableGlance(int x, int y, int zOrder, int width, int height)
    : CContainer(x, y, zOrder, width, height) {
  const CTabularTheme& t = viewerSkin().tabular;
  auto* fill = new CColorBackground(t.glanceBackground.r(), t.glanceBackground.g(), t.glanceBackground.b());
  fill->style = CDecoration::kSolid;
  fill->borderWidth = 1;
  std::copy(t.glanceBorder.rgb, t.glanceBorder.rgb + 3, fill->borderColour);
  setBackground(fill);
  setOwnsBackground(true);
}

CTableGlance::~CTableGlance() {
  cancelWorker();
  // A revert still pending would keep the heartbeat ticking for good.
  cancelRevert();
  removeAllChildren();
}

void CTableGlance::workerFinished() { worker_ = nullptr; }

void CTableGlance::cancelWorker() { CThumbnailWorker::cancelWorker(&worker_); }

void CTableGlance::cancelRevert() {
  if (!revertPending_) return;
  revertPending_ = false;
  revertAt_ = 0;
  --animationCount();
}

void CTableGlance::clearShown() {
  // The picture of a document no longer shown would be dropped anyway.
  cancelWorker();
  removeAllChildren();
  thumbnail_ = nullptr;
}

void CTableGlance::addSeparator() {
  auto* line = new CContainer(10, cursorY_, 50, std::max(width() - 15, 1), 1);
  const CSkinColour& c = viewerSkin().tabular.glanceMetaData.colour;
  auto* fill = new CColorBackground(c.r(), c.g(), c.b());
  fill->style = CDecoration::kSolid;
  std::copy(c.rgb, c.rgb + 3, fill->borderColour);
  line->setBackground(fill);
  addChild(line, true);
}

void CTableGlance::showDocument(CResultDocument* document, int index) {
  clearShown();
  shownIndex_ = index;
  showingDocument_ = true;
  if (!document) return;
  const CTabularTheme& t = viewerSkin().tabular;
  leftX_ = 10;
  cursorY_ = 2;
  auto* icon = new CImageWidget(2, 2, 50);
  icon->setImage(document->getIcon());
  addChild(icon, true);
  CFont* titleFont = fontOf(t.glanceTitle, defaultBoldFont());
  const std::string title = document->getTitle();
  auto* link = coloured(new CLinkLabel(document->fileLink("file"), 19, 2, 50, title, titleFont,
                                       std::max(width() - 20, 1)),
                        t.glanceTitle.colour);
  link->setHoverColour(t.glanceLink.r(), t.glanceLink.g(), t.glanceLink.b());
  link->setTooltipText(title);
  link->prepare();
  addChild(link, true);
  cursorY_ += titleFont->height() + 4;

  auto* worker = new CDocumentStateWorker(*document, index, 200, 200);
  worker_ = worker;
  worker->setListener(this);
  if (worker->start(nullptr, THREAD_PRIORITY_NORMAL) == 0) {
    worker_ = nullptr;
    delete worker;
  }
  thumbnailY_ = cursorY_;
  cursorY_ += 3;
  addSeparator();
  cursorY_ += 5;
  addDetails(*document);
  cursorY_ += 5;
  addSeparator();
  cursorY_ += 5;
  auto* summary = new CTextBox(10, cursorY_, 50, std::max(width() - 12, 1), std::max(100, height() - cursorY_ - 4),
                               document->getSummary());
  summary->setFont(fontOf(t.glanceSummary, defaultFont()));
  summary->setColour(t.glanceSummary.colour.r(), t.glanceSummary.colour.g(), t.glanceSummary.colour.b());
  summary->prepare();
  addChild(summary, true);
}

void CTableGlance::addDetail(const std::string& label, const std::string& value, int lines, bool isLink,
                             const std::string& linkTarget, const std::string& tooltip, int maxWidth) {
  const CTabularTheme& t = viewerSkin().tabular;
  CFont* labelFont = fontOf(t.glanceLabel, defaultBoldFont());
  CFont* valueFont = fontOf(t.glanceMetaData, defaultFont());
  auto* name = coloured(new CTextLabel(leftX_, cursorY_, 50, label, labelFont), t.glanceLabel.colour);
  name->prepare();
  addChild(name, true);
  const int x = leftX_ + labelWidth_;
  int advance = valueFont->height();
  if (isLink) {
    auto* link = coloured(new CLinkLabel(linkTarget, x, cursorY_, 50, value, valueFont, maxWidth > 0 ? maxWidth : -1),
                          t.glanceMetaData.colour);
    link->pathEllipsis = maxWidth > 0;
    link->setHoverColour(t.glanceLink.r(), t.glanceLink.g(), t.glanceLink.b());
    link->setTooltipText(tooltip.empty() ? linkTarget : tooltip);
    link->prepare();
    addChild(link, true);
  } else if (lines <= 1) {
    auto* text = coloured(new CTextLabel(x, cursorY_, 50, value, valueFont), t.glanceMetaData.colour);
    text->setTooltipText(value);
    text->prepare();
    addChild(text, true);
  } else {
    advance = lines * valueFont->height();
    auto* box = new CTextBox(x, cursorY_, 10, std::max(width() - (labelWidth_ + leftX_ + 4), 1), advance, value);
    box->setFont(valueFont);
    box->setColour(t.glanceMetaData.colour.r(), t.glanceMetaData.colour.g(), t.glanceMetaData.colour.b());
    box->setMargins(0, 0, 0, 0);
    box->setTooltipText(value);
    box->prepare();
    addChild(box, true);
  }
  cursorY_ += advance;
}

void CTableGlance::addDetails(CResultDocument& document) {
  auto line = [&](const char* label, const std::string& value) { addDetail(label, value, 1, false, {}, {}, 0); };
  if (document.isMail()) {
    labelWidth_ = 40;
    line("Size: ", document.getSizeText());
    line("Date: ", dateOf(document, "%x %X"));
    line("Type: ", "Email");
    if (document.isSentMail()) {
      line("To: ", document.getAttribute("to"));
    } else {
      line("From: ", document.getAttribute("from"));
    }
  } else if (document.isPimItem()) {
    const CPimDetails& d = document.details;
    auto some = [&](const char* label, const std::string& value) {
      if (value.empty()) return false;
      line(label, value);
      return true;
    };
    if (document.isTask()) {
      labelWidth_ = 70;
      some("Status: ", d.status);
      some("Priority: ", d.priority);
      some("Due Date: ", d.dueDate);
      some("Start Date: ", d.startDate);
    } else if (document.isEvent()) {
      labelWidth_ = 65;
      some("Location: ", d.location);
      line("Date: ", dateOf(document, "%c"));
    } else if (document.isContact()) {
      labelWidth_ = 92;
      bool any = false;
      any |= some("Job Title: ", d.jobTitle);
      any |= some("Company: ", d.companyName);
      if (!d.mailingAddress.empty()) {
        const int lines = int(std::count(d.mailingAddress.begin(), d.mailingAddress.end(), '\n')) + 1;
        addDetail("Address: ", d.mailingAddress, lines, false, {}, {}, 0);
        any = true;
      }
      if (!d.email1.empty()) {
        addDetail("Email Address: ", d.email1, 1, true, QOR::mailtoUrl(d.email1), {}, 0);
        any = true;
      }
      any |= some("Work Phone: ", d.businessPhone);
      any |= some("Work Fax: ", d.businessFax);
      any |= some("Home Phone: ", d.homePhone);
      any |= some("Mobile Phone: ", d.mobilePhone);
      if (!d.webPage.empty()) {
        const std::string target = dataLinkTarget(d.webPage);
        addDetail("Web Address: ", d.webPage, 1, !target.empty(), target, {}, 0);
        any = true;
      }
      if (!any) line("Note: ", "No further information.");
    }
  } else if (document.isFeedItem()) {
    labelWidth_ = 40;
    line("Size: ", document.getSizeText());
    line("Date: ", dateOf(document, "%x %X"));
    line("Feed: ", document.getAttribute("from"));
    // Read from the local stub only; never fetched.
    const std::string link = document.feedItemLink();
    if (!link.empty()) addDetail("Link: ", "CLICK HERE for more information", 1, true, link, {}, 0);
  } else {
    labelWidth_ = 40;
    const std::string path = document.getPath();
    const std::string folder = folderOf(path);
    addDetail("Path: ", folder, 1, true, document.fileLink("explore"), folder, width() - 50);
    line("Size: ", document.getSizeText());
    line("Date: ", dateOf(document, "%x %X"));
    line("Type: ", document.getContentType());
  }
}

void CTableGlance::showSelection(CDocumentStream* stream) {
  const std::vector<int>& selected = selection().selected;
  if (selected.empty() || !stream) {
    clearShown();
    showingDocument_ = false;
    shownIndex_ = -1;
    return;
  }
  if (selected.size() == 1) {
    std::unique_ptr<CResultDocument> document(stream->getDocumentAt(selected[0]));
    showDocument(document.get(), selected[0]);
    return;
  }
  showingDocument_ = false;
  shownIndex_ = -1;
  clearShown();
  const CTabularTheme& t = viewerSkin().tabular;
  CFont* titleFont = fontOf(t.glanceTitle, defaultBoldFont());
  CFont* valueFont = fontOf(t.glanceMetaData, defaultFont());
  auto* heading = coloured(
      new CTextLabel(4, 4, 10, std::to_string(selected.size()) + " documents selected.", titleFont),
      t.glanceTitle.colour);
  heading->prepare();
  addChild(heading, true);
  int y = titleFont->height() + 8;
  const size_t listed = std::min<size_t>(selected.size(), kListedTitles);
  for (size_t i = 0; i < listed; ++i) {
    std::unique_ptr<CResultDocument> document(stream->getDocumentAt(selected[i]));
    if (!document) continue;
    auto* icon = new CImageWidget(10, y, 10);
    icon->setImage(document->getIcon());
    icon->setTooltipText(document->getContentType());
    addChild(icon, true);
    const std::string title = document->getTitle();
    auto* label = coloured(new CTextLabel(28, y, 10, title, valueFont), t.glanceMetaData.colour);
    label->setTooltipText(title);
    label->prepare();
    addChild(label, true);
    y += valueFont->height();
  }
}

void CTableGlance::setThumbnail(CThumbnailResult* result) {
  if (!showingDocument_) {
    if (result->picture) SDL_FreeSurface(result->picture);
    result->picture = nullptr;
    return;
  }
  auto* framed = new CFramedImage(1, 0, 0, 50);
  framed->setImage(result->picture);
  result->picture = nullptr;
  framed->moveTo((width() - framed->width()) / 2, thumbnailY_);
  int shift = framed->height();
  if (thumbnail_) {
    shift = framed->height() - thumbnail_->height();
    removeChild(thumbnail_);
  }
  thumbnail_ = framed;
  if (shift != 0) {
    for (int i = 0; i < childCount(); ++i) {
      CWidget* child = childAt(i);
      if (child && child->homeY() > thumbnailY_) child->translate(0, shift);
    }
  }
  addChild(framed, true);
}

void CTableGlance::onUserEvent(CUserEvent* event, CDirtyRegion* region) {
  switch (event->code) {
    case USER_EVENT_TABLE_GLANCE:
      if (event->value == 0) {
        showSelection(currentStream());
        region->addCopy(getBounds());
      } else if (event->value == 2) {
        cancelRevert();
        CDocumentStream* stream = currentStream();
        std::unique_ptr<CResultDocument> document(stream ? stream->getDocumentAt(int(event->value2)) : nullptr);
        if (document) {
          showDocument(document.get(), int(event->value2));
          region->addCopy(getBounds());
        }
      } else if (event->value == 3) {
        revertAt_ = glanceClock()() + kRevertDelayMs;
        if (!revertPending_) {
          // Ticks keep coming while the revert waits.
          ++animationCount();
          revertPending_ = true;
        }
      }
      break;
    case USER_EVENT_NEW_STREAM:
      cancelRevert();
      clearShown();
      showingDocument_ = false;
      shownIndex_ = -1;
      region->addCopy(getBounds());
      break;
    case USER_EVENT_STREAM_CHANGED:
      showSelection(event->payload ? static_cast<CDocumentStream*>(event->payload) : currentStream());
      region->addCopy(getBounds());
      break;
    case USER_EVENT_THUMBNAIL_READY: {
      auto* result = static_cast<CThumbnailResult*>(event->payload);
      if (!result) break;
      if (result->scaled) SDL_FreeSurface(result->scaled);
      result->scaled = nullptr;
      if (event->value == shownIndex_) {
        setThumbnail(result);
        region->addCopy(getBounds());
      } else if (result->picture) {
        SDL_FreeSurface(result->picture);
        result->picture = nullptr;
      }
      result->taken = true;
      break;
    }
    default:
      break;
  }
  CContainer::onUserEvent(event, region);
}

void CTableGlance::onTick(int* tick, CDirtyRegion* region) {
  if (revertPending_ && glanceClock()() >= revertAt_) {
    cancelRevert();
    showSelection(currentStream());
    region->addCopy(getBounds());
  }
  CContainer::onTick(tick, region);
}
