// Copy bandwidth of this machine at a given thread count: what a fold that only has to read its
// patches and write its output once could reach at best.
//
//   copy_bandwidth THREADS MIB_PER_BUFFER REPETITIONS
//
// Two buffers of MIB_PER_BUFFER MiB each (chosen far larger than the last-level cache) are cut
// into one slice per thread; in every repetition all threads memcpy their slice at once, and
// the time from the common start to the last thread's end counts. Prints one JSON object with
// the best and median rate in bytes read plus bytes written per second.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::size_t parse_positive(const char* text, const char* what) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || value == 0) {
    std::fprintf(stderr, "copy_bandwidth: %s must be a positive integer, got '%s'\n", what, text);
    std::exit(2);
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: copy_bandwidth THREADS MIB_PER_BUFFER REPETITIONS\n");
    return 2;
  }
  const std::size_t threads = parse_positive(argv[1], "THREADS");
  const std::size_t bytes = parse_positive(argv[2], "MIB_PER_BUFFER") << 20;
  const std::size_t reps = parse_positive(argv[3], "REPETITIONS");

  // Uninitialised on purpose: each thread touches its own slice first, so its pages are mapped
  // by the thread (and on the memory node) that later copies them.
  const auto src = std::make_unique_for_overwrite<unsigned char[]>(bytes);
  const auto dst = std::make_unique_for_overwrite<unsigned char[]>(bytes);

  // Slices are whole 4 KiB pages so no two threads share one.
  constexpr std::size_t page = 4096;
  const std::size_t slice = (bytes / threads) / page * page;

  using clock = std::chrono::steady_clock;
  std::barrier start(static_cast<std::ptrdiff_t>(threads + 1));
  std::barrier finish(static_cast<std::ptrdiff_t>(threads + 1));
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      unsigned char* const s = src.get() + t * slice;
      unsigned char* const d = dst.get() + t * slice;
      std::memset(s, static_cast<int>(t + 1), slice);
      std::memset(d, 0, slice);
      finish.arrive_and_wait();
      for (std::size_t r = 0; r < reps; ++r) {
        start.arrive_and_wait();
        std::memcpy(d, s, slice);
        finish.arrive_and_wait();
      }
    });
  }
  finish.arrive_and_wait();  // every slice is touched

  std::vector<double> seconds;
  seconds.reserve(reps);
  for (std::size_t r = 0; r < reps; ++r) {
    const auto t0 = clock::now();
    start.arrive_and_wait();
    finish.arrive_and_wait();
    seconds.push_back(std::chrono::duration<double>(clock::now() - t0).count());
  }
  workers.clear();

  // Keeps the copies observable, so the compiler cannot drop them.
  unsigned checksum = 0;
  for (std::size_t t = 0; t < threads; ++t) checksum += dst[t * slice + slice / 2];

  std::sort(seconds.begin(), seconds.end());
  const double moved = 2.0 * static_cast<double>(slice) * static_cast<double>(threads);
  std::printf(
      "{\"threads\": %zu, \"bytes_per_buffer\": %zu, \"repetitions\": %zu, "
      "\"bytes_moved_per_rep\": %.0f, "
      "\"best_bytes_per_s\": %.6e, \"median_bytes_per_s\": %.6e, \"checksum\": %u}\n",
      threads, slice * threads, reps, moved, moved / seconds.front(), moved / seconds[seconds.size() / 2], checksum);
  return 0;
}
