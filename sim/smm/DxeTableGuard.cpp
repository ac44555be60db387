#include "sim/smm/DxeTableGuard.h"

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "Uefi/Uefi.h"
#include "sim/base/FaultLog.h"
#include "sim/smm/SegvClaims.h"

namespace sim {
namespace {

constexpr std::uint64_t kPage = 0x1000;
constexpr std::uint64_t kPageFaultWrite = 2;
// Where ServiceTables puts the tables inside the page.
constexpr std::uint64_t kRuntimeServicesOffset = 0x80;
constexpr std::uint64_t kVendorOffset = 0x110;
constexpr std::uint64_t kConfigTableOffset = 0x200;

struct Guarded {
  std::uint64_t page = 0;
  FaultLog* faults = nullptr;
};
std::vector<Guarded> gGuarded;
// Pages given a mapping of their own, for the process's life (platform memory is kept mapped
// for the next platform, so the next one's tables find their page already split off).
std::vector<std::uint64_t> gSplitOff;

// Changing the protection of one page inside the platform's memory splits its mapping in
// three and merges it back afterwards, each time. A page flagged apart from its neighbours
// (no transparent huge page for it, which platform memory does not use) stays a mapping of
// its own, and toggling it costs only its own page.
void SplitOff(std::uint64_t page) {
  if (std::find(gSplitOff.begin(), gSplitOff.end(), page) != gSplitOff.end()) {
    return;
  }
  if (madvise(reinterpret_cast<void*>(page), kPage, MADV_NOHUGEPAGE) == 0) {
    gSplitOff.push_back(page);
  }
}

const char* PartAt(std::uint64_t offset) {
  if (offset < kRuntimeServicesOffset) return "EFI_SYSTEM_TABLE";
  if (offset < kVendorOffset) return "EFI_RUNTIME_SERVICES";
  if (offset < kConfigTableOffset) return "the firmware vendor string";
  return "the configuration table";
}

bool OnTouch(siginfo_t* info, ucontext_t* context) {
  const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
  auto it = std::find_if(gGuarded.begin(), gGuarded.end(),
                         [&](const Guarded& g) { return address >= g.page && address - g.page < kPage; });
  if (it == gGuarded.end()) {
    return false;
  }
  auto& registers = context->uc_mcontext.gregs;
  const bool write = (static_cast<std::uint64_t>(registers[REG_ERR]) & kPageFaultWrite) != 0;
  const std::uint64_t offset = address - it->page;
  it->faults->Record("smm-callout",
                     fmt::format("{} {} of the DXE system table's page (+0x{:X}) by the code at 0x{:X}, with the CPU "
                                 "in SMM after the SMM lock; the page lies outside SMRAM",
                                 write ? "write to" : "read of", PartAt(offset), offset,
                                 static_cast<std::uint64_t>(registers[REG_RIP])));
  (void)mprotect(reinterpret_cast<void*>(it->page), kPage, PROT_READ | PROT_WRITE);
  gGuarded.erase(it);
  return true;
}

}  // namespace

void GuardDxeTablePage(std::uint64_t page, FaultLog& faults) {
  if (std::any_of(gGuarded.begin(), gGuarded.end(), [&](const Guarded& g) { return g.page == page; })) {
    return;
  }
  AddSegvClaim(OnTouch);
  SplitOff(page);
  gGuarded.push_back({page, &faults});
  (void)mprotect(reinterpret_cast<void*>(page), kPage, PROT_NONE);
}

void ReleaseDxeTablePage(std::uint64_t page) {
  (void)mprotect(reinterpret_cast<void*>(page), kPage, PROT_READ | PROT_WRITE);
  std::erase_if(gGuarded, [&](const Guarded& g) { return g.page == page; });
}

}  // namespace sim
