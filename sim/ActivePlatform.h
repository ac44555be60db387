// The one active platform, for the calls that carry no `This` to find their instance by: the
// boot and runtime services, the SMST services, the PCD protocols, the debug print service and
// the x86 seam. Every call that does get a `This` recovers its owner from it instead.
#pragma once

namespace sim {

class Chipset;
class DebugOutput;
class FaultLog;
class PcdStore;
class Platform;
class ServiceTables;
class Smm;

// The parts a this-less call may need; a part left null is not offered by this scope.
struct ActiveParts {
  Platform* platform = nullptr;
  ServiceTables* tables = nullptr;
  FaultLog* faults = nullptr;
  Smm* smm = nullptr;
  PcdStore* pcd = nullptr;
  DebugOutput* debugOutput = nullptr;
  Chipset* chipset = nullptr;
};

// Makes `parts` active from construction to destruction. Scopes nest; a scope that ends
// before the ones opened after it is unlinked, and the others stay as they were.
class ActivePlatformScope {
 public:
  explicit ActivePlatformScope(const ActiveParts& parts);
  ~ActivePlatformScope();
  ActivePlatformScope(const ActivePlatformScope&) = delete;
  ActivePlatformScope& operator=(const ActivePlatformScope&) = delete;

  // The innermost scope's part, or the next outer scope's where it offers none; nullptr
  // when no scope offers it.
  template <class T>
  static T* Find(T* ActiveParts::*part) {
    for (const ActivePlatformScope* scope = innermost_; scope != nullptr; scope = scope->outer_) {
      if (scope->parts_.*part != nullptr) {
        return scope->parts_.*part;
      }
    }
    return nullptr;
  }
  // As Find, for a caller that cannot go on without it: with no such part the process stops
  // with a message naming `caller` (a harness fault, not the image's).
  template <class T>
  static T& Need(T* ActiveParts::*part, const char* caller) {
    T* found = Find(part);
    if (found == nullptr) {
      NoneActive(caller);
    }
    return *found;
  }

 private:
  [[noreturn]] static void NoneActive(const char* caller);

  ActiveParts parts_;
  ActivePlatformScope* outer_;
  static inline ActivePlatformScope* innermost_ = nullptr;
};

}  // namespace sim
