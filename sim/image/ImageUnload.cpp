/*
 * Turns an image's memory into a poisoned, inaccessible guard and records a fault for whatever
 * still points or reaches into it. UnloadImage finds the memory, takes the loaded image protocol
 * off the handle, scans the platform's tables for pointers into the image, and then poisons and
 * shuts the segments. After that gUnloaded joins the two halves: UnloadImage adds the object, its
 * destructor takes it out, and OnTouch looks up each faulting address there. The caller owns the
 * returned object, and touches are answered only while it lives.
 */
#include "sim/image/ImageUnload.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "Protocol/LoadedImage.h"
#include "sim/Platform.h"
#include "sim/base/GuidNames.h"
#include "sim/image/DriverImage.h"
#include "sim/image/HostImage.h"
#include "sim/image/PeImage.h"
#include "sim/image/UncheckedMemory.h"
#include "sim/smm/SegvClaims.h"

namespace sim {
namespace {

constexpr std::uint64_t kPage = 0x1000;
constexpr std::uint64_t kPageFaultWrite = 2;  // the write bit of the page fault error code

// Clears the low 12 bits: 0x12345 becomes 0x12000.
std::uint64_t PageDown(std::uint64_t address) { return address & ~(kPage - 1); }
// Rounds an exclusive end: 0x12001 becomes 0x13000, while 0x12000 is already aligned and gains no
// extra page.
std::uint64_t PageUp(std::uint64_t address) { return (address + kPage - 1) & ~(kPage - 1); }

// The unloaded images whose memory the fault claim answers for.
std::vector<const UnloadedImage*> gUnloaded;

// Asks for the shut segments, not the whole image range, so a fault in a page that was left
// readable matches nothing here and OnTouch declines it.
const UnloadedImage* UnloadedAt(std::uint64_t address) {
  for (const UnloadedImage* image : gUnloaded) {
    if (image->Protects(address)) {
      return image;
    }
  }
  return nullptr;
}

// Returning false leaves the fault to whoever else may handle it. Returning true resumes the
// thread with the registers as they were edited here.
bool OnTouch(siginfo_t* info, ucontext_t* context) {
  auto& registers = context->uc_mcontext.gregs;
  const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
  const UnloadedImage* image = UnloadedAt(address);
  if (image == nullptr) {
    return false;
  }
  const auto rip = static_cast<std::uint64_t>(registers[REG_RIP]);
  // An instruction fetch faults on its own address, so RIP equals the faulting address. For a read
  // or write, RIP is at the instruction making the access instead.
  if (rip == address) {
    // A call into the image: back to the caller, as if the function had failed at once.
    image->faults().Record("unloaded-image-access",
                           fmt::format("call into the unloaded image {} at +0x{:X}; it returns EFI_ABORTED",
                                       image->Name(), address - image->Start()));
    // No instruction of the callee has run, so RSP still points at the return address the CALL
    // pushed. This does the work of a RET: with RSP at 0x7F00 and 0x401234 stored there, RIP
    // becomes 0x401234 and RSP 0x7F08.
    auto* stack = reinterpret_cast<const std::uint64_t*>(registers[REG_RSP]);
    registers[REG_RIP] = static_cast<greg_t>(*stack);
    registers[REG_RSP] += 8;
    // RAX carries the result in both the UEFI and the System V calling convention, so either kind
    // of caller sees the status.
    registers[REG_RAX] = static_cast<greg_t>(EFI_ABORTED);
    return true;
  }
  const bool write = (static_cast<std::uint64_t>(registers[REG_ERR]) & kPageFaultWrite) != 0;
  image->faults().Record("unloaded-image-access",
                         fmt::format("{} 0x{:X} in the unloaded image {} (+0x{:X}) by the code at 0x{:X}",
                                     write ? "write to" : "read of", address, image->Name(),
                                     address - image->Start(), rip));
  (void)mprotect(reinterpret_cast<void*>(PageDown(address)), kPage, PROT_READ | PROT_WRITE);
  // RIP is unchanged, so the same instruction runs again, now with this page open. Later reads and
  // writes of the page go unrecorded, while a call into it still faults because it has no execute
  // permission. Other pages of the image stay shut.
  return true;
}

// Every 8 bytes the address of the first byte made inaccessible: see ImageUnload.h.
void Poison(const UnloadedImage::Segment& segment, std::uint64_t trap) {
  // Writes straight into the segment's own memory, so the caller must have opened it for writing
  // first.
  FillUnchecked(reinterpret_cast<std::uint8_t*>(segment.start), trap, segment.length);
}

// The host image's range, and the pages of its code and writable segments that can be made
// inaccessible (every page but those of its dynamic section), with their protections.
struct HostLayout {
  // The highest value and zero let the first segment set both bounds through min and max. An
  // object without loadable segments keeps this inverted range, which no address can match.
  std::uint64_t start = ~0ull;
  std::uint64_t end = 0;
  std::vector<UnloadedImage::Segment> segments;
};

// The callback runs for one loaded object after another until it returns nonzero, which happens at
// the object whose range holds the symbol. If none does, the layout comes back without segments,
// and UnloadImage gives up on that.
HostLayout FindHostLayout(const void* symbol) {
  struct Search {
    std::uint64_t address;
    HostLayout layout;
  } search{reinterpret_cast<std::uint64_t>(symbol), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* object, std::size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        HostLayout found;
        std::uint64_t dynamicStart = 0, dynamicEnd = 0;
        // Held back until all headers are read, because the dynamic section's header may come
        // after the segment that contains it.
        std::vector<UnloadedImage::Segment> candidates;
        for (int i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = object->dlpi_phdr[i];
          const std::uint64_t start = object->dlpi_addr + header.p_vaddr;
          if (header.p_type == PT_DYNAMIC) {
            // Widened to whole pages, since protection works by page: a section at 0x3DE0 of 0x200
            // bytes excludes 0x3000 up to 0x4000.
            dynamicStart = PageDown(start);
            dynamicEnd = PageUp(start + header.p_memsz);
          }
          if (header.p_type != PT_LOAD || header.p_memsz == 0) continue;
          found.start = std::min(found.start, PageDown(start));
          found.end = std::max(found.end, PageUp(start + header.p_memsz));
          // Read-only segments have already widened start and end above, so references into them
          // are still found; they just never become candidates for shutting.
          if ((header.p_flags & (PF_X | PF_W)) == 0) continue;
          int protection = ((header.p_flags & PF_R) ? PROT_READ : 0) | ((header.p_flags & PF_W) ? PROT_WRITE : 0) |
                           ((header.p_flags & PF_X) ? PROT_EXEC : 0);
          candidates.push_back({PageDown(start), PageUp(start + header.p_memsz) - PageDown(start), protection, {}});
        }
        if (s->address < found.start || s->address >= found.end) return 0;
        for (const auto& candidate : candidates) {
          for (std::uint64_t page = candidate.start; page < candidate.start + candidate.length; page += kPage) {
            if (page >= dynamicStart && page < dynamicEnd) continue;
            auto& list = found.segments;
            // Grows the last run while pages are adjacent and alike. A candidate from 0x3000 to
            // 0x6000 with the dynamic section in page 0x4000 gives two runs of one page, 0x3000
            // and 0x5000.
            if (!list.empty() && list.back().start + list.back().length == page &&
                list.back().protection == candidate.protection) {
              list.back().length += kPage;
            } else if (std::none_of(list.begin(), list.end(), [&](const auto& x) {
                         // After rounding, two segments can share a page; it is taken once, with
                         // the first one's protection. Listed twice, it would be saved a second
                         // time when already poisoned, and the destructor would write that poison
                         // back last.
                         return page >= x.start && page < x.start + x.length;
                       })) {
              list.push_back({page, kPage, candidate.protection, {}});
            }
          }
        }
        s->layout = std::move(found);
        return 1;
      },
      &search);
  return search.layout;
}

std::string Handle(const void* handle) { return fmt::format("0x{:X}", reinterpret_cast<std::uint64_t>(handle)); }
std::string Named(const EFI_GUID& guid) { return GuidName(guid) + " {" + GuidText(guid) + "}"; }

// What the platform still holds that points into the image, each a fault.
void RecordReferences(Platform& platform, const UnloadedImage& image) {
  // Tests the whole image range, including pages that stay readable.
  auto into = [&](const void* pointer) { return image.Contains(reinterpret_cast<std::uint64_t>(pointer)); };
  auto where = [&](const void* pointer) {
    return fmt::format("points into the unloaded image {} (+0x{:X})", image.Name(),
                       reinterpret_cast<std::uint64_t>(pointer) - image.Start());
  };
  auto record = [&](const std::string& detail) { platform.faults().Record("unloaded-image-reference", detail); };

  for (const auto& installed : platform.handles().Installed()) {
    const std::string what = fmt::format("the interface of {} on handle {}", Named(installed.guid), Handle(installed.handle));
    if (into(installed.interface)) {
      record(what + " " + where(installed.interface));
      continue;
    }
    // An interface in pool: its members, as far as its block reaches.
    auto address = reinterpret_cast<std::uint64_t>(installed.interface);
    // Only a pool block tells how far the interface may be read. For an interface elsewhere, just
    // the pointer itself is checked.
    auto block = platform.memory().FindPool(address);
    if (!block) {
      continue;
    }
    // Starts at the interface, not at the block, and stops when fewer than 8 bytes remain: 20
    // bytes are read at +0 and +8 only. Each word is treated as a possible pointer, so an integer
    // that happens to fall in the image's range is recorded too.
    for (std::uint64_t at = address; at + 8 <= block->address + block->size; at += 8) {
      const void* member = nullptr;
      std::memcpy(&member, reinterpret_cast<const void*>(at), sizeof member);
      if (into(member)) {
        record(fmt::format("the member at +0x{:X} of {} {}", at - address, what, where(member)));
      }
    }
  }

  std::vector<HandleDatabase::NotifyRegistration> registrations = platform.handles().NotifyRegistrations();
  for (const auto& event : platform.events().OpenEvents()) {
    // An event that belongs to a protocol notification is reported under that protocol, which says
    // more than a bare handle. Its function and its context are checked separately and can give
    // two faults.
    auto registered = std::find_if(registrations.begin(), registrations.end(),
                                   [&](const auto& r) { return r.event == event.event; });
    const std::string what =
        registered != registrations.end()
            ? fmt::format("the protocol-notify registration for {} (event {})", Named(registered->guid),
                          Handle(event.event))
            : fmt::format("event {}", Handle(event.event));
    if (into(reinterpret_cast<const void*>(event.notify))) {
      record(fmt::format("the notify function of {} {}", what, where(reinterpret_cast<const void*>(event.notify))));
    }
    if (into(event.context)) {
      record(fmt::format("the notify context of {} {}", what, where(event.context)));
    }
  }

  EFI_SYSTEM_TABLE* system = platform.SystemTable();
  for (UINTN i = 0; i < system->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = system->ConfigurationTable[i];
    if (into(entry.VendorTable)) {
      record(fmt::format("the configuration table entry {} {}", Named(entry.VendorGuid), where(entry.VendorTable)));
    }
  }

  Smm& smm = platform.smm();
  // For SMM interfaces only the pointer is checked, not the members behind it.
  for (const auto& installed : smm.Installed()) {
    if (into(installed.interface)) {
      record(fmt::format("the SMM interface of {} on SMM handle {} {}", Named(installed.guid), Handle(installed.handle),
                         where(installed.interface)));
    }
  }
  for (const auto& notify : smm.NotifyFunctions()) {
    if (into(notify.function)) {
      record(fmt::format("the SMM protocol-notify registration for {}: its function {}", Named(notify.guid),
                         where(notify.function)));
    }
  }
  for (const auto& handler : smm.RootHandlerEntries()) {
    if (into(handler.function)) {
      record(fmt::format("the SMI handler for {}: its entry point {}",
                         handler.typed ? Named(handler.guid) : std::string("the root SMI"), where(handler.function)));
    }
  }
}

// The image handle's loaded image protocol goes with the image, as the core destroys it.
void RemoveLoadedImage(Platform& platform, EFI_HANDLE handle) {
  VOID* loaded = nullptr;
  if (platform.handles().HandleProtocol(handle, gEfiLoadedImageProtocolGuid, &loaded) != EFI_SUCCESS) {
    return;
  }
  // The structure is freed only once no handle refers to it through this installation, and only if
  // it came from pool.
  if (platform.handles().UninstallProtocolInterface(handle, gEfiLoadedImageProtocolGuid, loaded) == EFI_SUCCESS &&
      platform.memory().FindPool(reinterpret_cast<std::uint64_t>(loaded))) {
    (void)platform.memory().FreePool(loaded);
  }
}

}  // namespace

UnloadedImage::UnloadedImage(std::string name, FaultLog& faults, std::uint64_t start, std::uint64_t end,
                             std::vector<Segment> segments, void* hold)
    : name_(std::move(name)), faults_(faults), start_(start), end_(end), segments_(std::move(segments)), hold_(hold) {}

UnloadedImage::~UnloadedImage() {
  // Comes first, so that OnTouch can no longer find an object that is being destroyed.
  std::erase(gUnloaded, this);
  if (hold_ == nullptr) {
    return;  // PE pages stay retired in platform memory, which goes away with the platform
  }
  for (const Segment& segment : segments_) {
    void* at = reinterpret_cast<void*>(segment.start);
    (void)mprotect(at, segment.length, PROT_READ | PROT_WRITE);
    CopyUnchecked(static_cast<std::uint8_t*>(at), segment.saved.data(), segment.saved.size());
    (void)mprotect(at, segment.length, segment.protection);
  }
  // This may drop the last reference and run the object's termination functions, which need the
  // code and data restored above.
  dlclose(hold_);
}

bool UnloadedImage::Protects(std::uint64_t address) const {
  return std::any_of(segments_.begin(), segments_.end(), [&](const Segment& segment) {
    // Comparing the offset avoids a sum that could overflow. For a start of 0x5000 and a length of
    // 0x1000, 0x5FFF is inside and 0x6000 is not.
    return address >= segment.start && address - segment.start < segment.length;
  });
}

std::unique_ptr<UnloadedImage> UnloadImage(DriverImage& image, Platform& platform) {
  std::vector<UnloadedImage::Segment> segments;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  void* hold = nullptr;
  if (image.ImageKind() == DriverImage::Kind::Pe) {
    auto& pe = static_cast<PeImage&>(image);
    std::uint64_t pages = platform.memory().RetirePages(pe.Base());
    if (pages == 0) {
      return nullptr;
    }
    start = pe.Base();
    end = start + pages * kPage;
    // Protection and saved bytes stay empty because the destructor returns before using them when
    // there is no hold.
    segments.push_back({start, pages * kPage, PROT_NONE, {}});
    pe.ReleaseNativeRegion();
  } else {
    void* entry = image.RawSymbol("_ModuleEntryPoint");
    Dl_info info{};
    if (entry == nullptr || dladdr(entry, &info) == 0 || info.dli_fname == nullptr) {
      return nullptr;
    }
    static_cast<HostImage&>(image).ReleaseNativeRegion();
    HostLayout layout = FindHostLayout(entry);
    start = layout.start;
    end = layout.end;
    segments = std::move(layout.segments);
    // A second reference keeps the mapping when the image object closes its own.
    hold = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD finds an object that is already mapped and never loads one, so a null handle
    // means there is no mapping to keep.
    if (segments.empty() || hold == nullptr) {
      if (hold != nullptr) dlclose(hold);
      return nullptr;
    }
  }
  auto unloaded = std::make_unique<UnloadedImage>(image.Path(), platform.faults(), start, end, std::move(segments), hold);

  // Must precede the scan: the protocol describes this very image, and its members would otherwise
  // be reported as references into it.
  RemoveLoadedImage(platform, image.Handle());
  RecordReferences(platform, *unloaded);

  AddSegvClaim(OnTouch);
  for (auto& segment : unloaded->segments_) {
    void* at = reinterpret_cast<void*>(segment.start);
    (void)mprotect(at, segment.length, PROT_READ | PROT_WRITE);
    // Has to happen before the poisoning, or the destructor would restore poison.
    if (hold != nullptr) {
      segment.saved.resize(segment.length);
      CopyUnchecked(segment.saved.data(), static_cast<const std::uint8_t*>(at), segment.length);
    }
    // Uses the first shut segment, not the image's start, which may be a readable header page.
    // With the image at 0x10000 and its first shut page at 0x11000, the poison is 0x11000.
    Poison(segment, unloaded->segments_.front().start);
    (void)mprotect(at, segment.length, PROT_NONE);
  }
  // A raw pointer is enough: moving the unique_ptr does not move the object, and its destructor
  // removes the entry.
  gUnloaded.push_back(unloaded.get());
  return unloaded;
}

}  // namespace sim
