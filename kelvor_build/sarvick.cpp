// Module sarvick: the remote build client. Seals payloads into tokens and
// sends a source tree to a build server (chunks, merges, build request; the
// job in glue upload_job, the run in core upload_client).
#include <nanobind/nanobind.h>

#include <string>

#include "errors.hpp"
#include "kelvor/protocol.hpp"
#include "kelvor/token.hpp"
#include "modules.hpp"
#include "native_coroutine.hpp"
#include "pypath.hpp"
#include "scan.hpp"
#include "upload_job.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Both checks are exact: `data` must be a plain dict, because a subclass fails
// `PyDict_CheckExact`, and `key` must be a bytes object rather than any buffer. The key and the
// JSON text are copied into `std::string` so that sealing can run without the GIL.
nb::str encrypt(nb::handle data, nb::handle key) {
  if (!PyDict_CheckExact(data.ptr()))
    kelvor_py::raise_arg_type("_encrypt", "data", "dict", data);
  if (!PyBytes_Check(key.ptr()))
    kelvor_py::raise_arg_type("_encrypt", "key", "bytes", key);
  std::string plain = kelvor_py::json_dumps(data);
  // The copy is taken while the GIL is held, because the bytes object's storage must not be
  // touched once the GIL is released.
  std::string k(PyBytes_AS_STRING(key.ptr()), size_t(PyBytes_GET_SIZE(key.ptr())));
  std::string token;
  {
    nb::gil_scoped_release unlocked;
    kelvor::token::seal_into(plain, k, token);
  }
  return nb::str(token.data(), token.size());
}

}  // namespace

NB_MODULE(sarvick, m) {
  kelvor_py::register_error_translators();
  kelvor_py::register_transport_error_translator();
  kelvor_py::register_native_coroutine(m);
  kelvor_py::def_path_file_dict(m);

  // These expose the native protocol limits to Python callers, so Python code reads the same
  // values the upload client uses.
  m.attr("MAX_CONCURRENCY") = kelvor::protocol::kMaxInFlight;
  m.attr("CHUNK_SIZE") = kelvor::protocol::kChunkSize;

  m.def("_encrypt", &encrypt, "data"_a.none(), "key"_a.none() = kelvor_py::default_key_bytes(),
        "Seal json.dumps(data) into a payload token (AES-256-GCM, Base64).");

  m.def(
      "send_app",
      [](nb::object sources, nb::object name, nb::object version, nb::object url, nb::object config) {
        // No argument is checked here. Each one is moved into the upload job, and the caller gets
        // a coroutine that runs that job when awaited.
        return kelvor_py::make_native_coroutine(kelvor_py::make_upload_job(
            std::move(sources), std::move(name), std::move(version), std::move(url), std::move(config)));
      },
      "sources"_a.none(), "name"_a.none(), "version"_a.none(), "url"_a.none(), "config"_a.none(),
      "Upload a source tree to a build server and ask it to build; a coroutine giving True or False.");
}
