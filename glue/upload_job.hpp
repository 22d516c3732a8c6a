#pragma once
// `send_app`'s work: the upload of a source tree to a build server
// (kelvor::upload::Run) as a native coroutine job. The run's lines go to
// print(), the files and megabytes sent to the progress on sys.stderr.
#include <nanobind/nanobind.h>

#include <memory>

#include "native_coroutine.hpp"

namespace kelvor_py {

// The arguments are checked when the coroutine first runs (prepare()): a
// missing `sources` is ValueError, a name, version or url that is not a str
// TypeError, a config json cannot serialise json's TypeError. The job's
// result is True when the server accepted the build.
std::unique_ptr<NativeJob> make_upload_job(nanobind::object sources, nanobind::object name,
                                           nanobind::object version, nanobind::object url, nanobind::object config);

// A connection that failed or timed out (kelvor::http::TransportError) as
// ConnectionError or TimeoutError. Register it in the module whose jobs
// raise it: each module has its own list of translators.
void register_transport_error_translator();

}  // namespace kelvor_py
