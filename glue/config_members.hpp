#pragma once
// Reading the members of a configuration file (a JSON build configuration or
// pyproject.toml) with one-line errors that name the file, the member and
// what it must be: "<file>: <member> must be <what>, not <what it is>".
#include <nanobind/nanobind.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvor_py {

// A bad configuration file (Python: ValueError).
struct ConfigError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// One table (dict) of a configuration file. `prefix` is the table's own
// member name with its trailing dot ("tool.kelvor_build."), empty at the top.
class Members {
 public:
  Members(nanobind::handle table, std::string file, std::string prefix, bool toml);

  bool has(const char* key) const;
  nanobind::object raw(const char* key) const;  // None when missing

  std::optional<std::string> text(const char* key, bool required = false) const;  // non-empty string
  std::optional<bool> flag(const char* key) const;
  std::optional<long long> positive(const char* key) const;
  std::optional<std::vector<std::string>> texts(const char* key) const;  // array of strings
  std::optional<Members> table(const char* key, bool required = false) const;
  // "self", "all", or an array of interpreter paths.
  nanobind::object interpreters(const char* key) const;

  // Refuses members outside `known`.
  void only(const std::vector<const char*>& known) const;

  [[noreturn]] void fail(const std::string& key, const std::string& what, nanobind::handle value) const;
  [[noreturn]] void fail_missing(const std::string& key, const std::string& what) const;
  [[noreturn]] void fail_text(const std::string& key, const std::string& message) const;  // "<file>: <member> <message>"

  nanobind::handle dict() const { return table_; }
  const std::string& file() const { return file_; }
  std::string member(const std::string& key) const { return prefix_ + key; }
  std::vector<std::string> keys() const;

 private:
  nanobind::object table_;
  std::string file_, prefix_;
  bool toml_;
};

// How a value of a configuration file is named in messages ("an integer").
std::string kind_of(nanobind::handle value, bool toml);

}  // namespace kelvor_py
