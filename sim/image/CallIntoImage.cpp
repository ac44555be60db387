#include "sim/image/CallIntoImage.h"

#include <unistd.h>

#include <cstdlib>

#include "sim/base/PlatformTime.h"
#include "sim/ActivePlatform.h"
#include "sim/dxe/EventSystem.h"
#include "sim/dxe/ServiceTables.h"
#include "sim/smm/Smm.h"

namespace sim::image_call {
namespace {

// Images run on one thread: the state is plain globals, which a signal handler may read
// (a thread_local of a shared object may allocate on first touch).
struct Frame {
  sigjmp_buf jump;
  Frame* outer = nullptr;
};

struct State {
  Frame* innermost = nullptr;
  bool unwinding = false;
  std::exception_ptr ending;
  NativeCallHooks hooks;
};
State gState;

// What a guard puts back when its call ends abnormally.
struct Saved {
  EventSystem* events = nullptr;
  EFI_TPL tpl = 0;
  Smm* smm = nullptr;
  unsigned smmDepth = 0;
};

Saved Save() {
  Saved saved;
  if (ServiceTables* tables = ActivePlatformScope::Find(&ActiveParts::tables)) {
    saved.events = &tables->events();
    saved.tpl = saved.events->CurrentTpl();
  }
  if (Smm* smm = ActivePlatformScope::Find(&ActiveParts::smm)) {
    saved.smm = smm;
    saved.smmDepth = smm->Depth();
  }
  return saved;
}

void Restore(const Saved& saved) {
  if (saved.events != nullptr) {
    saved.events->ResetTpl(saved.tpl);
  }
  if (saved.smm != nullptr) {
    saved.smm->RestoreDepth(saved.smmDepth);
  }
}

void Settle() {
  if (gState.hooks.settled != nullptr) {
    gState.hooks.settled();
  }
}

// The end of an abnormally ended call, in its guard: nested, back to the platform code that
// called it; outermost, what ended the boot is thrown.
bool EndAbnormally(const Saved& saved, bool outermost) {
  Restore(saved);
  if (!outermost) {
    return false;
  }
  gState.unwinding = false;
  std::exception_ptr ending = std::move(gState.ending);
  gState.ending = nullptr;
  Settle();
  if (!ending) {
    ending = std::make_exception_ptr(ImageFault("an image call ended without a recorded cause"));
  }
  std::rethrow_exception(ending);
}

}  // namespace

void SetNativeCallHooks(const NativeCallHooks& hooks) { gState.hooks = hooks; }
void ClearNativeCallHooks() { gState.hooks = {}; }

bool Active() { return gState.innermost != nullptr; }
bool Unwinding() { return gState.unwinding; }

void JumpToInnermostGuard() {
  Frame* frame = gState.innermost;
  if (frame == nullptr) {
    static constexpr char kMessage[] =
        "pcisim: an image's code ended its call outside any CallIntoImage guard; cannot go on\n";
    (void)!write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    std::abort();
  }
  siglongjmp(frame->jump, 1);
}

// Ends the trace a call began, on every way out of it.
struct TraceEnd {
  bool traced = false;
  void operator()() {
    if (traced && gState.hooks.traceEnds != nullptr) {
      traced = false;
      gState.hooks.traceEnds();
    }
  }
};

bool Run(const char* what, Body body) {
  if (gState.unwinding) {
    return false;  // the boot is ending: no more of the image's code runs
  }
  const Saved saved = Save();
  PlatformTimePause platformTime;  // the image's time, not the platform's
  Frame frame;
  frame.outer = gState.innermost;
  const bool outermost = frame.outer == nullptr;
  if (outermost && gState.hooks.entered != nullptr) {
    gState.hooks.entered();
  }
  static TraceEnd trace;  // plain state: no destructor between the guard and the image
  const volatile bool traced = !trace.traced && saved.smm != nullptr && saved.smm->InSmm() &&
                      gState.hooks.traceBegins != nullptr && gState.hooks.traceBegins(what);
  if (traced) {
    trace.traced = true;
  }
  gState.innermost = &frame;
  if (sigsetjmp(frame.jump, 0) != 0) {  // the ended hook puts the signal mask back
    if (traced) trace();
    // Back from native execution; only the image's frames lay between here and there.
    gState.innermost = frame.outer;
    std::exception_ptr ending = gState.hooks.ended != nullptr ? gState.hooks.ended() : nullptr;
    if (ending && !gState.ending) {
      gState.ending = std::move(ending);
    }
    gState.unwinding = true;
    return EndAbnormally(saved, outermost);
  }
  try {
    if (outermost && gState.hooks.run != nullptr) {
      gState.hooks.run(body);
    } else {
      body();
    }
  } catch (...) {
    // Thrown through images that can carry it (the host image): the platform's state is
    // put back and the exception goes on.
    gState.innermost = frame.outer;
    if (traced) trace();
    Restore(saved);
    if (outermost) {
      gState.unwinding = false;
      gState.ending = nullptr;
      Settle();
    }
    throw;
  }
  gState.innermost = frame.outer;
  if (traced) trace();
  if (gState.unwinding) {
    return EndAbnormally(saved, outermost);  // a nested call ended and this one returned anyway
  }
  if (outermost) {
    Settle();
  }
  return true;
}

}  // namespace sim::image_call
