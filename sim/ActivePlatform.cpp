/*
 * Keeps the live scopes as a linked list from innermost_ outwards, with no locking. Ending the
 * innermost scope makes its outer one current again.
 */
#include "sim/ActivePlatform.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

ActivePlatformScope::ActivePlatformScope(const ActiveParts& parts) : parts_(parts), outer_(innermost_) {
  innermost_ = this;
}

ActivePlatformScope::~ActivePlatformScope() {
  if (innermost_ == this) {
    innermost_ = outer_;
    return;
  }
  // With scopes A, B, C opened in that order, ending B finds C as its neighbour and links C to A.
  for (ActivePlatformScope* later = innermost_; later != nullptr; later = later->outer_) {
    if (later->outer_ == this) {
      later->outer_ = outer_;
      return;
    }
  }
}

void ActivePlatformScope::NoneActive(const char* caller) {
  std::fprintf(stderr, "pcisim: %s was called while no platform offering it is active\n", caller);
  std::abort();
}

}  // namespace sim
