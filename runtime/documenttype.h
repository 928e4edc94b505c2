// The registration of a program's own document type: the registry
// entries under HKEY_CLASSES_ROOT that the system's programs read, and the
// desktop's side of it, a MIME type for the extension and a desktop entry
// of the program made the type's default handler.
//
// Registry:
//   <extension>                   = type name; "content-type" = MIME type
//                                   (when asked); \PersistentHandler = the
//                                   handler's class id (when given)
//   <type name>\DefaultIcon       = "<program>",0
//   <type name>\shell\open\command = "<program>" %1 %2
// Desktop ($XDG_DATA_HOME):
//   mime/packages/<entry>.xml     the MIME type with the extension's glob,
//                                 then update-mime-database on that folder
//   applications/<entry>.desktop  Exec=<program> %f, MimeType=<type>,
//                                 made the default for the type
// <entry> is "lumora-" and the program's file name in lower case.
#pragma once

#include "platform/win/types.h"

#include <string>

namespace QOR {

struct DocumentType {
  std::string extension;          // ".qzpd"
  std::string typeName;           // "Brevimark Lumora Scratchpad"
  std::string mimeType;           // "application/x-lumora-scratchpad"
  std::string mimeComment;        // what the desktop calls such files
  bool contentTypeValue = false;  // write "content-type" under the extension
  // The extension's key is removed and written anew (true), or only this
  // registration's values in it are (false: other parts of the system
  // keep entries there).
  bool recreateExtensionKey = false;
  std::string persistentHandler;  // "{...}", or empty
  std::string programPath;        // the program's full path
  std::string displayName;        // the desktop entry's Name
};

std::string desktopEntryId(const DocumentType& type);

// The first failure's HRESULT; the desktop's side is done as far as it
// goes and a failing update-mime-database is not reported.
HRESULT registerDocumentType(const DocumentType& type);
// Removes what registerDocumentType wrote (the default handler choice goes
// with the desktop entry).
HRESULT unregisterDocumentType(const DocumentType& type);

}  // namespace QOR
