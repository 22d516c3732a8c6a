#pragma once
// Messages shared by several modules, in the words users see.
namespace kelvor_py::messages {

// A `sources` path that does not exist (extension builder, wheel builder, client).
inline constexpr const char* kBadSources = "请指定正确的源码路径";

}  // namespace kelvor_py::messages
