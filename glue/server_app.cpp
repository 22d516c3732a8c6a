#include "server_app.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "errors.hpp"
#include "kelvor/build_server.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/server_limits.hpp"
#include "kelvor/token.hpp"
#include "pypath.hpp"
#include "sigterm_scope.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace kelvor_py {
namespace {

void print_flushed(const std::string& line) {
  nb::module_::import_("builtins").attr("print")(nb::str(line.c_str(), line.size()), "flush"_a = true);
}

// The build route's Python half, on a server thread: the configuration
// becomes a dict with Python's json, points at the upload folder, loses
// "url_config" (a KeyError when it has none), and goes to the driver held
// in the module attribute `build_class`, looked up anew for every build.
void run_build(nb::handle module, const std::string& folder, std::string_view config_json) {
  nb::gil_scoped_acquire gil;
  try {
    nb::object config = nb::module_::import_("json").attr("loads")(nb::str(config_json.data(), config_json.size()));
    if (!PyDict_Check(config.ptr())) raise_py(PyExc_TypeError, "the build configuration must be a JSON object, not " + type_name_of(config));
    config["sources"] = path_to_py(folder);
    config["target_path"] = path_to_py(folder);
    config["clear"] = false;
    config["python_config"] = "self";
    config.attr("pop")("url_config");
    module.attr("build_class").attr("build_ext_wheel_pypi_fastapi")(config);
  } catch (nb::python_error& e) {
    // The failure becomes status 500; its traceback goes to the server's log.
    nb::module_::import_("traceback").attr("print_exception")(e.value());
    std::string what = type_name_of(e.value()) + ": " + nb::str(e.value()).c_str();
    throw std::runtime_error(what);
  }
}

// The server's settings: the work root and ./logs (created here: every
// build logs there), the key and the operator's limits.
kelvor::server::Options server_options(nb::handle module, const kelvor::token::Key& key) {
  const std::string cwd = path_from_py(nb::module_::import_("os").attr("getcwd")());
  kelvor::server::Options opts;
  opts.work_root = kelvor::paths::join(cwd, "fastapi_build_work");
  kelvor::fs::make_dirs(opts.work_root);
  kelvor::fs::make_dirs(kelvor::paths::join(cwd, "logs"));
  opts.key.assign(reinterpret_cast<const char*>(key.data()), key.size());
  kelvor::server::apply_limit_settings(opts, [](const char* name) { return kelvor_py::environ_get(name).value_or(""); });
  nb::object mod = nb::borrow(module);
  opts.build = [mod](const std::string& folder, std::string_view config) { run_build(mod, folder, config); };
  return opts;
}

// Serves on a thread of its own while this (the caller's) thread checks for
// signals every 100 ms: Ctrl-C is a normal stop, an error raised by a signal
// handler stops the server and is raised once it has stopped.
void serve_until_stopped(kelvor::server::BuildServer& server) {
  std::atomic<bool> stop{false};
  SigtermScope term(stop);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread serving([&] {
    server.serve();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });

  std::optional<nb::python_error> error;
  for (;;) {
    {
      nb::gil_scoped_release unlocked;
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) break;
    }
    if (PyErr_CheckSignals() != 0) {
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) PyErr_Clear();
      else if (!error) error.emplace();
      else PyErr_Clear();
      stop = true;
    }
    if (stop) server.stop();  // repeated until serving ends: a stop before it started is lost
  }
  {
    nb::gil_scoped_release unlocked;
    serving.join();
  }
  if (error) throw std::move(*error);
}

}  // namespace

void run_app(nb::handle module, int port) {
  const kelvor::token::Key key = kelvor::token::key_from_environment();
  const bool default_key = key == kelvor::token::default_key();
  const std::string host = kelvor_py::environ_get("KELVOR_BUILD_HOST").value_or("0.0.0.0");
  kelvor::server::BuildServer server(server_options(module, key));
  const int bound = server.bind(host, port);
  if (default_key)
    print_flushed("警告：未设置 KELVOR_BUILD_KEY，服务器使用内置的默认密钥，任何持有本软件包的人都能向它上传文件并运行构建");
  print_flushed("构建服务已启动：http://" + host + ":" + std::to_string(bound));
  serve_until_stopped(server);
}

}  // namespace kelvor_py
