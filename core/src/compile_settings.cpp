/*
 * Turns an explicit job count and a map of environment variables into the build's Settings: how
 * many children run at once, whether the fork server is used, and, when a cache folder and a setup
 * template are both available, a cache key base plus a size-limited cache. The job count is taken
 * from the argument first, then KELVOR_BUILD_JOBS, then usable CPUs plus distcc's slots. The cache
 * folder comes from KELVOR_BUILD_CACHE, XDG_CACHE_HOME or HOME, and any empty result leaves the
 * cache unset.
 */
#include "kelvor/compile_settings.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "kelvor/module_key.hpp"
#include "kelvor/os_error.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/process.hpp"

#ifndef KELVOR_VERSION
// Goes into each cache key as the toolkit version, so every build compiled without this definition
// shares the same value.
#define KELVOR_VERSION "dev"
#endif

namespace kelvor::compile {
namespace {

// Settings that change what a compile produces: part of every cache key.
constexpr const char* kKeySettings[] = {"CC", "CFLAGS", "CPPFLAGS", "LDFLAGS", "LDSHARED", "KELVOR_BUILD_DEBUG"};

std::string value(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

std::string trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Digits only, and at most 18 of them, so std::stoull cannot overflow; empty text, signs and inner
// spaces give nullopt.
std::optional<std::uint64_t> parse_digits(const std::string& s) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(s);
}

// An explicit count below 1 and an unparsable KELVOR_BUILD_JOBS both throw; the explicit count has
// no upper cap, while the environment value is limited by parse_jobs.
std::size_t resolve_jobs(std::optional<long long> given, const Environment& env) {
  if (given) {
    if (*given < 1) throw std::invalid_argument("jobs 必须为正整数");
    return std::size_t(*given);
  }
  const std::string from_env = value(env, "KELVOR_BUILD_JOBS");
  if (!from_env.empty()) {
    auto n = parse_jobs(from_env);
    if (!n) throw std::invalid_argument("KELVOR_BUILD_JOBS 必须为正整数");
    return *n;
  }
  // For example, 8 CPUs in the affinity mask plus 16 reported by distcc give 24 jobs.
  return usable_cpus() + distcc_slots(value(env, "DISTCC_HOSTS"));
}

}  // namespace

std::optional<std::size_t> parse_jobs(const std::string& text) {
  auto v = parse_digits(trimmed(text));
  // Accepts 1 to 4096 only, so "0" and "5000" are both rejected.
  if (!v || *v == 0 || *v > 4096) return std::nullopt;
  return std::size_t(*v);
}

std::optional<std::uint64_t> parse_size(const std::string& text) {
  std::string s = trimmed(text);
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Units are binary whether or not "i" is written: "2 MiB" becomes "2 M", giving shift 20 and 2
  // << 20 = 2097152 bytes, and "512b" gives 512.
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
  // The value must still fit after shifting; with "T" (shift 40) the largest accepted number is
  // 2^24 - 1.
  if (!v || (shift && *v > (~std::uint64_t(0) >> shift))) return std::nullopt;
  return *v << shift;
}

std::size_t usable_cpus() {
  cpu_set_t set;
  // Counts only the CPUs this process may run on; it falls back to the online count, and then to
  // 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return std::size_t(n);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? std::size_t(n) : 1;
}

std::size_t distcc_slots(const std::string& hosts) {
  // A failure to run distcc, a non-zero status or output that is not a number all count as zero
  // extra slots.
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

namespace {

// "off", "0", "false", "no", "none", in any case and with spaces around.
bool switched_off(const std::string& setting) {
  std::string lower = trimmed(setting);
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower == "off" || lower == "0" || lower == "false" || lower == "no" || lower == "none";
}

}  // namespace

std::string cache_root(const std::string& setting, const std::string& xdg_cache_home, const std::string& home) {
  // An explicit path is used as given; XDG_CACHE_HOME is used only when absolute, and HOME only
  // after it.
  if (switched_off(setting)) return {};
  std::string s = trimmed(setting);
  if (!s.empty()) return s;
  if (!xdg_cache_home.empty() && xdg_cache_home.front() == '/') return paths::join(xdg_cache_home, "kelvor_build");
  if (!home.empty()) return paths::join(home, ".cache", "kelvor_build");
  return {};
}

const std::vector<std::string>& environment_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"KELVOR_BUILD_JOBS", "DISTCC_HOSTS", "KELVOR_BUILD_CACHE", "XDG_CACHE_HOME", "HOME",
                                  "KELVOR_BUILD_CACHE_SIZE", "KELVOR_BUILD_FORK_SERVER"};
    n.insert(n.end(), std::begin(kKeySettings), std::end(kKeySettings));
    return n;
  }();
  return names;
}

Settings resolve_settings(const std::string& python, std::optional<long long> jobs, const Environment& env,
                          const std::optional<std::string>& template_text, std::vector<std::string> declaration_files,
                          const std::string& declaration_root) {
  Settings s;
  s.jobs = resolve_jobs(jobs, env);
  s.fork_server = !switched_off(value(env, "KELVOR_BUILD_FORK_SERVER"));
  const std::string root =
      cache_root(value(env, "KELVOR_BUILD_CACHE"), value(env, "XDG_CACHE_HOME"), value(env, "HOME"));
  // The size is checked before the template, so a bad KELVOR_BUILD_CACHE_SIZE throws even when no
  // template is available.
  if (root.empty()) return s;
  std::uint64_t max_bytes = kDefaultCacheBytes;
  const std::string size = value(env, "KELVOR_BUILD_CACHE_SIZE");
  if (!size.empty()) {
    auto v = parse_size(size);
    if (!v) throw std::invalid_argument("KELVOR_BUILD_CACHE_SIZE 必须为字节数（可带 K/M/G 单位）");
    max_bytes = *v;
  }
  if (!template_text) return s;  // the compile's own rendering reports it
  KeyInputs in;
  in.toolkit_version = KELVOR_VERSION;
  in.template_text = *template_text;
  for (const char* k : kKeySettings) in.settings.emplace_back(k, value(env, k));
  in.declaration_files = std::move(declaration_files);
  in.declaration_root = declaration_root;
  s.key_base = shared_key(python, std::move(in));
  // The cache exists only when shared_key yields a non-empty base, so tasks without a key skip it.
  if (!s.key_base.empty()) s.cache.emplace(root, max_bytes);
  return s;
}

}  // namespace kelvor::compile
