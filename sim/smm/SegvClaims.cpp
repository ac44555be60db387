/*
 * Routes SIGSEGV through a small table of claims and, when none accepts the fault, on to the
 * handler saved at installation. AddSegvClaim installs the handler before it fills a slot.
 */
#include "sim/smm/SegvClaims.h"

#include <array>
#include <mutex>

namespace sim {
namespace {

std::array<SegvClaim, 4> gClaims{};
struct sigaction gPrevious {};
std::once_flag gInstallOnce;

void OnSegv(int signal, siginfo_t* info, void* raw) {
  if (ClaimSegv(info, static_cast<ucontext_t*>(raw))) {
    return;
  }
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(signal, info, raw);
    return;
  }
  if ((gPrevious.sa_flags & SA_SIGINFO) == 0 && gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signal);
    return;
  }
  // Reached when the earlier disposition was default or ignore. Returning without this change
  // would run the same access and fault again without end.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);  // the access runs again and ends the process
}

}  // namespace

bool ClaimSegv(siginfo_t* info, ucontext_t* context) {
  for (SegvClaim claim : gClaims) {
    if (claim != nullptr && claim(info, context)) {
      return true;
    }
  }
  return false;
}

void InstallSegvClaims() {
  // A second installation would save OnSegv itself in gPrevious, and an unclaimed fault would then
  // call it forever.
  std::call_once(gInstallOnce, [] {
    struct sigaction action {};
    action.sa_sigaction = OnSegv;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &gPrevious);
  });
}

void AddSegvClaim(SegvClaim claim) {
  InstallSegvClaims();
  for (SegvClaim& slot : gClaims) {
    if (slot == claim) {
      return;
    }
    if (slot == nullptr) {
      slot = claim;
      return;
    }
  }
}

}  // namespace sim
