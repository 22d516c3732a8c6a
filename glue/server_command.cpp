/*
 * Builds the click command that starts the build server. make_server_command wraps serve_command
 * in a nanobind function named main, applies click.command, then applies click.option for --port
 * to the finished command object. serve_command patches ~/.pydistutils.cfg on Linux and then calls
 * run_app through the module attribute.
 */
#include "server_command.hpp"

#include <string>

#include "kelvor/atomic_file.hpp"
#include "pypath.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kelvor_py {
namespace {

// The per-user distutils file spells the option the way setuptools reads
// it; rewritten whole, through a rename.
void fix_pydistutils_cfg() {
  nb::module_ os_path = nb::module_::import_("os.path");
  nb::object path = os_path.attr("expanduser")("~/.pydistutils.cfg");
  // A missing file is left alone; nothing is created.
  if (!nb::cast<bool>(os_path.attr("exists")(path))) return;
  nb::object pathlib_path = nb::module_::import_("pathlib").attr("Path")(path);
  nb::object content = pathlib_path.attr("read_text")("encoding"_a = "utf-8");
  content = content.attr("replace")("index-url", "index_url");
  std::string data = utf8_of(content);
  std::string target = path_from_py(path);
  // The text and target are taken as C++ strings first, because no Python object may be touched
  // once the GIL is released for the file write.
  nb::gil_scoped_release unlocked;
  kelvor::fs::replace_file_atomic(target, data);
}

void serve_command(nb::handle module, int port) {
  if (nb::str(nb::module_::import_("sys").attr("platform")).equal(nb::str("linux"))) fix_pydistutils_cfg();
  module.attr("run_app")("port"_a = port);
}

}  // namespace

nb::object make_server_command(nb::handle module) {
  nb::module_ click = nb::module_::import_("click");
  // The lambda holds a borrowed module handle, so the module must outlive the command.
  nb::object callback = nb::cpp_function([module](int port) { serve_command(module, port); }, nb::name("main"),
                                         "port"_a);
  nb::object command = click.attr("command")()(callback);
  click.attr("option")("--port", "-p", "type"_a = click.attr("IntRange")(0, 65535), "default"_a = 5000,
                       "help"_a = "API server port")(command);
  command.attr("help") = "Run the remote build server: receive uploaded source trees, build and publish them.";
  return command;
}

}  // namespace kelvor_py
