// The shipped PE32+ image in the host platform: the loader that maps the image into platform
// memory, relocates it, installs its loaded image protocol and calls its entry point natively.
// The header checks are in PeParser.h, the linker map reader in LinkerMap.h.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/Uefi.h"
#include "sim/image/DriverImage.h"
#include "sim/image/LinkerMap.h"
#include "sim/image/NativeExecution.h"
#include "sim/image/PeParser.h"

namespace sim {

class PeImage final : public DriverImage {
  struct Token {};

 public:
  // Reads, checks and maps the image; installs its loaded image protocol on a new handle.
  // Nothing is left behind when it refuses: nullptr and `error` say why. The linker map
  // beside the file (same name, ".map"), if it belongs to this link, names its data.
  // With ImagePlacement::Smram the image goes to SMRAM pages and is relocated there.
  static std::unique_ptr<PeImage> Load(Platform& platform, const std::string& path, std::string& error,
                                       ImagePlacement placement = ImagePlacement::PlatformMemory);
  static std::unique_ptr<PeImage> LoadBytes(Platform& platform, std::span<const std::uint8_t> file,
                                            const std::string& name, std::string& error,
                                            ImagePlacement placement = ImagePlacement::PlatformMemory);
  // The linker map at `mapPath`, kept when it belongs to the link of `file` (the image's bytes):
  // how an image loaded from bytes (a firmware file's PE32 section) gets its symbols.
  void ReadLinkerMap(const std::filesystem::path& mapPath, std::span<const std::uint8_t> file);
  PeImage(Token, Platform& platform) : DriverImage(platform) {}
  ~PeImage() override;

  Kind ImageKind() const override { return Kind::Pe; }
  EFI_HANDLE Handle() const override { return handle_; }
  const std::string& Path() const override { return path_; }
  // A global or a function of the image, by the linker map; nullptr without one. The image's
  // functions follow the UEFI calling convention whether or not they are declared EFIAPI: a
  // caller calls one through an EFIAPI pointer with the same parameters.
  void* RawSymbol(const char* name) const override;

  // Unloaded, none of its code runs natively: its faults are no longer the emulator's.
  void ReleaseNativeRegion() { region_.reset(); }

  std::uint64_t Base() const { return base_; }
  std::uint64_t Size() const { return size_; }

 private:
  // The entry point runs natively (DriverImage::Start guards the call).
  EFI_STATUS RunEntryPoint() override;

  std::string path_;
  std::uint64_t base_ = 0;
  std::uint64_t size_ = 0;
  std::uint32_t entryPoint_ = 0;
  EFI_HANDLE handle_ = nullptr;
  std::map<std::string, MapSymbol> symbols_;
  std::unique_ptr<NativeRegion> region_;
};

}  // namespace sim
