#pragma once
// A package's pyproject.toml: its metadata from [project] (name, version,
// description, readme, requires-python, license, authors, maintainers,
// keywords, classifiers, urls, dependencies, optional-dependencies, scripts,
// gui-scripts, entry-points) and its build settings from [tool.kelvor_build].
// Bad members are ConfigError naming the file and the member.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "kelvor/core_metadata.hpp"

namespace kelvor_py {

struct Project {
  std::string file;  // pyproject.toml's path as messages name it
  std::string dir;   // the folder holding it, absolute
  kelvor::metadata::Metadata meta;
  // group -> [(name, value)] in file order; console_scripts and gui_scripts first
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> entry_points;
  std::vector<std::string> dependencies;  // without the extras' entries
  std::string license_file;                // license = {file = ...}, relative to dir
  std::string readme_file;
  // The authors as setup scripts take them: every name, every address.
  std::string setup_author, setup_author_email;                 // readme = "..." or {file = ...}, relative to dir

  // [tool.kelvor_build], with the defaults applied; paths absolute.
  std::string sources;  // the package folder
  std::string target_path;
  bool clear = true;
  nanobind::object python_config;  // "self", "all" or a list
  nanobind::object url_config;     // a list, or None
  std::optional<long long> jobs;
};

// Reads and checks `path` (a pyproject.toml); messages call it `shown`
// (the path itself when empty).
Project read_project(const std::string& path, const std::string& shown = {});

// The text of a wheel's entry_points.txt (empty when there are none).
std::string entry_points_text(const Project& p);

// The build configuration the driver takes for this project.
nanobind::dict project_build_config(const Project& p);

// Reads and checks a JSON build configuration file.
nanobind::dict read_json_config(const std::string& path);

// The distribution name as file names spell it ("My.Pkg" -> "my_pkg").
std::string dist_file_name(const std::string& name);

}  // namespace kelvor_py
