#pragma once
// A coroutine object over native work that runs on its own thread without
// the GIL. asyncio.run accepts it (it has send, throw, close and __await__,
// so collections.abc.Coroutine recognises it) and it can be awaited inside
// other coroutines. On its first send the job is prepared and started; the
// coroutine then waits on a future of the running loop, which the job's
// thread completes through loop.call_soon_threadsafe when the job is done.
#include <nanobind/nanobind.h>

#include <memory>

namespace kelvor_py {

class NativeJob {
 public:
  virtual ~NativeJob() = default;
  // With the GIL, on the first send: argument checks and set-up. What it
  // raises comes out of the await, and the job never starts.
  virtual void prepare() = 0;
  // On the job's own thread, without the GIL. What it throws comes out of
  // the await, through the registered exception translators.
  virtual void run() = 0;
  // With the GIL, after run() returned: the value of the await.
  virtual nanobind::object result() = 0;
  // Without the GIL, from another thread: make run() end soon (the await was
  // cancelled or the coroutine closed).
  virtual void cancel() = 0;
};

// Registers the coroutine type on `m`; call once in the module that uses it.
void register_native_coroutine(nanobind::module_& m);

nanobind::object make_native_coroutine(std::unique_ptr<NativeJob> job);

}  // namespace kelvor_py
