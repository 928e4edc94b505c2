// The installation settings as every other program of the system reaches
// them: through the indexing service's SystemProperties class.
//
// `installSystemSettingsResolvers` points the log folder (runtime/logger.h:
// the user repository "/*/repository/user/@location", "Debug" below it) and
// the document record's application-data folder (runtime/document.h:
// SystemProperties' getApplicationDataPath) at the service. Each question
// makes a SystemProperties object (any server context, so the service is
// started when it does not run) and asks it once. The log folder falls back
// to its default when the service cannot be reached or names no folder; a
// failure to reach it for the application-data folder is the caller's
// _com_error, as that layer promises. The
// service itself answers from its own document instead
// (qorlumorasvc::installFolderResolvers).
#pragma once

void installSystemSettingsResolvers();
