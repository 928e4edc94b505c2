/*
 * Holds the fixed table of catalog kinds; enumerations follow its row order, so moving a row
 * changes what callers see.
 */
#include "catalog/catalogtypes.h"

const CatalogTypeEntry CatalogTypeTable[] = {
    {1, "local", "local", true, true, "My Files", "My Files (documents on this PC)"},
    {2, "net", "network", true, true, "Network", "Network (documents on your network)"},
    {3, "email", "email", true, true, "Messages", "Messages (email and attachments)"},
    {4, "pim", "pim", true, true, "PIM", "PIM (events, tasks, contacts, and notes)"},
    {5, "feeds", "feeds", true, true, "RSS", "RSS (news feeds and blogs)"},
    {6, "archive", "archive", false, false, "Archives", "Archives (CD-ROM archives)"},
};

// Computed from the array, so it follows when rows are added or removed.
const int32_t CatalogTypeTableSize = int32_t(sizeof CatalogTypeTable / sizeof CatalogTypeTable[0]);
