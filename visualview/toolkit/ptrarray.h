// A small growable list of record pointers in insertion order. The list
// never deletes its records by itself: their owner calls `deleteAll`,
// which knows the record type.
#pragma once

#include <cstddef>
#include <vector>

template <typename Record>
class CPtrArray {
 public:
  CPtrArray() = default;
  CPtrArray(const CPtrArray&) = delete;
  CPtrArray& operator=(const CPtrArray&) = delete;
  virtual ~CPtrArray() = default;

  virtual void add(Record* item) { items_.push_back(item); }
  // REQUIRES: index < count().
  virtual Record* at(int index) const { return items_[static_cast<size_t>(index)]; }
  virtual int count() const { return static_cast<int>(items_.size()); }
  // Deletes every record (null ones are skipped) and empties the list.
  virtual void deleteAll() {
    for (Record* item : items_) {
      delete item;
    }
    std::vector<Record*>().swap(items_);
  }

 private:
  std::vector<Record*> items_;
};
