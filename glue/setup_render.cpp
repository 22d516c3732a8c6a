/*
 * Gives each builder module its own Jinja2 environment and render function. def_setup_rendering
 * stores the template folder and environment on the module and defines _render_setup_content;
 * render_setup calls that function through the module attribute and converts its text to
 * std::string.
 */
#include "setup_render.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace kelvor_py {

void def_setup_rendering(nb::module_& m, const char* template_file) {
  nb::module_ os_path = nb::module_::import_("os.path");
  nb::module_ jinja2 = nb::module_::import_("jinja2");
  // m must already have __file__ set; the templates are loaded from that module's folder.
  nb::object template_dir = os_path.attr("dirname")(m.attr("__file__"));
  m.attr("_TEMPLATE_DIR") = template_dir;
  m.attr("_env") = jinja2.attr("Environment")(nb::arg("loader") = jinja2.attr("FileSystemLoader")(template_dir));
  // `_env` is looked up at call time, as a Python function reads its globals.
  nb::object mod = nb::borrow(m);
  m.def(
      "_render_setup_content",
      [mod, template_file](nb::handle context) {
        return mod.attr("_env").attr("get_template")(template_file).attr("render")(context);
      },
      nb::arg("context"), "Render the module's setup-script template with the dictionary `context`.");
}

std::string render_setup(nb::handle module, nb::handle context) {
  nb::object text = module.attr("_render_setup_content")(context);
  // The str caster comes from nanobind/stl/string.h; a result that is not a str throws
  // nb::cast_error.
  return nb::cast<std::string>(text);
}

}  // namespace kelvor_py
