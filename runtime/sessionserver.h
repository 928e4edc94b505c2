// The start-up of the session server programs (qorMailSession and
// qorPimSession): single-use local servers that serve only while the tray
// program runs.
//
//   1. the event "Global\QOR_Lumora_Running", held until the process ends;
//   2. a single-threaded apartment and the module (object map and library);
//   3. the command line: a switch begins with "-" or "/", and the text after
//      it to the end of the command line is compared without case with
//      "UnregServer", then "RegServer"; a switch that matches neither is
//      skipped. A registration switch registers or unregisters and the
//      program ends with its HRESULT, whether or not the tray program runs;
//   4. otherwise, while the mutex "Global\QOR_Lumora_UI_Running" exists: the
//      address-space bound of a server (memorybound::serverShare), idle
//      priority, the shutdown monitor with the family event, the class
//      objects (single use), the message loop until the idle end, then the
//      class objects revoked, a pause of one second and the priority
//      restored. Without the mutex the program ends at once with 0.
#pragma once

#include "platform/com/module.h"
#include "runtime/exemodule.h"

#include <functional>
#include <string>
#include <vector>

namespace QOR {

enum class ServerSwitch { kNone, kRegServer, kUnregServer };

// The registration switch of a command line given as its words (the
// program's name excluded).
ServerSwitch scanServerSwitches(const std::vector<std::string>& arguments);

// Registry entries of a program's own beyond its classes: written (true)
// or removed (false) before the classes are; their outcome is not reported.
using ServerRegistration = std::function<void(bool registering)>;

// Runs the program; its exit code. `module` keeps its locks in `exeModule`.
int runSessionServer(CComModule& module, CExeModule& exeModule, com::ObjectMapEntry* objectMap,
                     const GUID* libid, int argc, char** argv,
                     const ServerRegistration& ownEntries = {});

}  // namespace QOR
