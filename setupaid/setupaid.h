// The setup helper libSetupAid.so: the twenty exports the installer calls,
// listed in their fixed order (the names are the interface; ELF has no
// ordinals).
//
// Conventions of every export:
//  - text is zero-terminated UTF-8;
//  - an output text goes into the caller's (buffer, size in bytes): at most
//    size bytes are written, the rest of the buffer is filled with zeros,
//    there is no terminating zero when the text fills the buffer, and a
//    UTF-8 sequence is never split; a failure before the copy leaves the
//    buffer untouched;
//  - results are 1 for success or yes, 0 for failure or no, -1 where said.
// Nothing is shown or logged but the debugger line of the COM scope.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 an account was chosen (its host into `domain`, its name into
// `account`), 0 cancelled or failed, -1 no picker (no display).
int32_t ChooseAccount(char* domain, int32_t domainSize, char* account, int32_t accountSize);
int32_t GetServicePack(void);
int32_t IsNTWorkstation(void);
int32_t IsLumoraConfigured(void);
int32_t IsLumoraConfiguredForMe(void);
// exitLumora under the four arguments of a rundll32 entry point.
int32_t Test(void* window, void* instance, char* commandLine, int32_t show);
// Stops the running system: 1 when it no longer runs, 0 when it still does.
int32_t exitLumora(void);
int32_t getLumoraInstallPath(char* buffer, int32_t size);
// The viewer's product version; each pointer may be null.
int32_t getLumoraVersion(int32_t* major, int32_t* minor, int32_t* build, int32_t* privatePart);
int32_t CreateZRSWebServer(const char* comment, int32_t port, const char* path, char* buffer,
                           int32_t size);
int32_t DeleteADsPath(const char* path);
int32_t GetADsGUID(const char* path, char* buffer, int32_t size);
int32_t GetWebServer(int32_t port, char* buffer, int32_t size);
int32_t IsIIsInstalled(void);
// 1 when nothing listens on 127.0.0.1 at the low 16 bits of `port`.
int32_t IsPortFree(int32_t port);
int32_t IsXML3Installed(void);
int32_t IsXML4Installed(void);
// The owner may read and write the file or folder (and enter the folder),
// nobody else may write it; links and paths of other users are refused.
int32_t RemoveSecurityFromPath(const char* path);
int32_t StartWebServer(const char* path);
int32_t StopWebServer(const char* path);

#ifdef __cplusplus
}
#endif
