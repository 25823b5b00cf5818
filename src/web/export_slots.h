#pragma once
// How many exports run at once. A running export holds a turn of calls, a
// read of the store and, for the workbook, a temporary file, from its request
// until its last byte has gone or its client is gone, which a slow reader
// can make take minutes.

#include <atomic>
#include <optional>
#include <utility>

inline constexpr int kMaxRunningExports = 4;

class ExportSlots {
 public:
  // One export's share; given back when it goes. The ExportSlots must
  // outlive it.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (slots_ != nullptr) slots_->free_.fetch_add(1);
    }

   private:
    friend class ExportSlots;
    explicit Slot(ExportSlots* slots) : slots_(slots) {}
    ExportSlots* slots_;
  };

  explicit ExportSlots(int count) : free_(count) {}
  ExportSlots(const ExportSlots&) = delete;
  ExportSlots& operator=(const ExportSlots&) = delete;

  // A free slot, or nullopt when every slot is taken. Any thread.
  std::optional<Slot> Take() {
    int free = free_.load();
    while (free > 0) {
      if (free_.compare_exchange_weak(free, free - 1)) return Slot(this);
    }
    return std::nullopt;
  }

 private:
  std::atomic<int> free_;
};
