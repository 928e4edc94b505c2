// The filter registration monitor: whenever the content index's list of
// filter libraries to register ("DLLsToRegister" of HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Control\ContentIndex") changes, the system's
// filter library registers again, so that its proxy filter stands in front
// of filters installed since.
//
// The monitor reads the value when it is made. Its thread arms a change
// notification on the key, then reads the value and compares it (whole,
// whatever its size) with the value it last compared, and waits for the
// next notification: a different value logs "DLLsToRegister key has
// changed!" and runs the filter library's registration entry point in a
// filter host process of its own (platform/index/filterhost.h), waiting
// for it. A value written again unchanged, or a change of another value,
// runs nothing. A key that cannot be opened, or a notification that cannot
// be armed, is logged once; the thread then only waits to be stopped.
//
// The process has one monitor at a time (`instance`), made and started by
// the program after its classes are registered and stopped at its end.
#pragma once

#include "runtime/daemon.h"
#include "runtime/locks.h"
#include "runtime/logger.h"

#include <optional>
#include <string>
#include <vector>

class CFilterMonitor : public CDaemon {
 public:
  static constexpr DWORD kRegistrationTimeout = 60000;

  // The filter library and the host it registers in: by default the
  // library "libqorFilters.so" of the installation and the filter host
  // beside the program.
  CFilterMonitor();
  CFilterMonitor(std::string libraryPath, std::string hostPath);
  ~CFilterMonitor() override;

  static CFilterMonitor* instance();

  // Registers the filter library.
  void registerFilters();
  // Runs the library's registration (or unregistration) and waits for it;
  // its exit code (callers do not look at it). CLumoraRegistryException
  // "Could not execute '<host> --register <path>'" when the host cannot
  // start.
  DWORD runRegistration(const std::string& path, bool registerLibrary);

  // The installation's filter library: beside the program, else in the
  // library folder of the installation.
  static std::string defaultLibraryPath();

 protected:
  bool initInstance() override;
  DWORD run() override;
  void exitInstance() override;

 private:
  // One arming and its wait; false when the thread is to end.
  bool watchOnce();

  HANDLE changeEvent_ = nullptr;
  QOR::CriticalSection lock_;
  CSimpleLogger logger_;
  std::string libraryPath_;
  std::string hostPath_;
  // The value at the last comparison (at first, when the monitor was made);
  // nothing when it could not be read.
  std::optional<std::vector<BYTE>> seen_;

  static CFilterMonitor* instance_;
};
