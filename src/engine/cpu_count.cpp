// The CPU count of the process: its affinity mask, capped by the cgroup CPU quota.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine/worker_pool.h"

namespace etg {

namespace {

// The pieces are views into text, so the caller's string must outlive them. Empty pieces are kept:
// "a,,b" gives three, and an empty text gives one empty piece, so the result always has an
// element.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Reads through the stream buffer to the end instead of asking for a size, because files under
// /proc report a size of zero. An empty file gives an empty string, not nullopt: inserting nothing
// marks only text as failed, and that is not tested.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.remove_prefix(1);
  return text;
}

// The sign has to survive parsing because a v1 quota of -1 means no limit; quota_cpus then turns
// it into nullopt.
std::optional<int64_t> parse_signed(std::string_view text) {
  text = trim(text);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // Any plus sign is refused here, so "+5" and "-+5" both give nullopt, as does a lone "-".
  if (text.empty() || text.front() == '+') return std::nullopt;
  const std::optional<uint64_t> magnitude = parse_env_unsigned(text);
  // Capping the magnitude at INT64_MAX keeps both the cast and the negation below from
  // overflowing; INT64_MIN is therefore not accepted.
  if (!magnitude || *magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  const int64_t value = static_cast<int64_t>(*magnitude);
  return negative ? -value : value;
}

// CPUs granted by quota per period, rounded up; nullopt for no quota.
std::optional<uint64_t> quota_cpus(int64_t quota, int64_t period) {
  // This catches the v1 "no limit" quota of -1 and also keeps a zero period away from the
  // division.
  if (quota <= 0 || period <= 0) return std::nullopt;
  const uint64_t q = static_cast<uint64_t>(quota);
  const uint64_t p = static_cast<uint64_t>(period);
  // A partly used CPU counts as a whole one: 150000 per 100000 gives 1 + 1 = 2, and 50000 per
  // 100000 gives 0 + 1 = 1.
  return std::max<uint64_t>(q / p + (q % p != 0), 1);
}

// cpu.max holds "max <period>" or "<quota> <period>".
std::optional<uint64_t> v2_limit(std::string_view cpu_max) {
  const std::vector<std::string_view> fields = split(trim(cpu_max), ' ');
  // "150000 100000" goes on to give 2 CPUs, while "max 100000" stops here with nullopt, which the
  // caller reads as no cap at this level, not as a cap of zero.
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  const std::optional<int64_t> quota = parse_signed(fields[0]);
  const std::optional<int64_t> period = parse_signed(fields[1]);
  if (!quota || !period) return std::nullopt;
  return quota_cpus(*quota, *period);
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape_mount_path(std::string_view text) {
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    // The length test comes first so that the three digits are read only when they exist; a
    // backslash without three octal digits after it is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
        is_octal(text[i + 3])) {
      // For example, \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      path.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                       (text[i + 3] - '0')));
      i += 3;
    } else {
      path.push_back(text[i]);
    }
  }
  return path;
}

// Both strings are unescaped copies, so they do not depend on the mountinfo text they came from.
struct CgroupMount {
  std::string root;  // the hierarchy's directory shown at the mount point
  std::string mount_point;
};

// The mount of the v2 hierarchy (v1: false) or of the v1 hierarchy holding the cpu controller.
std::optional<CgroupMount> find_mount(std::string_view mountinfo, bool v1) {
  for (std::string_view line : split(mountinfo, '\n')) {
    // In "36 25 0:31 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw", fields 3 and 4 are the root and
    // the mount point. The number of optional fields before the dash varies, so the filesystem
    // type, source and options are located from the separator, not by a fixed position.
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.empty()) continue;
    if (v1) {
      if (tail[0] != "cgroup" || tail.size() < 3) continue;
      // Whole names are compared, so "rw,cpu,cpuacct" matches but "rw,cpuset" does not.
      const std::vector<std::string_view> options = split(tail[2], ',');
      if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    } else if (tail[0] != "cgroup2") {
      continue;
    }
    // The first matching line wins. Unescaping waits until after the split, because a space inside
    // a path must not separate fields.
    return CgroupMount{unescape_mount_path(fields[3]), unescape_mount_path(fields[4])};
  }
  return std::nullopt;
}

// The process's path in the v2 hierarchy (v1: false) or in the v1 cpu hierarchy.
std::optional<std::string_view> find_cgroup_path(std::string_view proc_cgroup, bool v1) {
  for (std::string_view line : split(proc_cgroup, '\n')) {
    // Lines read "id:controllers:path", such as "4:cpu,cpuacct:/jobs/a" for v1 or "0::/jobs/a" for
    // v2. Only the first two colons separate, so a path containing colons stays whole. The
    // returned path is a view into proc_cgroup.
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (!v1) {
      if (id == "0" && controllers.empty()) return path;
      continue;
    }
    const std::vector<std::string_view> names = split(controllers, ',');
    if (std::find(names.begin(), names.end(), "cpu") != names.end()) return path;
  }
  return std::nullopt;
}

// Smallest cap over the process's cgroup directory and its ancestors up to the mount point.
std::optional<uint64_t> hierarchy_limit(
    std::string_view proc_cgroup, std::string_view mountinfo, bool v1,
    FunctionRef<std::optional<std::string>(const std::string&)> read_file) {
  const std::optional<CgroupMount> mount = find_mount(mountinfo, v1);
  const std::optional<std::string_view> path = find_cgroup_path(proc_cgroup, v1);
  if (!mount || !path) return std::nullopt;
  std::string relative(*path);
  if (mount->root != "/") {
    // Only the part below the mounted directory is visible.
    if (relative.compare(0, mount->root.size(), mount->root) == 0 &&
        (relative.size() == mount->root.size() || relative[mount->root.size()] == '/')) {
      relative.erase(0, mount->root.size());
    } else {
      // With root "/a", the path "/a/b" was cut to "/b" above, but "/ab" only shares a prefix and
      // ends here; then just the mount point itself is read.
      relative.clear();
    }
  }
  while (!relative.empty() && relative.back() == '/') relative.pop_back();

  std::optional<uint64_t> limit;
  // Climbs one directory per pass: "/b/c", then "/b", then the mount point. Ancestors count
  // because a cap set on a parent also binds everything below it.
  for (;;) {
    const std::string dir = mount->mount_point + relative;
    std::optional<uint64_t> level;
    if (v1) {
      const std::optional<std::string> quota = read_file(dir + "/cpu.cfs_quota_us");
      const std::optional<std::string> period = read_file(dir + "/cpu.cfs_period_us");
      if (quota && period) {
        const std::optional<int64_t> q = parse_signed(*quota);
        const std::optional<int64_t> p = parse_signed(*period);
        if (q && p) level = quota_cpus(*q, *p);
      }
    } else if (const std::optional<std::string> cpu_max = read_file(dir + "/cpu.max")) {
      level = v2_limit(*cpu_max);
    }
    // A level with no readable file or no quota leaves the running minimum alone, and the climb
    // goes on.
    if (level) limit = limit ? std::min(*limit, *level) : *level;
    // Tested after the read, so that the mount point's own cap is included before the loop ends.
    if (relative.empty()) return limit;
    // Relies on the path starting with a slash, as the kernel writes it; each cut shortens the
    // string until it is empty.
    relative.erase(relative.rfind('/'));
  }
}

std::optional<uint64_t> affinity_cpus() {
  // The kernel refuses a set smaller than its own mask, so the size doubles from 1024 up to 2^20
  // until the call succeeds. Any other error ends the search.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int result = sched_getaffinity(0, bytes, set);
    const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (result == 0) return count > 0 ? std::optional<uint64_t>(count) : std::nullopt;
    if (errno != EINVAL) return std::nullopt;  // EINVAL: the mask is larger than the set
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

std::optional<uint64_t> cgroup_cpu_limit(
    std::string_view proc_cgroup, std::string_view mountinfo,
    FunctionRef<std::optional<std::string>(const std::string&)> read_file) {
  // Both hierarchies are asked because a hybrid system mounts v2 while a v1 hierarchy still holds
  // the cpu controller; the tighter cap then applies.
  const std::optional<uint64_t> v2 = hierarchy_limit(proc_cgroup, mountinfo, false, read_file);
  const std::optional<uint64_t> v1 = hierarchy_limit(proc_cgroup, mountinfo, true, read_file);
  if (v2 && v1) return std::min(*v2, *v1);
  return v2 ? v2 : v1;
}

}  // namespace detail

// The result is at least 1: a failed affinity query gives 1, an empty mask counts as a failure,
// and quota_cpus never goes below 1. With 8 CPUs in the mask and a quota worth 2, the answer is 2.
uint64_t available_cpus() {
  const std::optional<uint64_t> affinity = affinity_cpus();
  if (!affinity) return 1;
  const std::optional<std::string> proc_cgroup = read_text_file("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read_text_file("/proc/self/mountinfo");
  if (!proc_cgroup || !mountinfo) return *affinity;
  const std::optional<uint64_t> quota = detail::cgroup_cpu_limit(
      *proc_cgroup, *mountinfo, [](const std::string& path) { return read_text_file(path); });
  return quota ? std::min(*affinity, *quota) : *affinity;
}

}  // namespace etg
