/*
 * Reads a pyproject.toml through tomllib, checks each member with the Members helpers and fills a
 * Project with core metadata from [project] and build settings from [tool.kelvor_build], with
 * paths made absolute. read_project loads the document and runs the field readers in turn (readme,
 * license, people, dependencies, entry points, sources), each failing with a message that names
 * the file and the member. project_file_path guards the files the project names, so later builds
 * can copy them by their relative paths. entry_points_text and project_build_config turn a
 * finished Project into a wheel's entry_points.txt and the driver's configuration dict, while
 * read_json_config checks a JSON configuration of the same shape and returns it as parsed.
 */
#include "project_file.hpp"

#include <nanobind/stl/string.h>

#include <fstream>
#include <sstream>

#include "config_members.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/paths.hpp"
#include "pypath.hpp"

namespace nb = nanobind;
namespace paths = kelvor::paths;
using namespace nb::literals;

namespace kelvor_py {

namespace {

// Reads the whole file as raw bytes; an unopenable file yields an empty string, so callers check
// the path with project_file_path first.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lower-cases byte by byte in ASCII, which is enough for comparing file endings.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// PEP 503 normalisation: runs of '-', '_' and '.' become one `sep`, lower case.
std::string normalise(const std::string& name, char sep) {
  // For example "My.__Pkg" with sep '_' gives "my_pkg": '.' adds the '_' and both following '_'
  // are dropped because out already ends in sep.
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (out.empty() || out.back() != sep) out += sep;
    } else {
      out += char(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// Accepts "my-pkg" or "a.b_c"; rejects the empty string, "-pkg", "pkg." and any character other
// than letters, digits, '-', '_' and '.'.
bool valid_name(const std::string& s) {
  if (s.empty() || !std::isalnum(static_cast<unsigned char>(s.front())) ||
      !std::isalnum(static_cast<unsigned char>(s.back())))
    return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// True when s holds neither a carriage return nor a line feed.
bool one_line(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// A file that [project] names (readme, license): inside the project folder,
// since a source distribution stores it under that relative path.
std::string project_file_path(const Members& t, const std::string& member, const std::string& dir,
                              const std::string& rel) {
  const std::string norm = paths::normpath(rel);
  // Rejects absolute paths and any that climb out after normalising, e.g. "docs/../../x"
  // normalises to "../x" and fails.
  if (rel.front() == '/' || norm == ".." || norm.starts_with("../"))
    t.fail_text(member, "must name a file inside the project folder, not \"" + rel + "\"");
  const std::string path = paths::join(dir, norm);
  // The returned path is the joined absolute one; callers that store a relative name normalise rel
  // themselves.
  if (!kelvor::fs::is_file(path)) t.fail_text(member, "must name an existing file; \"" + rel + "\" is not one");
  return path;
}

// "name <email>" lists of PEP 621's authors / maintainers.
void people(const Members& project, const char* key, std::string& names, std::string& emails,
            std::string* all_names = nullptr, std::string* bare_emails = nullptr) {
  if (!project.has(key)) return;
  nb::object v = project.raw(key);
  if (!PyList_Check(v.ptr())) project.fail(key, "an array of tables with name and/or email", v);
  size_t i = 0;
  for (nb::handle item : v) {
    // Messages name each entry by its position, e.g. "authors[0]".
    std::string member = std::string(key) + "[" + std::to_string(i++) + "]";
    if (!PyDict_Check(item.ptr())) project.fail(member, "a table with name and/or email", item);
    Members person(item, project.file(), project.member(member) + ".", true);
    person.only({"name", "email"});
    auto name = person.text("name");
    auto email = person.text("email");
    if (!name && !email) project.fail_text(member, "must have a name or an email");
    if (name && (name->find(',') != std::string::npos || !one_line(*name)))
      person.fail_text("name", "must be one line without commas");
    if (email && (email->find('@') == std::string::npos || !one_line(*email)))
      person.fail_text("email", "must be an e-mail address");
    if (name && all_names) *all_names += (all_names->empty() ? "" : ", ") + *name;
    if (email && bare_emails) *bare_emails += (bare_emails->empty() ? "" : ", ") + *email;
    // An entry with an email goes into emails as "name <email>" or the bare address, and a
    // name-only entry goes into names. With [{name="A", email="a@x"}, {name="B"}], names is "B",
    // emails "A <a@x>", all_names "A, B" and bare_emails "a@x".
    if (email) {
      emails += (emails.empty() ? "" : ", ") + (name ? *name + " <" + *email + ">" : *email);
    } else {
      names += (names.empty() ? "" : ", ") + *name;
    }
  }
}

void read_readme(const Members& project, const std::string& dir, kelvor::metadata::Metadata& m, std::string& readme_file) {
  if (!project.has("readme")) return;
  nb::object v = project.raw("readme");
  // Maps the ending case-insensitively, so "README.MD" gives text/markdown; any other ending
  // fails.
  auto content_type_of = [&](const std::string& file) -> std::string {
    std::string l = lower(file);
    if (l.ends_with(".md")) return "text/markdown";
    if (l.ends_with(".rst")) return "text/x-rst";
    if (l.ends_with(".txt")) return "text/plain";
    project.fail_text("readme", "must name a .md, .rst or .txt file, or be a table with content-type; \"" + file +
                                    "\" has none of these endings");
  };
  auto read_file = [&](const std::string& member, const std::string& rel) {
    return read_text_file(project_file_path(project, member, dir, rel));
  };
  if (PyUnicode_Check(v.ptr())) {
    std::string file = utf8_of(v);
    m.description_content_type = content_type_of(file);
    m.description = read_file("readme", file);
    // Stored normalised so the source distribution adds it under the same relative path.
    readme_file = paths::normpath(file);
    return;
  }
  auto table = project.table("readme");
  table->only({"file", "text", "content-type"});
  auto file = table->text("file");
  auto text = table->text("text");
  // Equal presence means both or neither were given, and either case fails.
  if (file.has_value() == text.has_value()) project.fail_text("readme", "must have exactly one of file and text");
  auto type = table->text("content-type", true);
  // Markdown may carry parameters after ';', e.g. "text/markdown; variant=GFM"; the other two
  // types must match exactly.
  if (*type != "text/markdown" && *type != "text/x-rst" && *type != "text/plain" && !type->starts_with("text/markdown;"))
    table->fail_text("content-type", "must be text/markdown, text/x-rst or text/plain, not \"" + *type + "\"");
  m.description_content_type = *type;
  m.description = file ? read_file("readme.file", *file) : *text;
  if (file) readme_file = paths::normpath(*file);
}

void read_license(const Members& project, Project& p) {
  if (!project.has("license")) return;
  nb::object v = project.raw("license");
  if (PyUnicode_Check(v.ptr())) {
    std::string expr = utf8_of(v);
    if (expr.empty() || !one_line(expr)) project.fail_text("license", "must be a one-line SPDX expression");
    p.meta.license_expression = expr;
    return;
  }
  auto table = project.table("license");
  table->only({"file", "text"});
  auto file = table->text("file");
  auto text = table->text("text");
  if (file.has_value() == text.has_value()) project.fail_text("license", "must have exactly one of file and text");
  if (text) {
    p.meta.license = *text;
  } else {
    // Checked through the license table so messages name the file member inside it.
    p.meta.license = read_text_file(project_file_path(*table, "file", p.dir, *file));
    p.license_file = paths::normpath(*file);
  }
}

// [(name, value)] of a table of strings, e.g. project.scripts.
std::vector<std::pair<std::string, std::string>> string_table(const Members& t) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& k : t.keys()) {
    nb::object v = t.raw(k.c_str());
    // Each value must be a non-empty string, otherwise that member fails.
    if (!PyUnicode_Check(v.ptr()) || PyUnicode_GetLength(v.ptr()) == 0) t.fail(k, "a non-empty string", v);
    out.emplace_back(k, utf8_of(v));
  }
  return out;
}

void read_entry_points(const Members& project, Project& p) {
  auto add_group = [&](const char* key, const char* group) {
    auto t = project.table(key);
    if (!t) return;
    auto entries = string_table(*t);
    // Script values must contain ':' and be one line, and their names must not contain '='.
    for (const auto& [name, value] : entries)
      if (value.find(':') == std::string::npos || !one_line(value) || name.find('=') != std::string::npos)
        t->fail_text(name, "must be \"module:function\", not \"" + value + "\"");
    // An empty table adds no group.
    if (!entries.empty()) p.entry_points.emplace_back(group, entries);
  };
  add_group("scripts", "console_scripts");
  add_group("gui-scripts", "gui_scripts");
  auto groups = project.table("entry-points");
  if (!groups) return;
  // Other groups' values are only checked to be non-empty strings; the two script group names are
  // reserved for scripts and gui-scripts.
  for (const auto& g : groups->keys()) {
    if (g == "console_scripts" || g == "gui_scripts")
      groups->fail_text(g, std::string("must not be given here; it is project.") +
                               (g == "console_scripts" ? "scripts" : "gui-scripts"));
    auto t = groups->table(g.c_str());
    auto entries = string_table(*t);
    if (!entries.empty()) p.entry_points.emplace_back(g, entries);
  }
}

void read_dependencies(const Members& project, Project& p) {
  if (auto deps = project.texts("dependencies")) {
    p.dependencies = *deps;
    // Plain dependencies feed both install_requires and Requires-Dist; extras add only to
    // Requires-Dist.
    p.meta.requires_dist = *deps;
  }
  auto extras = project.table("optional-dependencies");
  if (!extras) return;
  for (const auto& extra : extras->keys()) {
    if (!valid_name(extra)) extras->fail_text(extra, "must be named with letters, digits, '-', '_' and '.'");
    // Extra names are normalised, e.g. "Dev_Tools" becomes "dev-tools", before they appear in
    // Provides-Extra and in markers.
    std::string norm = normalise(extra, '-');
    p.meta.provides_extra.push_back(norm);
    const std::vector<std::string> reqs = *extras->texts(extra.c_str());
    for (const auto& req : reqs) {
      // An extra's marker joins the requirement's own marker, if any.
      size_t semi = req.find(';');
      std::string marker = "extra == \"" + norm + "\"";
      if (semi == std::string::npos) {
        // For example "pytest>=7" in extra dev becomes: pytest>=7; extra == "dev".
        p.meta.requires_dist.push_back(req + "; " + marker);
      } else {
        std::string own = req.substr(semi + 1);
        std::string base = req.substr(0, semi);
        while (!base.empty() && base.back() == ' ') base.pop_back();
        // "foo ; python_version<'3.11'" becomes: foo; (python_version<'3.11') and extra == "dev".
        // The parentheses keep an 'or' inside the requirement's own marker from binding looser
        // than the added 'and'.
        p.meta.requires_dist.push_back(base + "; (" + own.substr(own.find_first_not_of(' ')) + ") and " + marker);
      }
    }
  }
}

// The package folder: the one named, or the project's name (as an import
// name) at the top or under src/.
std::string find_sources(const Members* tool, const Project& p) {
  if (tool && tool->has("sources")) {
    std::string rel = *tool->text("sources");
    // A named folder is taken relative to the project folder and normalised.
    std::string path = paths::normpath(paths::join(p.dir, rel));
    if (!kelvor::fs::is_dir(path)) tool->fail_text("sources", "must be the package folder; \"" + rel + "\" is not a folder");
    return path;
  }
  // Without a setting, the project name in import spelling is tried, e.g. "My-Pkg" gives my_pkg/
  // and then src/my_pkg/; the first existing folder wins.
  std::string import_name = normalise(p.meta.name, '_');
  for (const std::string& candidate :
       {paths::join(p.dir, import_name), paths::join(p.dir, "src", import_name)})
    if (kelvor::fs::is_dir(candidate)) return candidate;
  throw ConfigError(p.file + ": tool.kelvor_build.sources must be the package folder; it is missing and neither " +
                    import_name + "/ nor src/" + import_name + "/ exists");
}

nb::object load_toml(const std::string& path, const std::string& shown) {
  nb::object tomllib = nb::module_::import_("tomllib");
  nb::object f;
  try {
    // tomllib.load needs a binary file, hence mode "rb"; open errors become ConfigError, other
    // errors propagate.
    f = nb::module_::import_("builtins").attr("open")(path_to_py(path), "rb");
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_OSError)) throw ConfigError(shown + ": cannot be read (" + std::string(nb::str(e.value()).c_str()) + ")");
    throw;
  }
  try {
    nb::object doc = tomllib.attr("load")(f);
    f.attr("close")();
    return doc;
  } catch (nb::python_error& e) {
    // Closed before rethrowing so the file is not left open; TOML syntax errors and non-UTF-8
    // content become ConfigError.
    f.attr("close")();
    if (e.matches(tomllib.attr("TOMLDecodeError")) || e.matches(PyExc_UnicodeDecodeError)) throw ConfigError(shown + ": not valid TOML: " + std::string(nb::str(e.value()).c_str()));
    throw;
  }
}

}  // namespace

std::string dist_file_name(const std::string& name) { return normalise(name, '_'); }

Project read_project(const std::string& path, const std::string& shown) {
  Project p;
  p.file = shown.empty() ? path : shown;
  // The folder is made absolute so each relative member resolves against it, whatever the current
  // directory is later.
  p.dir = paths::dirname(paths::abspath(path));
  nb::object doc = load_toml(path, p.file);
  Members top(doc, p.file, "", true);
  auto project = top.table("project", true);
  // Any key outside this list fails.
  project->only({"name", "version", "description", "readme", "requires-python", "license", "license-files", "authors",
                 "maintainers", "keywords", "classifiers", "urls", "dependencies", "optional-dependencies", "scripts",
                 "gui-scripts", "entry-points", "dynamic"});
  // A non-empty dynamic fails; an empty list or no dynamic at all passes.
  if (auto dyn = project->texts("dynamic"); dyn && !dyn->empty())
    project->fail_text("dynamic", "must be empty: every field is read from [project] as written, not computed");

  auto& m = p.meta;
  m.name = *project->text("name", true);
  if (!valid_name(m.name)) project->fail_text("name", "must be a project name (letters, digits, '-', '_', '.'), not \"" + m.name + "\"");
  m.version = *project->text("version", true);
  // Only whitespace, ',' and '/' are rejected; other spellings pass unchecked.
  for (char c : m.version)
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '/')
      project->fail_text("version", "must be a version such as 1.0.2, not \"" + m.version + "\"");
  if (auto d = project->text("description")) {
    if (!one_line(*d)) project->fail_text("description", "must be one line");
    m.summary = *d;
  }
  read_readme(*project, p.dir, m, p.readme_file);
  if (auto rp = project->text("requires-python")) m.requires_python = *rp;
  read_license(*project, p);
  if (auto lf = project->texts("license-files")) {
    // Globs are not expanded: each entry names one file.
    for (const auto& f : *lf) {
      // Called for its existence and inside-the-folder checks; the returned path is discarded.
      project_file_path(*project, "license-files", p.dir, f);
      m.license_files.push_back(paths::normpath(f));
    }
  }
  // Only authors fill the setup-style author fields; maintainers do not.
  people(*project, "authors", m.author, m.author_email, &p.setup_author, &p.setup_author_email);
  people(*project, "maintainers", m.maintainer, m.maintainer_email);
  if (auto kw = project->texts("keywords")) {
    // Keywords are joined with a bare comma, e.g. ["a", "b"] gives "a,b".
    for (const auto& k : *kw) m.keywords += (m.keywords.empty() ? "" : ",") + k;
  }
  if (auto cl = project->texts("classifiers")) m.classifiers = *cl;
  if (auto urls = project->table("urls")) {
    for (const auto& [label, url] : string_table(*urls)) {
      // Labels longer than 32 characters or containing a comma fail.
      if (label.size() > 32 || label.find(',') != std::string::npos)
        urls->fail_text(label, "must be labelled with at most 32 characters and no comma");
      m.project_urls.emplace_back(label, url);
    }
  }
  read_dependencies(*project, p);
  read_entry_points(*project, p);

  std::optional<Members> tool_table;
  // tool_table owns the Members so the pointer below stays valid for the rest of the function;
  // without [tool.kelvor_build] the pointer is null and the defaults apply.
  if (auto tool = top.table("tool")) tool_table = tool->table("kelvor_build");
  const Members* tool = tool_table ? &*tool_table : nullptr;
  if (tool) tool->only({"sources", "target_path", "clear", "python_config", "url_config", "jobs"});
  // Sources are resolved even without the tool table, from the project name.
  p.sources = find_sources(tool, p);
  // Defaults: target_path <dir>/build/kelvor, python_config "self" and url_config None; clear
  // keeps the struct's true.
  p.target_path = paths::join(p.dir, "build", "kelvor");
  p.python_config = nb::str("self");
  p.url_config = nb::none();
  if (tool) {
    if (auto t = tool->text("target_path")) p.target_path = paths::normpath(paths::join(p.dir, *t));
    if (auto c = tool->flag("clear")) p.clear = *c;
    if (tool->has("python_config")) p.python_config = tool->interpreters("python_config");
    // texts checks that the value is a list of strings; the raw Python object is what gets stored.
    if (auto u = tool->texts("url_config")) p.url_config = tool->raw("url_config");
    // Left empty when jobs is absent.
    p.jobs = tool->positive("jobs");
  }
  return p;
}

std::string entry_points_text(const Project& p) {
  std::string out;
  for (const auto& [group, entries] : p.entry_points) {
    // Groups after the first start with a blank line, so the text reads "[console_scripts]", then
    // lines such as "foo = pkg.cli:main", then "[next_group]" after an empty line.
    out += (out.empty() ? "[" : "\n[") + group + "]\n";
    for (const auto& [name, value] : entries) out += name + " = " + value + "\n";
  }
  return out;
}

nb::dict project_build_config(const Project& p) {
  const auto& m = p.meta;
  nb::dict setup;
  setup["version"] = m.version;
  // author takes every author name and author_email every bare address, as collected by people.
  if (!p.setup_author.empty()) setup["author"] = p.setup_author;
  if (!p.setup_author_email.empty()) setup["author_email"] = p.setup_author_email;
  if (!m.summary.empty()) setup["description"] = m.summary;
  if (!m.description.empty()) {
    setup["long_description"] = m.description;
    setup["long_description_content_type"] = m.description_content_type;
  }
  // url takes the first project URL listed.
  if (!m.project_urls.empty()) setup["url"] = m.project_urls.front().second;
  nb::list requirements;
  for (const auto& d : p.dependencies) requirements.append(d);
  // install_requires holds only the plain dependencies; extras are not carried over.
  setup["install_requires"] = requirements;
  nb::dict eps;
  for (const auto& [group, entries] : p.entry_points) {
    nb::list lines;
    for (const auto& [name, value] : entries) lines.append(name + " = " + value);
    eps[group.c_str()] = lines;
  }
  setup["entry_points"] = eps;
  nb::list classifiers;
  for (const auto& c : m.classifiers) classifiers.append(c);
  setup["classifiers"] = classifiers;

  nb::dict config;
  // The extension builder names its output after the package folder, so the
  // build's name is the folder's (the project name in its import spelling).
  config["name"] = path_to_py(paths::basename(p.sources));
  config["sources"] = path_to_py(p.sources);
  config["target_path"] = path_to_py(p.target_path);
  config["clear"] = p.clear;
  config["setup_config"] = setup;
  config["python_config"] = p.python_config;
  // url_config is passed only when set, while python_config is always present.
  if (!p.url_config.is_none()) config["url_config"] = p.url_config;
  if (p.jobs) config["jobs"] = *p.jobs;
  return config;
}

nb::dict read_json_config(const std::string& path) {
  nb::object text;
  try {
    // Reads the file as UTF-8; OS and decoding errors become ConfigError.
    text = nb::module_::import_("pathlib").attr("Path")(path_to_py(path)).attr("read_text")("encoding"_a = "utf-8");
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_OSError) || e.matches(PyExc_UnicodeError))
      throw ConfigError(path + ": cannot be read (" + std::string(nb::str(e.value()).c_str()) + ")");
    throw;
  }
  nb::object json = nb::module_::import_("json");
  nb::object doc;
  try {
    doc = json.attr("loads")(text);
  } catch (nb::python_error& e) {
    if (e.matches(json.attr("JSONDecodeError"))) throw ConfigError(path + ": not valid JSON: " + std::string(nb::str(e.value()).c_str()));
    throw;
  }
  // The top level must be a JSON object; kind_of names what was found instead.
  if (!PyDict_Check(doc.ptr())) throw ConfigError(path + ": must hold a JSON object, not " + kind_of(doc, false));
  Members top(doc, path, "", false);
  top.only({"name", "sources", "target_path", "clear", "setup_config", "python_config", "url_config", "jobs"});
  // These calls only check types and presence; their results are discarded and the document is
  // returned as parsed.
  top.text("name", true);
  std::string sources = *top.text("sources", true);
  if (!kelvor::fs::exists(sources)) top.fail_text("sources", "must be an existing folder; \"" + sources + "\" does not exist");
  top.text("target_path", true);
  top.flag("clear");
  if (auto setup = top.table("setup_config")) {
    for (const char* key : {"version", "author", "author_email", "description", "long_description",
                            "long_description_content_type", "url"})
      if (setup->has(key) && !setup->raw(key).is_none()) setup->text(key);
    setup->texts("install_requires");
    setup->texts("classifiers");
    setup->table("package_data");
    setup->table("entry_points");
  } else {
    doc["setup_config"] = nb::dict();  // the driver unpacks it; nothing given means the defaults
  }
  // A null python_config or url_config passes unchecked.
  if (top.has("python_config") && !top.raw("python_config").is_none()) top.interpreters("python_config");
  if (top.has("url_config") && !top.raw("url_config").is_none()) top.texts("url_config");
  top.positive("jobs");
  // The returned dict is the parsed document, with an empty setup_config added only when it was
  // missing.
  return nb::cast<nb::dict>(doc);
}

}  // namespace kelvor_py
