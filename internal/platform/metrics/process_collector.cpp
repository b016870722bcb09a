/*
 * Reads process figures from proc text files at each scrape and adds a one-sample family for each
 * figure it could obtain. Small parsers return an empty optional on failure, and that emptiness
 * travels through to the final step, which then adds nothing. One unreadable file therefore does
 * not stop the figures that come from others.
 */
#include "internal/platform/metrics/process_collector.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

namespace ovrin::prom {

namespace {

// Reads until end of file rather than by size, since proc files commonly report a size of zero. An
// empty file gives an empty string, not a failure.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::uint64_t> ParseUint(std::string_view s) {
  std::uint64_t v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number in range: "12x", "-1" and an empty text all fail.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whitespace-separated fields of a line.
std::vector<std::string_view> Fields(std::string_view line) {
  // The views point into the text passed in, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The fields of /proc/<pid>/stat from the state on (field 3 is index 0).
// The command name before them sits in parentheses and may hold spaces and
// parentheses itself, so the split starts after the last ")".
std::optional<std::vector<std::string_view>> StatFields(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields does not split at a newline, so one left here would stick to the last field and make it
  // unparsable.
  if (const std::size_t nl = rest.find('\n'); nl != std::string_view::npos)
    rest = rest.substr(0, nl);
  return Fields(rest);
}

// The value after "key " on a line of its own.
std::optional<std::string_view> LineValue(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // The last line may lack its newline; it then ends with the text.
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    // The key matches only at the start of a line, and what follows is returned untrimmed. A key
    // that ends in a space, such as "btime ", leaves just the number.
    if (line.starts_with(key)) return line.substr(key.size());
    pos = nl + 1;
  }
  return std::nullopt;
}

std::optional<double> CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    // The directory's own two entries are not counted.
    if (name != "." && name != "..") ++n;
  }
  closedir(d);
  return n;
}

// Despite the name it takes the kind as a parameter, and the CPU counter goes through it too.
void AddGauge(std::vector<Family>& out, std::string name, std::string help, Kind kind,
              std::optional<double> value) {
  if (!value) return;
  Sample s;
  s.value = *value;
  out.push_back(Family{std::move(name), std::move(help), kind, {}, {}, {std::move(s)}});
}

}  // namespace

ProcessCollector::ProcessCollector(std::string proc_root)
    : root_(std::move(proc_root)),
      ticks_per_second_(static_cast<double>(sysconf(_SC_CLK_TCK))),
      page_size_(static_cast<double>(sysconf(_SC_PAGESIZE))) {}

std::vector<Desc> ProcessCollector::Describe() const {
  // Names and kinds must match those that Collect passes on below.
  return {{"process_cpu_seconds_total", Kind::kCounter},
          {"process_open_fds", Kind::kGauge},
          {"process_max_fds", Kind::kGauge},
          {"process_virtual_memory_bytes", Kind::kGauge},
          {"process_resident_memory_bytes", Kind::kGauge},
          {"process_start_time_seconds", Kind::kGauge}};
}

void ProcessCollector::Collect(std::vector<Family>& out) const {
  std::optional<double> cpu, vsize, rss, start;
  const auto stat = ReadFile(root_ + "/self/stat");
  // The fields are views into stat, so stat has to stay alive while they are used.
  const auto fields = stat ? StatFields(*stat) : std::nullopt;
  // Index = field number - 3: utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (fields && fields->size() > 21 && ticks_per_second_ > 0) {
    // Index 21 is the highest one read, so a shorter line gives none of the four values. CPU time
    // needs both parts: 250 and 150 ticks at 100 per second make 4 seconds.
    const auto utime = ParseUint((*fields)[11]);
    const auto stime = ParseUint((*fields)[12]);
    if (utime && stime) cpu = static_cast<double>(*utime + *stime) / ticks_per_second_;
    if (const auto v = ParseUint((*fields)[20])) vsize = static_cast<double>(*v);
    // This field counts pages, unlike the virtual size before it, which is already in bytes.
    if (const auto v = ParseUint((*fields)[21])) rss = static_cast<double>(*v) * page_size_;
    const auto started = ParseUint((*fields)[19]);
    // The start is given in ticks since boot, so the boot time from the system-wide stat file is
    // added. Boot at 1700000000 and 4200 ticks at 100 per second give 1700000042.
    const auto system_stat = ReadFile(root_ + "/stat");
    const auto btime_text = system_stat ? LineValue(*system_stat, "btime ") : std::nullopt;
    const auto btime = btime_text ? ParseUint(*btime_text) : std::nullopt;
    if (started && btime) {
      start = static_cast<double>(*btime) + static_cast<double>(*started) / ticks_per_second_;
    }
  }

  std::optional<double> max_fds;
  if (const auto limits = ReadFile(root_ + "/self/limits")) {
    if (const auto line = LineValue(*limits, "Max open files")) {
      // The rest of the line holds the soft limit, the hard limit and the unit; the first field,
      // the soft limit, is the one reported.
      const auto f = Fields(*line);
      if (!f.empty()) {
        if (f[0] == "unlimited") {
          // No limit is reported as the largest 64-bit value, rounded to a double, so the metric
          // is still present.
          max_fds = static_cast<double>(UINT64_MAX);
        } else if (const auto v = ParseUint(f[0])) {
          max_fds = static_cast<double>(*v);
        }
      }
    }
  }

  AddGauge(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
           Kind::kCounter, cpu);
  AddGauge(out, "process_max_fds", "Maximum number of open file descriptors.", Kind::kGauge,
           max_fds);
  AddGauge(out, "process_open_fds", "Number of open file descriptors.", Kind::kGauge,
           CountEntries(root_ + "/self/fd"));
  AddGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", Kind::kGauge,
           rss);
  AddGauge(out, "process_start_time_seconds",
           "Start time of the process since unix epoch in seconds.", Kind::kGauge, start);
  AddGauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", Kind::kGauge,
           vsize);
}

}  // namespace ovrin::prom
