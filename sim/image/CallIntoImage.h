// The one way the platform calls code of a loaded image: entry points, event and SMM
// notify functions, protocol members. Every such call goes through CallIntoImage.
//
// A PE image's frames carry no unwind information, so nothing may be thrown through them
// and no jump may leave them over host frames. When the image's code faults (or hangs, or
// the boot halts inside it), native execution jumps back to the innermost guard only:
// between that guard and the image's instruction there are image frames alone, because
// every call from the platform into the image opens a guard of its own. That guard restores
// the TPL and the SMM depth it found, and
//   - nested inside another image call, returns false to the platform code that called it,
//     which goes back to the outer image's code; the image's pages are no longer executable
//     by then, so that return faults at once and ends the outer call the same way;
//   - outermost, throws what ended the boot (sim::ImageFault, sim::BootHalted) to the
//     platform code that called it, whose frames unwind normally.
// Once a call has ended this way, further guarded calls return false without running until
// the outermost guard has thrown.
//
// This header sits in the platform layer, so the event system, SMM and the PCI bus driver
// reach it; native execution (sim/image/NativeExecution) plugs its part in through
// SetNativeCallHooks.
#pragma once
#include <setjmp.h>

#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace sim {

// The image's code faulted in a way the platform does not emulate, or did not return within
// its budget. The fault is in the platform's fault log before this is thrown.
struct ImageFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace image_call {

// A non-owning reference to the body of a guarded call; trivially destructible, so the
// frames between a guard and the image hold nothing to destroy.
class Body {
 public:
  template <class F>
  explicit Body(F& body) : object_(&body), call_([](void* object) { (*static_cast<F*>(object))(); }) {}
  void operator()() const { call_(object_); }
  void* Object() const { return object_; }
  void (*Function() const)(void*) { return call_; }

 private:
  void* object_;
  void (*call_)(void*);
};

// What native execution adds to every guard; all of it runs outside signal handlers.
struct NativeCallHooks {
  // The outermost guard is entered (the watchdog watches the call) / has ended (make the
  // images executable again).
  void (*entered)() = nullptr;
  void (*settled)() = nullptr;
  // After a jump back to a guard (which saves no signal mask: this hook unblocks the signals
  // a jump from a signal handler left blocked): records what ended the call and returns the exception
  // that ends the boot, or nullptr when the boot is already ending (an outer call unwinding).
  std::exception_ptr (*ended)() = nullptr;
  // Runs the body of an outermost call (on the images' own stack); an exception the body
  // throws must come back out of it.
  void (*run)(Body body) = nullptr;
  // A call made in SMM starts (true when it is traced; sim::SetOsMemoryTracing) / ends.
  bool (*traceBegins)(const char* what) = nullptr;
  void (*traceEnds)() = nullptr;
};
void SetNativeCallHooks(const NativeCallHooks& hooks);
void ClearNativeCallHooks();

// Whether a guarded call is running on this thread.
bool Active();
// Whether an image call has ended abnormally and the guards are unwinding to the outermost.
bool Unwinding();
// Jumps back to the innermost guard; for native execution, from its signal handler or from
// its trampoline. Without a guard the process stops with a message (a call into the image
// that bypassed CallIntoImage). Async-signal-safe.
[[noreturn]] void JumpToInnermostGuard();

bool Run(const char* what, Body body);

}  // namespace image_call

// Calls `body`, which calls into an image and does nothing else (it must hold no object
// with a destructor while the image runs). True when the image's code returned; false when
// the call ended abnormally nested in another image call. An outermost call that ended
// abnormally throws instead. `what` names the call for messages.
template <class F>
bool CallIntoImage(const char* what, F&& body) {
  static_assert(std::is_invocable_v<F&>);
  return image_call::Run(what, image_call::Body(body));
}

}  // namespace sim
