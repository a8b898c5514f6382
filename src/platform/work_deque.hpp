// WorkDeque: a fixed-capacity Chase–Lev deque of pointers.
//
// The owning thread pushes and pops at the bottom; any thread steals from the top. bottom is
// written only by the owner; top only advances, by compare-and-swap. Every store to bottom is a
// release (or stronger) so that a thief's acquire load of bottom sees the pointed-to record's
// contents whichever of the owner's stores it reads; push's is seq_cst because it publishes work
// to idle threads (the argument at the top of pool.cpp). pop's store of bottom and load of top,
// and steal's loads of top and bottom, are seq_cst: this orders the owner's claim of the last
// element against a thief's, so at most one of them gets it (the final compare-and-swap on top
// decides a tie).
//
// Positions grow without bound and map to slots modulo the capacity. top never passes bottom by
// more than one, and by one only while a pop is between its store of bottom and its restore of it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/debug_check.hpp"

namespace quilt::platform {

template <class T, std::size_t Capacity>
class WorkDeque {
  static_assert(Capacity > 0 && (Capacity & (Capacity - 1)) == 0, "the capacity is a power of two");

 public:
  static constexpr std::size_t capacity = Capacity;

  // Owner only. false when the deque is full; the item is then not in it.
  bool push(T* item) noexcept {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    const std::int64_t t = top_.load(std::memory_order_acquire);
    // Outside a pop top is at most bottom, and a stale top only smaller.
    QUILT_DEBUG_CHECK(t <= b, "a work deque's top passed its bottom outside a pop");
    QUILT_DEBUG_CHECK(b - t <= static_cast<std::int64_t>(capacity), "a work deque holds more than its capacity");
    if (b - t >= static_cast<std::int64_t>(capacity)) return false;
    slots_[index(b)].store(item, std::memory_order_relaxed);
    bottom_.store(b + 1, std::memory_order_seq_cst);
    return true;
  }

  // Owner only: the newest item, or nullptr when empty or when a thief won the race for the last
  // one.
  T* pop() noexcept {
    // Certainly empty when top has reached bottom: only this thread moves bottom, and top only
    // grows, so even a stale (relaxed) top that has reached it is proof. This keeps an idle
    // thread's search free of stores, which would pull the line away from every other searcher.
    if (top_.load(std::memory_order_relaxed) >= bottom_.load(std::memory_order_relaxed)) return nullptr;
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    bottom_.store(b, std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    // Thieves take only below the bottom they saw, which was at most b + 1.
    QUILT_DEBUG_CHECK(t <= b + 1, "a work deque's top passed its bottom by more than one");
    if (t > b) {  // was empty
      bottom_.store(b + 1, std::memory_order_release);
      return nullptr;
    }
    T* item = slots_[index(b)].load(std::memory_order_relaxed);
    if (t == b) {  // the last element: a thief may be taking it right now
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        item = nullptr;
      }
      bottom_.store(b + 1, std::memory_order_release);
    }
    return item;
  }

  // Any thread: the oldest item, or nullptr when empty or when another thread won the race for it.
  T* steal() noexcept {
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    // top only grows, so it was at least t when bottom was read, and then at most bottom + 1.
    QUILT_DEBUG_CHECK(t <= b + 1, "a work deque's top passed its bottom by more than one");
    if (t >= b) return nullptr;
    // The slot may be overwritten by a later push only after top has moved past t, in which case
    // the compare-and-swap below fails and the value read here is discarded.
    T* item = slots_[index(t)].load(std::memory_order_relaxed);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return nullptr;
    }
    return item;
  }

  // Whether an item is waiting here, for an idle thread's last look before it parks. seq_cst: the
  // look must come after the publications it is meant to see (top of pool.cpp). A pop in progress
  // may hide the element it is taking, which is then not waiting any more.
  bool holds_work() const noexcept {
    return top_.load(std::memory_order_seq_cst) < bottom_.load(std::memory_order_seq_cst);
  }

 private:
  static constexpr std::size_t index(std::int64_t position) noexcept {
    return static_cast<std::size_t>(position) & (capacity - 1);
  }

  alignas(64) std::atomic<std::int64_t> top_{0};
  alignas(64) std::atomic<std::int64_t> bottom_{0};
  alignas(64) std::array<std::atomic<T*>, capacity> slots_{};
};

}  // namespace quilt::platform
