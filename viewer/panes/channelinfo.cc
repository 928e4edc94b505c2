/*
 * Decides whether a channel's explanation appears and stores the user's answer. showChannelInfo
 * looks the channel up in a fixed table, reads its setting through the properties COM object, and
 * runs a modal dialog from a template built in memory. OK and Cancel both end in OnClose, which
 * writes the check box to the same path that the next showChannelInfo reads. Both directions
 * create a COM object, so the calling thread needs COM initialised.
 */
#include "viewer/panes/channelinfo.h"

#include "platform/com/com.h"
#include "runtime/logger.h"
#include "settings/qorproperties.h"

namespace {

struct ChannelText {
  const char* name;
  const char* title;
  const char* help;
};

// Names are compared exactly, case included, so "Catalogs" would find no entry. A further channel
// needs an entry here before showChannelInfo will show anything for it.
const ChannelText kTexts[] = {
    {"catalogs", "Catalogs",
     "Catalogs determine which data sources will be included in your search, such as messages, local or network "
     "files, or RSS.  Changing catalog selections and clicking on \"Search\" in the Catalogs channel bar will "
     "re-execute your previous query using only the selected catalogs.  If you don\u2019t want to rerun your "
     "previous query, just close the Catalogs channel bar after making your catalog selections.  Changes you make "
     "in catalog selection stay in effect until you change them again or restart Brevimark Lumora."},
    {"feeds", "RSS Feeds",
     "The RSS Channel bar determines which RSS feeds will be included in your searches.  Checking or unchecking a "
     "feed includes or excludes it from your search.  After selecting the feeds you want to see, click \"Search\" "
     "in the RSS Channel bar to return all documents from those feeds.  After the search is completed, you can "
     "narrow the results by typing a word or phrase in the Lumora Find box and clicking on \"Refine.\"  You can "
     "also activate the RSS catalog (under the Catalog Channel bar) to include the selected RSS feeds in all "
     "searches."},
    {"streams", "Streams",
     "The Streams Channel bar provides a fast way to retrieve your Saved Streams.  Select a Saved Stream and click "
     "on \"Search\" in the Channel bar to retrieve the appropriate documents.  Please note that retrieving a Saved "
     "Stream ignores your existing catalog selection and uses the catalog set defined in the Saved Stream.  Any "
     "new searches you run will, however, use the catalogs selected on the Catalogs Channel bar.  If you want to "
     "narrow the results of a Saved Stream, you can type a word or phrase in the Lumora Find box and click on "
     "\"Refine\" to maintain the catalog selection defined within the Saved Stream."},
    {"contacts", "Contacts",
     "The Contacts Channel bar allows you to quickly search for documents related to a particular person or "
     "company in your Outlook address book.  Select a name and click on \"Search All\" to search across all "
     "catalogs, or click on \"Search Email\" to retrieve just email correspondence with the selected Contact.  "
     "Running a search from the Contact Channel bar overrides your catalog settings only for that search, but "
     "does not change them.  Subsequent searches will use only the catalogs you have selected."},
};

// The text box ends at y = 2 + 82 = 84, which leaves the row below it for the check box (from 94)
// and the button (from 90). The check box ends at x = 9 + 125 = 134, well left of the button at
// 201.
DialogTemplate infoTemplate() {
  DialogTemplate t;
  t.title = "Channel Information";
  t.cx = 267;
  t.cy = 110;
  t.fontName = "MS Sans Serif";
  t.fontSize = 8;
  t.items = {{"Button", IDOK, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 201, 90, 50, 14},
             {"Button", CCatalogInformationDialog::kDontShow, "Don't show this message again.",
              BS_AUTOCHECKBOX | WS_TABSTOP, 9, 94, 125, 10},
             {"Edit", CCatalogInformationDialog::kText, "",
              ES_MULTILINE | ES_READONLY | WS_BORDER | WS_TABSTOP, 2, 2, 264, 82}};
  return t;
}

CSimpleLogger& log() {
  static CSimpleLogger logger("VUE", true, true);
  return logger;
}

// Makes a new properties object on each call. A failure leaves as _com_error, so callers keep the
// call inside a try block.
IqorPropertiesPtr userSettings() {
  IqorPropertiesPtr settings;
  ComCheck(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL));
  return settings;
}

}  // namespace

std::string CCatalogInformationDialog::settingPath(const std::string& channel) {
  return "/*/view/@show-" + channel + "-channel-info";
}

// On false, title and help are left as the caller passed them.
bool CCatalogInformationDialog::channelTexts(const std::string& channel, std::string& title, std::string& help) {
  for (const ChannelText& t : kTexts)
    if (channel == t.name) {
      title = t.title;
      help = t.help;
      return true;
    }
  return false;
}

void CCatalogInformationDialog::showChannelInfo(const std::string& channel) {
  std::string title, help;
  // The name is checked first, so an unknown channel costs no access to the settings.
  if (!channelTexts(channel, title, help)) return;
  try {
    VARIANT value;
    ComCheck(userSettings()->getXPath(settingPath(channel).c_str(), _variant_t("true"), &value));
    _variant_t held(std::move(value));
    // The setting is kept as text, so "false" has to be coerced to a boolean before the test. Text
    // that cannot be converted throws and is handled like a failed read.
    held.ChangeType(VT_BOOL);
    if (held.boolVal == VARIANT_FALSE) return;
  } catch (const _com_error&) {
    // Without a readable setting the dialog stays away rather than disturbing the user.
    return;
  }
  // The template is registered once per process and before the first DoModal, which finds it by
  // IDD.
  static bool registered = false;
  if (!registered) {
    RegisterDialogTemplate(nullptr, IDD, infoTemplate());
    registered = true;
  }
  CCatalogInformationDialog dialog(channel, title, help);
  // DoModal returns after the dialog has closed, so the dialog can live on the stack. Its result
  // is not used.
  dialog.DoModal(GetActiveWindow());
}

CCatalogInformationDialog::CCatalogInformationDialog(std::string channel, std::string title, std::string help)
    : channel_(std::move(channel)), title_(std::move(title)), help_(std::move(help)) {}

LRESULT CCatalogInformationDialog::OnInitDialog(UINT, WPARAM, LPARAM, BOOL&) {
  ok_ = GetDlgItem(IDOK);
  check_ = GetDlgItem(kDontShow);
  // The text is set here and not in the template, because one registered template serves all four
  // channels.
  SetDlgItemTextW(m_hWnd, kText, help_.c_str());
  SetWindowText((title_ + " Channel Information").c_str());
  CenterWindow(::GetParent(m_hWnd));
  return TRUE;
}

// Reached for IDCANCEL as well as IDOK, so a ticked box is saved even when the user cancels.
LRESULT CCatalogInformationDialog::OnClose(WORD, WORD id, HWND, BOOL&) {
  // A settings write that fails is logged: the dialog closes all the same.
  try {
    // Read while the check box still exists, before EndDialog. A ticked box makes show false,
    // "false" is stored, and the next showChannelInfo for this channel returns early.
    const bool show = IsDlgButtonChecked(m_hWnd, kDontShow) == BST_UNCHECKED;
    ComCheck(userSettings()->setXPath(settingPath(channel_).c_str(), _variant_t(show ? "true" : "false")));
  } catch (const _com_error& e) {
    log().write("CCatalogInformationDialog: the setting of \"" + channel_ + "\" cannot be written\n");
  }
  EndDialog(id == IDOK ? 1 : 0);
  return 0;
}
