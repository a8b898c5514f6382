#include "platform/cgroup_quota.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/allocation.hpp"
#include "platform/parse_decimal.hpp"
#include "platform/system_file.hpp"

namespace quilt::platform {
namespace {

// Whole processors a quota of `quota` per `period` amounts to, at least one: a quota below one
// processor still lets the process run, on one thread.
std::optional<std::size_t> whole_processors(std::uint64_t quota, std::uint64_t period) noexcept {
  if (period == 0) return std::nullopt;
  return static_cast<std::size_t>(std::max<std::uint64_t>(quota / period, 1));
}

std::optional<std::size_t> smaller(std::optional<std::size_t> first, std::optional<std::size_t> second) noexcept {
  if (!first) return second;
  if (!second) return first;
  return std::min(*first, *second);
}

Text joined(std::string_view first, std::string_view second, std::string_view third = {},
            std::string_view fourth = {}) {
  Text path;
  path.reserve(first.size() + second.size() + third.size() + fourth.size());
  path += first;
  path += second;
  path += third;
  path += fourth;
  return path;
}

// Calls `visit` with each line of `text`, without its newline.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Whether the comma-separated `list` has `item` as one of its entries.
bool list_contains(std::string_view list, std::string_view item) noexcept {
  while (true) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as three-digit octal escapes.
Text unescape_mount_path(std::string_view field) {
  Text path;
  path.reserve(field.size());
  for (std::size_t index = 0; index < field.size(); ++index) {
    if (field[index] == '\\' && field.size() - index >= 4) {
      const char a = field[index + 1], b = field[index + 2], c = field[index + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        path += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        index += 3;
        continue;
      }
    }
    path += field[index];
  }
  return path;
}

struct Mount {
  Text root;         // the directory of the hierarchy that is mounted (4th field)
  Text mount_point;  // where it is mounted (5th field)
};

// The first mount in `mountinfo` of file system type `type` whose super options pass `accept`.
//
// A mountinfo line: id parent major:minor root mount-point options [optional fields...] - type
// source super-options. The optional fields vary in number; a lone "-" ends them.
template <class Accept>
std::optional<Mount> find_mount(std::string_view mountinfo, std::string_view type, Accept&& accept) {
  std::optional<Mount> found;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (found) return;
    std::string_view fields[6];
    std::size_t field_count = 0;
    std::string_view rest = line;
    bool after_separator = false;
    std::string_view filesystem_type, super_options;
    std::size_t after_count = 0;
    while (!rest.empty()) {
      const std::size_t blank = rest.find(' ');
      const std::string_view field = rest.substr(0, blank);
      rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
      if (field.empty()) continue;
      if (!after_separator) {
        if (field_count >= 6 && field == "-") {
          after_separator = true;
        } else if (field_count < 6) {
          fields[field_count++] = field;
        }
      } else {
        if (after_count == 0) filesystem_type = field;
        if (after_count == 2) super_options = field;
        ++after_count;
      }
    }
    if (!after_separator || filesystem_type != type || !accept(super_options)) return;
    found = Mount{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
  });
  return found;
}

// The entry of /proc/self/cgroup ("hierarchy-id:controllers:path") whose hierarchy passes
// `accept`(id, controllers); the path.
template <class Accept>
std::optional<std::string_view> find_group(std::string_view cgroup_file, Accept&& accept) {
  std::optional<std::string_view> found;
  for_each_line(cgroup_file, [&](std::string_view line) {
    if (found) return;
    const std::size_t first_colon = line.find(':');
    if (first_colon == std::string_view::npos) return;
    const std::size_t second_colon = line.find(':', first_colon + 1);
    if (second_colon == std::string_view::npos) return;
    if (accept(line.substr(0, first_colon), line.substr(first_colon + 1, second_colon - first_colon - 1))) {
      found = line.substr(second_colon + 1);
    }
  });
  return found;
}

// The group's directory below the mount point: `group` made relative to the mounted `root`.
// Inside a container the mount often shows only the container's own part of the hierarchy
// (root "/docker/<id>"), while /proc/self/cgroup names the full path. nullopt when the group
// lies outside what is mounted, or the path tries to climb out of it.
std::optional<std::string_view> group_below_mount(std::string_view group, std::string_view root) noexcept {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::string_view relative;
  if (root == "/") {
    relative = group;
  } else if (group == root) {
    relative = {};
  } else if (group.starts_with(root) && group.size() > root.size() && group[root.size()] == '/') {
    relative = group.substr(root.size());
  } else {
    return std::nullopt;
  }
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  if (relative.find("/..") != std::string_view::npos) return std::nullopt;
  if (!relative.empty() && relative.front() != '/') return std::nullopt;
  return relative;
}

// The smallest quota that `read_level`(directory) finds at the group's directory and at every
// ancestor up to the mount point: a parent's quota limits all of its descendants.
template <class ReadLevel>
std::optional<std::size_t> smallest_quota_up_to_mount(std::string_view root, const Mount& mount,
                                                      std::string_view relative, ReadLevel&& read_level) {
  std::optional<std::size_t> smallest;
  while (true) {
    smallest = smaller(smallest, read_level(joined(root, mount.mount_point, relative)));
    if (relative.empty()) break;
    relative = relative.substr(0, relative.rfind('/'));
  }
  return smallest;
}

std::optional<std::size_t> cgroup_v2_quota(std::string_view root, std::string_view cgroup_file,
                                           const std::optional<Text>& mountinfo) {
  const auto group = find_group(
      cgroup_file, [](std::string_view id, std::string_view controllers) { return id == "0" && controllers.empty(); });
  if (!group) return std::nullopt;
  std::optional<Mount> mount;
  if (mountinfo) mount = find_mount(*mountinfo, "cgroup2", [](std::string_view) { return true; });
  if (!mount) mount = Mount{Text("/"), Text("/sys/fs/cgroup")};
  const auto relative = group_below_mount(*group, mount->root);
  if (!relative) return std::nullopt;
  return smallest_quota_up_to_mount(root, *mount, *relative, [](const Text& directory) -> std::optional<std::size_t> {
    const auto content = read_system_file(joined(directory, "/cpu.max"));
    if (!content) return std::nullopt;
    return parse_cpu_max(*content);
  });
}

std::optional<std::size_t> cgroup_v1_quota(std::string_view root, std::string_view cgroup_file,
                                           const std::optional<Text>& mountinfo) {
  if (!mountinfo) return std::nullopt;
  const auto group = find_group(cgroup_file, [](std::string_view id, std::string_view controllers) {
    return id != "0" && list_contains(controllers, "cpu");
  });
  if (!group) return std::nullopt;
  const auto mount =
      find_mount(*mountinfo, "cgroup", [](std::string_view options) { return list_contains(options, "cpu"); });
  if (!mount) return std::nullopt;
  const auto relative = group_below_mount(*group, mount->root);
  if (!relative) return std::nullopt;
  return smallest_quota_up_to_mount(root, *mount, *relative, [](const Text& directory) -> std::optional<std::size_t> {
    const auto quota = read_system_file(joined(directory, "/cpu.cfs_quota_us"));
    if (!quota) return std::nullopt;
    const auto period = read_system_file(joined(directory, "/cpu.cfs_period_us"));
    if (!period) return std::nullopt;
    return parse_cfs_quota(*quota, *period);
  });
}

}  // namespace

std::optional<std::size_t> parse_cpu_max(std::string_view content) noexcept {
  content = trim_blanks(content);
  const std::size_t blank = content.find_first_of(" \t");
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = content.substr(0, blank);
  const std::string_view period_text = trim_blanks(content.substr(blank + 1));
  const auto period = parse_decimal(period_text);
  if (!period) return std::nullopt;
  if (quota_text == "max") return std::nullopt;
  const auto quota = parse_decimal(quota_text);
  if (!quota) return std::nullopt;
  return whole_processors(*quota, *period);
}

std::optional<std::size_t> parse_cfs_quota(std::string_view quota, std::string_view period) noexcept {
  quota = trim_blanks(quota);
  if (quota == "-1") return std::nullopt;
  const auto quota_value = parse_decimal(quota);
  const auto period_value = parse_decimal(trim_blanks(period));
  if (!quota_value || !period_value) return std::nullopt;
  return whole_processors(*quota_value, *period_value);
}

std::optional<std::size_t> cgroup_cpu_quota(std::string_view root) {
  const auto cgroup_file = read_system_file(joined(root, "/proc/self/cgroup"));
  if (!cgroup_file) return std::nullopt;
  const auto mountinfo = read_system_file(joined(root, "/proc/self/mountinfo"));
  // Only one of the two versions has the cpu controller on a given system (a hybrid one lists
  // both hierarchies, but cpu belongs to one of them), so the smaller of what each finds is the
  // quota.
  return smaller(cgroup_v2_quota(root, *cgroup_file, mountinfo), cgroup_v1_quota(root, *cgroup_file, mountinfo));
}

}  // namespace quilt::platform
