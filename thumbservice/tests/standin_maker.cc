// thumbStandInMaker: a persistent thumbnail maker for the agents' failure
// tests, started as "<folder>/qorThumbnail multiple_use "<pipe>"" through a
// link. The file "mode" beside the link says how it behaves:
//   "silent"  never opens the pipe;
//   "slow"    answers every packet, but waits 30 s before answering a work
//             packet whose source holds "slow"; other work is answered "ok"
//             with a small file at the destination.
// Each start appends a line "start" to "starts" beside the link.
#include "runtime/exceptions.h"
#include "thumbmaker/packet.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "multiple_use") return 1;
  const std::string folder = std::filesystem::path(argv[0]).parent_path().string();
  std::ofstream(folder + "/starts", std::ios::app) << "start\n";
  std::string mode;
  std::ifstream(folder + "/mode") >> mode;
  if (mode == "silent") {
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  std::string pipeName = argv[2];
  if (pipeName.size() >= 2 && pipeName.front() == '"') pipeName = pipeName.substr(1, pipeName.size() - 2);
  HANDLE pipe = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 2;
  for (;;) {
    try {
      std::unique_ptr<CThumbnailPacket> packet = receivePacket(pipe, nullptr, 600000, nullptr);
      bool going = true;
      if (packet->getType() == "work") {
        auto& work = static_cast<CThumbnailWorkPacket&>(*packet);
        if (work.getSource().find("slow") != std::string::npos)
          std::this_thread::sleep_for(std::chrono::seconds(30));
        std::ofstream(work.getDestination()) << "stand-in";
        packet->setResponse("ok", "made");
      } else {
        going = static_cast<CThumbnailControlPacket&>(*packet).getAction() != "disconnect";
        packet->setResponse("ok", "");
      }
      sendPacket(pipe, *packet, nullptr, 600000, nullptr);
      if (!going) break;
    } catch (const CLumoraException&) {
      break;
    }
  }
  CloseHandle(pipe);
  return 0;
}
