/*
 * Renders package metadata as header text: one "Key: value" line per non-empty field, repeated
 * fields once per entry, then the description as a body after a blank line. Version 2.4 is
 * declared when a license expression or license files are present, otherwise 2.1.
 */
#include "kelvor/core_metadata.hpp"

namespace kelvor::metadata {

namespace {

// A header value that spans lines continues on lines indented by eight
// spaces; readers strip that indentation again.
void field(std::string& out, const char* key, std::string value) {
  // Trailing line ends would leave an empty continuation line behind.
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
  // Fields left empty after trimming produce no header line at all.
  if (value.empty()) return;
  out += key;
  out += ": ";
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r') continue;
    out += value[i];
    // Carriage returns are dropped, so "a\r\nb" under key K becomes "K: a\n        b\n".
    if (value[i] == '\n') out += "        ";
  }
  out += '\n';
}

}  // namespace

std::string render(const Metadata& m) {
  const bool v24 = !m.license_expression.empty() || !m.license_files.empty();
  std::string out;
  field(out, "Metadata-Version", v24 ? "2.4" : "2.1");
  field(out, "Name", m.name);
  field(out, "Version", m.version);
  field(out, "Summary", m.summary);
  field(out, "Keywords", m.keywords);
  field(out, "Author", m.author);
  field(out, "Author-email", m.author_email);
  field(out, "Maintainer", m.maintainer);
  field(out, "Maintainer-email", m.maintainer_email);
  field(out, "License", m.license);
  field(out, "License-Expression", m.license_expression);
  for (const auto& f : m.license_files) field(out, "License-File", f);
  for (const auto& c : m.classifiers) field(out, "Classifier", c);
  // Each label and its URL are joined by a comma and a space into one value.
  for (const auto& [label, url] : m.project_urls) field(out, "Project-URL", label + ", " + url);
  field(out, "Requires-Python", m.requires_python);
  for (const auto& r : m.requires_dist) field(out, "Requires-Dist", r);
  for (const auto& e : m.provides_extra) field(out, "Provides-Extra", e);
  field(out, "Description-Content-Type", m.description_content_type);
  // The description bypasses field(), so its lines get no indentation; the output always ends with
  // a newline.
  if (!m.description.empty()) {
    out += '\n';
    out += m.description;
    if (out.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace kelvor::metadata
