// qorView: the viewer.
//   qorView [<saved stream file.qzs>] [/querybar | -Embedding | /RegServer | /UnregServer]
// A switch counts only at the end of the command line.
#include "viewer/shell/program/viewerprogram.h"

#include "platform/ui/window.h"

int main(int argc, char** argv) { return runViewer(std::vector<std::string>(argv, argv + argc), SW_SHOWNORMAL); }
