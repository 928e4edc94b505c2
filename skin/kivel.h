// The skin library: a skin folder's description ("skin.xml"), its bitmap
// resources with their named segments, and the exceptions of the library.
//
// Skins live in "share/lumora/skins" of the installation; every program
// asks `getSkinsFolder` and `getSkinFolder` and never builds the path
// itself. Bitmap locations are relative to the skin's folder; a backslash
// in them is read as "/". A location that is absolute, holds "..", or
// resolves (through links) outside the skin's folder is refused with
// `CKivelIOException`, as is a skin name that holds a separator or "..".
//
// A skin and everything made from it belong to the thread that owns the
// skinned windows; there are no locks.
#pragma once

#include "platform/ui/wingdi.h"
#include "platform/xml/msxml.h"
#include "runtime/logger.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kivels {

// Thrown by value; only the type tells what failed.
class CKivelException {
 public:
  virtual ~CKivelException() = default;
};
class CKivelParseException : public CKivelException {};
class CKivelIOException : public CKivelException {};
class CKivelNotImplementedException : public CKivelException {};
class CKivelPrepareException : public CKivelException {};

class CKivel;
class CKivelElement;
class CKivelComponentSet;

// Red, green and blue bytes.
struct CKivelColor {
  BYTE red = 0, green = 0, blue = 0;
  COLORREF ref() const { return RGB(red, green, blue); }
  bool operator==(const CKivelColor&) const = default;
};

// One named rectangle of a resource bitmap; the sign flags say which edges
// were written with a minus sign (drawing uses the rectangle only).
class CKivelBitmapSegment : public RECT {
 public:
  CKivelBitmapSegment() = default;
  CKivelBitmapSegment(const CKivelBitmapSegment&) = default;
  CKivelBitmapSegment& operator=(const CKivelBitmapSegment&) = default;
  virtual ~CKivelBitmapSegment() = default;
  // Reads "name" and the "area" child (left, right, top, bottom).
  void load(const MSXML2::IXMLDOMNodePtr& node);

  std::string name;
  int leftSign = 1, topSign = 1, rightSign = 1, bottomSign = 1;
};

class CKivelResource {
 public:
  explicit CKivelResource(CKivel* skin) : skin_(skin) {}
  CKivelResource(const CKivelResource&) = delete;
  CKivelResource& operator=(const CKivelResource&) = delete;
  virtual ~CKivelResource();
  // Reads the bitmap once; CKivelIOException when it cannot, and the next
  // call tries again.
  virtual void loadBitmap();
  virtual std::string getName() const { return name_; }
  // With "/" separators.
  virtual std::string getLocation() const { return location_; }
  virtual void load(const MSXML2::IXMLDOMNodePtr& node);

  // A copy; an unknown name enters an empty segment under that name.
  CKivelBitmapSegment getSegment(const std::string& name);
  bool hasSegment(const std::string& name) const { return segments_.count(name) != 0; }
  HBITMAP getBitmap() const { return bitmap_; }
  CKivelColor getTransparencyColor() const { return transparency_; }
  bool isLoaded() const { return loaded_; }

 private:
  CKivel* skin_;
  std::string name_, location_;
  std::map<std::string, CKivelBitmapSegment> segments_;
  CKivelColor transparency_;
  HBITMAP bitmap_ = nullptr;
  bool loaded_ = false;
};

class CKivel {
 public:
  // `skinsFolder` empty: the installation's "share/lumora/skins".
  explicit CKivel(const std::string& skinsFolder = {});
  CKivel(const CKivel&) = delete;
  CKivel& operator=(const CKivel&) = delete;

  virtual std::string getSkinsFolder() const { return skinsFolder_; }
  virtual std::string getSkinFolder() const { return skinFolder_; }
  // Made and prepared on first request, then kept; null when the
  // description has none. Parse errors as CKivelParseException, preparing
  // errors as CKivelException.
  virtual CKivelComponentSet* getComponentSet(const std::string& name);
  // With its bitmap read; null for an unknown name; CKivelIOException when
  // the bitmap cannot be read.
  virtual CKivelResource* getResource(const std::string& name);
  // A new element (the caller owns it), or null on any failure.
  virtual CKivelElement* createControl(const std::string& name);
  virtual CSimpleLogger* getLogger() { return &logger_; }
  virtual ~CKivel();

  // True when the description was read. Another load that succeeds drops
  // the components, resources and controls of the skin before (hosts
  // unbind their windows first); one that fails, by answer or exception,
  // keeps the skin before whole.
  bool load(const std::string& name);
  bool isLoaded() const { return loaded_; }
  std::string getName() const { return name_; }
  MSXML2::IXMLDOMDocument2Ptr getDocument() const { return document_; }
  // The control definition of that name, or null.
  MSXML2::IXMLDOMElementPtr getControlDefinition(const std::string& name) const;

  // The installation's skins folder.
  static std::string defaultSkinsFolder();

 private:
  void clear();
  void loadControlsAndResources();

  bool loaded_ = false;
  MSXML2::IXMLDOMDocument2Ptr document_;
  std::map<std::string, std::unique_ptr<CKivelComponentSet>> components_;
  std::map<std::string, std::unique_ptr<CKivelResource>> resources_;
  std::map<std::string, MSXML2::IXMLDOMElementPtr> controls_;
  std::string name_, skinsFolder_, skinFolder_;
  CSimpleLogger logger_;
};

// What hosts hold.
class CKivelWrapper {
 public:
  explicit CKivelWrapper(const std::string& skinsFolder = {}) : m_skin(skinsFolder) {}
  CKivel m_skin;
};

// ---- reading the description (shared by the library's classes)
namespace detail {
// The attribute's text, or nothing when the node has none.
bool attribute(const MSXML2::IXMLDOMNodePtr& node, const std::string& name, std::string* value);
// The attribute's text; CKivelParseException when it is missing.
std::string requiredAttribute(const MSXML2::IXMLDOMNodePtr& node, const std::string& name);
// The text of the node selected by `xpath`, or nothing.
bool selectedText(const MSXML2::IXMLDOMNodePtr& node, const std::string& xpath, std::string* value);
// A leading decimal integer: blanks, a sign, digits; no digits give 0.
int leadingInt(const std::string& text);
// The numbers of "r,g,b": runs of commas are one separator, empty pieces
// do not exist.
std::vector<int> colourPieces(const std::string& text);
bool equalsNoCase(const std::string& a, const char* b);
}  // namespace detail

}  // namespace Kivels
