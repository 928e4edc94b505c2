#include "visualview/views/timeheader.h"

#include "visualview/host/resultstream.h"
#include "visualview/host/selection.h"
#include "visualview/host/utilities.h"
#include "visualview/toolkit/fonts.h"
#include "visualview/toolkit/textwidgets.h"
#include "visualview/toolkit/viewerskin.h"

CTimeHeader::CTimeHeader(int x, int y, int zOrder, int width, int height)
    : CContainer(x, y, zOrder, width, height) {}

void CTimeHeader::setText(const std::string& text) {
  text_ = text;
  removeAllChildren();
  link_ = false;
  CDocumentStream* stream = currentStream();
  if (!stream) return;
  const CSkinFont& caption = viewerSkin().stream.navigationCaption;
  CFont* font = caption.font ? caption.font : defaultBoldFont();
  CTextLabel* label;
  if (stream->sortField == "creation-time" && stream->sortDescending) {
    label = new CLinkLabel("qevent://USER_EVENT_SHOW_TIME_NAVIGATOR", 2, 2, 0, text, font);
    label->setTooltipText("Click here to navigate to a specific date!");
    link_ = true;
  } else {
    label = new CTextLabel(2, 2, 0, text, font);
  }
  for (int i = 0; i < 3; ++i) label->colour[i] = caption.colour.rgb[i];
  label->setHAlign(3);
  label->prepare();
  addChild(label, true);
  label->align(width(), height());
}

std::string formatLongDate(const std::string& isoDateTime) {
  // The long form the locale gives its dates in letters.
  return formatDate(parseIsoDateTime(isoDateTime), "%A, %B %d, %Y");
}
