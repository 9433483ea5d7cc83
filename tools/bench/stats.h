#pragma once
// Figures of one benchmark run: latency samples, process CPU and memory, and the
// JSON object a run prints.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Latencies in microseconds.
class Samples {
public:
  void reserve(size_t n) { us_.reserve(n); }
  void add(double us) { us_.push_back(us); }
  void merge(const Samples& other) { us_.insert(us_.end(), other.us_.begin(), other.us_.end()); }
  size_t count() const { return us_.size(); }
  // The q-quantile (0..1) by the nearest rank; 0 without samples.
  double quantile(double q) const {
    if (us_.empty()) return 0;
    std::vector<double> v = us_;
    const size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
  }

private:
  std::vector<double> us_;
};

// utime + stime of a process in seconds (/proc/PID/stat); -1 when unreadable.
inline double processCpuSeconds(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  FILE* f = fopen(path, "re");
  if (!f) return -1;
  char line[2048];
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!got) return -1;
  // The fields after the command name, which ends with the last ')': state is
  // field 3, utime and stime are fields 14 and 15.
  const char* p = strrchr(line, ')');
  if (!p) return -1;
  unsigned long long utime = 0, stime = 0;
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return -1;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Rss and Private_Dirty of a process in KiB (/proc/PID/smaps_rollup); false when unreadable.
inline bool processMemory(pid_t pid, long* rssKb, long* privateDirtyKb) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", int(pid));
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char line[256];
  *rssKb = *privateDirtyKb = -1;
  while (fgets(line, sizeof line, f)) {
    long v;
    if (sscanf(line, "Rss: %ld kB", &v) == 1) *rssKb = v;
    if (sscanf(line, "Private_Dirty: %ld kB", &v) == 1) *privateDirtyKb = v;
  }
  fclose(f);
  return *rssKb >= 0 && *privateDirtyKb >= 0;
}

// A flat JSON object, keys in the order they were added.
class Json {
public:
  void add(const std::string& key, double v) {
    char text[64];
    snprintf(text, sizeof text, "%.6g", v);
    items_.emplace_back(key, text);
  }
  void add(const std::string& key, long v) { items_.emplace_back(key, std::to_string(v)); }
  void add(const std::string& key, int v) { add(key, long(v)); }
  void add(const std::string& key, size_t v) { add(key, long(v)); }
  void add(const std::string& key, bool v) { items_.emplace_back(key, v ? "true" : "false"); }
  void add(const std::string& key, const std::string& v) { items_.emplace_back(key, quote(v)); }
  void add(const std::string& key, const char* v) { add(key, std::string(v)); }
  std::string text() const {
    std::string out = "{";
    for (size_t i = 0; i < items_.size(); ++i)
      out += (i ? ", " : "") + quote(items_[i].first) + ": " + items_[i].second;
    return out + "}";
  }

private:
  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      if (static_cast<unsigned char>(c) < 0x20) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\u%04x", c);
        out += esc;
        continue;
      }
      out += c;
    }
    return out + "\"";
  }
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace bench
