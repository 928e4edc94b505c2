/*
 * Collects named durations under one mutex and writes them out as one line of text. A duration
 * arrives directly through add, or as the time since a mark that markNow set, perhaps on another
 * thread. flush turns the totals into a line and empties them, while marks stay for later
 * measurements.
 */
#include "broker/qorLumora/stages.h"

#include <cstdio>
#include <cstdlib>

namespace qorlumora {

namespace {
const char* stageFile() {
  static const char* path = [] {
    // Read once, at the first call, so a later change of the environment goes unseen.
    const char* value = std::getenv("LUMORA_BROKER_STAGES");
    return value && *value ? value : nullptr;
  }();
  return path;
}
}  // namespace

bool CStageRecord::enabled() { return stageFile() != nullptr; }

void CStageRecord::add(const char* stage, double ms) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& [name, total] : stages_) {
    if (std::string(name) == stage) {
      total += ms;
      return;
    }
  }
  stages_.emplace_back(stage, ms);
}

void CStageRecord::markNow(const char* mark) {
  if (!enabled()) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& [name, when] : marks_) {
    if (std::string(name) == mark) {
      when = now;
      return;
    }
  }
  marks_.emplace_back(mark, now);
}

void CStageRecord::addSinceMark(const char* mark, const char* stage) {
  if (!enabled()) return;
  const auto now = std::chrono::steady_clock::now();
  // Stays -1 when the mark was not set, and then nothing is added.
  double ms = -1;
  {
    // Scoped so that the lock is free before add takes it: std::mutex is not recursive.
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [name, when] : marks_)
      if (std::string(name) == mark) ms = std::chrono::duration<double, std::milli>(now - when).count();
  }
  if (ms >= 0) add(stage, ms);
}

void CStageRecord::flush() {
  std::string line;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& [name, ms] : stages_) {
      char value[32];
      std::snprintf(value, sizeof value, "%.3f", ms);
      line += (line.empty() ? "" : ",") + std::string(name) + "=" + value;
    }
    stages_.clear();
  }
  if (!enabled() || line.empty()) return;
  if (FILE* file = std::fopen(stageFile(), "a")) {
    std::fputs((line + "\n").c_str(), file);
    std::fclose(file);
  }
}

}  // namespace qorlumora
