// Loads the host build of a driver image: a shared object mapped as a fresh private copy on
// every load, so each load starts with all its globals zero and no two loads share state.
#pragma once
#include <memory>
#include <string>

#include "Uefi/Uefi.h"
#include "sim/image/DriverImage.h"

namespace sim {

class Platform;
class Smm;

class HostImage final : public DriverImage {
 public:
  // Maps a private copy of the shared object at `path` and binds its x86 seam to the
  // platform's chipset. Installs nothing yet. On failure returns nullptr and sets `error`.
  static std::unique_ptr<HostImage> Load(Platform& platform, const std::string& path, std::string& error);
  ~HostImage() override;

  Kind ImageKind() const override { return Kind::Host; }
  EFI_HANDLE Handle() const override { return handle_; }
  const std::string& Path() const override { return path_; }


  // Any exported symbol of this copy: driver globals and functions for tests.
  void* RawSymbol(const char* name) const override;

 private:
  explicit HostImage(Platform& platform) : DriverImage(platform) {}
  EFI_STATUS RunEntryPoint() override;

  void* module_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::string path_;
};

}  // namespace sim
