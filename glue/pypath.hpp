#pragma once
// Paths cross between Python and the core as the file system's bytes:
// str / os.PathLike in (os.fsencode), str out with surrogateescape
// (os.fsdecode), so names that are not valid UTF-8 survive the round trip.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor_py {

// os.fsencode(os.fspath(obj)); TypeError for anything that is not a path.
std::string path_from_py(nanobind::handle obj);

// os.fsdecode of a core path.
nanobind::str path_to_py(std::string_view p);

// A collection of names (or None) as a list of file-system strings.
std::vector<std::string> names_from_py(nanobind::handle obj);

// os.environ.get(name) as the file system's bytes (as os.environb has it);
// nullopt when unset.
std::optional<std::string> environ_get(const char* name);

// The UTF-8 text of a str (its errors propagate, e.g. for lone surrogates).
std::string utf8_of(nanobind::handle str);

// The UTF-8 text of json.dumps(obj) (json's TypeError for what JSON cannot hold).
std::string json_dumps(nanobind::handle obj);

// Python's truth test of `obj` (its errors propagate).
bool truthy(nanobind::handle obj);

// print(text) through Python, so output lands in the caller's sys.stdout.
void print_line(nanobind::handle text);
void print_line(std::string_view text);

}  // namespace kelvor_py
