// The catalog kinds of the system and the catalog type table.
//
// Two fixed vocabularies name the kinds. `tagCatalogType` (declared by the
// indexing service's type library, included here) is what other programs
// pass to the indexing service to choose a catalog; it has no archive kind.
// The catalog type table below gives every kind its text key (the
// "catalog-type" attribute of the installation settings), its numeric id
// (not the enumeration's value: net is 2 here, 4 there), whether it is one
// of the standard catalogs, whether the user may have it re-indexed, and
// the texts shown for it. The text key links the two. Rows are in the order
// in which the catalog enumerators visit catalogs (local, net, email, pim,
// feeds, archive). Lookups over the table are static members of
// CCatalogAccessor (catalogaccessor.h); a type text from outside chooses a
// catalog only when it is one of the table's texts, compared exactly.
#pragma once

#include "indexsvc/qorlumorasvc.h"  // tagCatalogType

#include <cstdint>

struct CatalogTypeEntry {
  int32_t id;
  const char* type;
  const char* longType;
  bool standard;
  bool reindexable;
  const char* shortDescription;
  const char* longDescription;
};

extern const CatalogTypeEntry CatalogTypeTable[];
extern const int32_t CatalogTypeTableSize;  // 6
