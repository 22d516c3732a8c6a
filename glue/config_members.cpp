/*
 * Members wraps one dict of a parsed configuration file. Each typed reader checks has(), fetches
 * the value with raw(), tests its Python type, and on a mismatch throws ConfigError through fail,
 * fail_missing or fail_text, which put the file and the member's full dotted name first. table()
 * returns a Members for a nested dict with the prefix extended, so errors deep in the file still
 * name the whole path. The toml flag picks the words table or object and decides whether None
 * counts as missing, since only JSON has null.
 */
#include "config_members.hpp"

#include "pypath.hpp"

namespace nb = nanobind;

namespace kelvor_py {

std::string kind_of(nb::handle v, bool toml) {
  if (v.is_none()) return "null";
  // Bool is tested before int because Python's bool is a subclass of int, so True reads as a
  // boolean, not an integer; other types fall back to their type name, such as a tuple.
  if (PyBool_Check(v.ptr())) return "a boolean";
  if (PyLong_Check(v.ptr())) return "an integer";
  if (PyFloat_Check(v.ptr())) return "a number";
  if (PyUnicode_Check(v.ptr())) return PyUnicode_GetLength(v.ptr()) ? "a string" : "an empty string";
  if (PyDict_Check(v.ptr())) return toml ? "a table" : "an object";
  if (PyList_Check(v.ptr())) return "an array";
  return "a " + std::string(Py_TYPE(v.ptr())->tp_name);
}

Members::Members(nb::handle table, std::string file, std::string prefix, bool toml)
    : table_(nb::borrow(table)), file_(std::move(file)), prefix_(std::move(prefix)), toml_(toml) {}

bool Members::has(const char* key) const { return nb::cast<nb::dict>(table_).contains(key); }

// A present null and a missing key both give None here, which is why the readers ask has() first.
nb::object Members::raw(const char* key) const { return table_.attr("get")(key); }

std::vector<std::string> Members::keys() const {
  std::vector<std::string> out;
  for (nb::handle k : nb::cast<nb::dict>(table_).keys()) out.push_back(utf8_of(nb::str(k)));
  return out;
}

void Members::fail(const std::string& key, const std::string& what, nb::handle value) const {
  throw ConfigError(file_ + ": " + member(key) + " must be " + what + ", not " + kind_of(value, toml_));
}

void Members::fail_missing(const std::string& key, const std::string& what) const {
  throw ConfigError(file_ + ": " + member(key) + " must be " + what + "; it is missing");
}

void Members::fail_text(const std::string& key, const std::string& message) const {
  throw ConfigError(file_ + ": " + member(key) + " " + message);
}

// Both a missing required member and an empty string are refused; a missing optional one gives
// nullopt.
std::optional<std::string> Members::text(const char* key, bool required) const {
  const char* what = "a non-empty string";
  if (!has(key)) {
    if (required) fail_missing(key, what);
    return std::nullopt;
  }
  nb::object v = raw(key);
  if (!PyUnicode_Check(v.ptr()) || PyUnicode_GetLength(v.ptr()) == 0) fail(key, what, v);
  return utf8_of(v);
}

std::optional<bool> Members::flag(const char* key) const {
  if (!has(key)) return std::nullopt;
  nb::object v = raw(key);
  if (v.is_none() && !toml_) return std::nullopt;  // JSON null: as if missing
  if (!PyBool_Check(v.ptr())) fail(key, "true or false", v);
  return v.ptr() == Py_True;
}

std::optional<long long> Members::positive(const char* key) const {
  if (!has(key)) return std::nullopt;
  nb::object v = raw(key);
  if (v.is_none() && !toml_) return std::nullopt;  // JSON null: the default
  // Bool is excluded because it would otherwise pass PyLong_Check.
  if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) fail(key, "a positive integer", v);
  long long n = PyLong_AsLongLong(v.ptr());
  // Overflow returns -1 with an error set, while a genuine -1 has no error and is refused below;
  // for example 2**70 gives "not one that large" and 0 gives "not 0".
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    fail_text(key, "must be a positive integer, not one that large");
  }
  if (n < 1) fail_text(key, "must be a positive integer, not " + std::to_string(n));
  return n;
}

std::optional<std::vector<std::string>> Members::texts(const char* key) const {
  if (!has(key)) return std::nullopt;
  nb::object v = raw(key);
  const char* what = "an array of non-empty strings";
  if (!PyList_Check(v.ptr())) fail(key, what, v);
  std::vector<std::string> out;
  size_t i = 0;
  for (nb::handle item : v) {
    if (!PyUnicode_Check(item.ptr()) || PyUnicode_GetLength(item.ptr()) == 0)
      fail(std::string(key) + "[" + std::to_string(i) + "]", "a non-empty string", item);
    out.push_back(utf8_of(item));
    ++i;
  }
  return out;
}

std::optional<Members> Members::table(const char* key, bool required) const {
  const char* what = toml_ ? "a table" : "an object";
  if (!has(key)) {
    if (required) fail_missing(key, what);
    return std::nullopt;
  }
  nb::object v = raw(key);
  if (!PyDict_Check(v.ptr())) fail(key, what, v);
  // Prefixes chain: at the top, "" plus tool gives tool., and inside that, kelvor_build gives
  // tool.kelvor_build.
  return Members(v, file_, member(key) + ".", toml_);
}

nb::object Members::interpreters(const char* key) const {
  const char* what = "\"self\", \"all\" or an array of interpreter paths";
  // A missing key reads as None and is reported as null.
  nb::object v = raw(key);
  if (PyUnicode_Check(v.ptr())) {
    std::string s = utf8_of(v);
    if (s == "self" || s == "all") return v;
    fail_text(key, std::string("must be ") + what + ", not the string \"" + s + "\"");
  }
  if (!PyList_Check(v.ptr())) fail(key, what, v);
  // texts() is called only for its checks; the list itself is returned unchanged.
  texts(key);  // every entry a non-empty string
  return v;
}

void Members::only(const std::vector<const char*>& known) const {
  for (const auto& k : keys()) {
    bool ok = false;
    for (const char* n : known) ok = ok || k == n;
    if (ok) continue;
    std::string list;
    for (const char* n : known) list += (list.empty() ? "" : ", ") + std::string(n);
    // The first unknown key in dict order ends the check, with the known names listed in the order
    // given.
    fail_text(k, "is not a known member (known: " + list + ")");
  }
}

}  // namespace kelvor_py
