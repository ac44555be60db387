#include "sim/image/PeImage.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>

#include "Protocol/LoadedImage.h"
#include "sim/Platform.h"
#include "sim/image/NativeExecution.h"
#include "sim/image/PeFormat.h"
#include "sim/smm/Smm.h"

namespace sim {

namespace {

constexpr std::uint64_t kPage = EFI_PAGE_SIZE;

// Images go to the lowest free pages of platform memory, so that what the driver allocates
// top-down lands at the same addresses whichever build of it is loaded.
std::optional<std::uint64_t> AllocateImagePages(Platform& platform, const PeLayout& layout, std::uint64_t pages) {
  const std::uint64_t alignment = std::max<std::uint64_t>(layout.sectionAlignment, kPage);
  if (!layout.hasRelocations) {
    EFI_PHYSICAL_ADDRESS at = layout.imageBase;
    if (platform.memory().AllocatePages(AllocateAddress, EfiBootServicesCode, pages, &at) != EFI_SUCCESS) {
      return std::nullopt;
    }
    return at;
  }
  for (const MemoryRange& range : platform.memory().MemoryMap()) {
    if (range.type != EfiConventionalMemory) {
      continue;
    }
    const std::uint64_t end = range.start + range.pages * kPage;
    const std::uint64_t start = (range.start + alignment - 1) & ~(alignment - 1);
    if (start >= end || (end - start) / kPage < pages) {
      continue;
    }
    EFI_PHYSICAL_ADDRESS at = start;
    if (platform.memory().AllocatePages(AllocateAddress, EfiBootServicesCode, pages, &at) == EFI_SUCCESS) {
      return at;
    }
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<PeImage> PeImage::Load(Platform& platform, const std::string& path, std::string& error,
                                       ImagePlacement placement) {
  std::optional<std::string> bytes = ReadWholeFile(path);
  if (!bytes) {
    error = "cannot read image file '" + path + "'";
    return nullptr;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  std::span<const std::uint8_t> file(data, bytes->size());
  auto image = LoadBytes(platform, file, path, error, placement);
  if (!image) {
    return nullptr;
  }
  image->ReadLinkerMap(std::filesystem::path(path).replace_extension(".map"), file);
  return image;
}

void PeImage::ReadLinkerMap(const std::filesystem::path& mapPath, std::span<const std::uint8_t> file) {
  if (auto symbols = CachedLinkerMap(mapPath, ParsePeImage(file).layout.timeDateStamp)) {
    symbols_ = *symbols;
  }
}

std::unique_ptr<PeImage> PeImage::LoadBytes(Platform& platform, std::span<const std::uint8_t> file,
                                            const std::string& name, std::string& error,
                                            ImagePlacement placement) {
  PeParse parsed = ParsePeImage(file);
  if (!parsed.Accepted()) {
    error = "'" + name + "' is not a loadable PE32+ image: " + parsed.reason;
    return nullptr;
  }
  std::string why;
  if (!NativeExecutionSupported(&why)) {
    error = "'" + name + "': " + why;
    return nullptr;
  }
  const PeLayout& layout = parsed.layout;
  const std::uint64_t pages = (layout.sizeOfImage + kPage - 1) / kPage;
  const bool inSmram = placement == ImagePlacement::Smram;
  Smram& smram = platform.smm().smram();
  std::optional<std::uint64_t> base;
  if (inSmram) {
    if (!layout.hasRelocations) {
      error = fmt::format("'{}' has no base relocations: it cannot be placed in SMRAM", name);
      return nullptr;
    }
    if (std::max<std::uint64_t>(layout.sectionAlignment, kPage) != kPage) {
      error = fmt::format("'{}': a section alignment of 0x{:X} cannot be kept in SMRAM pages", name,
                          layout.sectionAlignment);
      return nullptr;
    }
    base = smram.AllocatePages(pages);
    if (!base) {
      error = fmt::format("'{}': no {} free pages of SMRAM for the image", name, pages);
      return nullptr;
    }
  } else {
    base = AllocateImagePages(platform, layout, pages);
    if (!base) {
      error = layout.hasRelocations
                  ? fmt::format("'{}': no {} free pages of platform memory for the image", name, pages)
                  : fmt::format("'{}' has no base relocations and its base 0x{:X} is not free platform memory", name,
                                layout.imageBase);
      return nullptr;
    }
  }
  auto release = [&] {
    if (inSmram) {
      (void)smram.Free(*base);
    } else {
      (void)platform.memory().FreePages(*base, pages);
    }
  };
  auto* image = reinterpret_cast<std::uint8_t*>(*base);
  // SMRAM is executable while open and closed otherwise; platform memory is made executable here.
  if (!inSmram && mprotect(image, pages * kPage, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) {
    error = fmt::format("'{}': cannot make the image's pages executable: {}", name, std::strerror(errno));
    release();
    return nullptr;
  }
  {
    // The loader writes the SMM copy through SMRAM's own addresses, as the SMM core would.
    std::optional<SmramScope> open;
    if (inSmram) open.emplace(smram);
    std::memset(image, 0, pages * kPage);
    std::memcpy(image, file.data(), layout.sizeOfHeaders);
    for (const PeSection& section : layout.sections) {
      std::memcpy(image + section.virtualAddress, file.data() + section.fileOffset, section.fileBytes);
    }
    const std::uint64_t delta = *base - layout.imageBase;
    for (std::uint32_t target : layout.dir64Targets) {
      std::uint64_t value;
      std::memcpy(&value, image + target, sizeof value);
      value += delta;
      std::memcpy(image + target, &value, sizeof value);
    }
  }
  auto unmap = [&] {
    if (!inSmram) (void)mprotect(image, pages * kPage, PROT_READ | PROT_WRITE);
    release();
  };

  auto region = NativeRegion::Register(platform, *base, layout.sizeOfImage, name, error);
  if (!region) {
    error = "'" + name + "': " + error;
    unmap();
    return nullptr;
  }
  VOID* block = nullptr;
  if (platform.memory().AllocatePool(EfiBootServicesData, sizeof(EFI_LOADED_IMAGE_PROTOCOL), &block) != EFI_SUCCESS) {
    error = "platform memory exhausted while loading '" + name + "'";
    region.reset();
    unmap();
    return nullptr;
  }
  auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(block);
  *loaded = {};
  loaded->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded->SystemTable = platform.SystemTable();
  loaded->ImageBase = image;
  loaded->ImageSize = layout.sizeOfImage;
  loaded->ImageCodeType = EfiBootServicesCode;
  loaded->ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = nullptr;
  if (platform.handles().InstallProtocolInterface(&handle, gEfiLoadedImageProtocolGuid, loaded) != EFI_SUCCESS) {
    error = "cannot install the loaded image protocol for '" + name + "'";
    (void)platform.memory().FreePool(block);
    region.reset();
    unmap();
    return nullptr;
  }

  auto loadedImage = std::make_unique<PeImage>(Token{}, platform);
  loadedImage->path_ = name;
  loadedImage->base_ = *base;
  loadedImage->size_ = layout.sizeOfImage;
  loadedImage->entryPoint_ = layout.entryPoint;
  loadedImage->handle_ = handle;
  loadedImage->region_ = std::move(region);
  return loadedImage;
}

void* PeImage::RawSymbol(const char* name) const {
  auto found = symbols_.find(name);
  if (found == symbols_.end() || found->second.rva >= size_) {
    return nullptr;
  }
  return reinterpret_cast<void*>(base_ + found->second.rva);
}

// The image's pages stay allocated: platform memory may already be gone, and a loaded image
// is never unloaded.
PeImage::~PeImage() = default;

EFI_STATUS PeImage::RunEntryPoint() {
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(base_ + entryPoint_);
  return entry(handle_, platform().SystemTable());
}

}  // namespace sim
