// What a process read from the registry below one root, kept while that
// root's change count (RegQueryChangeCount) stays the same: any change
// there, by any process, drops everything kept at the next look-up. For
// readers that ask the same few keys for every document (the library of a
// class, the filter of an extension): one count read instead of a key
// opened and its values read, each in a transaction of its own.
#pragma once

#include "platform/win/registry.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

template <class Value>
class RegistryKept {
 public:
  explicit RegistryKept(HKEY root) : root_(root) {}
  RegistryKept(const RegistryKept&) = delete;
  RegistryKept& operator=(const RegistryKept&) = delete;

  // What `read()` answered for `name`, read now or kept from a call since
  // which the registry below the root has not changed (inside a round,
  // RegistryBeginRound: since the round's first look-up). Without a count
  // (the hive cannot be read), read() each time.
  template <class Read>
  Value get(const std::string& name, Read&& read) {
    const uint64_t round = RegistryRound();
    uint64_t count = 0;
    bool counted = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (round != 0 && round == round_) {
        if (auto it = values_.find(name); it != values_.end()) return it->second;
        count = count_;
        counted = true;
      }
    }
    if (!counted) {
      if (RegistryRoundChangeCount(root_, &count) != ERROR_SUCCESS) return read();
      std::lock_guard<std::mutex> hold(lock_);
      if (count != count_) {
        values_.clear();
        count_ = count;
      }
      round_ = round;
      if (auto it = values_.find(name); it != values_.end()) return it->second;
    }
    // Read after the count, so never older than it: a change made meanwhile
    // moves the count, and the next look-up reads again.
    Value value = read();
    std::lock_guard<std::mutex> hold(lock_);
    if (count == count_) {
      if (values_.size() >= kMostKept) values_.clear();
      values_.emplace(name, value);
    }
    return value;
  }

 private:
  static constexpr size_t kMostKept = 4096;

  const HKEY root_;
  std::mutex lock_;
  uint64_t count_ = 0;
  uint64_t round_ = 0;  // the round count_ was read in
  std::unordered_map<std::string, Value> values_;
};
