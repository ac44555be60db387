#include "sim/image/CallIntoImage.h"
#include "sim/image/DriverStateView.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <set>

#include "PlatformPkg/PlatformPciDxe/PlatformPciDxe.h"
#include "boot_script/BootScriptRecorder.h"
#include "sim/dxe/PhysicalMemory.h"
#include "sim/image/DriverImage.h"

namespace sim {
namespace {

// Far more than one platform's option ROMs; a longer list is damaged.
constexpr std::size_t kMaxRegistryEntries = 1u << 16;

// The host build calls its internal functions with the host convention; the PE32+ build's
// follow the UEFI one. The same declaration, with the convention of the build.
template <class Pointer>
struct WithUefiConvention;
template <class R, class... A>
struct WithUefiConvention<R (*)(A...)> {
  using type = R(EFIAPI*)(A...);
};

using HostRecordPciConfigWrite = decltype(&::RecordPciConfigWrite);
using PeRecordPciConfigWrite = WithUefiConvention<HostRecordPciConfigWrite>::type;
using RegistryHead = decltype(::mOptionRomList);

}  // namespace

std::string DriverStateView::Missing(const char* symbol) const {
  if (image_.Unloaded()) {
    return fmt::format("{} (it was unloaded after its entry point failed)", kUnavailableForImage);
  }
  return fmt::format("{} ({} image '{}' names no {})", kUnavailableForImage,
                     image_.ImageKind() == DriverImage::Kind::Pe ? "the PE32+" : "the host", image_.Path(), symbol);
}

RegistryState DriverStateView::OptionRomRegistry(const PhysicalMemory& ram) const {
  RegistryState state;
  auto* head = image_.Unloaded() ? nullptr : static_cast<RegistryHead*>(image_.RawSymbol("mOptionRomList"));
  if (head == nullptr) {
    state.unavailable = Missing("mOptionRomList");
    return state;
  }
  // The list may be what a wild image left: every link is read as bytes of platform memory
  // (never followed as a pointer), must be aligned, is seen at most once, and the walk is bounded.
  auto damaged = [&state](std::string why) {
    state.entries.clear();
    state.error = fmt::format("unavailable: the registry is damaged ({})", why);
    return state;
  };
  const auto headAddress = reinterpret_cast<std::uint64_t>(head);
  std::uint64_t link = 0;
  std::memcpy(&link, &head->ForwardLink, sizeof link);
  // The links seen so far, kept in a buffer on the stack for a registry of the usual length.
  std::array<std::byte, 16 << 10> arena;
  std::pmr::monotonic_buffer_resource pool(arena.data(), arena.size());
  std::pmr::set<std::uint64_t> seen(&pool);
  while (link != headAddress) {
    if (link == 0) {
      return damaged("a forward link is NULL");
    }
    const std::uint64_t address = link - offsetof(OptionRomEntry, Link);
    if (link % alignof(LIST_ENTRY) != 0 || link < offsetof(OptionRomEntry, Link) ||
        !ram.Contains(address, sizeof(OptionRomEntry))) {
      return damaged(fmt::format("link 0x{:X} is not an entry in platform memory", link));
    }
    if (!seen.insert(link).second) {
      return damaged(fmt::format("link 0x{:X} comes round again without reaching the list head", link));
    }
    if (seen.size() > kMaxRegistryEntries) {
      return damaged(fmt::format("more than {} entries", kMaxRegistryEntries));
    }
    OptionRomEntry entry;
    std::memcpy(&entry, ram.Pointer(address), sizeof entry);
    RegistryEntryState out;
    std::memcpy(&out.file, &entry.FileName, sizeof out.file);
    out.vendorId = entry.VendorId;
    out.deviceId = entry.DeviceId;
    out.romImage = reinterpret_cast<std::uint64_t>(entry.RomImage);
    out.romSize = entry.RomSize;
    state.entries.push_back(out);
    link = reinterpret_cast<std::uint64_t>(entry.Link.ForwardLink);
  }
  return state;
}

std::optional<std::string> DriverStateView::RecordPciConfigWriteUnavailable() const {
  if (image_.Unloaded() || image_.RawSymbol("RecordPciConfigWrite") == nullptr) {
    return Missing("RecordPciConfigWrite");
  }
  return std::nullopt;
}

EFI_STATUS DriverStateView::RecordPciConfigWrite(UINT32 width, UINT64 address, const VOID* buffer) const {
  void* symbol = image_.Unloaded() ? nullptr : image_.RawSymbol("RecordPciConfigWrite");
  if (symbol == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS status = EFI_ABORTED;
  if (image_.ImageKind() == DriverImage::Kind::Pe) {
    auto function = reinterpret_cast<PeRecordPciConfigWrite>(symbol);
    (void)CallIntoImage("RecordPciConfigWrite", [&] { status = function(width, address, buffer); });
  } else {
    auto function = reinterpret_cast<HostRecordPciConfigWrite>(symbol);
    (void)CallIntoImage("RecordPciConfigWrite", [&] { status = function(width, address, buffer); });
  }
  return status;
}

}  // namespace sim
