// Loads the host build of a driver image: a shared object whose every load starts with all its
// globals as the file has them, and no two live loads share state.
//
// The process reads each image file once, and of it only what the dynamic loader and the
// checks need (headers, loaded segments, section table); the loaded part goes into an
// anonymous memory file (never the file system). It keeps one mapped copy per concurrently
// loaded image: the first loaded from that memory file, each further one from a kernel copy of
// it. A free copy is handed out again after the image that held it is gone, with its writable
// data put back as it was right after mapping. Copies are never unmapped, so what the runtime
// registered for them (libFuzzer's coverage counters) stays valid.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Uefi/Uefi.h"
#include "sim/image/DriverImage.h"
#include "sim/image/NativeExecution.h"

namespace sim {

class Platform;
class Smm;
class SmramShadow;
struct HostImageCopy;

// Why `file` cannot be handed to the dynamic loader without risk (not an x86-64 ELF shared
// object, a header or segment beyond the end of the file, a relocation outside the image), or
// nullopt. A truncated file would otherwise fault inside the loader.
std::optional<std::string> WhyNotLoadableElf(std::span<const std::uint8_t> file);

// Pages of a loaded copy at one protection (PROT_*), in offsets from its load address.
struct LoadedPages {
  std::uint64_t begin = 0;  // page-aligned
  std::uint64_t end = 0;    // page-aligned
  int protection = 0;
  bool operator==(const LoadedPages&) const = default;
};

// The protection the dynamic loader leaves on each page of a loadable `file` (one
// WhyNotLoadableElf accepts) once it is loaded and relocated, from its program headers: no
// look at what the process has mapped. In address order; pages of no segment are left out.
std::vector<LoadedPages> LoadedPageProtections(std::span<const std::uint8_t> file);

// Mapped copies of host images in this process, and how often a copy was mapped afresh.
struct HostImageCopyCounts {
  std::size_t copies = 0;  // mapped, in use or free
  std::size_t inUse = 0;
  std::uint64_t mapped = 0;  // dlopen calls so far
};
HostImageCopyCounts CountHostImageCopies();

class HostImage final : public DriverImage {
 public:
  // Takes a copy of the shared object at `path` and binds its x86 seam to the platform's
  // chipset. Installs nothing yet. On failure returns nullptr and sets `error`, which names
  // `path`; a file that is no loadable image gives "not a loadable image: '<path>': <why>".
  // With ImagePlacement::Smram the copy's code and globals are protected exactly like SMRAM:
  // inaccessible whenever SMRAM is closed.
  static std::unique_ptr<HostImage> Load(Platform& platform, const std::string& path, std::string& error,
                                         ImagePlacement placement = ImagePlacement::PlatformMemory);
  ~HostImage() override;

  Kind ImageKind() const override { return Kind::Host; }
  EFI_HANDLE Handle() const override { return handle_; }
  const std::string& Path() const override { return path_; }

  // Any exported symbol of this copy: driver globals and functions for tests.
  void* RawSymbol(const char* name) const override;
  // Where the dynamic loader put this copy: the image offsets above count from here.
  std::uint64_t LoadAddress() const;
  // Its code's faults are no longer caught as image faults (the image was unloaded).
  void ReleaseNativeRegion();

 private:
  explicit HostImage(Platform& platform) : DriverImage(platform) {}
  EFI_STATUS RunEntryPoint() override;

  std::shared_ptr<HostImageCopy> copy_;
  std::unique_ptr<SmramShadow> shadow_;  // set for an SMM copy
  std::unique_ptr<NativeRegion> region_;
  EFI_HANDLE handle_ = nullptr;
  std::string path_;
};

}  // namespace sim
