/*
 * NativeCoroutine runs a NativeJob on its own thread and lets asyncio await it. The first send()
 * creates a future on the running loop and starts the thread. send and throw are forwarded to the
 * future's await iterator, which suspends until the thread's wake callback completes the future
 * through call_soon_threadsafe. The step that then sees StopIteration joins the thread and either
 * rethrows the job's error or raises StopIteration carrying the job's result. Cancellation or a
 * thrown-in error instead cancels the job and joins the thread.
 */
#include "native_coroutine.hpp"

#include <exception>
#include <thread>

namespace nb = nanobind;

namespace kelvor_py {
namespace {

class NativeCoroutine {
 public:
  explicit NativeCoroutine(std::unique_ptr<NativeJob> job) : job_(std::move(job)) {}
  NativeCoroutine(const NativeCoroutine&) = delete;
  NativeCoroutine& operator=(const NativeCoroutine&) = delete;

  // A coroutine dropped before it finishes cancels and joins its thread rather than leaving it
  // running.
  ~NativeCoroutine() {
    if (thread_.joinable()) stop_and_join();
  }

  nb::object send(nb::handle value) {
    // Awaiting a finished coroutine again raises RuntimeError, as Python coroutines do.
    if (phase_ == Phase::Finished) throw std::runtime_error("cannot reuse already awaited coroutine");
    if (phase_ == Phase::Fresh) {
      if (!value.is_none()) throw nb::type_error("can't send non-None value to a just-started coroutine");
      start();
    }
    return step([&] { return waiter_.attr("send")(value); });
  }

  nb::object throw_(nb::handle typ, nb::handle val, nb::handle tb) {
    if (phase_ != Phase::Running) {
      // Throwing into a coroutine that never started, or has finished, never starts the job; the
      // given exception is raised at once.
      phase_ = Phase::Finished;
      raise_given(typ, val);
    }
    return step([&] {
      if (!tb.is_none()) return waiter_.attr("throw")(typ, val, tb);
      if (!val.is_none()) return waiter_.attr("throw")(typ, val);
      return waiter_.attr("throw")(typ);
    });
  }

  void close() {
    if (thread_.joinable()) stop_and_join();
    phase_ = Phase::Finished;
  }

 private:
  enum class Phase { Fresh, Running, Finished };

  void start() {
    phase_ = Phase::Finished;  // a failed start leaves nothing to resume
    loop_ = nb::module_::import_("asyncio").attr("get_running_loop")();
    job_->prepare();
    future_ = loop_.attr("create_future")();
    waiter_ = future_.attr("__await__")();
    // Completes the future unless the await was cancelled meanwhile.
    wake_ = nb::cpp_function([](nb::handle fut) {
      // A cancelled future is already done, and calling set_result on it would raise.
      if (!nb::cast<bool>(fut.attr("done")())) fut.attr("set_result")(nb::none());
    });
    // The thread starts only after loop_, future_ and wake_ are set, since thread_main reads them.
    thread_ = std::thread([this] { thread_main(); });
    phase_ = Phase::Running;
  }

  void thread_main() {
    try {
      // The job runs without the GIL; its exception is kept in error_ and read only after join.
      job_->run();
    } catch (...) {
      error_ = std::current_exception();
    }
    nb::gil_scoped_acquire gil;
    try {
      loop_.attr("call_soon_threadsafe")(wake_, future_);
    } catch (nb::python_error& e) {
      // The loop is closed: nobody waits for the answer any more.
      e.discard_as_unraisable("completing a native coroutine");
    }
  }

  template <class F>
  nb::object step(F&& f) {
    try {
      return f();
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_StopIteration)) {
        // Cancelled or thrown into: the job is abandoned, the error goes on.
        stop_and_join();
        phase_ = Phase::Finished;
        throw;
      }
    }
    // StopIteration: the future is complete.
    {
      nb::gil_scoped_release unlocked;
      // The GIL is released here because thread_main may still need it for call_soon_threadsafe
      // before it can end.
      thread_.join();  // the job has finished; its thread is ending
    }
    phase_ = Phase::Finished;
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    nb::object value = job_->result();
    // StopIteration is built as an instance so that a tuple result stays one value instead of
    // being taken as constructor arguments.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
    if (!stop) throw nb::python_error();
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    throw nb::python_error();
  }

  void stop_and_join() {
    if (!thread_.joinable()) return;
    nb::gil_scoped_release unlocked;  // the job may need the GIL to finish
    job_->cancel();
    thread_.join();
  }

  // Raises an exception given to throw() the way a coroutine that never
  // ran, or has finished, raises it.
  [[noreturn]] static void raise_given(nb::handle typ, nb::handle val) {
    nb::object exc;
    if (PyExceptionInstance_Check(typ.ptr())) {
      exc = nb::borrow(typ);
    } else if (PyExceptionClass_Check(typ.ptr())) {
      // An instance of typ given as val is raised as it is; otherwise typ() or typ(val) is made.
      if (!val.is_none() && PyObject_IsInstance(val.ptr(), typ.ptr()) == 1) exc = nb::borrow(val);
      else exc = val.is_none() ? nb::borrow(typ)() : nb::borrow(typ)(val);
    } else {
      throw nb::type_error("exceptions must be classes or instances deriving from BaseException");
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
  }

  std::unique_ptr<NativeJob> job_;
  Phase phase_ = Phase::Fresh;
  std::thread thread_;
  std::exception_ptr error_;
  nb::object loop_, future_, waiter_, wake_;
};

}  // namespace

void register_native_coroutine(nb::module_& m) {
  // __await__ returns the object itself and __next__ is send(None), so the object serves as its
  // own await iterator.
  nb::class_<NativeCoroutine>(m, "_NativeCoroutine")
      .def("send", &NativeCoroutine::send, nb::arg("value").none())
      .def("throw", &NativeCoroutine::throw_, nb::arg("typ"), nb::arg("val").none() = nb::none(), nb::arg("tb").none() = nb::none())
      .def("close", &NativeCoroutine::close)
      .def("__await__", [](nb::handle self) { return nb::borrow(self); })
      .def("__next__", [](NativeCoroutine& c) { return c.send(nb::none()); });
}

nb::object make_native_coroutine(std::unique_ptr<NativeJob> job) {
  // Python owns the new instance, and its destructor stops the job's thread.
  return nb::cast(new NativeCoroutine(std::move(job)), nb::rv_policy::take_ownership);
}

}  // namespace kelvor_py
