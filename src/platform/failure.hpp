// Internal failures: broken preconditions inside native code.
//
// A failure is raised in exactly one way, raise_failure, which first writes the failure report to
// file descriptor 2 on the raising thread and then unwinds as an InternalFailure carrying the
// message. Whoever catches it (the pool, the call boundary) may carry it elsewhere and throw it
// again with std::rethrow_exception: that re-raise writes nothing, so every failure is reported
// exactly once, where it happened.
//
// The report:
//
//     <newline>thread '<unnamed>' (<tid>) panicked at <file>:<line>:<column>:<newline>
//     <message><newline>
//
// followed, once per process, by a note on how to get backtraces (the environment variable
// QUILT_BACKTRACE), or, when QUILT_BACKTRACE is set to anything but "0", by a stack backtrace after
// every report. A failure raised while another exception is already unwinding on the same thread
// is always followed by a backtrace. File names are relative to the repository root.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string_view>

#include "platform/allocation.hpp"
#include "platform/standard_error.hpp"

namespace quilt::platform {

class InternalFailure final : public std::exception {
 public:
  explicit InternalFailure(Text message) noexcept : message_(std::move(message)) {}

  const Text& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Text message_;
};

// Writes the failure report for `message` at `where`, then throws InternalFailure(message).
[[noreturn]] void raise_failure(Text message, std::source_location where = std::source_location::current());
[[noreturn]] void raise_failure(std::string_view message, std::source_location where = std::source_location::current());

// Writes the failure report for `message` at `where`, always followed by a backtrace, and aborts
// the process. For a failure that must not unwind any further (one escaping a call boundary).
[[noreturn]] void abort_with_failure(std::string_view message,
                                     std::source_location where = std::source_location::current()) noexcept;

// The pieces of the report, exposed for tests.
struct FailureSite {
  std::string_view file;  // as the compiler recorded it
  std::uint32_t line;
  std::uint32_t column;
};

// The report's two lines for `message`, raised on the thread with operating-system id `thread_id`.
Text format_failure_report(std::string_view message, FailureSite site, std::uint64_t thread_id);

// `file` with everything up to and including the repository root removed ("src/kernel/x.hpp").
std::string_view repository_relative(std::string_view file) noexcept;

// Whether QUILT_BACKTRACE asks for a backtrace after every report (read once, on first use).
bool backtraces_enabled() noexcept;

}  // namespace quilt::platform
