// Loads the host build of a driver image: a shared object mapped as a fresh private copy on
// every load, so each load starts with all its globals zero and no two loads share state.
#pragma once
#include <memory>
#include <string>

#include "Uefi/Uefi.h"

namespace sim {

class Platform;
class Smm;

class HostImage {
 public:
  // Maps a private copy of the shared object at `path` and binds its x86 seam to the
  // platform's chipset. Installs nothing yet. On failure returns nullptr and sets `error`.
  static std::unique_ptr<HostImage> Load(Platform& platform, const std::string& path, std::string& error);
  ~HostImage();
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  const std::string& Path() const { return path_; }

  // Calls _ModuleEntryPoint at TPL_APPLICATION with the platform's system table. The
  // loader refuses (EFI_NOT_READY, and records why) when a PCD protocol is missing, as a
  // dispatch dependency would, unless `ignoreDependencies` is set.
  EFI_STATUS Start(bool ignoreDependencies = false);
  // The same start as an SMM driver: the entry point runs with the CPU in SMM.
  EFI_STATUS StartInSmm(Smm& smm, bool ignoreDependencies = false);
  bool Started() const { return started_; }

  // Any exported symbol of this copy: driver globals and functions for tests.
  void* RawSymbol(const char* name) const;
  template <class T>
  T* Symbol(const char* name) const {
    return reinterpret_cast<T*>(RawSymbol(name));
  }

 private:
  HostImage() = default;
  Platform* platform_ = nullptr;
  void* module_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::string path_;
  bool started_ = false;
};

}  // namespace sim
