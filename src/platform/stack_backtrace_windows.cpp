#include "platform/stack_backtrace.hpp"

#include <windows.h>

#include <cstdint>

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

}  // namespace

// The module's exports name none of this library's functions (only its initialisation function
// is exported), so no frame is named; each carries its module and the offset into it instead,
// which the module's debug information (llvm-symbolizer --obj=<module> <offset>) resolves.
[[gnu::noinline]] void append_backtrace(Text& report) {
  constexpr unsigned long max_frames = 62;  // CaptureStackBackTrace takes fewer than 63 on older systems
  void* frames[max_frames];
  // Skipping one frame leaves out this function itself.
  const unsigned short frame_count = ::CaptureStackBackTrace(1, max_frames, frames, nullptr);
  report += "stack backtrace:\n";
  for (unsigned short index = 0; index < frame_count; ++index) {
    // A return address, which for a call that never returns may already lie in the next
    // function; one byte back is inside the call instruction.
    const auto address = reinterpret_cast<std::uintptr_t>(frames[index]) - 1;
    report += index < 10 ? "   " : "  ";
    append_decimal(report, index);
    report += ": <unknown> (";
    HMODULE module = nullptr;
    char name[MAX_PATH];
    DWORD name_length = 0;
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<const char*>(address), &module) != 0) {
      name_length = ::GetModuleFileNameA(module, name, sizeof name);
    }
    if (module == nullptr) {
      append_hex(report, address);
      report += ")\n";
      continue;
    }
    if (name_length > 0) {
      report.append(name, name_length);
    } else {
      report += "<unknown object>";
    }
    // A module's handle is its base address.
    report += "+";
    append_hex(report, address - reinterpret_cast<std::uintptr_t>(module));
    report += ")\n";
  }
  if (frame_count > 0) report += "note: `llvm-symbolizer --obj=<object> <offset>` names the <unknown> frames\n";
}

}  // namespace quilt::platform
