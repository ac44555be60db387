// One SIGSEGV handler for the platform's own guards of memory it made inaccessible (the DXE
// system table's page under the SMM lock, an unloaded image): each guard adds a claim that
// looks at a fault and says whether it dealt with it; an unclaimed fault goes to the handler
// that was there before (the SMRAM guard's, a sanitizer's). The handler is installed once,
// when the first SMM is built: that is before any PE image can install the native-execution
// handlers, which therefore always sit above it and chain to it, so no chain loops.
#pragma once
#include <signal.h>
#include <ucontext.h>

namespace sim {

// Returns true when the fault was the claim's and execution may resume.
using SegvClaim = bool (*)(siginfo_t* info, ucontext_t* context);

void InstallSegvClaims();
// Adds `claim` once (installing the handler if need be).
void AddSegvClaim(SegvClaim claim);
// Offers a fault to the claims alone, for a handler above this one that looks at faults
// first (native execution); true when one dealt with it. Async-signal-safe.
bool ClaimSegv(siginfo_t* info, ucontext_t* context);

}  // namespace sim
