// A driver image loaded into the host platform, whichever build it is: the host shared
// object (sim::HostImage) or the shipped PE32+ file (sim::PeImage).
#pragma once
#include <memory>
#include <string>

#include "Uefi/Uefi.h"

namespace sim {

class Platform;
class Smm;
class UnloadedImage;

// Where a loader puts an image: platform memory, or SMRAM for the copy the SMM dispatcher
// loads, so that nothing outside SMM can reach its code or globals.
enum class ImagePlacement { PlatformMemory, Smram };

class DriverImage {
 public:
  enum class Kind { Host, Pe };

  virtual ~DriverImage();
  DriverImage(const DriverImage&) = delete;
  DriverImage& operator=(const DriverImage&) = delete;

  virtual Kind ImageKind() const = 0;
  virtual EFI_HANDLE Handle() const = 0;
  virtual const std::string& Path() const = 0;

  // Calls the entry point at TPL_APPLICATION with the platform's system table. The loader
  // refuses (EFI_NOT_READY, and records why) when a PCD protocol is missing, as a dispatch
  // dependency would, unless `ignoreDependencies` is set. The same for both image kinds.
  // The call is guarded (CallIntoImage): a halt or a fault of the image's code ends the start
  // with the exception that ends the boot (sim::BootHalted, sim::ImageFault).
  EFI_STATUS Start(bool ignoreDependencies = false);
  // The same start as an SMM driver: the entry point runs with the CPU in SMM.
  EFI_STATUS StartInSmm(Smm& smm, bool ignoreDependencies = false);
  bool Started() const { return started_; }
  // Set once the image was unloaded because its entry point returned an error (ImageUnload.h);
  // its memory must not be read then.
  bool Unloaded() const { return unloaded_ != nullptr; }

  // An exported symbol of this copy (driver globals and functions for tests); a PE image
  // exports none.
  virtual void* RawSymbol(const char* name) const = 0;
  template <class T>
  T* Symbol(const char* name) const {
    return reinterpret_cast<T*>(RawSymbol(name));
  }

 protected:
  explicit DriverImage(Platform& platform);
  Platform& platform() const { return *platform_; }
  // Calls the image's entry point with the platform's system table; how depends on the kind.
  virtual EFI_STATUS RunEntryPoint() = 0;

 private:
  // EFI_SUCCESS when the image may be dispatched: both PCD protocols are installed.
  // Otherwise records the fault and returns EFI_NOT_READY.
  EFI_STATUS CheckDispatchDependencies() const;

  Platform* platform_;
  bool started_ = false;
  std::unique_ptr<UnloadedImage> unloaded_;
};

// Loads the image at `path`, its kind chosen by the file's first bytes: "MZ" a PE32+ image,
// ELF a host image, a firmware file header (FFS) a DXE driver file whose PE32 section is loaded. On failure returns nullptr and sets `error`.
std::unique_ptr<DriverImage> LoadDriverImage(Platform& platform, const std::string& path, std::string& error,
                                             ImagePlacement placement = ImagePlacement::PlatformMemory);

}  // namespace sim
