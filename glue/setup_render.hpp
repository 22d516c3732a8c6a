#pragma once
// Setup scripts are rendered from Jinja2 templates that lie beside the modules.
// Each builder module holds its own `_TEMPLATE_DIR`, `_env` and
// `_render_setup_content(context)`; they differ only in the template file.
#include <nanobind/nanobind.h>

#include <string>

namespace kelvor_py {

// Sets `_TEMPLATE_DIR` (os.path.dirname(__file__)) and `_env` (a
// jinja2.Environment over it) on `m`, and defines `_render_setup_content`
// rendering `template_file`.
void def_setup_rendering(nanobind::module_& m, const char* template_file);

// Calls the module's `_render_setup_content(context)`; the text as UTF-8.
std::string render_setup(nanobind::handle module, nanobind::handle context);

}  // namespace kelvor_py
