// Module sarvick: the remote build client. Seals payloads into tokens and
// sends a source tree to a build server (chunks, merges, build request).
#include <nanobind/nanobind.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "messages.hpp"
#include "modules.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/http_post.hpp"
#include "kelvor/paths.hpp"
#include "kelvor/walk.hpp"
#include "kelvor/token.hpp"
#include "kelvor/upload_client.hpp"
#include "native_coroutine.hpp"
#include "progress_stderr.hpp"
#include "pypath.hpp"
#include "scan.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// A text argument of send_app; TypeError otherwise.
std::string text_arg(nb::handle obj, const char* name) {
  if (!PyUnicode_Check(obj.ptr()))
    kelvor_py::raise_arg_type("send_app", name, "str", obj);
  return kelvor_py::utf8_of(obj);
}

std::string json_dumps(nb::handle obj) {
  return kelvor_py::utf8_of(nb::module_::import_("json").attr("dumps")(obj));
}

nb::str encrypt(nb::handle data, nb::handle key) {
  if (!PyDict_CheckExact(data.ptr()))
    kelvor_py::raise_arg_type("_encrypt", "data", "dict", data);
  if (!PyBytes_Check(key.ptr()))
    kelvor_py::raise_arg_type("_encrypt", "key", "bytes", key);
  std::string plain = json_dumps(data);
  std::string k(PyBytes_AS_STRING(key.ptr()), size_t(PyBytes_GET_SIZE(key.ptr())));
  std::string token;
  {
    nb::gil_scoped_release unlocked;
    kelvor::token::seal_into(plain, k, token);
  }
  return nb::str(token.data(), token.size());
}

// A file the upload sends, in the order the run sends them.
struct SentFile {
  std::string name, shown;  // base name; path below the sources
  uint64_t size;
};

// The files of an upload as the run scans them (no __pycache__, no setup.py).
std::vector<SentFile> files_to_send(const std::string& sources) {
  const kelvor::ScanOptions opts = kelvor::package_scan_options();
  const std::string root = kelvor::paths::abspath(sources);
  const std::string base = kelvor::paths::dirname(root);
  std::vector<SentFile> out;
  for (const auto& d : kelvor::scan_tree(root, opts))
    for (const auto& f : d.files) {
      struct stat st;
      std::string path = kelvor::paths::join(base, d.key, f);
      uint64_t size = ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
      out.push_back({f, path.substr(root.size() + 1), size});
    }
  return out;
}

// Prints the run's lines through Python's print, from the upload thread, and
// shows the files and megabytes sent on standard error.
class PrintReporter : public kelvor::upload::Reporter {
 public:
  nb::object url, name, config;
  std::vector<SentFile> files;
  std::optional<kelvor::progress::Reporter> progress;
  size_t next = 0;

  void refused(const std::string& body) override {
    if (progress) progress->hide();
    nb::gil_scoped_acquire gil;
    PyObject* text = PyUnicode_DecodeUTF8(body.data(), Py_ssize_t(body.size()), "replace");
    if (!text) throw nb::python_error();
    kelvor_py::print_line(nb::steal(text));
  }
  void chunk_failed(const std::string& file_name) override {
    if (progress) progress->hide();
    line("远程分片失败: ", file_name);
  }
  void merged(const std::string& file_name, bool ok) override {
    if (progress) progress->hide();
    line(ok ? "远程合并成功: " : "远程合并失败: ", file_name);
    if (ok && progress) {
      // Files are reported in the order they were scanned; a name that does
      // not match (the tree changed meanwhile) is counted without its size.
      bool same = next < files.size() && files[next].name == file_name;
      progress->finished(same ? files[next].shown : file_name, 0, false, same ? files[next].size : 0);
      ++next;
    }
  }
  void built(bool ok) override {
    if (progress) ok ? progress->end() : progress->hide();
    nb::gil_scoped_acquire gil;
    if (ok) kelvor_py::print_line(nb::str("远程构建成功: {}，{}").format(url, config));
    else kelvor_py::print_line(nb::str("远程构建失败: {}，{}").format(url, name));
  }

 private:
  void line(const char* prefix, const std::string& file_name) {
    nb::gil_scoped_acquire gil;
    kelvor_py::print_line(nb::str("{}{}").format(nb::str(prefix), kelvor_py::path_to_py(file_name)));
  }
};

class SendApp : public kelvor_py::NativeJob {
 public:
  SendApp(nb::object sources, nb::object name, nb::object version, nb::object url, nb::object config)
      : sources_(std::move(sources)), name_(std::move(name)), version_(std::move(version)), url_(std::move(url)),
        config_(std::move(config)) {}

  void prepare() override {
    kelvor::upload::Options opts;
    opts.sources = kelvor_py::path_from_py(sources_);
    if (!kelvor::fs::exists(opts.sources)) throw nb::value_error(kelvor_py::messages::kBadSources);
    opts.name = text_arg(name_, "name");
    opts.pack_name = kelvor::upload::pack_name(opts.name, text_arg(version_, "version"));
    opts.url = text_arg(url_, "url");
    opts.key = kelvor::token::key_from_environment();  // os.environ writes reach the process environment
    // Serialised once, before anything is sent: what JSON cannot hold is
    // json's TypeError here.
    opts.config_json = json_dumps(config_);
    reporter_.url = nb::str(kelvor::http::parse_base_url(opts.url).url.c_str());
    reporter_.name = name_;
    reporter_.config = config_;
    reporter_.progress.emplace(kelvor_py::stderr_reporter(kelvor::progress::Work::upload));
    {
      nb::gil_scoped_release unlocked;
      reporter_.files = files_to_send(opts.sources);
    }
    uint64_t total = 0;
    for (const auto& f : reporter_.files) total += f.size;
    reporter_.progress->begin(reporter_.files.size(), total);
    run_ = std::make_unique<kelvor::upload::Run>(std::move(opts), reporter_);
  }

  void run() override { ok_ = run_->run(); }
  nb::object result() override { return nb::bool_(ok_); }
  void cancel() override { run_->cancel(); }

 private:
  nb::object sources_, name_, version_, url_, config_;
  PrintReporter reporter_;
  std::unique_ptr<kelvor::upload::Run> run_;
  bool ok_ = false;
};

void translate_transport_errors(const std::exception_ptr& p, void*) {
  try {
    std::rethrow_exception(p);
  } catch (const kelvor::http::TransportError& e) {
    PyErr_SetString(e.kind == kelvor::http::TransportError::Kind::Timeout ? PyExc_TimeoutError : PyExc_ConnectionError,
                    e.what());
  }
}

}  // namespace

NB_MODULE(sarvick, m) {
  kelvor_py::register_error_translators();
  nb::register_exception_translator(translate_transport_errors);
  kelvor_py::register_native_coroutine(m);
  kelvor_py::def_path_file_dict(m);

  m.attr("MAX_CONCURRENCY") = kelvor::protocol::kMaxInFlight;
  m.attr("CHUNK_SIZE") = kelvor::protocol::kChunkSize;

  m.def("_encrypt", &encrypt, "data"_a.none(), "key"_a.none() = kelvor_py::default_key_bytes(),
        "Seal json.dumps(data) into a payload token (AES-256-GCM, Base64).");

  m.def(
      "send_app",
      [](nb::object sources, nb::object name, nb::object version, nb::object url, nb::object config) {
        return kelvor_py::make_native_coroutine(std::make_unique<SendApp>(
            std::move(sources), std::move(name), std::move(version), std::move(url), std::move(config)));
      },
      "sources"_a.none(), "name"_a.none(), "version"_a.none(), "url"_a.none(), "config"_a.none(),
      "Upload a source tree to a build server and ask it to build; a coroutine giving True or False.");
}
