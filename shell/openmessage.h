// Opening a stored message from its ".qzm" stub, and sending a file.
#pragma once

#include <string>

namespace qorshell {

// "<repository>/temp", made when missing; the repository folder when it
// cannot be made.
std::string repositoryTempFolder();
// ShellExecuteEx's default action on the file; a failure throws its HRESULT.
void openWithDesktop(const std::string& path);

// The ".eml" road: the message fetched from the mail monitor's message
// server into "<repository>/temp/<key>.eml" (the repository folder when
// "temp" cannot be made) and opened by the desktop.
void openMessageAsEml(const std::string& key);

// The whole entry points.
void openMessage(const std::string& commandLine);
void sendFile(const std::string& commandLine);

}  // namespace qorshell
