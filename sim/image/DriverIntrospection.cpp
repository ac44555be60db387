/*
 * Reads a loaded driver's option ROM registry and calls its RecordPciConfigWrite, finding both by
 * symbol name through the image's RawSymbol. Every path tests Unloaded() before looking a symbol
 * up, since an unloaded image's memory must not be read. When a symbol cannot be had, Missing
 * words the reason for the registry and the availability query, while the call itself returns
 * EFI_UNSUPPORTED.
 */
#include "sim/image/CallIntoImage.h"
#include "sim/image/DriverIntrospection.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstring>

#include "PlatformPkg/PlatformPciDxe/PlatformPciDxe.h"
#include "boot_script/BootScriptRecorder.h"
#include "sim/dxe/PhysicalMemory.h"
#include "sim/image/DriverImage.h"

namespace sim {
namespace {

// Bounds the walk when links form a loop that never returns to the head: link number 1,048,577
// stops it with an error.
constexpr std::size_t kMaxRegistryEntries = 1u << 20;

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

// The unloaded case is tested first because no lookup was made then, so blaming an unnamed symbol
// would mislead.
std::string DriverIntrospection::Missing(const char* symbol) const {
  if (image_.Unloaded()) {
    return fmt::format("{} (it was unloaded after its entry point failed)", kUnavailableForImage);
  }
  return fmt::format("{} ({} image '{}' names no {})", kUnavailableForImage,
                     image_.ImageKind() == DriverImage::Kind::Pe ? "the PE32+" : "the host", image_.Path(), symbol);
}

RegistryState DriverIntrospection::OptionRomRegistry(const PhysicalMemory& ram) const {
  RegistryState state;
  auto* head = image_.Unloaded() ? nullptr : static_cast<RegistryHead*>(image_.RawSymbol("mOptionRomList"));
  if (head == nullptr) {
    state.unavailable = Missing("mOptionRomList");
    return state;
  }
  std::size_t count = 0;
  // The list head lies in the image, not in an entry, so it is compared before the body treats the
  // link as part of an OptionRomEntry. The step to the next link runs only after the body has
  // found this entry inside `ram`.
  for (LIST_ENTRY* link = head->ForwardLink; link != nullptr && link != head; link = link->ForwardLink) {
    auto address = reinterpret_cast<std::uint64_t>(link) - offsetof(OptionRomEntry, Link);
    // On failure the entries gathered so far stay in `state` beside the error.
    if (!ram.Contains(address, sizeof(OptionRomEntry)) || ++count > kMaxRegistryEntries) {
      state.error = fmt::format("registry link 0x{:X} is not an entry in platform memory", address);
      break;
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
  }
  return state;
}

std::optional<std::string> DriverIntrospection::RecordPciConfigWriteUnavailable() const {
  if (image_.Unloaded() || image_.RawSymbol("RecordPciConfigWrite") == nullptr) {
    return Missing("RecordPciConfigWrite");
  }
  return std::nullopt;
}

EFI_STATUS DriverIntrospection::RecordPciConfigWrite(UINT32 width, UINT64 address, const VOID* buffer) const {
  void* symbol = image_.Unloaded() ? nullptr : image_.RawSymbol("RecordPciConfigWrite");
  if (symbol == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // Stays EFI_ABORTED when the guarded call ends abnormally inside another image call; an
  // outermost one throws instead, so this function does not return.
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
