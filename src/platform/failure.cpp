#include "platform/failure.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/stack_backtrace.hpp"
#include "platform/thread_id.hpp"

namespace quilt::platform {
namespace {

constexpr char backtrace_setting[] = "QUILT_BACKTRACE";
constexpr std::string_view backtrace_note =
    "note: set QUILT_BACKTRACE=1 in the environment to print a stack backtrace after each failure report\n";

// The repository root as this file's own name records it: empty when the build maps the root
// away (-ffile-prefix-map=<root>/=), "/abs/path/to/root/" when it does not. Files compiled in the
// same tree carry the same prefix.
constexpr std::string_view path_in_repository = "src/platform/failure.cpp";
constexpr std::string_view recorded_path = __FILE__;
constexpr std::string_view build_root = recorded_path.ends_with(path_in_repository)
                                            ? recorded_path.substr(0, recorded_path.size() - path_in_repository.size())
                                            : std::string_view{};

// The top-level directories of the repository that hold native sources.
bool starts_with_source_tree(std::string_view path) noexcept {
  return path.starts_with("src/") || path.starts_with("tests/");
}

// Whether the one-time backtrace note has been written. Only the exchange's atomicity matters
// (exactly one report carries the note), nothing is published with it, so relaxed suffices.
std::atomic<bool> note_written{false};

// QUILT_BACKTRACE, once read. The first reader's answer is kept even if the environment changes
// later, so that every report of the process follows the same rule.
enum class BacktraceSetting : unsigned char { unread, disabled, enabled };
std::atomic<BacktraceSetting> backtrace_setting_cache{BacktraceSetting::unread};

FailureSite site_of(const std::source_location& where) noexcept {
  return FailureSite{where.file_name(), where.line(), where.column()};
}

// Writes the report for one failure, followed by a backtrace or (the first time without one)
// the note. It is assembled first and handed to write() whole, so that reports written by
// several threads at once do not interleave.
void write_report(std::string_view message, const std::source_location& where, bool force_backtrace) {
  Text report = format_failure_report(message, site_of(where), current_thread_id());
  // A failure that arises while another is unwinding on this thread is usually the sign of a
  // broken cleanup path; the stack is the most useful thing to show then.
  if (force_backtrace || backtraces_enabled() || std::uncaught_exceptions() > 0) {
    append_backtrace(report);
  } else if (!note_written.exchange(true, std::memory_order_relaxed)) {
    report += backtrace_note;
  }
  write_to_stderr(report);
}

}  // namespace

Text format_failure_report(std::string_view message, FailureSite site, std::uint64_t thread_id) {
  // None of the threads that run this library's code has a name.
  Text report = "\nthread '<unnamed>' (";
  append_decimal(report, thread_id);
  report += ") panicked at ";
  report += repository_relative(site.file);
  report += ':';
  append_decimal(report, site.line);
  report += ':';
  append_decimal(report, site.column);
  report += ":\n";
  report += message;
  report += '\n';
  return report;
}

std::string_view repository_relative(std::string_view file) noexcept {
  // The usual case: the build mapped the root away and the name is already relative to it.
  if (starts_with_source_tree(file)) return file;
  // Compiled in the same tree as this file without the mapping.
  if (!build_root.empty() && file.starts_with(build_root)) return file.substr(build_root.size());
  // Anything else (another checkout, a relative "../src/..." name): cut before the last
  // directory component that opens one of the source trees. The last, not the first, so that a
  // checkout kept under a directory called "src" (~/src/quilt/src/kernel/x.hpp) still comes out
  // right.
  for (std::size_t slash = file.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = file.rfind('/', slash - 1)) {
    const std::string_view rest = file.substr(slash + 1);
    if (starts_with_source_tree(rest)) return rest;
  }
  return file;
}

bool backtraces_enabled() noexcept {
  BacktraceSetting setting = backtrace_setting_cache.load(std::memory_order_relaxed);
  if (setting == BacktraceSetting::unread) {
    const char* value = std::getenv(backtrace_setting);
    const BacktraceSetting read =
        value != nullptr && std::string_view(value) != "0" ? BacktraceSetting::enabled : BacktraceSetting::disabled;
    // The first thread to store its reading wins; a concurrent reader adopts that one.
    BacktraceSetting expected = BacktraceSetting::unread;
    setting =
        backtrace_setting_cache.compare_exchange_strong(expected, read, std::memory_order_relaxed) ? read : expected;
  }
  return setting == BacktraceSetting::enabled;
}

void raise_failure(Text message, std::source_location where) {
  write_report(message, where, false);
  throw InternalFailure(std::move(message));
}

void raise_failure(std::string_view message, std::source_location where) {
  raise_failure(Text(message.data(), message.size()), where);
}

void abort_with_failure(std::string_view message, std::source_location where) noexcept {
  write_report(message, where, true);
  std::abort();
}

}  // namespace quilt::platform
