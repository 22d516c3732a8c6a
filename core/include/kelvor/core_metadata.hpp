#pragma once
// The core metadata file of a distribution (METADATA in a wheel, PKG-INFO in
// a source distribution): header fields, then the long description as body.
#include <string>
#include <utility>
#include <vector>

namespace kelvor::metadata {

struct Metadata {
  std::string name;
  std::string version;
  std::string summary;
  std::string requires_python;
  std::string license;             // free text (may span lines)
  std::string license_expression;  // an SPDX expression
  std::vector<std::string> license_files;
  std::string author, author_email, maintainer, maintainer_email;
  std::string keywords;  // comma-separated
  std::vector<std::string> classifiers;
  std::vector<std::pair<std::string, std::string>> project_urls;  // label, address
  std::vector<std::string> requires_dist;
  std::vector<std::string> provides_extra;
  std::string description;  // the long description
  std::string description_content_type;
};

// The file's text. The metadata version is the lowest that holds every field
// used: 2.1, or 2.4 with a license expression or license files.
std::string render(const Metadata& m);

}  // namespace kelvor::metadata
