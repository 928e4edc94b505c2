/*
 * Runs two settings pages, one for the document view and one for skins, over small helpers that
 * read and write settings by XPath. Each page loads its settings in onInitDialog and keeps the
 * opening values there, so that its save can tell whether to write a dirty mark of true or false.
 * On the View page the fields go to the controls in onSetActive and come back in onKillActive;
 * updateConfiguration writes only the fields, so edits reach the settings only after onKillActive
 * has run. The Skins page instead reads its controls directly in onApply, and its onKillActive
 * hands the check box state to the View page.
 */
#include "admin/settings/viewpages.h"

#include "admin/settings/listview.h"
#include "admin/settings/pagebox.h"
#include "platform/ui/cursor.h"
#include "platform/com/com.h"
#include "platform/ui/commdlg.h"
#include "platform/win/folders.h"
#include "runtime/files.h"
#include "skin/kivel.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

namespace {

namespace fs = std::filesystem;

// These limits serve both the up-down control's range and the check in onKillActive, so the arrows
// and typed numbers obey the same bounds.
constexpr int kFewestCards = 10;
constexpr int kMostCards = 50;
// The filter is a label and a pattern list, each ended by a null. The literal's own terminator
// supplies the second null that closes the whole list.
constexpr char kPictureFilter[] = "Background image files(*.jpg,*.gif,*.bmp)\0*.jpg;*.gif;*.bmp\0";

// Guards gChooser, which setPictureChooser replaces and choosePicture copies.
std::mutex gChooserMutex;
CViewPage::PictureChooser gChooser;

// Both page constructors call this, so the templates exist before either dialog is created. The
// static initializer runs its body once, even when pages are built on several threads.
void registerTemplates() {
  static const bool registered = [] {
    DialogTemplate view;
    view.title = "View";
    view.style = WS_CHILD | DS_CONTROL;
    view.cx = 280;
    view.cy = 196;
    // WS_GROUP on the default-picture and tiled buttons starts two separate radio groups. Without
    // the second one, clicking Tiled would clear the choice between default and custom picture.
    view.items = {
        {"Static", IDC_STATIC,
         "These settings determine how documents are displayed in Brevimark Lumora.  Please note that the "
         "application window will automatically restart after you click \"OK.\"",
         0, 7, 7, 266, 18},
        {"Button", IDC_STATIC, "Stream View Background Image", BS_GROUPBOX, 7, 30, 266, 92},
        {"Button", CViewPage::kDefaultPicture, "Use &default background image.",
         BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 14, 42, 200, 10},
        {"Button", CViewPage::kCustomPicture, "Use &custom background image:", BS_AUTORADIOBUTTON, 14, 56, 200,
         10},
        {"Edit", CViewPage::kPicturePath, "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 26, 70, 186, 12},
        {"Button", CViewPage::kBrowse, "&Browse...", BS_PUSHBUTTON | WS_TABSTOP, 216, 69, 50, 14},
        {"Button", CViewPage::kTiled, "T&iled", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 26, 90, 60, 10},
        {"Button", CViewPage::kStretched, "&Stretched", BS_AUTORADIOBUTTON, 26, 104, 60, 10},
        {"Button", IDC_STATIC, "Document Display", BS_GROUPBOX, 7, 128, 266, 60},
        {"Button", CViewPage::kTransparent, "Enable transparancy effect when mouse is over a card",
         BS_AUTOCHECKBOX | WS_TABSTOP, 14, 140, 252, 10},
        {"Static", IDC_STATIC, "Number of cards to display:", 0, 14, 160, 96, 8},
        {"Edit", CViewPage::kCards, "", ES_NUMBER | WS_BORDER | WS_TABSTOP, 112, 158, 30, 12},
        {UPDOWN_CLASSW, CViewPage::kCardsUpDown, "", UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_ARROWKEYS, 142,
         158, 10, 12},
    };
    RegisterDialogTemplate(nullptr, CViewPage::IDD, view);
    DialogTemplate skins;
    skins.title = "Skins";
    skins.style = WS_CHILD | DS_CONTROL;
    skins.cx = 280;
    skins.cy = 196;
    skins.items = {
        {"Button", CSkinsPage::kEnabled, "&Enable Skins", BS_AUTOCHECKBOX | WS_TABSTOP, 7, 7,
         200, 10},
        {"Static", IDC_STATIC,
         "(Please note that you may have to restart some of Brevimark Lumora's components for this change to "
         "take effect.)",
         0, 7, 20, 266, 18},
    };
    RegisterDialogTemplate(nullptr, CSkinsPage::IDD, skins);
    return true;
  }();
  (void)registered;
}

// Asks the settings object for its XPath interface and turns a null result into a _com_error, so
// callers handle it in the same catch block as a failed read or write.
IqorPropertiesPtr paths(const IPropertiesPtr& settings) {
  IqorPropertiesPtr result(settings);
  if (!result) _com_issue_errorex(E_NOINTERFACE, "The user settings answer no XPath");
  return result;
}

_variant_t read(const IqorPropertiesPtr& settings, const char* xpath, const _variant_t& fallback) {
  VARIANT value;
  ComCheck(settings->getXPath(xpath, fallback, &value));
  return _variant_t(value);
}

// Converts whatever type the store returns to text, so callers can compare strings or parse
// numbers without looking at the variant type.
std::string readText(const IqorPropertiesPtr& settings, const char* xpath, const char* fallback) {
  _variant_t value = read(settings, xpath, _variant_t(fallback));
  value.ChangeType(VT_BSTR);
  return _bstr_t(value).str();
}

// The fallback is text such as "true" and goes through the same conversion to VT_BOOL as a stored
// value. The result is compared with VARIANT_FALSE because VARIANT_TRUE is -1, not 1.
bool readFlag(const IqorPropertiesPtr& settings, const char* xpath, const char* fallback) {
  _variant_t value = read(settings, xpath, _variant_t(fallback));
  value.ChangeType(VT_BOOL);
  return value.boolVal != VARIANT_FALSE;
}

void write(const IqorPropertiesPtr& settings, const char* xpath, const std::string& value) {
  ComCheck(settings->setXPath(xpath, _variant_t(value.c_str())));
}

const char* flagText(bool flag) { return flag ? "true" : "false"; }

// A raster picture gdk-pixbuf can load; icons and vector formats are not.
bool isRasterPicture(const std::string& path) {
  // Reads just enough of the file to recognise its format and gives null for an unknown or
  // unreadable file. The format object belongs to gdk-pixbuf and must not be freed here, unlike
  // the name fetched below.
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr);
  if (!format || gdk_pixbuf_format_is_scalable(format)) return false;
  gchar* name = gdk_pixbuf_format_get_name(format);
  const std::string kind = name ? name : "";
  g_free(name);
  // Excludes icon and metafile formats by name, since the scalable test above need not catch them.
  if (kind == "ico" || kind == "ani" || kind == "icns" || kind == "wmf" || kind == "svg") return false;
  // Recognising the header does not prove that the image data is intact, so the whole picture is
  // decoded once and then released. The error pointer must start as null for GLib to fill it.
  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (error) g_error_free(error);
  if (!picture) return false;
  g_object_unref(picture);
  return true;
}

// Returns the picked path, or an empty string when the user cancels. An installed chooser replaces
// the system dialog entirely.
std::string choosePicture(HWND owner, const std::string& current) {
  CViewPage::PictureChooser chooser;
  {
    // The chooser is copied under the lock but called after it is released, so a chooser that
    // itself calls setPictureChooser does not deadlock.
    std::lock_guard<std::mutex> lock(gChooserMutex);
    chooser = gChooser;
  }
  if (chooser) return chooser(current);
  // The buffer carries the current path in and the chosen path out. At most 4095 characters are
  // copied, so the last byte stays zero; a path of 5000 characters would be cut to 4095.
  std::string file(4096, '\0');
  std::copy_n(current.begin(), std::min(current.size(), file.size() - 1), file.begin());
  OPENFILENAMEW ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = kPictureFilter;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = DWORD(file.size());
  ofn.lpstrDefExt = "jpg";
  ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
  if (!GetOpenFileNameW(&ofn)) return "";
  // Drops the zero padding. Otherwise the string would keep all 4096 characters and never compare
  // equal to the same path held in picture_.
  file.resize(std::char_traits<char>::length(file.c_str()));
  return file;
}

}  // namespace

// ---------------------------------------------------------------- View

void CViewPage::setPictureChooser(PictureChooser chooser) {
  std::lock_guard<std::mutex> lock(gChooserMutex);
  gChooser = std::move(chooser);
}

CViewPage::CViewPage() : CConfigPage(IDD, "View") { registerTemplates(); }

BOOL CViewPage::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                     DWORD mapId) {
  if (mapId == 0 && message == WM_INITDIALOG) {
    onInitDialog();
    result = TRUE;
    return TRUE;
  }
  // A high word of zero is BN_CLICKED, so other notifications from these controls fall through to
  // the base class.
  if (mapId == 0 && message == WM_COMMAND && HIWORD(wParam) == 0) {
    const int id = LOWORD(wParam);
    if (id == kBrowse) {
      onBrowse();
      result = 0;
      return TRUE;
    }
    if (id == kDefaultPicture || id == kCustomPicture) {
      applyEnablingRule();
      result = 0;
      return TRUE;
    }
  }
  return CConfigPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

void CViewPage::onInitDialog() {
  // The template style has no UDS_AUTOBUDDY, so the edit box has to be attached by hand before the
  // control can show its number there.
  HWND upDown = GetDlgItem(kCardsUpDown);
  ::SendMessageW(upDown, UDM_SETBUDDY, WPARAM(GetDlgItem(kCards)), 0);
  ::SendMessageW(upDown, UDM_SETRANGE32, kFewestCards, kMostCards);
  // The reads run in order and the first exception ends them: settings read before it are kept,
  // and the fields after it hold their earlier values.
  try {
    IqorPropertiesPtr settings = paths(userSettings_);
    transparent_ = readFlag(settings, "/*/view/card/@transparent", "true");
    tiled_ = readText(settings, "/*/view/viewer[@name='x']/background/@style", "tiled") == "tiled";
    stretched_ = !tiled_;
    // Text that does not start with a number gives 0. The up-down control later moves such a value
    // to its nearest limit, so 0 is shown as 10.
    cards_ = std::atoi(readText(settings, "/*/view/@cards", "15").c_str());
    custom_ = readFlag(settings, "/*/view/viewer[@name='x']/background/@override-skin", "true");
    picture_ = readText(settings, "/*/view/viewer[@name='x']/background/@image", "");
  } catch (const _com_error&) {
    // The page shows what it has; the save reports what still fails.
  }
  if (picture_.empty())
    picture_ = folders::program() + "/share/lumora/visualview/backgrounds/background.jpg";
  SetDlgItemTextW(m_hWnd, kPicturePath, picture_.c_str());
  // Taken after the default path is filled in, so merely showing that default does not count as a
  // change and updateConfiguration does not store it.
  openingPicture_ = picture_;
  // -1 means that no skin state is known yet, and only then is it read from the settings. A state
  // already set is kept, and a failed read leaves skins enabled.
  if (skinsEnabled_ == -1) {
    skinsEnabled_ = 1;
    try {
      const std::string enabled = readText(paths(userSettings_), "/*/skins/@enabled", "true");
      if (enabled != "true" && enabled != "yes") skinsEnabled_ = 0;
    } catch (const _com_error&) {
    }
  }
  openingCustom_ = custom_;
  openingTiled_ = tiled_;
}

LRESULT CViewPage::onSetActive() {
  valid_ = true;
  CheckDlgButton(m_hWnd, kTiled, tiled_ ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kStretched, stretched_ ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kTransparent, transparent_ ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kDefaultPicture, custom_ ? BST_UNCHECKED : BST_CHECKED);
  CheckDlgButton(m_hWnd, kCustomPicture, custom_ ? BST_CHECKED : BST_UNCHECKED);
  ::SendMessageW(GetDlgItem(kCardsUpDown), UDM_SETPOS32, 0, LPARAM(cards_));
  visited_ = true;
  // Must follow the CheckDlgButton calls, because the rule reads the custom-picture button itself
  // rather than custom_.
  applyEnablingRule();
  return 0;
}

// The two picture choices need skins enabled; the path, Browse, Tiled and Stretched need the
// custom picture chosen as well. With skins on and the default picture chosen, for example, the
// two choices are live and the other four controls are grey.
void CViewPage::applyEnablingRule() {
  const bool skins = skinsEnabled_ != 0;
  const bool custom = IsDlgButtonChecked(m_hWnd, kCustomPicture) == BST_CHECKED;
  ::EnableWindow(GetDlgItem(kDefaultPicture), skins);
  ::EnableWindow(GetDlgItem(kCustomPicture), skins);
  for (int id : {int(kPicturePath), int(kBrowse), int(kTiled), int(kStretched)})
    ::EnableWindow(GetDlgItem(id), skins && custom);
}

// picture_ and the path box change together, and only once the file has decoded. A cancelled or
// rejected choice leaves both as they were.
void CViewPage::onBrowse() {
  const std::string chosen = choosePicture(GetActiveWindow(), picture_);
  if (chosen.empty()) return;
  CWaitCursor wait;
  if (isRasterPicture(chosen)) {
    picture_ = chosen;
    SetDlgItemTextW(m_hWnd, kPicturePath, picture_.c_str());
    return;
  }
  pageMessageBox(m_hWnd,
                 "The background tile image file:\n" + chosen + "\nis not a valid image file or is corrupted.",
                 "Stream View Background Image", MB_OK);
}

LRESULT CViewPage::onKillActive() {
  HWND upDown = GetDlgItem(kCardsUpDown);
  // Checked before any field is copied, so a count outside 10 to 50 returns 1 with the fields
  // untouched.
  if (!checkRange(upDown, GetDlgItem(kCards), kFewestCards, kMostCards, "View Settings",
                  "The number of document cards", false))
    return 1;
  stretched_ = IsDlgButtonChecked(m_hWnd, kStretched) == BST_CHECKED;
  tiled_ = IsDlgButtonChecked(m_hWnd, kTiled) == BST_CHECKED;
  transparent_ = IsDlgButtonChecked(m_hWnd, kTransparent) == BST_CHECKED;
  custom_ = IsDlgButtonChecked(m_hWnd, kCustomPicture) == BST_CHECKED;
  BOOL error = FALSE;
  cards_ = int(::SendMessageW(upDown, UDM_GETPOS32, 0, LPARAM(&error)));
  visited_ = true;
  return 0;
}

bool CViewPage::updateConfiguration(LPARAM) {
  // A page that was never activated has nothing from the user to save, and writing its initial
  // field values could overwrite stored settings.
  if (!visited_) return true;
  try {
    IqorPropertiesPtr settings = paths(userSettings_);
    write(settings, "/*/view/card/@transparent", flagText(transparent_));
    write(settings, "/*/view/viewer[@name='classic']/@selected", "false");
    write(settings, "/*/view/viewer[@name='x']/@selected", "true");
    write(settings, "/*/view/viewer[@name='x']/background/@style",
          tiled_ ? "tiled" : stretched_ ? "stretched" : "default");
    write(settings, "/*/view/@cards", std::to_string(cards_));
    write(settings, "/*/view/viewer[@name='x']/background/@override-skin", flagText(custom_));
    if (picture_ != openingPicture_)
      write(settings, "/*/view/viewer[@name='x']/background/@image", picture_);
    // Only the background choices count here. Changing the number of cards from 15 to 20 and
    // nothing else stores the new number but writes "false" as the dirty mark.
    const bool dirty = custom_ != openingCustom_ || picture_ != openingPicture_ || tiled_ != openingTiled_;
    write(settings, "/*/view/@dirty", flagText(dirty));
  } catch (const _com_error& e) {
    pageMessageBox(m_hWnd, "COM Exception: " + e.Description().str(), "", MB_OK);
  }
  return true;
}

// ---------------------------------------------------------------- Skins

CSkinsPage::CSkinsPage(CViewPage* view, std::string skinsFolder)
    : CConfigPage(IDD, "Skins"),
      view_(view),
      skinsFolder_(skinsFolder.empty() ? Kivels::CKivel::defaultSkinsFolder() : std::move(skinsFolder)) {
  registerTemplates();
}

BOOL CSkinsPage::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                      DWORD mapId) {
  if (mapId == 0 && message == WM_INITDIALOG) {
    onInitDialog();
    result = 0;
    return TRUE;
  }
  if (mapId == 0 && message == WM_COMMAND && LOWORD(wParam) == kEnabled && HIWORD(wParam) == 0) {
    ::EnableWindow(list_, IsDlgButtonChecked(m_hWnd, kEnabled) == BST_CHECKED);
    result = 0;
    return TRUE;
  }
  return CConfigPage::ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

void CSkinsPage::onInitDialog() {
  // The list is not part of the dialog template, so it must be created here before the rows are
  // added and before a click on the check box can enable or disable it.
  list_ = CreateWindowExW(0, WC_LISTVIEWW, "Skins Selection",
                          WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL |
                              LVS_SHOWSELALWAYS,
                          50, 60, 350, 190, m_hWnd, HMENU(intptr_t(kList)), nullptr, nullptr);
  SendMessageW(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_LABELTIP);
  addColumn(list_, 0, "Skin", 105);
  addColumn(list_, 1, "Description", 175);
  addColumn(list_, 2, "Author", 70);

  std::vector<std::string> names;
  std::error_code error;
  // With the error code overload, a folder that cannot be opened yields no entries and the list
  // simply stays empty.
  for (const auto& entry : fs::directory_iterator(skinsFolder_, error)) {
    std::error_code kindError;
    if (!entry.is_directory(kindError)) continue;
    const std::string name = entry.path().filename().string();
    if (name == "CVS" || !fs::exists(entry.path() / "skin.xml", kindError)) continue;
    names.push_back(name);
  }
  // Directory order is unspecified, so the names are sorted. The comparison is by character code,
  // which puts "Zebra" before "apple".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    try {
      MSXML2::IXMLDOMDocument2Ptr document = MSXML2::createDOMDocument(true);
      if (document->load(_variant_t((skinsFolder_ + "/" + name + "/skin.xml").c_str())) != VARIANT_TRUE)
        continue;
      MSXML2::IXMLDOMElementPtr skin = document->selectSingleNode("/skin");
      if (!skin) continue;
      _variant_t include = skin->getAttribute("include");
      // A missing attribute does not come back as a string, so such a skin is listed. Only the
      // exact values "no" and "false" hide one.
      if (include.vt == VT_BSTR) {
        const std::string value = _bstr_t(include).str();
        if (value == "no" || value == "false") continue;
      }
      MSXML2::IXMLDOMNodePtr description = document->selectSingleNode("/skin/about/description");
      MSXML2::IXMLDOMNodePtr author = document->selectSingleNode("/skin/about/author");
      // Column 0 holds the folder name, which is also the skin's identity: the selection below
      // matches against it and onApply stores it. Showing a friendlier title there would break
      // both.
      const int row = insertRow(list_, int(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0)), name);
      setCellText(list_, row, 1, description ? description->get_text() : "");
      setCellText(list_, row, 2, author ? author->get_text() : "");
    } catch (const _com_error&) {
      // A skin that cannot be read is left out.
    }
  }

  std::string enabled = "true", selected = "default";
  try {
    ComCheck(settings_.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    enabled = readText(settings_, "/*/skins/@enabled", "true");
    selected = readText(settings_, "/*/skins/@selected", "default");
  } catch (const _com_error&) {
  }
  const int rows = int(SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0));
  // Starts at the first row so that something is selected when the stored skin is not listed; -1
  // marks an empty list. Matching ignores ASCII case.
  int chosen = rows > 0 ? 0 : -1;
  for (int row = 0; row < rows; ++row) {
    if (toLowerAscii(cellText(list_, row, 0)) == toLowerAscii(selected)) {
      chosen = row;
      break;
    }
  }
  if (chosen >= 0) {
    LVITEMW item;
    item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    item.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list_, LVM_SETITEMSTATE, WPARAM(chosen), LPARAM(&item));
  }
  CheckDlgButton(m_hWnd, kEnabled, enabled == "true" ? BST_CHECKED : BST_UNCHECKED);
  ::EnableWindow(list_, enabled == "true");
  openingEnabled_ = enabled == "true";
  // An empty setting is recorded as "default", the same name onApply uses when no row is selected,
  // so the two compare equal and do not look like a change.
  openingSkin_ = selected.empty() ? "default" : selected;
}

LRESULT CSkinsPage::onKillActive() {
  // The View page is optional here, so the pointer is tested before use. Nothing is written to the
  // settings until onApply.
  if (view_) view_->setSkinsEnabled(IsDlgButtonChecked(m_hWnd, kEnabled) == BST_CHECKED);
  return 0;
}

LRESULT CSkinsPage::onApply() {
  // The selected row is read whether or not skins are enabled, so turning them off still stores
  // the chosen skin.
  const int row = int(SendMessageW(list_, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED));
  const std::string skin = row >= 0 ? cellText(list_, row, 0) : "default";
  const bool enabled = IsDlgButtonChecked(m_hWnd, kEnabled) == BST_CHECKED;
  const bool changed = enabled != openingEnabled_ || toLowerAscii(skin) != toLowerAscii(openingSkin_);
  try {
    // Tries again to create the settings object if onInitDialog could not, so an earlier failure
    // does not by itself prevent the save.
    if (!settings_) ComCheck(settings_.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
    write(settings_, "/*/skins/@enabled", flagText(enabled));
    write(settings_, "/*/skins/@selected", skin);
    write(settings_, "/*/skins/@dirty", flagText(changed));
  } catch (const _com_error& e) {
    pageMessageBox(m_hWnd, "COM Exception: " + e.Description().str(), "", MB_OK);
  }
  return 0;
}
