// Where an order's time goes, for the broker's benchmark. When the
// environment variable LUMORA_BROKER_STAGES names a file, every completed
// order appends one line to it: "stage=ms,stage=ms,..." in the order the
// stages were first timed (a stage timed twice adds up). Otherwise timing
// costs one branch per stage.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qorlumora {

class CStageRecord {
 public:
  static bool enabled();
  void add(const char* stage, double ms);
  // Marks a moment one thread reaches, which another thread's
  // addSinceMark measures from: the hand-overs between threads.
  void markNow(const char* mark);
  void addSinceMark(const char* mark, const char* stage);
  // Appends the line to the file and starts empty.
  void flush();

 private:
  std::mutex lock_;
  std::vector<std::pair<const char*, double>> stages_;
  std::vector<std::pair<const char*, std::chrono::steady_clock::time_point>> marks_;
};

// Times its own scope into `record` (nothing when timing is off or there
// is no record).
class CStageTimer {
 public:
  CStageTimer(CStageRecord* record, const char* stage)
      : record_(record && CStageRecord::enabled() ? record : nullptr), stage_(stage) {
    if (record_) start_ = std::chrono::steady_clock::now();
  }
  ~CStageTimer() { stop(); }
  // Ends the stage before the end of the scope.
  void stop() {
    if (!record_) return;
    record_->add(stage_, std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start_).count());
    record_ = nullptr;
  }
  CStageTimer(const CStageTimer&) = delete;
  CStageTimer& operator=(const CStageTimer&) = delete;

 private:
  CStageRecord* record_;
  const char* stage_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace qorlumora
