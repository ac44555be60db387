// SMRAM: a host address range of its own below 2 GiB that nothing outside SMM can touch.
// While it is closed the range is mapped PROT_NONE (open, it is also executable: SMM code
// loaded into it runs there), so a stray access from DXE code (or
// from the simulator) stops the process with SIGSEGV and a message naming the address,
// instead of passing quietly. Also the SMM pool allocator over that range.
//
// The same memory is mapped a second time, elsewhere and always accessible: the host's own
// view. Reports, snapshots and poisoning go through it, so the protection of the CPU's view
// changes only when the CPU enters or leaves SMM.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace sim {

inline constexpr std::size_t kDefaultSmramSize = 8ull << 20;  // a typical TSEG
inline constexpr std::uint8_t kSmramFreedPoison = 0xAF;
inline constexpr std::uint8_t kSmmPoolUninitialised = 0xA5;  // what a new SMM pool block holds
// Written to stderr by the fault handler before the process dies; death tests match it.
inline constexpr const char* kSmramFaultMessage = "SMRAM access from outside SMM";

class SmramShadow;

class Smram {
 public:
  // SMRAM a destroyed platform left is taken again when it lies at the first free slot: both
  // views zeroed, the CPU's closed.
  explicit Smram(std::size_t size = kDefaultSmramSize);
  ~Smram();
  // SMRAM ranges of destroyed platforms kept mapped in this process for the next one.
  static std::size_t KeptMappings();
  Smram(const Smram&) = delete;
  Smram& operator=(const Smram&) = delete;

  std::uint64_t Base() const { return base_; }
  std::uint64_t Size() const { return size_; }
  std::uint64_t End() const { return base_ + size_; }
  // Whether [address, address + length) shares a byte with SMRAM; a range that wraps
  // around the top of the address space counts as overlapping.
  bool Overlaps(std::uint64_t address, std::uint64_t length) const;
  bool Contains(std::uint64_t address, std::uint64_t length) const;

  // Access is counted: the range is readable and writable while at least one opener holds it.
  void Open();
  void Close();
  bool IsOpen() const { return opens_ > 0; }
  // How often the CPU's view changed protection since SMRAM was made.
  std::uint64_t Switches() const { return switches_; }
  // Drops the CPU view's page table entries; the bytes stay (both views share one memory).
  // A switch costs in proportion to the pages the CPU touched since, not since SMRAM was made.
  void ForgetCpuPages();

  // The host's view of [address, address + length) given as an SMRAM address, whether SMRAM
  // is open or not; empty when the range is not inside SMRAM.
  std::span<const std::uint8_t> HostView(std::uint64_t address, std::uint64_t length) const;
  // Writes through the host's view; false (nothing written) when the range is not inside SMRAM.
  bool HostWrite(std::uint64_t address, std::span<const std::uint8_t> bytes);
  bool HostFill(std::uint64_t address, std::uint8_t value, std::uint64_t length);
  // The host's view of the range for writing (noted as written); empty when the range is not
  // inside SMRAM. Platform code that keeps its own data in SMRAM writes it here, so the CPU's
  // view maps only the pages SMM code touched and a switch has fewer entries to change.
  std::span<std::uint8_t> HostBytes(std::uint64_t address, std::uint64_t length);

  // Pool blocks, 16-byte aligned. Allocation works whether the range is open or not;
  // callers touch the bytes only while it is open.
  std::optional<std::uint64_t> Allocate(std::uint64_t size);
  bool Free(std::uint64_t address);  // false: not a live block; nothing changes
  // A block of whole pages on a page boundary, for an image loaded into SMRAM; freed with Free.
  std::optional<std::uint64_t> AllocatePages(std::uint64_t pages);
  std::optional<std::uint64_t> BlockSize(std::uint64_t address) const;
  std::uint64_t BytesInUse() const;
  std::size_t LiveBlocks() const { return blocks_.size(); }

 private:
  friend class SmramShadow;
  void Protect(bool accessible);
  void NoteHostWrite(std::uint64_t offset, std::uint64_t length);

  std::uint64_t base_ = 0;
  std::uint64_t size_ = 0;
  std::uint8_t* host_ = nullptr;  // the second mapping, always readable and writable
  std::uint64_t switches_ = 0;
  int slot_ = -1;  // entry in the process-wide table the fault handler reads
  unsigned opens_ = 0;
  bool everOpen_ = false;  // the CPU's view was accessible at some time
  std::uint64_t dirtyBegin_ = ~std::uint64_t{0};  // offsets the host's view wrote, while never open
  std::uint64_t dirtyEnd_ = 0;
  std::map<std::uint64_t, std::uint64_t> blocks_;  // live blocks: address -> requested size
  std::map<std::uint64_t, std::uint64_t> free_;    // free extents: address -> length
  std::vector<SmramShadow*> shadows_;
};

// Host memory that belongs to SMM although it lies outside SMRAM's range (the SMM copy of a
// host image: its code and globals). It is protected like SMRAM: inaccessible while SMRAM is
// closed, and an access from outside SMM ends the process with SMRAM's fault message. While
// SMRAM is open it is back at its own protection from its first touch on: opening SMRAM leaves
// it shut, and the fault of the first access opens it (touching code opens the data too), so
// an SMM entry that runs only the platform's handlers changes nothing here. Destroying the
// shadow, or SMRAM, leaves the memory at its own protection.
class SmramShadow {
 public:
  struct Range {
    std::uint64_t begin = 0;  // page-aligned
    std::uint64_t end = 0;    // page-aligned
    int protection = 0;       // PROT_* while SMRAM is open
  };
  SmramShadow(Smram& smram, std::vector<Range> ranges);
  ~SmramShadow();
  SmramShadow(const SmramShadow&) = delete;
  SmramShadow& operator=(const SmramShadow&) = delete;

  const std::vector<Range>& Ranges() const { return ranges_; }

 private:
  friend class Smram;
  void Apply(bool accessible);
  void Release();  // back at its own protection, no longer SMRAM's

  Smram* smram_;
  std::vector<Range> ranges_;
  std::vector<int> slots_;  // the fault handler's entries, one per range
};

// Scoped access to SMRAM through the CPU's addresses without putting the CPU into SMM, for
// building what SMM code will find by address; reading SMRAM needs no scope (HostView).
class SmramScope {
 public:
  explicit SmramScope(Smram& smram) : smram_(smram) { smram_.Open(); }
  ~SmramScope() { smram_.Close(); }
  SmramScope(const SmramScope&) = delete;
  SmramScope& operator=(const SmramScope&) = delete;

 private:
  Smram& smram_;
};

}  // namespace sim
