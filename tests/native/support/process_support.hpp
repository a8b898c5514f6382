// What the native tests need from the operating system beyond the C++ library, the same on every
// system: the environment, the calling thread's id (read directly from the system, not through
// the platform layer under test), how an aborted process ends, and which process features exist.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <windows.h>

#include <ostream>
#include <regex>
#else
#include <pthread.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#endif

namespace quilt::testing_support {

// fork(): a child that starts as a copy of the calling process. Windows has no such call; its
// death tests start the test program afresh instead.
#if defined(_WIN32)
#define QUILT_TEST_HAS_FORK 0
#else
#define QUILT_TEST_HAS_FORK 1
#endif

// Whether a variable can hold the empty string: Windows' C runtime removes a variable set to "".
#if defined(_WIN32)
inline constexpr bool environment_holds_empty_values = false;
#else
inline constexpr bool environment_holds_empty_values = true;
#endif

inline void set_environment(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

inline void clear_environment(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");  // an empty value removes the variable
#else
  unsetenv(name);
#endif
}

// The system's id of the calling thread, as failure reports print it.
inline std::uint64_t os_thread_id() {
#if defined(_WIN32)
  return GetCurrentThreadId();
#elif defined(__linux__)
  return static_cast<std::uint64_t>(syscall(SYS_gettid));
#else
  std::uint64_t id = 0;
  pthread_threadid_np(nullptr, &id);
  return id;
#endif
}

// How a death test's child that called std::abort ends: by SIGABRT, or on Windows (which has no
// such signal for it) with exit code 3.
inline auto ended_by_abort() {
#if defined(_WIN32)
  return ::testing::ExitedWithCode(3);
#else
  return ::testing::KilledBySignal(SIGABRT);
#endif
}

// A death test's expectation of its standard error as a regular expression searched for anywhere
// in it: GoogleTest's own (POSIX) expressions where it has them; on Windows, where it has only a
// simple subset without alternation, groups or negated classes, an ECMAScript one of the C++
// library (the same syntax for what the tests write).
#if defined(_WIN32)
class SearchesRegex : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit SearchesRegex(std::string pattern) : pattern_(std::move(pattern)), expression_(pattern_) {}
  bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
    return std::regex_search(text, expression_);
  }
  void DescribeTo(std::ostream* out) const override { *out << "contains regular expression \"" << pattern_ << "\""; }

 private:
  std::string pattern_;
  std::regex expression_;
};

inline ::testing::Matcher<const std::string&> searches_regex(std::string pattern) {
  return ::testing::Matcher<const std::string&>(new SearchesRegex(std::move(pattern)));
}
#else
inline ::testing::Matcher<const std::string&> searches_regex(const std::string& pattern) {
  return ::testing::ContainsRegex(pattern);
}
#endif

}  // namespace quilt::testing_support
