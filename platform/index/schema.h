// The catalog database's tables, as store.h describes them. One text, so
// that the catalog store and the query provider's test catalogs cannot drift.
#pragma once

namespace ci {

inline constexpr const char* kCatalogSchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value);
CREATE TABLE IF NOT EXISTS documents(
  docid INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  filename TEXT NOT NULL,
  size INTEGER NOT NULL,
  write INTEGER NOT NULL,
  attrib INTEGER NOT NULL,
  status INTEGER NOT NULL,
  result INTEGER NOT NULL,
  filtered INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS documents_write ON documents(write);
CREATE TABLE IF NOT EXISTS refilter(path TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS tags(path TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS properties(
  col TEXT PRIMARY KEY,
  propset TEXT NOT NULL,
  propid INTEGER,
  propname TEXT,
  vartype INTEGER NOT NULL,
  size INTEGER,
  level INTEGER,
  modifiable INTEGER,
  active INTEGER NOT NULL,
  friendly TEXT);
CREATE VIRTUAL TABLE IF NOT EXISTS content USING fts5(contents, properties,
  tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');
CREATE VIRTUAL TABLE IF NOT EXISTS propertytext USING fts5(value, prop UNINDEXED,
  tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3');
)";

}  // namespace ci
