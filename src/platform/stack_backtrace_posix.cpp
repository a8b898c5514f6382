#include "platform/stack_backtrace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace quilt::platform {
namespace {

void append_hex(Text& text, std::uintptr_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  char buffer[2 * sizeof value];
  char* const end = buffer + sizeof buffer;
  char* cursor = end;
  do {
    *--cursor = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  text += "0x";
  text.append(cursor, static_cast<std::size_t>(end - cursor));
}

struct FreeDelete {
  void operator()(char* storage) const noexcept { std::free(storage); }
};

}  // namespace

// Appends "stack backtrace:" and one line per frame of the calling thread's stack, innermost
// first. A line names the function where the dynamic symbol table knows it (this library's own
// functions are hidden, so they show as <unknown>) and always the object file with an offset
// into it, which `addr2line -Cfe <object> <offset>` turns into a function and source line.
[[gnu::noinline]] void append_backtrace(Text& report) {
  constexpr int max_frames = 128;
  void* frames[max_frames];
  const int frame_count = ::backtrace(frames, max_frames);
  report += "stack backtrace:\n";
  bool any_unknown = false;
  // Frame 0 is this function itself.
  for (int index = 1; index < frame_count; ++index) {
    // Every frame but the innermost holds a return address, which for a call that never returns
    // (raise_failure's callers end with one) may already lie in the next function. One byte back
    // is inside the call instruction.
    const auto address = reinterpret_cast<std::uintptr_t>(frames[index]) - 1;
    const auto number = static_cast<unsigned>(index - 1);
    report += number < 10 ? "   " : "  ";
    append_decimal(report, number);
    report += ": ";

    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(address), &info) == 0) {
      append_hex(report, address);
      report += " <unknown>\n";
      any_unknown = true;
      continue;
    }
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
      int status = 0;
      const std::unique_ptr<char, FreeDelete> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status));
      report += status == 0 && demangled ? demangled.get() : info.dli_sname;
      report += "+";
      append_hex(report, address - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
    } else {
      report += "<unknown>";
      any_unknown = true;
    }
    report += " (";
    report += info.dli_fname != nullptr ? info.dli_fname : "<unknown object>";
    report += "+";
    append_hex(report, address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    report += ")\n";
  }
  if (any_unknown) report += "note: `addr2line -Cfe <object> <offset>` names the <unknown> frames\n";
}

}  // namespace quilt::platform
