// The views' picture workers run on after their widgets are gone; a test
// waits for them before SDL and the process go away under them.
#pragma once

#include "visualview/host/documentstate.h"

#include <SDL/SDL.h>
#include <gtest/gtest.h>

#include <chrono>

inline void waitForPictureWorkers() {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (CDocumentStateWorker::liveCount() > 0 && std::chrono::steady_clock::now() < bound) SDL_Delay(5);
  EXPECT_EQ(CDocumentStateWorker::liveCount(), 0);
}
