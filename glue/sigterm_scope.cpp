/*
 * Installs a SIGTERM handler that sets a shared flag, and puts back the earlier handler on
 * destruction. previous_ doubles as a marker: it stays unset off the main thread, so the
 * destructor does nothing there.
 */
#include "sigterm_scope.hpp"

namespace nb = nanobind;

namespace kelvor_py {
namespace {

bool in_main_thread() {
  nb::module_ threading = nb::module_::import_("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

}  // namespace

SigtermScope::SigtermScope(std::atomic<bool>& stop) {
  if (!in_main_thread()) return;
  signal_ = nb::module_::import_("signal");
  previous_ = signal_.attr("getsignal")(signal_.attr("SIGTERM"));
  // The handler captures stop by reference, so the flag must outlive the scope.
  nb::object handler = nb::cpp_function([&stop](nb::args) { stop = true; });
  signal_.attr("signal")(signal_.attr("SIGTERM"), handler);
}

SigtermScope::~SigtermScope() {
  if (!previous_.is_valid()) return;
  PyObject *t, *v, *tb;
  // The pending exception is set aside while the handler is restored, and put back afterwards; a
  // failure to restore is dropped.
  PyErr_Fetch(&t, &v, &tb);
  PyObject* r = PyObject_CallMethod(signal_.ptr(), "signal", "OO", signal_.attr("SIGTERM").ptr(), previous_.ptr());
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  PyErr_Restore(t, v, tb);
}

}  // namespace kelvor_py
