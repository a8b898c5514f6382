// The Chase–Lev deque on its own. Alone, the owner takes the newest item and thieves the oldest, a
// full deque refuses a push, and positions that wrap around the slots keep their items apart.
// Raced by thieves, every item is taken exactly once, with the contents its owner gave it before
// the push (under ThreadSanitizer a missing release-acquire edge shows as a data race on them).
#include "platform/work_deque.hpp"

#include "platform/search_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quilt::platform {
namespace {

struct Item {
  std::size_t contents = 0;  // plain: written by the owner before the push, read by the taker
  std::atomic<int> taken{0};
};

// Small, so that a few pushes fill it and positions soon wrap around the slots.
constexpr std::size_t capacity = 4;
using Deque = WorkDeque<Item, capacity>;

// A script of single-threaded steps, separated by blanks:
//   P<n>  push item n, which the deque accepts     F<n>  push item n, which it refuses (full)
//   p<n>  pop gives item n; p- gives nothing        s<n>  steal gives item n; s- gives nothing
//   h1    it holds work; h0 it holds none
struct ScriptCase {
  const char* name;
  const char* script;
};

const ScriptCase script_cases[] = {
    {"an empty deque gives nothing", "h0 p- s-"},
    {"the owner takes the newest, a thief the oldest", "P0 P1 P2 h1 p2 s0 p1 h0 p- s-"},
    {"the only item goes to whichever side asks first", "P0 s0 p- s- P1 p1 s- p-"},
    {"a full deque refuses a push until an item leaves", "P0 P1 P2 P3 F4 s0 P4 F5 p4 p3 p2 p1 p- h0"},
    // Positions 3..6 use slots 3, 0, 1, 2.
    {"steals after the positions wrapped around the slots", "P0 P1 P2 s0 s1 s2 h0 P3 P4 P5 P6 F7 s3 s4 s5 s6 s- h0"},
    {"pops after the positions wrapped around the slots", "P0 P1 P2 s0 s1 P3 P4 P5 F6 p5 p4 p3 p2 p- s-"},
    // Only steals move the positions on; these reach 10, past the slots twice over.
    {"both ends after the positions went round the slots twice",
     "P0 s0 P1 s1 P2 s2 P3 s3 P4 s4 P5 P6 s5 p6 P7 P0 P1 P2 F3 s7 p2 s0 p1 p- h0"},
};

TEST(WorkDeque, ScriptedStepsTakeTheExpectedItems) {
  for (const ScriptCase& c : script_cases) {
    Deque deque;
    std::vector<Item> items(8);
    std::istringstream steps(c.script);
    std::string step;
    while (steps >> step) {
      const char op = step[0];
      const bool nothing = step[1] == '-';
      Item* const named = nothing ? nullptr : &items.at(static_cast<std::size_t>(step[1] - '0'));
      switch (op) {
        case 'P':
        case 'F':
          EXPECT_EQ(deque.push(named), op == 'P') << c.name << ", step " << step;
          break;
        case 'p':
          EXPECT_EQ(deque.pop(), named) << c.name << ", step " << step;
          break;
        case 's':
          EXPECT_EQ(deque.steal(), named) << c.name << ", step " << step;
          break;
        case 'h':
          EXPECT_EQ(deque.holds_work(), step[1] == '1') << c.name << ", step " << step;
          break;
        default:
          FAIL() << c.name << ": unknown step " << step;
      }
    }
  }
}

// The owner pushes `items_per_round` items per round (taking any the full deque refuses itself),
// then pops until the deque is empty, while `thieves` threads steal all along. The last pop of
// each round races the thieves for the last item.
struct RaceCase {
  const char* name;
  std::size_t thieves;
  std::size_t items_per_round;
  std::size_t rounds;
};

const RaceCase race_cases[] = {
    {"the last item against one thief", 1, 1, 20000},
    {"the last item against four thieves", 4, 1, 20000},
    {"a deque filled past its capacity against three thieves", 3, 2 * capacity + 1, 3000},
    {"positions wrapped many times over against two thieves", 2, capacity - 1, 6000},
};

TEST(WorkDeque, RacingThievesTakeEveryItemExactlyOnce) {
  for (const RaceCase& c : race_cases) {
    Deque deque;
    std::vector<Item> items(c.items_per_round * c.rounds);
    std::atomic<std::size_t> wrong_contents{0};
    std::atomic<std::size_t> stolen{0};
    const auto take = [&](Item& item) {
      const auto position = static_cast<std::size_t>(&item - items.data());
      if (item.contents != position + 1) wrong_contents.fetch_add(1, std::memory_order_relaxed);
      item.taken.fetch_add(1, std::memory_order_relaxed);
    };

    std::atomic<std::size_t> attempts{0};  // steals tried, by all thieves together
    std::atomic<bool> owner_finished{false};
    std::vector<std::thread> thieves;
    for (std::size_t t = 0; t < c.thieves; ++t) {
      thieves.emplace_back([&] {
        for (;;) {
          attempts.fetch_add(1, std::memory_order_relaxed);
          // Read before the steal: once the owner has finished, a steal that finds nothing means
          // the deque is empty for good.
          const bool last_look = owner_finished.load(std::memory_order_acquire);
          if (Item* item = deque.steal()) {
            take(*item);
            stolen.fetch_add(1, std::memory_order_relaxed);
          } else if (last_look) {
            return;
          }
        }
      });
    }

    for (std::size_t round = 0; round < c.rounds; ++round) {
      // Each round starts once a thief has tried another steal, so the thieves are running when
      // the items arrive; otherwise one descheduled for a moment could miss every round.
      const std::size_t seen = attempts.load(std::memory_order_relaxed);
      while (attempts.load(std::memory_order_relaxed) == seen) std::this_thread::yield();
      for (std::size_t k = 0; k < c.items_per_round; ++k) {
        const std::size_t position = round * c.items_per_round + k;
        Item& item = items[position];
        item.contents = position + 1;
        if (!deque.push(&item)) take(item);
      }
      // A delay that differs from round to round moves the owner's pops across the thieves' steals.
      for (std::size_t spin = 0; spin < round % 16; ++spin) cpu_relax();
      while (Item* item = deque.pop()) take(*item);
    }
    owner_finished.store(true, std::memory_order_release);
    for (auto& thief : thieves) thief.join();

    std::size_t wrong_counts = 0;
    for (std::size_t position = 0; position < items.size(); ++position) {
      const int taken = items[position].taken.load();
      if (taken != 1 && ++wrong_counts <= 5) {
        ADD_FAILURE() << c.name << ": item " << position << " taken " << taken << " times";
      }
    }
    EXPECT_EQ(wrong_counts, 0u) << c.name;
    EXPECT_EQ(wrong_contents.load(), 0u) << c.name;
    EXPECT_EQ(deque.pop(), nullptr) << c.name;
    EXPECT_EQ(deque.steal(), nullptr) << c.name;
    // How often the thieves won is up to the scheduler, so it is only recorded.
    RecordProperty(std::string("stolen: ") + c.name, static_cast<int>(stolen.load()));
  }
}

}  // namespace
}  // namespace quilt::platform
