#pragma once
// How an extension build runs: how many children at once, where the module
// cache lives and how large it may grow, read from the settings a user gives
// (the environment's values, passed in by the caller).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelvor/module_cache.hpp"

namespace kelvor::compile {

// A count of parallel children: a positive decimal integer; nullopt otherwise.
std::optional<std::size_t> parse_jobs(const std::string& text);

// A size in bytes: digits with an optional K, M, G or T (powers of 1024) and
// an optional "B" / "iB"; nullopt when it is not one.
std::optional<std::uint64_t> parse_size(const std::string& text);

// The CPUs this process may run on.
std::size_t usable_cpus();

// The remote compile slots distcc is configured with (`distcc -j`), when
// `hosts` (DISTCC_HOSTS) is set and distcc is installed; 0 otherwise.
std::size_t distcc_slots(const std::string& hosts);

// The cache folder: `setting` (KELVOR_BUILD_CACHE) when it names one, else
// "$XDG_CACHE_HOME/kelvor_build", else "$HOME/.cache/kelvor_build"; "" when
// the cache is off ("off", "0", "false", "no", "none").
std::string cache_root(const std::string& setting, const std::string& xdg_cache_home, const std::string& home);

constexpr std::uint64_t kDefaultCacheBytes = std::uint64_t(2) << 30;  // 2 GiB

// Environment variables as the caller's process has them ("" when unset).
using Environment = std::map<std::string, std::string>;

// The variables resolve_settings reads.
const std::vector<std::string>& environment_names();

struct Settings {
  std::size_t jobs = 1;
  std::optional<cache::ModuleCache> cache;
  std::string key_base;  // the part of every module's cache key the build shares; "" without the cache
  bool fork_server = true;  // children forked from a warm interpreter (KELVOR_BUILD_FORK_SERVER=off: not)
};

// A build's settings. Children at once: `jobs` when given, else
// KELVOR_BUILD_JOBS, else the usable CPUs plus distcc's slots. The cache:
// cache_root() of KELVOR_BUILD_CACHE, XDG_CACHE_HOME and HOME, bounded by
// KELVOR_BUILD_CACHE_SIZE; used when the key's shared part can be made from
// `python`, the setup-script template (nullopt: unreadable), the compiler
// settings of `env` and the package's declaration files (keyed relative to
// `declaration_root`). A bad value throws std::invalid_argument with the
// user's message.
Settings resolve_settings(const std::string& python, std::optional<long long> jobs, const Environment& env,
                          const std::optional<std::string>& template_text, std::vector<std::string> declaration_files,
                          const std::string& declaration_root);

}  // namespace kelvor::compile
