// The host image loader: a file the dynamic loader would fault on is refused before it is
// mapped, and a copy handed out again starts as a fresh load would.
#include <gtest/gtest.h>
#include <elf.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "PlatformPkg/PlatformPciDxe/ScanWorld.h"
#include "support/ImageFixture.h"
#include "support/ScratchDirectory.h"
#include "sim/image/HostImage.h"
#include "sim/rom/OptionRomBuilder.h"

namespace {

std::vector<std::uint8_t> ShippedHostImage() {
  std::ifstream in(PCISIM_DEFAULT_HOST_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Elf64_Ehdr& Header(std::vector<std::uint8_t>& f) { return *reinterpret_cast<Elf64_Ehdr*>(f.data()); }
Elf64_Phdr& Program(std::vector<std::uint8_t>& f, unsigned type) {
  auto* ph = reinterpret_cast<Elf64_Phdr*>(f.data() + Header(f).e_phoff);
  for (unsigned i = 0; i < Header(f).e_phnum; ++i) {
    if (ph[i].p_type == type) return ph[i];
  }
  throw std::runtime_error("no such program header");
}
std::uint64_t LoadEnd(std::vector<std::uint8_t>& f) {
  std::uint64_t end = 0;
  auto* ph = reinterpret_cast<Elf64_Phdr*>(f.data() + Header(f).e_phoff);
  for (unsigned i = 0; i < Header(f).e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD) end = std::max(end, ph[i].p_offset + ph[i].p_filesz);
  }
  return end;
}
// The first relocation of the dynamic section's DT_RELA table.
Elf64_Rela& FirstRelocation(std::vector<std::uint8_t>& f) {
  auto& dynamic = Program(f, PT_DYNAMIC);
  auto* entry = reinterpret_cast<Elf64_Dyn*>(f.data() + dynamic.p_offset);
  for (; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_RELA) {
      // The table lies in the first segment, where file offsets equal addresses.
      return *reinterpret_cast<Elf64_Rela*>(f.data() + entry->d_un.d_ptr);
    }
  }
  throw std::runtime_error("no DT_RELA");
}

// The dynamic section where the loader reads it (in the shipped file, where its offset says).
Elf64_Dyn* Dynamic(std::vector<std::uint8_t>& f) {
  return reinterpret_cast<Elf64_Dyn*>(f.data() + Program(f, PT_DYNAMIC).p_offset);
}

Elf64_Dyn& DynamicEntry(Elf64_Dyn* entries, std::int64_t tag) {
  for (; entries->d_tag != DT_NULL; ++entries) {
    if (entries->d_tag == tag) return *entries;
  }
  throw std::runtime_error("no such dynamic entry");
}

// Every DT_NULL of the dynamic section made an entry the loader passes over.
void Unterminated(std::vector<std::uint8_t>& f) {
  Elf64_Dyn* entries = Dynamic(f);
  for (std::size_t i = 0; i < Program(f, PT_DYNAMIC).p_filesz / sizeof(Elf64_Dyn); ++i) {
    if (entries[i].d_tag == DT_NULL) entries[i].d_tag = DT_DEBUG;
  }
}

struct Damage {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> apply;
  const char* why;  // a fragment of the reason
};

TEST(HostImageFile, DamageTheLoaderWouldFaultOnIsNamedBeforeMapping) {
  const std::vector<std::uint8_t> shipped = ShippedHostImage();
  ASSERT_GT(shipped.size(), 4096u);
  EXPECT_EQ(sim::WhyNotLoadableElf(shipped), std::nullopt);
  const Damage cases[] = {
      {"cut to 40 bytes", [](auto& f) { f.resize(40); }, "shorter than an ELF header"},
      {"cut to 1000 bytes", [](auto& f) { f.resize(1000); }, "runs past the end of the 1000-byte file"},
      {"cut inside the last segment", [](auto& f) { f.resize(LoadEnd(f) - 1); }, "runs past the end"},
      {"no signature", [](auto& f) { f[1] = 'X'; }, "no ELF signature"},
      {"32-bit class", [](auto& f) { f[EI_CLASS] = ELFCLASS32; }, "not a 64-bit little-endian x86-64"},
      {"an executable", [](auto& f) { Header(f).e_type = ET_EXEC; }, "not a shared object"},
      {"program headers beyond the end", [](auto& f) { Header(f).e_phoff = f.size() - 8; }, "program headers"},
      {"segment larger in file than in memory",
       [](auto& f) { Program(f, PT_LOAD).p_filesz = Program(f, PT_LOAD).p_memsz + 1; }, "inconsistent sizes"},
      {"relocation outside the image", [](auto& f) { FirstRelocation(f).r_offset = 0x7fff0000; },
       "outside the image"},
      {"dynamic section's address outside the segments", [](auto& f) { Program(f, PT_DYNAMIC).p_vaddr = 0x7fff0000; },
       "dynamic section (0x7fff0000"},
      {"dynamic entry naming bytes outside the segments",
       [](auto& f) { DynamicEntry(Dynamic(f), DT_STRTAB).d_un.d_ptr = 0x7fff0000; }, "outside the file's segments"},
      {"dynamic section without its ending entry", Unterminated, "no DT_NULL"},
  };
  for (const Damage& c : cases) {
    std::vector<std::uint8_t> file = shipped;
    c.apply(file);
    std::optional<std::string> why = sim::WhyNotLoadableElf(file);
    ASSERT_TRUE(why.has_value()) << c.name;
    EXPECT_NE(why->find(c.why), std::string::npos) << c.name << ": " << *why;
  }
}

// Gives the file a copy of its dynamic section past everything else, named by PT_DYNAMIC's
// offset (its address still names the original); returns the copy's entries.
Elf64_Dyn* MoveDynamicToTheEnd(std::vector<std::uint8_t>& f) {
  const Elf64_Phdr dynamic = Program(f, PT_DYNAMIC);
  const std::size_t at = f.size();
  f.insert(f.end(), f.begin() + static_cast<std::ptrdiff_t>(dynamic.p_offset),
           f.begin() + static_cast<std::ptrdiff_t>(dynamic.p_offset + dynamic.p_filesz));
  Program(f, PT_DYNAMIC).p_offset = at;
  return reinterpret_cast<Elf64_Dyn*>(f.data() + at);
}

class HostImageCopies : public test::ImageFixture {};

// The loader reads of a file only the headers, the loaded segments, a dynamic section outside
// them and the section table with its names; a file on disk is judged as its whole bytes are.
TEST_F(HostImageCopies, AFileOnDiskIsJudgedAsItsWholeBytesAre) {
  const std::vector<std::uint8_t> shipped = ShippedHostImage();
  test::ScratchDirectory scratch;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> apply;
    bool loads;
  };
  const Case cases[] = {
      {"cut to 40 bytes", [](auto& f) { f.resize(40); }, false},
      {"cut inside the last segment", [](auto& f) { f.resize(LoadEnd(f) - 1); }, false},
      {"debug information and section table cut off", [](auto& f) { f.resize(LoadEnd(f) + 16); }, true},
      {"program headers beyond the end", [](auto& f) { Header(f).e_phoff = f.size() - 8; }, false},
      {"relocation outside the image", [](auto& f) { FirstRelocation(f).r_offset = 0x7fff0000; }, false},
      {"dynamic section's offset past the segments", [](auto& f) { MoveDynamicToTheEnd(f); }, true},
      // The loader reads the dynamic section at its address: a copy at the offset is not read.
      {"damaged copy of the dynamic section at its offset",
       [](auto& f) { DynamicEntry(MoveDynamicToTheEnd(f), DT_STRTAB).d_un.d_ptr = 0x7fff0000; }, true},
      {"dynamic entry naming bytes outside the segments",
       [](auto& f) { DynamicEntry(Dynamic(f), DT_STRTAB).d_un.d_ptr = 0x7fff0000; }, false},
      {"section table past the end", [](auto& f) { Header(f).e_shoff = f.size() - 1; }, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> file = shipped;
    c.apply(file);
    // A name of its own: the process keeps what it read of each file.
    const std::string path = (scratch / ("image" + std::to_string(index++) + ".so")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    const std::optional<std::string> why = sim::WhyNotLoadableElf(file);
    ASSERT_EQ(why.has_value(), !c.loads) << c.name << ": " << why.value_or("");
    std::string error;
    auto image = sim::HostImage::Load(platform(), path, error);
    if (c.loads) {
      EXPECT_NE(image, nullptr) << c.name << ": " << error;
    } else {
      EXPECT_EQ(image, nullptr) << c.name;
      EXPECT_EQ(error, "not a loadable image: '" + path + "': " + *why) << c.name;
    }
  }
}

TEST_F(HostImageCopies, ACopyHandedOutAgainStartsWithTheGlobalsOfAFreshLoad) {
  const sim::HostImageCopyCounts before = sim::CountHostImageCopies();
  std::string error;
  EFI_SYSTEM_TABLE** firstTable = nullptr;
  {
    auto first = sim::HostImage::Load(platform(), PCISIM_DEFAULT_HOST_IMAGE, error);
    ASSERT_NE(first, nullptr) << error;
    ASSERT_EQ(first->Start(), EFI_SUCCESS);
    firstTable = first->Symbol<EFI_SYSTEM_TABLE*>("mSystemTable");
    ASSERT_EQ(*firstTable, platform().SystemTable());
  }
  auto again = sim::HostImage::Load(platform(), PCISIM_DEFAULT_HOST_IMAGE, error);
  ASSERT_NE(again, nullptr) << error;
  EXPECT_EQ(again->Symbol<EFI_SYSTEM_TABLE*>("mSystemTable"), firstTable) << "the free copy is taken again";
  EXPECT_EQ(*again->Symbol<EFI_SYSTEM_TABLE*>("mSystemTable"), nullptr);
  EXPECT_EQ(again->Start(), EFI_SUCCESS);
  EXPECT_LE(sim::CountHostImageCopies().mapped, before.mapped + 1) << "one copy serves both loads";
}

TEST_F(HostImageCopies, AChangedFileGetsACopyOfItsOwn) {
  test::ScratchDirectory scratch;
  const std::filesystem::path image = scratch.path() / "PlatformPciDxe.so";
  std::filesystem::copy_file(PCISIM_DEFAULT_HOST_IMAGE, image);
  std::string error;
  void* firstEntry = nullptr;
  {
    auto first = sim::HostImage::Load(platform(), image.string(), error);
    ASSERT_NE(first, nullptr) << error;
    firstEntry = first->RawSymbol("_ModuleEntryPoint");
  }
  std::filesystem::last_write_time(image, std::filesystem::last_write_time(image) + std::chrono::seconds(5));
  const std::uint64_t mapped = sim::CountHostImageCopies().mapped;
  auto second = sim::HostImage::Load(platform(), image.string(), error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_EQ(sim::CountHostImageCopies().mapped, mapped + 1);
  EXPECT_NE(second->RawSymbol("_ModuleEntryPoint"), firstEntry);
}

// The protection the process has at `address`, as /proc/self/maps shows it; -1 if unmapped.
int MappedProtection(std::uint64_t address) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return -1;
  char line[512];
  int found = -1;
  while (found < 0 && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long low = 0, high = 0;
    char perms[5] = {};
    if (std::sscanf(line, "%lx-%lx %4s", &low, &high, perms) == 3 && address >= low && address < high) {
      found = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) | (perms[2] == 'x' ? PROT_EXEC : 0);
    }
  }
  std::fclose(maps);
  return found;
}

// The fuzzing engine's coverage counters (sections named "__sancov...") are its own: a copy
// handed out again keeps what they hold. The loader finds them from the section table and its
// names, which lie past the loaded segments.
TEST_F(HostImageCopies, ACopyHandedOutAgainKeepsWhatTheCoverageCountersHold) {
  std::uint64_t global = 0;  // mSystemTable's image offset
  std::string error;
  {
    auto image = sim::HostImage::Load(platform(), PCISIM_DEFAULT_HOST_IMAGE, error);
    ASSERT_NE(image, nullptr) << error;
    global = reinterpret_cast<std::uint64_t>(image->RawSymbol("mSystemTable")) - image->LoadAddress();
  }
  std::vector<std::uint8_t> file = ShippedHostImage();
  // A section the loader does not load, renamed and placed over the global.
  auto* sections = reinterpret_cast<Elf64_Shdr*>(file.data() + Header(file).e_shoff);
  const Elf64_Shdr& names = sections[Header(file).e_shstrndx];
  Elf64_Shdr* renamed = nullptr;
  for (unsigned i = 0; i < Header(file).e_shnum && renamed == nullptr; ++i) {
    const char* name = reinterpret_cast<const char*>(file.data() + names.sh_offset + sections[i].sh_name);
    if ((sections[i].sh_flags & SHF_ALLOC) == 0 && std::strlen(name) >= 8) renamed = &sections[i];
  }
  ASSERT_NE(renamed, nullptr);
  ASSERT_GT(names.sh_offset, LoadEnd(file));
  std::memcpy(file.data() + names.sh_offset + renamed->sh_name, "__sancov", 8);
  renamed->sh_addr = global;
  renamed->sh_size = sizeof(void*);
  test::ScratchDirectory scratch;
  const std::string path = (scratch / "counted.so").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  EFI_SYSTEM_TABLE** table = nullptr;
  {
    auto first = sim::HostImage::Load(platform(), path, error);
    ASSERT_NE(first, nullptr) << error;
    ASSERT_EQ(first->Start(), EFI_SUCCESS);
    table = first->Symbol<EFI_SYSTEM_TABLE*>("mSystemTable");
  }
  auto again = sim::HostImage::Load(platform(), path, error);
  ASSERT_NE(again, nullptr) << error;
  ASSERT_EQ(again->Symbol<EFI_SYSTEM_TABLE*>("mSystemTable"), table) << "the free copy is taken again";
  EXPECT_EQ(*table, platform().SystemTable());
}

// While an image's code runs natively the signal handler runs on a stack of its own with a
// page without access below it: a handler overflowing it faults instead of writing into what
// lies below.
TEST_F(HostImageCopies, TheHandlersStackHasAPageWithoutAccessBelowIt) {
  std::string error;
  auto image = sim::HostImage::Load(platform(), PCISIM_DEFAULT_HOST_IMAGE, error);
  ASSERT_NE(image, nullptr) << error;
  stack_t stack{};
  ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
  ASSERT_EQ(stack.ss_flags & SS_DISABLE, 0);
  const auto low = reinterpret_cast<std::uint64_t>(stack.ss_sp);
  EXPECT_EQ(MappedProtection(low), PROT_READ | PROT_WRITE);
  EXPECT_EQ(MappedProtection(low + stack.ss_size - 1), PROT_READ | PROT_WRITE);
  EXPECT_EQ(MappedProtection(low - 1), PROT_NONE);
}

// What one scan world shows: the entry's status and the protocols installed after it, and, as
// the option ROM fuzz target records them, every answer's status, place and bytes and what the
// platform has left allocated.
struct ScanOutcome {
  EFI_STATUS entry = EFI_NOT_STARTED;
  std::size_t installed = 0;
  std::vector<EFI_STATUS> statuses;
  std::vector<std::uint64_t> offsets;  // answers' addresses, from the start of platform memory
  std::vector<std::vector<std::uint8_t>> roms;
  std::size_t livePools = 0;
  std::uint64_t poolBytes = 0;
  bool operator==(const ScanOutcome&) const = default;
};

// A platform of its own with `rom` in one file and a display device 1002:`extraDevice`, the
// image loaded and started in it, and GetPciRom asked twice for the GPU and for that device.
ScanOutcome ScanAlone(const optrom::Bytes& rom, EFI_GUID file, std::uint16_t extraDevice) {
  const sim::PciFunctionConfig extra{
      .name = "extra", .bus = 0x30, .vendorId = 0x1002, .deviceId = extraDevice, .classBase = 0x03};
  optrom::ScanWorld world({optrom::VolumeOf({{file, rom}})}, optrom::SetupBothFiles(), {extra});
  ScanOutcome outcome;
  outcome.entry = world.entryStatus;
  outcome.installed = world.platform().handles().Installed().size();
  for (int round = 0; round < 2; ++round) {
    for (std::uint16_t device : {std::uint16_t{0x1636}, extraDevice}) {
      VOID* image = nullptr;
      UINTN size = 0;
      outcome.statuses.push_back(world.GetPciRom(world.DeviceHandle(0x1002, device), &image, &size));
      if (outcome.statuses.back() != EFI_SUCCESS) continue;
      outcome.offsets.push_back(reinterpret_cast<std::uint64_t>(image) - world.platform().ram().Base());
      const auto* bytes = static_cast<const std::uint8_t*>(image);
      outcome.roms.emplace_back(bytes, bytes + size);
    }
  }
  EXPECT_TRUE(world.platform().faults().Empty());
  outcome.livePools = world.platform().memory().LivePoolCount();
  outcome.poolBytes = world.platform().memory().BytesInUse(EfiBootServicesData);
  return outcome;
}

// A platform and image copy that follow others answer as they did on their own: the image
// copy handed out again, the platform memory range taken again, the watchdog timer and the
// images' stack kept show nothing of the scans before. Each case's scan runs first, then after
// each of the others in turn; its outcome must stay what it was.
TEST_F(HostImageCopies, AScanAfterOthersAnswersAsItDidAlone) {
  using sim::RomCodeType;
  struct Case {
    const char* name;
    optrom::Bytes rom;
    EFI_GUID file;
    std::uint16_t extraDevice;
  };
  auto legacy = [](std::uint16_t device) {
    return sim::BuildOptionRom(sim::RomImageSpec{.codeType = RomCodeType::Legacy, .vendorId = 0x1002,
                                                 .deviceId = device, .revision = 0, .classBase = 0x03,
                                                 .checksumOffset = 0x21});
  };
  const Case cases[] = {
      {"legacy display image rewritten for the GPU", legacy(0x5159), optrom::kFirstOptionRomFile, 0x5159},
      {"legacy image for the extra device only", legacy(0x6789), optrom::kSecondOptionRomFile, 0x6789},
      {"bytes that are no option ROM", optrom::Bytes(300, 0xA5), optrom::kFirstOptionRomFile, 0x4444},
  };
  std::vector<ScanOutcome> alone;
  for (const Case& c : cases) alone.push_back(ScanAlone(c.rom, c.file, c.extraDevice));
  EXPECT_NE(alone[0], alone[1]) << "the cases tell their scans apart";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (std::size_t before = 0; before < std::size(cases); ++before) {
      if (before == i) continue;
      SCOPED_TRACE(std::string(cases[i].name) + " after " + cases[before].name);
      (void)ScanAlone(cases[before].rom, cases[before].file, cases[before].extraDevice);
      EXPECT_EQ(ScanAlone(cases[i].rom, cases[i].file, cases[i].extraDevice), alone[i]);
    }
  }
}

// The protections worked out from the program headers are those the loader left on every page
// of a loaded copy: code executable, constants and relocated pointers read-only, globals
// writable. They are what an SMM copy is put back to while SMRAM is open.
TEST_F(HostImageCopies, ProtectionsFromTheProgramHeadersAreThoseOfTheLoadedPages) {
  const std::vector<std::uint8_t> file = ShippedHostImage();
  const std::vector<sim::LoadedPages> pages = sim::LoadedPageProtections(file);
  ASSERT_FALSE(pages.empty());
  std::string error;
  auto image = sim::HostImage::Load(platform(), PCISIM_DEFAULT_HOST_IMAGE, error);
  ASSERT_NE(image, nullptr) << error;
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  int seen = 0;  // which kinds of page the image has
  for (const sim::LoadedPages& p : pages) {
    for (std::uint64_t at = p.begin; at < p.end; at += page) {
      EXPECT_EQ(MappedProtection(image->LoadAddress() + at), p.protection) << "image page +0x" << std::hex << at;
    }
    seen |= 1 << p.protection;
  }
  EXPECT_NE(seen & (1 << (PROT_READ | PROT_EXEC)), 0) << "code";
  EXPECT_NE(seen & (1 << PROT_READ), 0) << "constants and RELRO";
  EXPECT_NE(seen & (1 << (PROT_READ | PROT_WRITE)), 0) << "globals";
  // The globals and the code lie on pages of their kind.
  auto protectionOf = [&](const void* address) {
    const std::uint64_t offset = reinterpret_cast<std::uint64_t>(address) - image->LoadAddress();
    for (const sim::LoadedPages& p : pages) {
      if (offset >= p.begin && offset < p.end) return p.protection;
    }
    return -1;
  };
  EXPECT_EQ(protectionOf(image->RawSymbol("_ModuleEntryPoint")), PROT_READ | PROT_EXEC);
  EXPECT_EQ(protectionOf(image->RawSymbol("mSystemTable")), PROT_READ | PROT_WRITE);
}

// A segment sharing a page with the one before it gives that page its own protection, and a
// RELRO range makes read-only only the whole pages it starts on up to the one its end lies in.
TEST(HostImageFile, ProtectionsFollowTheLoadersOrderAndRelroRounding) {
  std::vector<std::uint8_t> file = ShippedHostImage();
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  auto* ph = reinterpret_cast<Elf64_Phdr*>(file.data() + Header(file).e_phoff);
  Elf64_Phdr* data = nullptr;
  Elf64_Phdr* relro = nullptr;
  for (unsigned i = 0; i < Header(file).e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD && (ph[i].p_flags & PF_W) != 0) data = &ph[i];
    if (ph[i].p_type == PT_GNU_RELRO) relro = &ph[i];
  }
  ASSERT_NE(data, nullptr);
  ASSERT_NE(relro, nullptr);
  auto at = [](const std::vector<sim::LoadedPages>& pages, std::uint64_t offset) {
    for (const sim::LoadedPages& p : pages) {
      if (offset >= p.begin && offset < p.end) return p.protection;
    }
    return -1;
  };
  // RELRO ending one byte into a page leaves that page writable.
  const std::uint64_t start = data->p_vaddr & ~(page - 1);
  relro->p_vaddr = start;
  relro->p_memsz = page + 1;
  data->p_memsz = std::max<std::uint64_t>(data->p_memsz, 3 * page);
  std::vector<sim::LoadedPages> pages = sim::LoadedPageProtections(file);
  EXPECT_EQ(at(pages, start), PROT_READ);
  EXPECT_EQ(at(pages, start + page), PROT_READ | PROT_WRITE);
  // The writable segment moved to start inside the code's last page: that page is writable.
  Elf64_Phdr* code = nullptr;
  for (unsigned i = 0; i < Header(file).e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD && (ph[i].p_flags & PF_X) != 0) code = &ph[i];
  }
  ASSERT_NE(code, nullptr);
  relro->p_memsz = 0;
  const std::uint64_t codeLast = (code->p_vaddr + code->p_memsz - 1) & ~(page - 1);
  data->p_vaddr = code->p_vaddr + code->p_memsz - 1;
  pages = sim::LoadedPageProtections(file);
  EXPECT_EQ(at(pages, codeLast), PROT_READ | PROT_WRITE);
  EXPECT_EQ(at(pages, code->p_vaddr), PROT_READ | PROT_EXEC);
}

}  // namespace
