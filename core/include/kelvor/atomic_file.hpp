#pragma once
// Replacing a file's content so that a failure at any point leaves the old
// file whole: write a temporary file beside it, then rename it over.
#include <string>
#include <string_view>

namespace kelvor::fs {

// `path` must exist. A link is followed: the file it points to is replaced
// and the link stays. The new file keeps the old one's permission bits.
void replace_file_atomic(const std::string& path, std::string_view content);

}  // namespace kelvor::fs
