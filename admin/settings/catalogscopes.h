// The folders a catalog indexes are kept twice: as "scope" entries of the
// catalog's element in the installation settings ("/*/CIS/catalogs/catalog
// [@catalog-name='<name>']/scopes", each with the text children "path",
// "public" and "include"), which the settings pages edit, and as the
// content index's own scopes of the catalog, which is what is indexed.
// These helpers edit the entries and hand a catalog's entries to the index.
//
// Paths are compared exactly: "/home/a/Mail" and "/home/a/mail" are two
// entries. Every helper lets a _com_error pass to its caller: a catalog
// that is not configured, a "scopes" element that does not parse, a "scope"
// without "path" or "include".
#pragma once

#include "catalog/catalogaccessor.h"
#include "platform/win/msgloop.h"
#include "platform/win/types.h"
#include "platform/xml/msxml.h"

#include <string>

// Makes sure the catalog's entries hold `path`, then writes the entries
// back (also when nothing changed); the written "scopes" element.
MSXML2::IXMLDOMElementPtr addCatalogScope(const std::string& catalogName, const std::string& path,
                                          bool isPublic, bool exclude);
// Removes the entry of `path`, then writes the entries back.
void removeCatalogScope(const std::string& catalogName, const std::string& path);

// The first "scope" child of `scopes` whose "path" text is `path`, or a new
// one appended with "path", "public" and "include" ("no" when excluded).
// An existing entry keeps its own "public" and "include".
MSXML2::IXMLDOMElementPtr findOrAddScopeElement(const MSXML2::IXMLDOMElementPtr& scopes,
                                                const std::string& path, bool isPublic,
                                                bool exclude);
// Removes the first "scope" child whose "path" text is `path`, if any.
void removeScopeElement(const MSXML2::IXMLDOMElementPtr& scopes, const std::string& path);

// Makes the index's scopes of the accessor's catalog equal to its entries
// in the installation settings.
void applyCatalogScopes(CCatalogAccessor& accessor, HWND ownerWindow);
// The same from the catalog's element: an entry is excluded unless its
// "include" is exactly "yes"; a network folder goes to the index with the
// account of the credential store; one without is asked for with the
// Folder Access dialog over `ownerWindow` (when given) and is left out
// while it still has none.
void setCatalogScopesFromXml(CCatalogAccessor& accessor,
                             const MSXML2::IXMLDOMElementPtr& catalogElement, HWND ownerWindow);

// Deletes the files matching `pattern` in `folder` and its sub-folders
// (read-only ones only with `deleteReadOnly`, emptied sub-folders removed),
// keeping `folder`: the stub files of a source switched off. Read-only
// feed items are the ones the user chose to keep, so that folder is
// emptied without them. The folder comes from the settings,
// so it is refused, logged and left alone unless it is absolute and lies
// below `userRepository`: never an empty path (the current folder), "/" or
// a folder outside the repository. False when refused.
bool deleteStubFiles(const std::string& folder, const std::string& pattern,
                     const std::string& userRepository, bool deleteReadOnly);
