// Paths, the system's folders, temporary files, file removal, program start
// and a few questions about the machine.
//
// Paths are POSIX paths in UTF-8 and are compared exactly (no case folding).
// A path splits into directory, base name and extension; there are no
// drives. The extension starts at the last "." of the name, except that the
// leading dots of a name (".profile") belong to the base name. Apart from
// `readTextFile`, which throws, the helpers report failure as an empty text
// or false.
#pragma once

#include "platform/win/types.h"

#include <optional>
#include <string>

// The product version text; its last field is the build number.
inline constexpr const char kProductVersionText[] = "2,1,0,439";

// ---- path pieces
// The directory without its trailing "/", except for the root "/" itself.
std::string getDirectoryPath(const std::string& path);
// The directory with its trailing "/" ("" for a bare name).
std::string getDirectoryPart(const std::string& path);
// The name with its extension.
std::string getFileName(const std::string& path);
// The name without its extension.
std::string getFileBaseName(const std::string& path);
// The extension without its dot.
std::string getFileExtension(const std::string& path);
// Always empty: POSIX paths have no drive.
std::string getDrivePart(const std::string& path);
// directory + "/" (unless it ends in one) + name + "." (unless the extension
// is empty or begins with one) + extension. An empty directory gives no "/".
std::string makePath(const std::string& directory, const std::string& name,
                     const std::string& extension);
// Names have one form here: the path itself when it exists, else empty.
std::string getShortPath(const std::string& path);
// Names have one form here: the path unchanged.
std::string getLongPath(const std::string& path);
// True when the path lies on a network file system (NFS, SMB/CIFS, SSHFS,
// a GVFS share...): what a UNC path is on Windows. Judged by the mount that
// holds the path, or its nearest existing folder.
bool isUncPath(const std::string& path);
// For such a path, the root of its share (the mount point; for a GVFS
// share the share's own folder); otherwise empty.
std::string getUncShareRoot(const std::string& path);
// True when `path` lies strictly below `root`: it begins with the root and
// the character after the root is "/" (or the root ends with "/"). Unless
// `normalized`, both are first made absolute ("." and ".." resolved) and
// canonical (symbolic links of their existing part resolved).
bool isPathUnder(const std::string& root, const std::string& path, bool normalized);

// ---- folders
bool isDirectory(const std::string& path);
// Creates the folder and its missing parents (mode 0700). False for an
// empty path; otherwise whether the folder exists afterwards.
bool createDirectories(const std::string& path);
// The file of the module that holds `address`; the program's file for null.
std::string getModuleFileName(const void* address);
std::string getExecutablePath();
// The program's folder (the "bin" folder of an installation).
std::string getExecutableDirectory();
// The product folder "Brevimark/Lumora" under the user's data folder
// (perUser) or the machine-wide data folder, created when missing and
// `create`; the executable directory when it does not exist afterwards.
std::string getApplicationDataFolder(bool perUser, bool create);
std::string getUserApplicationDataFolder(bool create);
std::string getCommonApplicationDataFolder(bool create);
// The user's folders, created when missing; empty when no home is known.
std::string getMyDocumentsFolder();
std::string getDesktopFolder();
std::string getFavoritesFolder();

// ---- temporary files and removal
// Creates a new empty file (or, with asDirectory, folder) named prefix, four
// lower-case hexadecimal digits, "." and extension in `directory` and
// returns its path. An empty directory means the temporary folder; an
// absent prefix or extension means "tmp" (an empty extension gives a name
// without one). The digits start at a random value and count up with 16-bit
// wrap-around; empty when no name can be created.
std::string createUniqueTempPath(const std::string& directory = {},
                                 const std::optional<std::string>& prefix = std::nullopt,
                                 const std::optional<std::string>& extension = std::nullopt,
                                 bool asDirectory = false);
std::string createTempDirectory(const std::string& directory = {},
                                const std::optional<std::string>& prefix = std::nullopt,
                                const std::optional<std::string>& extension = std::nullopt);
// Deletes the files of `directory` whose names match `pattern` ("*" and "?"
// wildcards; "*.*" matches every name). Matching folders are processed
// the same way when `recurse`, else removed (when empty) with
// `removeSubdirectories`. Read-only files are skipped unless
// `deleteReadOnly`. Afterwards the top folder is removed when
// `removeDirectory`, a sub-folder when `removeSubdirectories`. Symbolic
// links are removed, never followed. Failures are ignored.
void deleteFiles(const std::string& directory, const std::string& pattern, bool removeDirectory,
                 bool removeSubdirectories, bool recurse, bool deleteReadOnly);

// Renames the file to `path` + `suffix`, or, when that name is taken, to
// `path` + `suffix` + "." + 1, 2, ...: a file kept aside never replaces one
// kept earlier. The new path; empty when the file cannot be moved (errno
// says why).
std::string moveAside(const std::string& path, const std::string& suffix);

// ---- other
// Starts `program` with the arguments of `commandLine` (split as a shell
// would split them, quotes respected, never run by a shell) in the
// program's own folder; waits for its end when `wait`. True when it started.
bool runProgram(const std::string& program, const std::string& commandLine, bool wait);
// The default value of HKEY_CLASSES_ROOT "CLSID\<clsid>\InprocServer32", or,
// when that key is missing, of "CLSID\<clsid>\LocalServer32"; empty when
// neither can be read.
std::string getServerPath(const std::string& clsidText);
// The text of the resource `name` (compared without case) of the module
// `moduleFile`: resources are compiled into their module (lumora_resources)
// and known by the module file's name alone. `type` (23 for HTML) is part
// of the name on other systems and not needed here. Empty when there is no
// such resource.
std::string loadResourceText(const std::string& moduleFile, int type, const std::string& name);
// The last field of the version text (439); 0 when it is not a number.
int getBuildNumber();
// True for "localhost" (any case), for what inet_addr reads as 127.0.0.1,
// and for an IPv4 address of this machine's host name.
bool isLocalHost(const std::string& host);
// Each character lower-cased on its own (bytes that are not UTF-8 stay).
std::string toLower(const std::string& text);
// Only "A" to "Z" lower-cased: for names compared without case the way the
// registry and file extensions are, where other letters must stay as they are.
std::string toLowerAscii(std::string text);
// The text with the character appended (as UTF-8).
std::string appendChar(const std::string& text, char32_t character);
// The number printed with the printf `format` (at most 255 bytes).
std::string formatNumber(int value, const char* format = "%d");
// The sum of the text's UTF-16 code units as decimal text.
std::string sumOfCharacters(const std::string& text);
// The whole file as text: UTF-16LE after a byte-order mark (even size of at
// least 2 bytes), otherwise the bytes as they are. Throws _com_error with
// HRESULT_FROM_WIN32 of the error when it cannot be opened or read.
_bstr_t readTextFile(const std::string& path);

namespace files_detail {
// The share root of `path` (absolute, canonical) by the mount table text of
// /proc/self/mountinfo; empty when its mount is not a network file system.
std::string networkShareRoot(const std::string& path, const std::string& mountInfo);
// Windows wildcard matching of one name.
bool matchesPattern(const std::string& name, const std::string& pattern);
}  // namespace files_detail
