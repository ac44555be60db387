/*
 * Assembles a minimal x64 PE32+ driver image in memory, byte by byte. The setters only record what
 * is wanted and return the builder for chaining; Build() turns that into section plans, lays them
 * out in file and memory, then writes headers and contents into one zero-filled buffer. Build()
 * leaves the builder unchanged, so it can be called again. DataRva() repeats the layout arithmetic
 * for the section after the code, so the two must change together.
 */
#include "support/PeBuilder.h"

#include <algorithm>
#include <map>

namespace sim {
namespace {

// Rounds up with a mask, so `alignment` must be a power of two: with 0x200, 0x201 becomes 0x400,
// while 0 and exact multiples stay as they are.
constexpr std::uint32_t Align(std::uint32_t value, std::uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// One section before it has an address. The order of the plans is the order in the file, in memory
// and in the header table.
struct SectionPlan {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::uint32_t virtualSize;
  std::uint32_t characteristics;
};

}  // namespace

// A `virtualSize` below the byte count is raised to it; a larger one leaves a tail that takes no
// file space. A second call replaces the first.
PeBuilder& PeBuilder::Data(std::vector<std::uint8_t> bytes, std::uint32_t virtualSize) {
  data_ = std::move(bytes);
  dataVirtualSize_ = std::max<std::uint32_t>(virtualSize, static_cast<std::uint32_t>(data_.size()));
  hasData_ = true;
  return *this;
}

PeBuilder& PeBuilder::Relocation(std::uint32_t rva, std::uint16_t type) {
  relocations_.push_back({rva, type});
  return *this;
}

PeBuilder& PeBuilder::Fixed() {
  fixed_ = true;
  return *this;
}

PeBuilder& PeBuilder::ImageBase(std::uint64_t base) {
  imageBase_ = base;
  return *this;
}

// Empty code counts as one byte, as in Build(), so the data never lands on the code's own address.
std::uint32_t PeBuilder::DataRva() const {
  return Align(kCodeRva + std::max<std::uint32_t>(static_cast<std::uint32_t>(code_.size()), 1), kSectionAlignment);
}

std::vector<std::uint8_t> PeBuilder::Build() const {
  std::vector<SectionPlan> plans;
  plans.push_back({".text", code_, std::max<std::uint32_t>(static_cast<std::uint32_t>(code_.size()), 1),
                   pe::kSectionCode | pe::kSectionExecute | pe::kSectionRead});
  if (hasData_) {
    plans.push_back({".data", data_, std::max<std::uint32_t>(dataVirtualSize_, 1),
                     pe::kSectionInitializedData | pe::kSectionRead | pe::kSectionWrite});
  }
  std::vector<Relocated> relocations = relocations_;
  // A do-nothing entry gives the image a .reloc section even with nothing to relocate. Fixed()
  // suppresses only this entry; relocations added explicitly are still written.
  if (relocations.empty() && !fixed_) {
    relocations.push_back({kCodeRva, pe::kRelocationAbsolute});
  }
  if (!relocations.empty()) {
    std::map<std::uint32_t, std::vector<std::uint16_t>> pages;
    for (const Relocated& r : relocations) {
      // Type in the top four bits, page offset in the low twelve: type 10 at 0x2008 goes to page
      // 0x2000 as 0xA008.
      pages[r.rva & ~0xFFFu].push_back(static_cast<std::uint16_t>(r.type << 12 | (r.rva & 0xFFF)));
    }
    std::vector<std::uint8_t> blocks;
    for (auto& [page, entries] : pages) {
      if (entries.size() % 2 != 0) {
        entries.push_back(pe::kRelocationAbsolute << 12);  // blocks end on a 32-bit boundary
      }
      // Built after the padding, because the block size must count the padding entry too.
      pe::BaseRelocationBlock block{page, static_cast<std::uint32_t>(sizeof block + entries.size() * 2)};
      const auto* raw = reinterpret_cast<const std::uint8_t*>(&block);
      blocks.insert(blocks.end(), raw, raw + sizeof block);
      for (std::uint16_t entry : entries) {
        blocks.push_back(static_cast<std::uint8_t>(entry));
        blocks.push_back(static_cast<std::uint8_t>(entry >> 8));
      }
    }
    plans.push_back({".reloc", blocks, static_cast<std::uint32_t>(blocks.size()),
                     pe::kSectionInitializedData | pe::kSectionRead | pe::kSectionDiscardable});
  }

  // The offset one past the last section header is the end of the headers, so every plan must
  // exist by now.
  const auto sizeOfHeaders = Align(SectionHeaderAt(static_cast<unsigned>(plans.size())), kFileAlignment);
  std::vector<pe::SectionHeader> headers;
  std::uint32_t rva = kCodeRva;
  std::uint32_t fileAt = sizeOfHeaders;
  for (const SectionPlan& plan : plans) {
    pe::SectionHeader header{};
    std::memcpy(header.Name, plan.name, std::min<std::size_t>(std::strlen(plan.name), sizeof header.Name));
    header.VirtualSize = plan.virtualSize;
    header.VirtualAddress = rva;
    header.SizeOfRawData = Align(static_cast<std::uint32_t>(plan.bytes.size()), kFileAlignment);
    // A section without file bytes gets no file position and does not advance `fileAt`.
    header.PointerToRawData = header.SizeOfRawData != 0 ? fileAt : 0;
    header.Characteristics = plan.characteristics;
    headers.push_back(header);
    fileAt += header.SizeOfRawData;
    rva = Align(rva + plan.virtualSize, kSectionAlignment);
  }

  std::vector<std::uint8_t> image(fileAt, 0);
  pe::DosHeader dos{};
  dos.Magic = pe::kDosMagic;
  dos.PeOffset = kPeOffset;
  Poke(image, 0, dos);
  Poke(image, kPeOffset, pe::kPeSignature);
  pe::FileHeader file{};
  file.Machine = pe::kMachineX64;
  file.NumberOfSections = static_cast<std::uint16_t>(plans.size());
  file.SizeOfOptionalHeader = sizeof(pe::OptionalHeader64) + pe::kDirectoryCount * sizeof(pe::DataDirectory);
  file.Characteristics = pe::kFileExecutableImage | 0x0020;  // large-address aware, as lld-link marks it
  Poke(image, kFileHeaderAt, file);
  pe::OptionalHeader64 optional{};
  optional.Magic = pe::kPe32PlusMagic;
  optional.SizeOfCode = headers[0].SizeOfRawData;
  optional.AddressOfEntryPoint = kCodeRva;
  optional.BaseOfCode = kCodeRva;
  optional.ImageBase = imageBase_;
  optional.SectionAlignment = kSectionAlignment;
  optional.FileAlignment = kFileAlignment;
  // After the loop `rva` is the aligned end of the last section, which is the size of the whole
  // mapped image.
  optional.SizeOfImage = rva;
  optional.SizeOfHeaders = sizeOfHeaders;
  optional.Subsystem = pe::kSubsystemEfiBootServiceDriver;
  optional.NumberOfRvaAndSizes = pe::kDirectoryCount;
  Poke(image, kOptionalHeaderAt, optional);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    Poke(image, SectionHeaderAt(static_cast<unsigned>(i)), headers[i]);
    std::copy(plans[i].bytes.begin(), plans[i].bytes.end(), image.begin() + headers[i].PointerToRawData);
  }
  if (!relocations.empty()) {
    // .reloc is planned last, hence back(). The directory takes the unpadded size, so a reader
    // does not take the file padding for more blocks.
    const pe::SectionHeader& reloc = headers.back();
    Poke(image, DirectoryAt(pe::kBaseRelocationDirectory), pe::DataDirectory{reloc.VirtualAddress, reloc.VirtualSize});
  }
  return image;
}

}  // namespace sim
