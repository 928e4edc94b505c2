// What the view loop and the tests see of the heartbeat's machinery.
#pragma once

#include <functional>

// Starts the heartbeat with `sleeper` in place of its 33 ms sleep.
void startAnimationHeartbeatWith(std::function<void(int)> sleeper);
// The view loop took the pending tick off SDL's queue: the heartbeat may
// post the next one.
void animationTickTaken();
// The sleep of every widget timer thread; tests put a controlled one here.
std::function<void(int)>& widgetTimerSleeper();
