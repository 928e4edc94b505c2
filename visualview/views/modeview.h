// The views of the three modes (stream, thumbnail, tabular) as the main
// frame holds them: a container over the whole frame with the mode's
// background from the skin, which keeps the document stream it was given
// and gives it up when the mode changes.
#pragma once

#include "visualview/toolkit/container.h"
#include "platform/win/msgloop.h"
#include "visualview/toolkit/viewerskin.h"

class CDocumentStream;
class CImageBackground;

class CModeView : public CContainer {
 public:
  ~CModeView() override;

  // The stream the view holds (the caller's reference), or null; the view
  // holds none afterwards.
  virtual CDocumentStream* releaseStream();
  void setSize(int width, int height) override;
  void onUserEvent(CUserEvent* event, CDirtyRegion* region) override;

  SkinViewMode mode() const { return mode_; }
  CDocumentStream* stream() const { return stream_; }

 protected:
  CModeView(int x, int y, int zOrder, int width, int height, SkinViewMode mode, SDL_Surface* picture,
            const std::string& backgroundMode);
  // A new stream to show (the view takes a reference of its own).
  virtual void setStream(CDocumentStream* stream);
  // After the desktop's "Delete": the selected documents whose files are
  // gone leave the stream, highest index first, and the host hears of it
  // (10102, lParam `keyWindow`: the host window after the Delete key).
  void removeDeletedDocuments(HWND keyWindow, CDirtyRegion* region);
  // The stream lost documents: what the view shows of it is made anew.
  virtual void documentsRemoved(CDirtyRegion*) {}

 private:
  SkinViewMode mode_;
  CDocumentStream* stream_ = nullptr;
};

// User event 18 from `source` (a document widget, or null) for the point
// (`clientX`, `clientY`) of the view window, in screen coordinates.
void postContextMenuEvent(void* source, int clientX, int clientY);
// The menu key without a document widget in view: the menu at the pointer.
void postContextMenuAtPointer();

// The view of a mode value ("thumbnail", "tabular", anything else the stream).
CModeView* createModeView(SkinViewMode mode, int width, int height);
SkinViewMode modeOfSetting(const std::string& value);
const char* settingOfMode(SkinViewMode mode);
