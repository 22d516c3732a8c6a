#include "kelvor/compile_settings.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/process.hpp"

namespace kelvor::compile {
namespace {

std::string trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::optional<std::uint64_t> parse_digits(const std::string& s) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(s);
}

}  // namespace

std::optional<std::size_t> parse_jobs(const std::string& text) {
  auto v = parse_digits(trimmed(text));
  if (!v || *v == 0 || *v > 4096) return std::nullopt;
  return std::size_t(*v);
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
  std::string s = trimmed(text);
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (s.ends_with("IB")) s.resize(s.size() - 2);
  else if (s.ends_with("B")) s.resize(s.size() - 1);
  int shift = 0;
  if (!s.empty()) {
    const std::string units = "KMGT";
    auto u = units.find(s.back());
    if (u != std::string::npos) {
      shift = 10 * int(u + 1);
      s.pop_back();
    }
  }
  auto v = parse_digits(trimmed(s));
  if (!v || (shift && *v > (~std::uint64_t(0) >> shift))) return std::nullopt;
  return *v << shift;
}

std::size_t usable_cpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return std::size_t(n);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? std::size_t(n) : 1;
}

std::size_t distcc_slots(const std::string& hosts) {
  if (trimmed(hosts).empty()) return 0;
  try {
    auto probe = process::run_capture({"distcc", "-j"});
    if (probe.status != 0) return 0;
    auto v = parse_digits(trimmed(probe.out));
    return v ? std::size_t(*v) : 0;
  } catch (const OsError&) {
    return 0;  // distcc is not installed
  }
}

std::string cache_root(const std::string& setting, const std::string& xdg_cache_home, const std::string& home) {
  std::string s = trimmed(setting);
  std::string lower = s;
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off" || lower == "0" || lower == "false" || lower == "no" || lower == "none") return {};
  if (!s.empty()) return s;
  if (!xdg_cache_home.empty() && xdg_cache_home.front() == '/') return paths::join(xdg_cache_home, "kelvor_build");
  if (!home.empty()) return paths::join(home, ".cache", "kelvor_build");
  return {};
}

}  // namespace kelvor::compile
