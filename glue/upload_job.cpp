/*
 * Adapts the core upload run into a native coroutine job for send_app. UploadJob keeps the raw
 * Python arguments until prepare(), which checks and converts them, fills the PrintReporter and
 * builds the kelvor::upload::Run with the GIL released. run() then drives the upload, cancel()
 * forwards to the run, and result() reports success as a bool. PrintReporter hides the progress
 * display before taking the GIL to print. translate_transport_errors maps the core's transport
 * failures to ConnectionError or TimeoutError.
 */
#include "upload_job.hpp"

#include <optional>
#include <string>

#include "errors.hpp"
#include "kelvor/fs.hpp"
#include "kelvor/http_post.hpp"
#include "kelvor/token.hpp"
#include "kelvor/upload_client.hpp"
#include "messages.hpp"
#include "progress_stderr.hpp"
#include "pypath.hpp"

namespace nb = nanobind;

namespace kelvor_py {
namespace {

// A text argument of send_app; TypeError otherwise.
std::string text_arg(nb::handle obj, const char* name) {
  // bytes and other non-str values are rejected before utf8_of, so the error names the argument.
  if (!PyUnicode_Check(obj.ptr())) raise_arg_type("send_app", name, "str", obj);
  return utf8_of(obj);
}

// Prints the run's lines through Python's print, from the upload thread, and
// shows the files and megabytes sent on standard error.
class PrintReporter : public kelvor::upload::Reporter {
 public:
  nb::object url, name, config;
  std::optional<kelvor::progress::Reporter> progress;

  void refused(const std::string& body) override {
    if (progress) progress->hide();
    nb::gil_scoped_acquire gil;
    // The server's body is decoded as UTF-8 with invalid bytes replaced, so any reply prints.
    PyObject* text = PyUnicode_DecodeUTF8(body.data(), Py_ssize_t(body.size()), "replace");
    if (!text) throw nb::python_error();
    print_line(nb::steal(text));
  }
  void chunk_failed(const kelvor::upload::SourceFile& file) override {
    if (progress) progress->hide();
    line("远程分片失败: ", file.name);
  }
  void merged(const kelvor::upload::SourceFile& file, bool ok) override {
    if (progress) progress->hide();
    line(ok ? "远程合并成功: " : "远程合并失败: ", file.name);
    // Only a successful merge advances the progress, by the file's full size.
    if (ok && progress) progress->finished(file.relative, 0, false, file.size);
  }
  void built(bool ok) override {
    // A successful build ends the progress display; a failed one only hides it.
    if (progress) ok ? progress->end() : progress->hide();
    nb::gil_scoped_acquire gil;
    if (ok) print_line(nb::str("远程构建成功: {}，{}").format(url, config));
    else print_line(nb::str("远程构建失败: {}，{}").format(url, name));
  }

 private:
  void line(const char* prefix, const std::string& file_name) {
    nb::gil_scoped_acquire gil;
    print_line(nb::str("{}{}").format(nb::str(prefix), path_to_py(file_name)));
  }
};

class UploadJob : public NativeJob {
 public:
  UploadJob(nb::object sources, nb::object name, nb::object version, nb::object url, nb::object config)
      : sources_(std::move(sources)), name_(std::move(name)), version_(std::move(version)), url_(std::move(url)),
        config_(std::move(config)) {}

  void prepare() override {
    kelvor::upload::Options opts;
    opts.sources = path_from_py(sources_);
    if (!kelvor::fs::exists(opts.sources)) throw nb::value_error(messages::kBadSources);
    opts.name = text_arg(name_, "name");
    // The version is used only to form pack_name and is not kept in the options on its own.
    opts.pack_name = kelvor::upload::pack_name(opts.name, text_arg(version_, "version"));
    opts.url = text_arg(url_, "url");
    opts.key = kelvor::token::key_from_environment();  // os.environ writes reach the process environment
    // Serialised once, before anything is sent: what JSON cannot hold is
    // json's TypeError here.
    opts.config_json = json_dumps(config_);
    // Lines show the URL as parse_base_url returns it, not as the caller passed it.
    reporter_.url = nb::str(kelvor::http::parse_base_url(opts.url).url.c_str());
    reporter_.name = name_;
    reporter_.config = config_;
    // reporter_ is handed to Run's constructor; it is declared before run_, so it is destroyed
    // after the run.
    reporter_.progress.emplace(stderr_reporter(kelvor::progress::Work::upload));
    {
      nb::gil_scoped_release unlocked;  // the run scans the sources
      run_ = std::make_unique<kelvor::upload::Run>(std::move(opts), reporter_);
    }
    // Totals for the progress display: files of 100, 200 and 300 bytes give begin(3, 600).
    uint64_t total = 0;
    for (const auto& f : run_->files()) total += f.size;
    reporter_.progress->begin(run_->files().size(), total);
  }

  // run() and cancel() assume prepare() succeeded; until then run_ is null.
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
    // Only TransportError is handled here; any other exception escapes the catch and passes to the
    // next registered translator.
    PyErr_SetString(e.kind == kelvor::http::TransportError::Kind::Timeout ? PyExc_TimeoutError : PyExc_ConnectionError,
                    e.what());
  }
}

}  // namespace

void register_transport_error_translator() { nb::register_exception_translator(translate_transport_errors); }

std::unique_ptr<NativeJob> make_upload_job(nb::object sources, nb::object name, nb::object version, nb::object url,
                                           nb::object config) {
  return std::make_unique<UploadJob>(std::move(sources), std::move(name), std::move(version), std::move(url),
                                     std::move(config));
}

}  // namespace kelvor_py
