// The feeds of the RSS Feeds page: the stored "feeds-list" form, the row
// texts, the sorted insert and the OPML exchange. OPML files are untrusted:
// they are parsed without network, DTD or entities.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct FeedEntry {
  std::string name;
  std::string url;  // compared exactly
  bool enabled = true;
  bool expire = true;
  uint16_t expireInterval = 168;  // hours
  uint32_t openMode = 0;          // 1 full article, 0 summary
  friend bool operator==(const FeedEntry&, const FeedEntry&) = default;
};

// "Never", "Every <n> days" (hours a multiple of 24) or "Every <n> hours".
std::string expiresText(const FeedEntry& feed);
// "Full article" or "Summary".
std::string openAsText(const FeedEntry& feed);

// Where a feed named `name` goes: before the first whose name is greater
// ignoring case, so equal names keep their order of arrival.
size_t sortedInsertIndex(const std::vector<FeedEntry>& feeds, const std::string& name);
void insertSorted(std::vector<FeedEntry>& feeds, FeedEntry feed);

// The feeds of a "feeds-list" text, sorted as they arrive; a feed without
// "url" or "name" is skipped. Throws _com_error when the text does not parse.
std::vector<FeedEntry> parseFeedsList(const std::string& xml);
// The "feeds-list" text of the feeds, in their order.
std::string feedsListXml(const std::vector<FeedEntry>& feeds);
std::set<std::string> enabledAddresses(const std::vector<FeedEntry>& feeds);

// The enabled feeds an OPML file offers: its outlines with an "xmlurl"
// attribute in any letter case, named by "title"; addresses in `known` are
// left out, a repeated one is kept. A file that cannot be read or parsed
// offers none.
std::vector<FeedEntry> importOpml(const std::string& file, const std::set<std::string>& known);
// Writes the feeds (enabled or not) as OPML; false when it cannot.
bool exportOpml(const std::string& file, const std::vector<FeedEntry>& feeds);
