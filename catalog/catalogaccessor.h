// The catalog settings of the installation and their enumerators.
//
// The installation settings ("system.xml", served by the indexing
// service's SystemProperties) list the system's catalogs under
// "/*/CIS/catalogs", one "catalog" element per kind with the attributes
// "catalog-type", "catalog-name", "catalog-location", "is-default",
// "short-description", "long-description", "config-create" and "pause".
// Programs never read that list with XPath of their own: a CCatalogAccessor
// stands for the catalog of one kind (its element is
// "/*/CIS/catalogs/catalog[@catalog-type='<type>']") and pairs it with a
// CCIUtility (ciutility.h) for what the content index knows. Every settings
// read or write of an accessor made by its constructor makes its own
// SystemProperties object; nothing is cached.
// Settings and index failures reach the caller as _com_error, except
// `exists`, which answers false. Only the type texts of the catalog type
// table (catalogtypes.h) choose a catalog: any other text given to a
// constructor or static helper is refused with E_INVALIDARG.
//
// CCatalogEnumerator reads the catalogs section once, when it is made, and
// hands out one accessor per configured kind in table order (local, net,
// email, pim, feeds, archive), each kind at most once, whatever the order
// of the elements; exhausted, `next` throws CCatalogEnumerator::CEOFException.
// Those accessors hold the attributes of their element as that one read
// found them and answer their getters from that copy, so that an
// enumeration costs a single settings read; their setters write to the
// settings and to the copy.
// CActiveCatalogEnumerator hands out only catalogs the index has.
//
// The paused mark ("paused" of the catalog's element, "true" or "false")
// keeps the user's choice across start-ups; only exactly "true" counts.
// The four control operations wait at most kControlSeconds each; the
// index's failures inside them are logged and swallowed by CCIUtility, so
// the mark is written whatever the index did.
#pragma once

#include "catalog/catalogscope.h"
#include "catalog/catalogtypes.h"
#include "catalog/ciutility.h"
#include "platform/xml/msxml.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class CCatalogAccessor {
 public:
  // Empty type and xpath.
  CCatalogAccessor();
  // The catalog of kind `type` (a table text): the type becomes the
  // element's "catalog-type", "unknown" when no element of that kind
  // exists (the xpath keeps the requested kind).
  explicit CCatalogAccessor(const std::string& type);
  // A copy owns a new CCIUtility when the source owns its own, else shares
  // the source's.
  CCatalogAccessor(const CCatalogAccessor& other);
  CCatalogAccessor& operator=(const CCatalogAccessor& other);
  virtual ~CCatalogAccessor();

  // ---- the catalog type table (first match in table order)
  static const CatalogTypeEntry* findCatalogTypeById(int32_t id);
  // Exact, case-sensitive comparison.
  static const CatalogTypeEntry* findCatalogType(const std::string& type);
  // 0 when the text is not in the table.
  static int32_t getTypeId(const std::string& type);
  // "unknown" when the id is not in the table.
  static std::string getTypeName(int32_t id);
  // The row's flags; true for a type not in the table.
  bool isStandardCatalog() const;
  bool isReindexable() const;

  // ---- settings
  std::string getCatalogType() const;
  std::string getCatalogName() const;       // default "unknown"
  std::string getCatalogLocation() const;   // default "unknown"
  void setCatalogLocation(const std::string& location);
  std::string getShortDescription() const;  // default: the table's text
  std::string getLongDescription() const;
  // "is-default" is "true"; absent: true except for feeds and archive.
  bool isDefault() const;
  void setDefault(bool isDefault);
  bool isConfigCreate() const;

  // ---- the content index, for the catalog named getCatalogName()
  bool exists();
  void remove();
  // Nothing for a kind that is not reindexable.
  void reindex();
  bool isPaused();
  void getScopes(std::vector<CCatalogScope>& scopes);
  void setScopes(const std::vector<CCatalogScope>& scopes);
  void addScope(const CCatalogScope& scope);

  // ---- the paused mark and the control that keeps it
  static constexpr int kControlSeconds = 20;
  bool isMarkedPaused() const;
  // The mark of a catalog type with one settings read and no accessor (no
  // administration object, no second read of the type); false for a type
  // outside the table.
  static bool isMarkedPaused(const std::string& type);
  void setMarkedPaused(bool paused);
  // Starts the catalog, then marks it not paused.
  void start();
  // Standard kinds only (an archive catalog is left alone): pauses the
  // catalog, then marks it paused.
  void pause();
  // Continues the catalog, then marks it not paused.
  void resume();
  // Stops the catalog; the mark stays.
  void stop();

  // ---- creation and registry settings
  // setCatalogLocation, the index's catalog, registerFieldPropertyMap,
  // setRegistryKeys; the first _com_error ends it (earlier steps stay).
  void createCatalog(const std::string& location);
  // Puts every field of "/*/CIS/field-property-map/fields" marked
  // register-property="true" into the catalog's property cache
  // ("...\Catalogs\<name>\Properties\<set> <id>" = "vt,size,level,modifiable").
  // E_FAIL when the index does not know the catalog. A field that cannot
  // be written is skipped.
  void registerFieldPropertyMap();
  // The catalog keys of "/*/CIS/registry-keys"; failures are silent.
  void setRegistryKeys();

  // ---- the catalogs section
  // The catalog element of kind `type` as XML text; empty when none.
  static std::string getCatalogEntry(const std::string& type);
  // Creates (with an empty "scopes" child) or updates the element of kind
  // `type` and writes the section back.
  static void setCatalogEntry(const std::string& type, const std::string& name,
                              const std::string& location, bool paused, bool isDefault,
                              bool configCreate);

 private:
  friend class CCatalogEnumerator;
  using Attributes = std::map<std::string, std::string>;

  // The catalog of kind `type` (a table text) as `element` holds it.
  CCatalogAccessor(const std::string& type, const MSXML2::IXMLDOMElementPtr& element);
  // The element's attribute, `fallback` when it has none.
  std::string read(const char* attribute, const char* fallback) const;
  void write(const char* attribute, const std::string& value);

  CCIUtility* utility_;
  bool ownsUtility_;
  std::string type_;
  std::string xpath_;
  // The element's attributes when the accessor came from an enumeration.
  std::optional<Attributes> element_;
};

class CCatalogEnumerator {
 public:
  class CEOFException {};

  // Reads "/*/CIS/catalogs" (default "<catalogs/>"); a section that does
  // not parse enumerates nothing.
  CCatalogEnumerator();
  // Enumerates `section`, a text readSection gave.
  explicit CCatalogEnumerator(const std::string& section);
  // The catalogs section of the installation settings as text.
  static std::string readSection();
  virtual ~CCatalogEnumerator();

  // The next configured kind's accessor into `accessor`; CEOFException
  // after the last.
  virtual void next(CCatalogAccessor& accessor);
  // Starts again at the first kind of the table.
  void reset();

 protected:
  // The table index of the first configured kind at or after `from`, or
  // CatalogTypeTableSize.
  int32_t findConfigured(int32_t from) const;
  // The accessor of the table kind at `index`, answering from the section
  // read when the enumerator was made.
  CCatalogAccessor accessorAt(int32_t index) const;

  MSXML2::IXMLDOMDocument2Ptr catalogs_;
  int32_t index_ = 0;
};

class CActiveCatalogEnumerator : public CCatalogEnumerator {
 public:
  using CCatalogEnumerator::CCatalogEnumerator;
  // Skips configured kinds whose catalog the index does not have.
  void next(CCatalogAccessor& accessor) override;
};
