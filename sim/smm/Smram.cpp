#include "sim/smm/Smram.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>

#include "sim/dxe/LowMemoryMapping.h"
#include "sim/smm/SegvClaims.h"

namespace sim {
namespace {

// SMRAM slots lie above the platform RAM slots and below the top of AddressSanitizer's
// low application memory.
constexpr std::uint64_t kFirstSlot = 0x60000000;
constexpr std::uint64_t kSlotLimit = 0x7fff0000;
constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kAlignment = 16;
constexpr std::uint64_t kPageFaultPresent = 1;  // page fault error code: the page was mapped

// The ranges the fault handler knows, readable from a signal handler.
struct FaultRange {
  std::atomic<std::uint64_t> base{0};
  std::atomic<std::uint64_t> size{0};
  std::atomic<bool> open{false};
  // A shadow range SMRAM's opening left inaccessible: the protection its first touch gives it
  // (OpenOnTouch); -1 when it is not waiting for a touch.
  std::atomic<int> onTouch{-1};
  std::atomic<int> shadow{-1};  // the first slot of the ranges taken with it (its shadow's)
};
std::array<FaultRange, 32> gRanges;
struct sigaction gPrevious {};
std::once_flag gInstallOnce;

void WriteHex(char* out, std::uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out[15 - i] = kDigits[(value >> (i * 4)) & 0xF];
  }
}

// Gives a waiting range the protection it waits for; false if that failed.
bool OpenWaiting(FaultRange& range) {
  const int protection = range.onTouch.exchange(-1);
  if (protection < 0) {
    return true;
  }
  if (mprotect(reinterpret_cast<void*>(range.base.load()), range.size.load(), protection) != 0) {
    range.onTouch.store(protection);
    return false;
  }
  return true;
}

// SMRAM is open and SMM code touched a range of an SMM copy that waits for its first touch:
// the range opens and the access runs again. When code is touched, the copy's data opens with
// it: running code reads its globals next. Only a fault on a page the CPU has no mapping for
// (what an inaccessible page is) counts; one on a page mapped without the right the access
// needed was not made by the wait. Async-signal-safe.
bool OpenOnTouch(siginfo_t* info, ucontext_t* context) {
  if (context != nullptr &&
      (static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_ERR]) & kPageFaultPresent) != 0) {
    return false;
  }
  const auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
  for (auto& range : gRanges) {
    const std::uint64_t size = range.size.load();
    const std::uint64_t base = range.base.load();
    if (size == 0 || address < base || address - base >= size) {
      continue;
    }
    const int protection = range.onTouch.load();
    if (protection < 0 || !range.open.load() || !OpenWaiting(range)) {
      return false;
    }
    if ((protection & PROT_EXEC) != 0) {
      for (auto& other : gRanges) {
        const int waiting = other.onTouch.load();
        if (other.size.load() != 0 && other.shadow.load() == range.shadow.load() && waiting >= 0 &&
            (waiting & PROT_EXEC) == 0) {
          (void)OpenWaiting(other);
        }
      }
    }
    return true;
  }
  return false;
}

void OnSegv(int signal, siginfo_t* info, void* context) {
  if (OpenOnTouch(info, static_cast<ucontext_t*>(context))) {
    return;
  }
  auto address = reinterpret_cast<std::uint64_t>(info->si_addr);
  for (auto& range : gRanges) {
    std::uint64_t size = range.size.load();
    std::uint64_t base = range.base.load();
    if (size == 0 || address < base || address - base >= size || range.open.load()) {
      continue;
    }
    char line[96];
    std::size_t used = 0;
    std::size_t prefix = std::strlen(kSmramFaultMessage);
    std::memcpy(line, kSmramFaultMessage, prefix);
    used += prefix;
    std::memcpy(line + used, " at 0x", 6);
    used += 6;
    WriteHex(line + used, address);
    used += 16;
    line[used++] = '\n';
    (void)!write(STDERR_FILENO, line, used);
    // Returning re-executes the access, which now ends the process with SIGSEGV.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGSEGV, &fallback, nullptr);
    return;
  }
  // Not an SMRAM access: whoever handled SIGSEGV before (a sanitizer, the default) sees it.
  (void)signal;
  (void)context;
  sigaction(SIGSEGV, &gPrevious, nullptr);
}

void InstallFaultHandler() {
  struct sigaction action {};
  action.sa_sigaction = OnSegv;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &gPrevious);
}

}  // namespace

namespace {

// `shadow`: the slot of the first range of the same shadow; -1 for a range of its own.
int TakeFaultSlot(std::uint64_t base, std::uint64_t size, int shadow = -1);
void GiveBackFaultSlot(int slot);

void UnmapSmram(const KeptLowRanges::Range& range, std::size_t size) {
  munmap(reinterpret_cast<void*>(range.base), size);
  munmap(range.host, size);
}

// SMRAM of platforms gone (both views), for the next SMRAM of the same size.
KeptLowRanges& KeptSmram() {
  static KeptLowRanges* kept = new KeptLowRanges(UnmapSmram);  // never destroyed: platforms may outlive statics
  return *kept;
}

// Both views of fresh SMRAM at the first free slot below `limit`: the CPU's closed, the host's open.
std::optional<KeptLowRanges::Range> MapFreshSmram(std::size_t size, std::uint64_t limit, std::string& error) {
  if (limit < kFirstSlot + size) {
    return std::nullopt;
  }
  // One anonymous memory file behind both views; the mappings keep it alive.
  int memory = memfd_create("pcisim-smram", MFD_CLOEXEC);
  if (memory < 0 || ftruncate(memory, static_cast<off_t>(size)) != 0) {
    error = "cannot make the memory behind SMRAM: " + std::string(std::strerror(errno));
    if (memory >= 0) close(memory);
    return std::nullopt;
  }
  std::uint64_t base = MapLowRange(kFirstSlot, limit, size, PROT_NONE, MAP_NORESERVE, memory);
  void* host = base == 0 ? MAP_FAILED : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, memory, 0);
  close(memory);
  if (base == 0) {
    return std::nullopt;
  }
  if (host == MAP_FAILED) {
    error = "cannot map the host's view of SMRAM: " + std::string(std::strerror(errno));
    munmap(reinterpret_cast<void*>(base), size);
    return std::nullopt;
  }
  return KeptLowRanges::Range{base, static_cast<std::uint8_t*>(host)};
}

}  // namespace

Smram::Smram(std::size_t size) {
  if (size == 0 || size % kPage != 0) {
    throw std::invalid_argument("SMRAM size must be a nonzero multiple of 4 KiB");
  }
  std::call_once(gInstallOnce, InstallFaultHandler);
  std::string error;
  auto range = KeptSmram().Take(size, kSlotLimit, [&](std::uint64_t limit) { return MapFreshSmram(size, limit, error); });
  if (!range) {
    if (!error.empty()) throw std::runtime_error(error);
    throw std::runtime_error("no free address range below 2 GiB for SMRAM of " + std::to_string(size) + " bytes");
  }
  base_ = range->base;
  host_ = range->host;
  size_ = size;
  slot_ = TakeFaultSlot(base_, size_);
  free_[base_] = size_;
}

Smram::~Smram() {
  for (SmramShadow* shadow : shadows_) {
    shadow->Release();
  }
  shadows_.clear();
  GiveBackFaultSlot(slot_);
  // Kept for the next SMRAM as a fresh one would be: the CPU's view closed, every byte zero.
  // Unless the CPU's view was ever open, only the host's writes changed bytes, and clearing
  // those keeps their pages in memory for the next owner.
  bool zeroed = false;
  if (!everOpen_) {
    if (dirtyEnd_ > dirtyBegin_) std::memset(host_ + dirtyBegin_, 0, dirtyEnd_ - dirtyBegin_);
    zeroed = true;
  } else {
    zeroed = (opens_ == 0 || mprotect(reinterpret_cast<void*>(base_), size_, PROT_NONE) == 0) &&
             ZeroMappedRange(host_, size_, true, reinterpret_cast<const std::uint8_t*>(base_));
  }
  if (zeroed) {
    KeptSmram().Keep({base_, host_}, size_);
    return;
  }
  munmap(reinterpret_cast<void*>(base_), size_);
  munmap(host_, size_);
}

std::size_t Smram::KeptMappings() { return KeptSmram().Count(); }

void Smram::NoteHostWrite(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  dirtyBegin_ = std::min(dirtyBegin_, offset);
  dirtyEnd_ = std::max(dirtyEnd_, offset + length);
}

std::span<const std::uint8_t> Smram::HostView(std::uint64_t address, std::uint64_t length) const {
  if (!Contains(address, length)) {
    return {};
  }
  return {host_ + (address - base_), static_cast<std::size_t>(length)};
}

bool Smram::HostWrite(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  if (!Contains(address, bytes.size())) {
    return false;
  }
  if (!bytes.empty()) {
    NoteHostWrite(address - base_, bytes.size());
    std::memcpy(host_ + (address - base_), bytes.data(), bytes.size());
  }
  return true;
}

std::span<std::uint8_t> Smram::HostBytes(std::uint64_t address, std::uint64_t length) {
  if (!Contains(address, length)) {
    return {};
  }
  NoteHostWrite(address - base_, length);
  return {host_ + (address - base_), static_cast<std::size_t>(length)};
}

bool Smram::HostFill(std::uint64_t address, std::uint8_t value, std::uint64_t length) {
  if (!Contains(address, length)) {
    return false;
  }
  NoteHostWrite(address - base_, length);
  std::memset(host_ + (address - base_), value, length);
  return true;
}

bool Smram::Overlaps(std::uint64_t address, std::uint64_t length) const {
  if (length == 0) {
    return false;
  }
  std::uint64_t last = address + (length - 1);
  if (last < address) {
    return true;
  }
  return address < End() && last >= base_;
}

bool Smram::Contains(std::uint64_t address, std::uint64_t length) const {
  if (address < base_ || address > End()) {
    return false;
  }
  return length <= End() - address;
}

void Smram::Protect(bool accessible) {
  // The handler must see the range as open before an access can happen, and as closed only
  // after access has been taken away.
  if (accessible && slot_ >= 0) {
    gRanges[slot_].open.store(true);
  }
  everOpen_ = everOpen_ || accessible;
  if (mprotect(reinterpret_cast<void*>(base_), size_, accessible ? PROT_READ | PROT_WRITE | PROT_EXEC : PROT_NONE) != 0) {
    throw std::runtime_error(std::string("mprotect of SMRAM failed: ") + std::strerror(errno));
  }
  ++switches_;
  if (!accessible && slot_ >= 0) {
    gRanges[slot_].open.store(false);
  }
  for (SmramShadow* shadow : shadows_) {
    shadow->Apply(accessible);
  }
}

void Smram::ForgetCpuPages() {
  (void)madvise(reinterpret_cast<void*>(base_), size_, MADV_DONTNEED);
}

void Smram::Open() {
  if (opens_++ == 0) {
    Protect(true);
  }
}

void Smram::Close() {
  if (opens_ == 0) {
    return;
  }
  if (--opens_ == 0) {
    Protect(false);
  }
}

std::optional<std::uint64_t> Smram::Allocate(std::uint64_t size) {
  std::uint64_t extent = size == 0 ? kAlignment : (size + kAlignment - 1) / kAlignment * kAlignment;
  if (extent < size) {
    return std::nullopt;
  }
  // First fit from the bottom of SMRAM.
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < extent) {
      continue;
    }
    std::uint64_t address = it->first;
    std::uint64_t rest = it->second - extent;
    free_.erase(it);
    if (rest != 0) {
      free_[address + extent] = rest;
    }
    blocks_[address] = size;
    return address;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Smram::AllocatePages(std::uint64_t pages) {
  if (pages == 0 || pages > size_ / kPage) {
    return std::nullopt;
  }
  const std::uint64_t extent = pages * kPage;
  // First fit of an aligned run from the bottom; the bytes before it stay a free extent.
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    const std::uint64_t start = (it->first + kPage - 1) & ~(kPage - 1);
    const std::uint64_t end = it->first + it->second;
    if (start >= end || end - start < extent) {
      continue;
    }
    const std::uint64_t head = start - it->first;
    const std::uint64_t tail = end - (start + extent);
    const std::uint64_t first = it->first;
    free_.erase(it);
    if (head != 0) free_[first] = head;
    if (tail != 0) free_[start + extent] = tail;
    blocks_[start] = extent;
    return start;
  }
  return std::nullopt;
}

bool Smram::Free(std::uint64_t address) {
  auto block = blocks_.find(address);
  if (block == blocks_.end()) {
    return false;
  }
  std::uint64_t size = block->second;
  std::uint64_t extent = size == 0 ? kAlignment : (size + kAlignment - 1) / kAlignment * kAlignment;
  blocks_.erase(block);
  // A later reader of a stale pointer finds poison, not the old contents.
  HostFill(address, kSmramFreedPoison, extent);
  auto [it, inserted] = free_.emplace(address, extent);
  (void)inserted;
  auto next = std::next(it);
  if (next != free_.end() && it->first + it->second == next->first) {
    it->second += next->second;
    free_.erase(next);
  }
  if (it != free_.begin()) {
    auto previous = std::prev(it);
    if (previous->first + previous->second == it->first) {
      previous->second += it->second;
      free_.erase(it);
    }
  }
  return true;
}

namespace {

int TakeFaultSlot(std::uint64_t base, std::uint64_t size, int shadow) {
  for (std::size_t i = 0; i < gRanges.size(); ++i) {
    std::uint64_t expected = 0;
    if (gRanges[i].size.load() == 0 && gRanges[i].base.compare_exchange_strong(expected, base)) {
      gRanges[i].open.store(false);
      gRanges[i].onTouch.store(-1);
      gRanges[i].shadow.store(shadow < 0 ? static_cast<int>(i) : shadow);
      gRanges[i].size.store(size);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void GiveBackFaultSlot(int slot) {
  if (slot >= 0) {
    gRanges[slot].size.store(0);
    gRanges[slot].base.store(0);
  }
}

}  // namespace

SmramShadow::SmramShadow(Smram& smram, std::vector<Range> ranges) : smram_(&smram), ranges_(std::move(ranges)) {
  for (const Range& range : ranges_) {
    if (range.begin % kPage != 0 || range.end % kPage != 0 || range.end <= range.begin) {
      throw std::invalid_argument("an SMRAM shadow range must be whole pages");
    }
    const int first = slots_.empty() ? -1 : slots_.front();
    slots_.push_back(TakeFaultSlot(range.begin, range.end - range.begin, first));
  }
  AddSegvClaim(OpenOnTouch);
  smram_->shadows_.push_back(this);
  if (!smram_->IsOpen()) {
    Apply(false);
    return;
  }
  // Made while SMRAM is open: the ranges are at their own protection already.
  for (int slot : slots_) {
    if (slot >= 0) gRanges[slot].open.store(true);
  }
}

SmramShadow::~SmramShadow() {
  if (smram_ != nullptr) {
    auto& shadows = smram_->shadows_;
    shadows.erase(std::remove(shadows.begin(), shadows.end(), this), shadows.end());
  }
  Release();
}

void SmramShadow::Apply(bool accessible) {
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    const Range& range = ranges_[i];
    const int slot = slots_[i];
    if (accessible && slot >= 0) {
      // Left inaccessible until SMM first touches it (OpenOnTouch): most SMM entries run only
      // the platform's handlers and never touch an SMM copy.
      gRanges[slot].onTouch.store(range.protection);
      gRanges[slot].open.store(true);
      continue;
    }
    // A data range still waiting is inaccessible as it is; code may not be: native execution
    // changes the protection of an SMM copy's code while SMRAM is open.
    const bool waited = !accessible && slot >= 0 && gRanges[slot].onTouch.exchange(-1) >= 0;
    if (!waited || (range.protection & PROT_EXEC) != 0) {
      if (mprotect(reinterpret_cast<void*>(range.begin), range.end - range.begin,
                   accessible ? range.protection : PROT_NONE) != 0) {
        throw std::runtime_error(std::string("mprotect of SMM memory outside SMRAM failed: ") + std::strerror(errno));
      }
    }
    if (!accessible && slot >= 0) gRanges[slot].open.store(false);
  }
}

void SmramShadow::Release() {
  if (smram_ == nullptr) {
    return;
  }
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    if (slots_[i] >= 0) {
      gRanges[slots_[i]].open.store(true);
      gRanges[slots_[i]].onTouch.store(-1);
    }
    (void)mprotect(reinterpret_cast<void*>(ranges_[i].begin), ranges_[i].end - ranges_[i].begin,
                   ranges_[i].protection);
    GiveBackFaultSlot(slots_[i]);
  }
  slots_.clear();
  smram_ = nullptr;
}

std::optional<std::uint64_t> Smram::BlockSize(std::uint64_t address) const {
  auto block = blocks_.find(address);
  if (block == blocks_.end()) {
    return std::nullopt;
  }
  return block->second;
}

std::uint64_t Smram::BytesInUse() const {
  std::uint64_t total = 0;
  for (const auto& [address, size] : blocks_) {
    total += size;
  }
  return total;
}

}  // namespace sim
