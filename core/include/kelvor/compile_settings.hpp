#pragma once
// How an extension build runs: how many children at once, where the module
// cache lives and how large it may grow, read from the settings a user gives
// (the environment's values, passed in by the caller).
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace kelvor::compile
