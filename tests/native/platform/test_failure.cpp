// Failure reports and allocation failure.
//
// The report format and the path rule are pure functions, tested with tables. What raise_failure
// writes depends on process-wide state (the one-time note, the cached QUILT_BACKTRACE reading),
// so those scenarios run in a fresh copy of this program each: the "threadsafe" death-test style
// re-executes the binary for every death test, and a matcher captures the child's standard
// error for ordinary assertions afterwards.
#include "platform/allocation.hpp"
#include "platform/failure.hpp"
#include "process_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILT_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILT_SANITIZED_ALLOCATOR 1
#endif
#endif

namespace quilt::platform {
namespace {

using namespace std::string_literals;

std::string as_string(const Text& text) { return std::string(text.data(), text.size()); }

// ----------------------------------------------------------------------------------------------
// Pure pieces

TEST(FormatFailureReport, TwoLinesWithThreadLocationAndMessage) {
  struct Case {
    std::string_view message;
    FailureSite site;
    std::uint64_t thread_id;
    std::string expected;
  };
  const Case cases[] = {
      {"attempt to divide by zero",
       {"src/kernel/fold/fold_add.hpp", 41, 7},
       4242,
       "\nthread '<unnamed>' (4242) panicked at src/kernel/fold/fold_add.hpp:41:7:\nattempt to divide by zero\n"},
      // The file is made relative to the repository root.
      {"index out of bounds: the len is 4 but the index is 9",
       {"/home/builder/quilt/src/kernel/support/views.hpp", 120, 15},
       7,
       "\nthread '<unnamed>' (7) panicked at src/kernel/support/views.hpp:120:15:\n"
       "index out of bounds: the len is 4 but the index is 9\n"},
      // Full 64-bit thread ids, large lines, an empty message: nothing is truncated or skipped.
      {"",
       {"tests/native/test_failure.cpp", 4294967295u, 0},
       18446744073709551615u,
       "\nthread '<unnamed>' (18446744073709551615) panicked at tests/native/test_failure.cpp:4294967295:0:\n\n"},
      // A message with a line break of its own is written as it is.
      {"first line\nsecond line",
       {"src/platform/pool.cpp", 3, 1},
       1,
       "\nthread '<unnamed>' (1) panicked at src/platform/pool.cpp:3:1:\nfirst line\nsecond line\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(as_string(format_failure_report(c.message, c.site, c.thread_id)), c.expected);
  }
}

TEST(RepositoryRelative, CutsEverythingUpToTheSourceTree) {
  struct Case {
    std::string_view recorded;
    std::string_view expected;
  };
  const Case cases[] = {
      // Already relative (the build maps the root away).
      {"src/kernel/support/gather.hpp", "src/kernel/support/gather.hpp"},
      {"tests/native/test_pool.cpp", "tests/native/test_pool.cpp"},
      // Absolute build-machine paths.
      {"/home/dev/quilt/src/kernel/support/gather.hpp", "src/kernel/support/gather.hpp"},
      {"/tmp/tmpa1b2c3/build/../src/platform/pool.cpp", "src/platform/pool.cpp"},
      {"/build/quilt/tests/native/test_pool.cpp", "tests/native/test_pool.cpp"},
      // A checkout under a directory that is itself called src or tests: the last one counts.
      {"/home/dev/src/quilt/src/platform/pool.cpp", "src/platform/pool.cpp"},
      {"/home/dev/src/quilt/tests/native/test_gather.cpp", "tests/native/test_gather.cpp"},
      {"/srv/tests/quilt/src/module.cpp", "src/module.cpp"},
      // Relative names from an out-of-tree compile.
      {"../src/kernel/support/views.cpp", "src/kernel/support/views.cpp"},
      {"./src/kernel/support/views.cpp", "src/kernel/support/views.cpp"},
      // Not in a source tree: unchanged. "src" must be a whole component.
      {"/usr/include/c++/12/bits/stl_vector.h", "/usr/include/c++/12/bits/stl_vector.h"},
      {"/opt/mysrc/file.cpp", "/opt/mysrc/file.cpp"},
      {"/opt/src", "/opt/src"},
      {"gather.hpp", "gather.hpp"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repository_relative(c.recorded), c.expected) << "recorded: " << c.recorded;
  }
  // This very file, however the build recorded it.
  EXPECT_EQ(repository_relative(std::source_location::current().file_name()), "tests/native/platform/test_failure.cpp");
}

TEST(AppendDecimal, RendersAll128BitValues) {
  struct Case {
    unsigned __int128 value;
    std::string expected;
  };
  const unsigned __int128 two_to_64 = static_cast<unsigned __int128>(1) << 64;
  const Case cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {4096, "4096"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {two_to_64, "18446744073709551616"},
      {two_to_64 * 10 + 3, "184467440737095516163"},
      {~static_cast<unsigned __int128>(0), "340282366920938463463374607431768211455"},
  };
  for (const Case& c : cases) {
    Text text = "n=";
    append_decimal(text, c.value);
    EXPECT_EQ(as_string(text), "n=" + c.expected);
  }
}

TEST(AllocateOrAbort, HonoursAlignmentAndGivesZeroByteRequestsDistinctStorage) {
  for (const std::size_t alignment :
       {std::size_t{1}, std::size_t{8}, std::size_t{16}, std::size_t{32}, std::size_t{64}, std::size_t{4096}}) {
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{65536}}) {
      void* storage = allocate_or_abort(bytes, alignment);
      ASSERT_NE(storage, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage) % alignment, 0u)
          << bytes << " bytes aligned to " << alignment;
      std::memset(storage, 0xA5, bytes);  // the whole range is ours (AddressSanitizer checks)
      deallocate(storage);
    }
  }
  void* first = allocate_or_abort(0);
  void* second = allocate_or_abort(0);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(first, second);
  deallocate(first);
  deallocate(second);
}

// ----------------------------------------------------------------------------------------------
// Scenarios in a fresh process

// Keeps a death test's standard error for assertions after the death test.
class CaptureInto final : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit CaptureInto(std::string* destination) : destination_(destination) {}
  bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
    *destination_ = text;
    return true;
  }
  void DescribeTo(std::ostream* stream) const override { *stream << "is kept for later checks"; }

 private:
  std::string* destination_;
};

::testing::Matcher<const std::string&> capture_into(std::string* destination) {
  return ::testing::Matcher<const std::string&>(new CaptureInto(destination));
}

// Runs `scenario` in a fresh copy of this program and returns what it wrote to standard error;
// the child must end by exiting normally after the scenario.
template <class Scenario>
std::string stderr_of(Scenario scenario) {
  std::string captured;
  EXPECT_EXIT(
      {
        scenario();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), capture_into(&captured));
  return captured;
}

// The same for a scenario that must end with SIGABRT.
template <class Scenario>
std::string stderr_of_abort(Scenario scenario) {
  std::string captured;
  EXPECT_EXIT(scenario(), testing_support::ended_by_abort(), capture_into(&captured));
  return captured;
}

// Sets or clears an environment variable for one scope (in the child too: it runs the same test
// body up to its death test) and puts the previous value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* previous = std::getenv(name)) previous_ = previous;
    apply(value);
  }
  ~ScopedEnvironment() { apply(previous_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      testing_support::set_environment(name_, value->c_str());
    } else {
      testing_support::clear_environment(name_);
    }
  }
  const char* name_;
  std::optional<std::string> previous_;
};

void say(const std::string& line) { write_to_stderr(line + "\n"); }

std::uint64_t this_thread_id() { return testing_support::os_thread_id(); }

// A location known to parent and child alike (both are this program).
const std::source_location known_site = std::source_location::current();

// The report must name the line of the raise_failure call, not one inside the library.
// clang-format off: the call stays two lines below the __LINE__ that names it.
constexpr std::uint32_t raise_in_this_file_line = __LINE__ + 2;
[[noreturn]] void raise_in_this_file(std::string_view message) {
  raise_failure(message);
}
// clang-format on

// Runs one scenario that raises and catches: every InternalFailure it lets out is caught and
// announced, so the captured text shows what reached the catch.
template <class Scenario>
void announce_caught(Scenario&& scenario) {
  try {
    scenario();
    say("@ returned");
  } catch (const InternalFailure& failure) {
    say("@ caught: " + as_string(failure.message()));
  }
}

std::size_t count_of(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

constexpr std::string_view report_start = "\nthread '<unnamed>' (";
constexpr std::string_view backtrace_header = "stack backtrace:\n";

// The text after each report's message line, up to the next report or the end: a note, a
// backtrace, the scenario's own "@ " lines.
std::vector<std::string> what_follows_each_report(const std::string& captured) {
  std::vector<std::string> trailers;
  for (std::size_t at = captured.find(report_start); at != std::string::npos;) {
    const std::size_t location_end = captured.find('\n', at + 1);
    const std::size_t message_end = captured.find('\n', location_end + 1);
    const std::size_t next = captured.find(report_start, message_end);
    trailers.push_back(captured.substr(message_end + 1, next == std::string::npos ? next : next - message_end - 1));
    at = next;
  }
  return trailers;
}

bool has_backtrace_frames(std::string_view trailer) {
  const std::size_t header = trailer.find(backtrace_header);
  if (header == std::string_view::npos) return false;
  const std::string_view frames = trailer.substr(header + backtrace_header.size());
  return frames.starts_with("   0: ") && frames.find("\n   1: ") != std::string_view::npos;
}

class FailureProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FailureProcessTest, ReportNamesTheRaisingThreadAndLocationThenThrowsTheMessage) {
  const ScopedEnvironment backtrace("QUILT_BACKTRACE", std::nullopt);
  const std::string captured = stderr_of([] {
    say("@ main " + std::to_string(this_thread_id()));
    announce_caught([] { raise_failure(Text("the len is 4 but the index is 9"), known_site); });
    announce_caught([] { raise_in_this_file("default location"); });
    std::thread worker([] {
      say("@ worker " + std::to_string(this_thread_id()));
      announce_caught([] { raise_failure(std::string_view("on a worker"), known_site); });
    });
    worker.join();
  });
  SCOPED_TRACE(captured);

  // The thread ids the child saw for itself.
  const auto id_after = [&](std::string_view marker) -> std::string {
    const std::size_t at = captured.find(marker);
    if (at == std::string::npos) return "?";
    const std::size_t start = at + marker.size();
    return captured.substr(start, captured.find('\n', start) - start);
  };
  const std::string main_id = id_after("@ main ");
  const std::string worker_id = id_after("@ worker ");
  EXPECT_NE(main_id, worker_id);

  const std::string known_location = "tests/native/platform/test_failure.cpp:" + std::to_string(known_site.line()) +
                                     ":" + std::to_string(known_site.column());
  const std::string note =
      "note: set QUILT_BACKTRACE=1 in the environment to print a stack backtrace after each failure report\n";
  const std::string expected_head = "@ main " + main_id + "\n" + "\nthread '<unnamed>' (" + main_id + ") panicked at " +
                                    known_location + ":\nthe len is 4 but the index is 9\n" + note +
                                    "@ caught: the len is 4 but the index is 9\n";
  EXPECT_EQ(captured.substr(0, expected_head.size()), expected_head);

  const std::string default_site =
      "\nthread '<unnamed>' (" + main_id +
      ") panicked at tests/native/platform/test_failure.cpp:" + std::to_string(raise_in_this_file_line) + ":";
  EXPECT_NE(captured.find(default_site), std::string::npos);
  EXPECT_NE(captured.find(":\ndefault location\n@ caught: default location\n"), std::string::npos);

  const std::string worker_report = "@ worker " + worker_id + "\n" + "\nthread '<unnamed>' (" + worker_id +
                                    ") panicked at " + known_location + ":\non a worker\n@ caught: on a worker\n";
  EXPECT_NE(captured.find(worker_report), std::string::npos);
  EXPECT_EQ(count_of(captured, report_start), 3u);
}

TEST_F(FailureProcessTest, NoteFollowsOnlyTheFirstReportWhenBacktracesAreOff) {
  const std::optional<std::string> settings[] = {std::nullopt, "0"};
  std::vector<std::string> outputs;
  for (const auto& setting : settings) {
    const ScopedEnvironment backtrace("QUILT_BACKTRACE", setting);
    outputs.push_back(stderr_of([] {
      announce_caught([] { raise_failure(std::string_view("first")); });
      announce_caught([] { raise_failure(std::string_view("second")); });
    }));
  }
  for (std::size_t index = 0; index < outputs.size(); ++index) {
    const std::string& captured = outputs[index];
    SCOPED_TRACE("QUILT_BACKTRACE " + settings[index].value_or("unset") + "\n" + captured);
    const auto trailers = what_follows_each_report(captured);
    ASSERT_EQ(trailers.size(), 2u);
    EXPECT_TRUE(trailers[0].starts_with("note: ")) << trailers[0];
    EXPECT_NE(trailers[0].find("QUILT_BACKTRACE"), std::string::npos);
    EXPECT_EQ(trailers[1], "@ caught: second\n");
    EXPECT_EQ(count_of(captured, "QUILT_BACKTRACE"), 1u);
    EXPECT_EQ(count_of(captured, backtrace_header), 0u);
  }
}

TEST_F(FailureProcessTest, BacktraceFollowsEveryReportWhenEnabled) {
  std::vector<std::string> settings = {"1", "full"};
  // The empty value enables them too, where the environment can hold one.
  if (testing_support::environment_holds_empty_values) settings.emplace_back("");
  std::vector<std::string> outputs;
  for (const auto& setting : settings) {
    const ScopedEnvironment backtrace("QUILT_BACKTRACE", setting);
    outputs.push_back(stderr_of([] {
      announce_caught([] { raise_failure(std::string_view("first")); });
      std::thread worker([] { announce_caught([] { raise_failure(std::string_view("second")); }); });
      worker.join();
    }));
  }
  for (std::size_t index = 0; index < outputs.size(); ++index) {
    const std::string& captured = outputs[index];
    SCOPED_TRACE("QUILT_BACKTRACE='" + settings[index] + "'\n" + captured);
    const auto trailers = what_follows_each_report(captured);
    ASSERT_EQ(trailers.size(), 2u);
    for (const std::string& trailer : trailers) {
      EXPECT_TRUE(trailer.starts_with(backtrace_header)) << trailer;
      EXPECT_TRUE(has_backtrace_frames(trailer)) << trailer;
    }
    EXPECT_EQ(count_of(captured, "QUILT_BACKTRACE"), 0u);
  }
}

TEST_F(FailureProcessTest, BacktraceSettingIsReadOnce) {
  const ScopedEnvironment backtrace("QUILT_BACKTRACE", std::nullopt);
  const std::string captured = stderr_of([] {
    say(backtraces_enabled() ? "@ first: on" : "@ first: off");
    testing_support::set_environment("QUILT_BACKTRACE", "1");
    say(backtraces_enabled() ? "@ later: on" : "@ later: off");
    announce_caught([] { raise_failure(std::string_view("after the change")); });
  });
  EXPECT_NE(captured.find("@ first: off\n@ later: off\n"), std::string::npos) << captured;
  EXPECT_EQ(count_of(captured, backtrace_header), 0u) << captured;
}

// Raises "second" from a destructor that runs while "first" unwinds, and catches it there.
struct RaisesWhileUnwinding {
  ~RaisesWhileUnwinding() {
    try {
      raise_failure(std::string_view("second"));
    } catch (const InternalFailure& failure) {
      say("@ destructor caught: " + as_string(failure.message()));
    }
  }
};

TEST_F(FailureProcessTest, FailureDuringUnwindingGetsABacktrace) {
  const ScopedEnvironment backtrace("QUILT_BACKTRACE", std::nullopt);
  const std::string captured = stderr_of([] {
    announce_caught([] {
      const RaisesWhileUnwinding guard;
      raise_failure(std::string_view("first"));
    });
    announce_caught([] { raise_failure(std::string_view("third")); });
  });
  SCOPED_TRACE(captured);
  const auto trailers = what_follows_each_report(captured);
  ASSERT_EQ(trailers.size(), 3u);
  // "first": no backtrace, so the one-time note.
  EXPECT_TRUE(trailers[0].starts_with("note: ")) << trailers[0];
  // "second", raised during unwinding: a backtrace although backtraces are off.
  EXPECT_TRUE(trailers[1].starts_with(backtrace_header)) << trailers[1];
  EXPECT_TRUE(has_backtrace_frames(trailers[1]));
  EXPECT_TRUE(trailers[1].ends_with("\n@ destructor caught: second\n@ caught: first\n"));
  // "third", after everything unwound: neither a backtrace nor a second note.
  EXPECT_EQ(trailers[2], "@ caught: third\n");
}

TEST_F(FailureProcessTest, RethrowingACarriedFailureWritesNothing) {
  const ScopedEnvironment backtrace("QUILT_BACKTRACE", std::nullopt);
  const std::string captured = stderr_of([] {
    std::exception_ptr carried;
    std::thread worker([&carried] {
      try {
        raise_failure(std::string_view("carried across threads"));
      } catch (...) {
        carried = std::current_exception();
      }
    });
    worker.join();
    say("@ rethrowing");
    announce_caught([&carried] { std::rethrow_exception(carried); });
  });
  EXPECT_EQ(count_of(captured, report_start), 1u) << captured;
  EXPECT_TRUE(captured.ends_with("\n@ rethrowing\n@ caught: carried across threads\n")) << captured;
}

TEST_F(FailureProcessTest, AbortWithFailureReportsWithBacktraceAndAborts) {
  const ScopedEnvironment backtrace("QUILT_BACKTRACE", std::nullopt);
  const std::string captured =
      stderr_of_abort([] { abort_with_failure("uncaught panic at ffi boundary", known_site); });
  SCOPED_TRACE(captured);
  ASSERT_TRUE(captured.starts_with(report_start));
  const std::string location_and_message =
      ") panicked at tests/native/platform/test_failure.cpp:" + std::to_string(known_site.line()) + ":" +
      std::to_string(known_site.column()) + ":\nuncaught panic at ffi boundary\n";
  EXPECT_NE(captured.find(location_and_message), std::string::npos);
  const auto trailers = what_follows_each_report(captured);
  ASSERT_EQ(trailers.size(), 1u);
  EXPECT_TRUE(has_backtrace_frames(trailers[0]));
  EXPECT_EQ(count_of(captured, "QUILT_BACKTRACE"), 0u);
}

TEST_F(FailureProcessTest, ImpossibleAllocationWritesItsSizeAndAborts) {
#if defined(QUILT_SANITIZED_ALLOCATOR)
  GTEST_SKIP() << "the sanitizer's allocator reports an impossible size itself instead of returning null";
#else
  constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t beyond_address_space = std::size_t{1} << 63;
  const std::string plain = stderr_of_abort([] { allocate_or_abort(beyond_address_space); });
  const std::string aligned = stderr_of_abort([] { allocate_or_abort(largest - 63, 64); });
  // An element count whose byte size overflows reports the largest size.
  const std::string array = stderr_of_abort([] { Allocator<std::uint64_t>().allocate(largest / 4); });
  EXPECT_EQ(plain, "memory allocation of " + std::to_string(beyond_address_space) + " bytes failed\n");
  EXPECT_EQ(aligned, "memory allocation of " + std::to_string(largest - 63) + " bytes failed\n");
  EXPECT_EQ(array, "memory allocation of " + std::to_string(largest) + " bytes failed\n");
#endif
}

}  // namespace
}  // namespace quilt::platform
