/*
 * Reads a feed item's two addresses, checks that the link is a web address, and then looks up the
 * item's feed in the user's settings to see whether it opens in full. An empty string is the
 * common answer for no, for not found and for failure, so a caller needs no separate error path
 * except around the reading of the item, which may throw.
 */
#include "feedsdisplay/openmode.h"

#include "platform/xml/msxml.h"
#include "settings/qorproperties.h"

#include <glib.h>
#include <strings.h>

namespace feedsdisplay {

namespace {

std::string textOf(const MSXML2::IXMLDOMDocument2Ptr& document, const char* xpath) {
  try {
    MSXML2::IXMLDOMNodePtr node = document->selectSingleNode(xpath);
    return node ? node->get_text() : std::string();
  } catch (const _com_error&) {
    return {};
  }
}

}  // namespace

bool isWebAddress(const std::string& link) {
  if (link.size() <= 7) return false;
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 text, are not mistaken
  // for control characters.
  for (unsigned char c : link)
    if (c <= 0x20 || c == 0x7F) return false;
  GUri* uri = g_uri_parse(link.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  // The scheme and host belong to the parsed address, so the answer is worked out before that is
  // released.
  const bool web = scheme && (strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0) &&
                   host && *host;
  g_uri_unref(uri);
  return web;
}

std::string openModeOf(const std::string& feedsListXml, const std::string& feedUrl) {
  try {
    MSXML2::IXMLDOMDocument2Ptr list = MSXML2::createDOMDocument(false);
    list->setProperty("SelectionLanguage", _variant_t("XPath"));
    if (list->loadXML(feedsListXml) != VARIANT_TRUE) return {};
    MSXML2::IXMLDOMNodeListPtr feeds = list->selectNodes("/*/feed");
    for (long i = 0; feeds && i < feeds->get_length(); ++i) {
      MSXML2::IXMLDOMElementPtr feed = feeds->get_item(i);
      if (!feed) continue;
      _variant_t url = feed->getAttribute("url");
      // A feed without a "url" is passed over. The comparison is exact, including case, and the
      // first match ends the search even when it has no "open-mode".
      if (url.vt != VT_BSTR || std::string(url.bstrVal) != feedUrl) continue;
      _variant_t mode = feed->getAttribute("open-mode");
      return mode.vt == VT_BSTR ? std::string(mode.bstrVal) : std::string();
    }
  } catch (const _com_error&) {
  }
  return {};
}

ItemAddresses readItemAddresses(const std::string& path) {
  MSXML2::IXMLDOMDocument2Ptr item = MSXML2::createDOMDocument(false);
  item->setProperty("SelectionLanguage", _variant_t("XPath"));
  ItemAddresses addresses;
  if (item->load(_variant_t(path)) != VARIANT_TRUE) return addresses;
  addresses.link = textOf(item, "/*/link");
  addresses.feedUrl = textOf(item, "/*/feed-url");
  return addresses;
}

std::string addressToOpenInFull(const std::string& path) {
  const ItemAddresses item = readItemAddresses(path);
  // Tested first, so the settings server is not asked about a link that could never be handed
  // over. An unreadable item also ends here, as its link is empty.
  if (!isWebAddress(item.link)) return {};
  try {
    IqorPropertiesPtr settings;
    if (FAILED(settings.CreateInstance(CLSID_Properties, nullptr, CLSCTX_ALL))) return {};
    VARIANT list;
    if (FAILED(settings->getXPath("/*/feeds/feeds-list", _variant_t("<feeds-list/>"), &list)))
      return {};
    _variant_t held(list);
    if (held.vt != VT_BSTR) return {};
    return openModeOf(held.bstrVal, item.feedUrl) == "full" ? item.link : std::string();
  } catch (const _com_error&) {
    return {};
  }
}

}  // namespace feedsdisplay
