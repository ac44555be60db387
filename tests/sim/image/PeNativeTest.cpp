// Small PE32+ images run natively in the platform: their port, MSR and MMIO instructions
// reach the chipset, the debugger probe after a port write is seen, a halt and a fault end
// the start with the boot's exception, and the loader maps, relocates and describes them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/ScratchDirectory.h"
#include "support/ImageFixture.h"
#include "Protocol/LoadedImage.h"
#include "sim/base/BootHalted.h"
#include "sim/Platform.h"
#include "sim/image/NativeExecution.h"
#include "support/MachineCode.h"
#include "support/PeBuilder.h"
#include "sim/image/PeImage.h"
#include "sim/scenario/BootSession.h"

namespace {

using test::Bytes;
using test::Code;
using test::Imm32;
using test::MovRax;
using sim::PeBuilder;

// Assembles tiny x64 programs byte by byte, wraps them in a PE file, loads that into a simulated
// platform and runs it on the real processor. Instructions the simulator answers are judged by the
// value the program returns in RAX and by what the chipset logged. Programs that must not finish
// are judged by the exception that leaves Start and by the platform's fault log. The fixture owns
// one platform and the images loaded into it, and later tests cover the loader's mapping,
// relocation and clean-up.
Bytes MovEax(std::uint32_t value) { return Code({{0xB8}, Imm32(value)}); }
Bytes MovEcx(std::uint32_t value) { return Code({{0xB9}, Imm32(value)}); }
// The 0x66 prefix makes this a 16-bit move with the low byte first: port 0x2E8 becomes 66 BA E8
// 02.
Bytes MovDx(std::uint16_t port) { return {0x66, 0xBA, static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8)}; }
const Bytes kRet = {0xC3};
const Bytes kXorEaxEax = {0x31, 0xC0};
// The debugger probe as HaltWithCode makes it: SI cleared, the leaf in EAX, 2 in EBX, the
// code in ECX; returns SI. RBX and RSI are the caller's.
Bytes Probe(std::uint32_t code) {
  // The bytes 53 56 push RBX and RSI, and 5E 5B pop them in reverse order. SI is copied to EAX by
  // 0F B7 C6 before RSI is restored, or the answer would be lost. There is no ret, so callers can
  // put the probe in the middle of a longer program and must end it themselves.
  return Code({{0x53, 0x56, 0x31, 0xF6}, MovEax(0xBACCD00B), {0xBB}, Imm32(2), MovEcx(code),
               {0x0F, 0xA2, 0x0F, 0xB7, 0xC6, 0x5E, 0x5B}});
}

class PeNative : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_NATIVE();
  }

  // The platform is built on first use from the board as it stands then. A test that changes board
  // therefore does so before its first call to platform(), Load() or Run().
  sim::Platform& platform() {
    if (!platform_) {
      platform_ = std::make_unique<sim::Platform>(board);
    }
    return *platform_;
  }

  // Throws on a refused image because it has to return a reference, which a fatal gtest assertion
  // cannot do. The image is held by pointer in images_, so earlier references stay valid when the
  // vector grows.
  sim::PeImage& Load(const PeBuilder& builder) {
    std::string error;
    auto image = sim::PeImage::LoadBytes(platform(), builder.Build(), "test.efi", error);
    if (!image) {
      throw test::ImageMissing("the test image does not load: " + error);
    }
    images_.push_back(std::move(image));
    return *images_.back();
  }

  // Loads `code` as the entry point and runs it; returns RAX.
  std::uint64_t Run(const Bytes& code) { return Load(PeBuilder(code)).Start(true); }

  // Copies the log entries made after mark, which is the log's size taken before the run. Anything
  // logged earlier is left out.
  std::vector<sim::PortAccess> PortsSince(std::size_t mark) {
    const auto& log = platform().chipset().PortLog();
    return {log.begin() + static_cast<std::ptrdiff_t>(mark), log.end()};
  }

  sim::Board board = sim::DefaultBoard();

 private:
  std::vector<std::unique_ptr<sim::PeImage>> images_;
  std::unique_ptr<sim::Platform> platform_;
};

// One program, the RAX it must return, and the single port access it must leave in the log. The
// access lists write, port, width and value in that order.
struct PortCase {
  const char* name;
  Bytes code;
  std::uint64_t rax;
  sim::PortAccess access;
};

// The bytes differ from one another, so a write to too few or too many bytes of RAX shows. AL is
// 0xEF, AX is 0xBEEF and EAX is 0xDEADBEEF.
constexpr std::uint64_t kFill = 0x11223344DEADBEEF;

// The ports read here return all ones. As on any x64 processor, an 8-bit or 16-bit result leaves
// the rest of RAX alone, while a 32-bit one clears the upper half: from kFill, reading AL gives
// 0x11223344DEADBEFF and reading EAX gives 0xFFFFFFFF. Writes must leave RAX at kFill.
const PortCase kPortCases[] = {
    {"InAlImmediateKeepsTheRestOfRax", Code({MovRax(kFill), {0xE4, 0x61}, kRet}), 0x11223344DEADBEFF,
     {false, 0x61, 1, 0xFF}},
    {"InAxImmediate", Code({MovRax(kFill), {0x66, 0xE5, 0x62}, kRet}), 0x11223344DEADFFFF, {false, 0x62, 2, 0xFFFF}},
    {"InEaxImmediateClearsTheUpperHalf", Code({MovRax(kFill), {0xE5, 0x60}, kRet}), 0xFFFFFFFF,
     {false, 0x60, 4, 0xFFFFFFFF}},
    {"InAlDx", Code({MovDx(0x2E8), MovRax(kFill), {0xEC}, kRet}), 0x11223344DEADBEFF, {false, 0x2E8, 1, 0xFF}},
    {"InAxDx", Code({MovDx(0x2E8), MovRax(kFill), {0x66, 0xED}, kRet}), 0x11223344DEADFFFF,
     {false, 0x2E8, 2, 0xFFFF}},
    {"InEaxDx", Code({MovDx(0x2E8), MovRax(kFill), {0xED}, kRet}), 0xFFFFFFFF, {false, 0x2E8, 4, 0xFFFFFFFF}},
    {"OutImmediateAl", Code({MovRax(kFill), {0xE6, 0x80}, kRet}), kFill, {true, 0x80, 1, 0xEF}},
    {"OutImmediateAx", Code({MovRax(kFill), {0x66, 0xE7, 0x80}, kRet}), kFill, {true, 0x80, 2, 0xBEEF}},
    {"OutImmediateEax", Code({MovRax(kFill), {0xE7, 0x80}, kRet}), kFill, {true, 0x80, 4, 0xDEADBEEF}},
    {"OutDxAl", Code({MovDx(0xE0), MovRax(kFill), {0xEE}, kRet}), kFill, {true, 0xE0, 1, 0xEF}},
    {"OutDxAx", Code({MovDx(0xE0), MovRax(kFill), {0x66, 0xEF}, kRet}), kFill, {true, 0xE0, 2, 0xBEEF}},
    {"OutDxEax", Code({MovDx(0x408), MovRax(kFill), {0xEF}, kRet}), kFill, {true, 0x408, 4, 0xDEADBEEF}},
};

class PeNativePorts : public PeNative, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PeNativePorts, ReachTheChipsetWithPortWidthAndValueAndResumeAfterTheInstruction) {
  const PortCase& c = GetParam();
  const std::size_t mark = platform().chipset().PortLog().size();
  // The value comes back through the ret behind the port instruction, so a match also shows that
  // execution went on at the right byte.
  EXPECT_EQ(Run(c.code), c.rax);
  auto seen = PortsSince(mark);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].write, c.access.write);
  EXPECT_EQ(seen[0].port, c.access.port);
  EXPECT_EQ(seen[0].width, c.access.width);
  EXPECT_EQ(seen[0].value, c.access.value);
  // The text after the check is evaluated only when it fails, so front() is not called on an empty
  // log.
  EXPECT_TRUE(platform().faults().Empty()) << platform().faults().All().front().detail;
}

INSTANTIATE_TEST_SUITE_P(Table, PeNativePorts, ::testing::ValuesIn(kPortCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeNative, PostCodeWritesShowOnThePostCodeTrail) {
  // The first write is 32 bits wide and the second 8 bits wide; both have to reach the same trail,
  // in program order.
  Run(Code({MovEax(0xA0706), {0xE7, 0x80}, MovEax(0x5A), {0xE6, 0x80}, kXorEaxEax, kRet}));
  EXPECT_EQ(platform().chipset().PostCodes(), (std::vector<std::uint32_t>{0xA0706, 0x5A}));
}

TEST_F(PeNative, RdmsrReadsTheBoardsMsrIntoEdxEax) {
  // rdmsr; shl rdx, 32; or rax, rdx; ret
  const Bytes readMsr = {0x0F, 0x32, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0, 0xC3};
  // Set before the first Run(), which builds the platform from this board. The halves differ so
  // that a swap would show: EDX gets 0x12345678 and EAX gets 0xE0000021, and the program joins
  // them again.
  board.msrs[0xC0010058] = 0x12345678E0000021;
  EXPECT_EQ(Run(Code({MovRax(kFill), MovEcx(0xC0010058), readMsr})), 0x12345678E0000021u);
  EXPECT_EQ(platform().chipset().MsrReads().back(), 0xC0010058u);

  // A register the board lacks raises #GP on hardware: the chipset records it, as for the host image.
  EXPECT_EQ(Run(Code({MovRax(kFill), MovEcx(0xC0011234), readMsr})), 0u);
  // The unknown register has read as 0 and the program has returned normally, so the fault is
  // recorded without ending the start.
  ASSERT_FALSE(platform().faults().Empty());
  EXPECT_EQ(platform().faults().All().back().kind, "unknown-msr");
}

TEST_F(PeNative, StrapRegisterLoadsAreAnsweredByTheLiveChipset) {
  const Bytes loadEax = Code({MovEcx(0xFED8174C), {0x8B, 0x01}, kRet});  // mov eax, [rcx]
  EXPECT_EQ(Run(loadEax), board.mmio.at(0xFED8174C));
  // The same program runs again after the register changes, so a value remembered from the first
  // load would fail the next check.
  platform().chipset().SetMmio(0xFED8174C, 0x00000000);  // the strap pins change under the driver
  EXPECT_EQ(Run(loadEax), 0u);
  // mov r8d, [rcx + 0xE30] (0xFED8157C); mov eax, r8d
  EXPECT_EQ(Run(Code({MovRax(kFill), MovEcx(0xFED8174C - 0x1D0), {0x44, 0x8B, 0x81}, Imm32(0), {0x44, 0x89, 0xC0}, kRet})),
            board.mmio.at(0xFED8157C));
  // A register of the page nobody decodes reads all ones.
  EXPECT_EQ(Run(Code({MovEcx(0xFED81000), {0x8B, 0x01}, kRet})), 0xFFFFFFFFu);
  // The log keeps every load in order, repeats included. The third address is the base 0xFED8174C
  // - 0x1D0 with a displacement of 0, which is 0xFED8157C.
  EXPECT_EQ(platform().chipset().MmioReads(),
            (std::vector<std::uint64_t>{0xFED8174C, 0xFED8174C, 0xFED8157C, 0xFED81000}));
}

TEST_F(PeNative, DebuggerProbeAfterAPortWriteIsAnsweredByTheChipsetsDebugger) {
  // The port write comes directly before the probe; that is what sends the CPUID to the chipset
  // instead of the host processor.
  const Bytes halt = Code({MovEax(0xA0876), {0xE7, 0x80}, Probe(0xA0876), kRet});
  EXPECT_EQ(Run(halt), 0u) << "no debugger: SI stays 0";
  platform().chipset().SetDebuggerAttached(true);
  EXPECT_EQ(Run(halt), 1u);
  const auto& probes = platform().chipset().CpuidProbes();
  ASSERT_EQ(probes.size(), 2u);
  // The first run had no debugger and the second had one, so the SI answered equals the index: 0,
  // then 1.
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i].eax, 0xBACCD00Bu);
    EXPECT_EQ(probes[i].ebx, 2u);
    EXPECT_EQ(probes[i].ecx, 0xA0876u);
    EXPECT_EQ(probes[i].si, i);
  }
}

TEST_F(PeNative, CpuidAwayFromAPortWriteRunsOnTheHostProcessor) {
  platform().chipset().SetDebuggerAttached(true);
  // A debugger is attached, yet without a port write first the CPUID goes to the host, SI stays 0
  // and the chipset logs no probe.
  EXPECT_EQ(Run(Code({Probe(0xA0876), kRet})), 0u);
  EXPECT_TRUE(platform().chipset().CpuidProbes().empty());
}

TEST_F(PeNative, BackToBackTimerReadsStandForTheNativePollsBetweenThem) {
  // in eax, dx; mov ecx, eax; [out 0x80, al;] in eax, dx; sub eax, ecx; and eax, 0xFFFFFF
  const Bytes tail = {0xED, 0x29, 0xC8, 0x25, 0xFF, 0xFF, 0xFF, 0x00, 0xC3};
  // Nothing emulated lies between the two reads, so the second one adds the native poll ticks on
  // top of the usual step. The program subtracts the first reading from the second and keeps 24
  // bits, so a wrap of the counter does not matter.
  EXPECT_EQ(Run(Code({MovDx(0x408), {0xED, 0x89, 0xC1}, tail})),
            sim::kNativePollTicks + sim::Chipset::kTicksPerTimerRead);
  // The extra out to port 0x80 parts the two reads, and only the normal step of one read remains.
  EXPECT_EQ(Run(Code({MovDx(0x408), {0xED, 0x89, 0xC1, 0xE6, 0x80}, tail})), sim::Chipset::kTicksPerTimerRead);
}

TEST_F(PeNative, EntryPointGetsTheImageHandleAndTheSystemTable) {
  // EFI passes the first argument in RCX and the second in RDX. Each program simply returns one of
  // them.
  sim::PeImage& image = Load(PeBuilder({0x48, 0x89, 0xC8, 0xC3}));  // mov rax, rcx
  EXPECT_EQ(image.Start(true), reinterpret_cast<std::uint64_t>(image.Handle()));
  EXPECT_EQ(Run({0x48, 0x89, 0xD0, 0xC3}), reinterpret_cast<std::uint64_t>(platform().SystemTable()));  // mov rax, rdx
}

TEST_F(PeNative, StartRefusesWithoutPcdProtocolsUnlessTold) {
  // Must come before Load(), which builds the platform from the board.
  board.omit.insert("token_pcd");
  sim::PeImage& image = Load(PeBuilder(Code({kXorEaxEax, kRet})));
  EXPECT_EQ(image.Start(), EFI_NOT_READY);
  EXPECT_FALSE(image.Started());
  EXPECT_EQ(platform().faults().All().back().kind, "dispatch-dependency");
  // The refused start leaves the image unstarted, so the same image can still be started once the
  // dependency check is overridden.
  EXPECT_EQ(image.Start(true), EFI_SUCCESS);
}

// The halt recogniser's verdict, reached from an emulated port write, leaves the image's code.
TEST_F(PeNative, HaltShownByTheImageEndsTheStartWithBootHalted) {
  // With no rounds to wait for, the verdict falls no later than the write of 0x110000DE. If it did
  // not, the ud2 behind that write would end the start with ImageFault, which the handler below
  // does not catch.
  platform().haltRecogniser().SetRounds(0);
  const Bytes halt = Code({{0x66, 0xB8, 0xAD, 0xDE, 0x66, 0xE7, 0xE0},  // out 0xE0, ax = 0xDEAD
                           MovEax(0xA0711), {0xE7, 0x80}, Probe(0xA0711),
                           MovEax(0x110000DE), {0xE7, 0x80},  // the first value of the cycle
                           {0x0F, 0x0B}});                     // not reached
  sim::PeImage& image = Load(PeBuilder(halt));
  try {
    image.Start(true);
    FAIL() << "the start returned";
  } catch (const sim::BootHalted& halted) {
    // The reported code is the one shown on port 0x80 and given to the probe, neither the 0xDEAD
    // from port 0xE0 nor the cycle's value. The cycle is empty because no round was asked for.
    EXPECT_EQ(halted.code, 0xA0711u);
    EXPECT_TRUE(halted.cycle.empty());
  }
  EXPECT_TRUE(platform().faults().Empty());
  EXPECT_EQ(Run(Code({kXorEaxEax, kRet})), 0u) << "native code runs again after the halt";
}

// A program that must not finish, and the kind under which its fault is logged.
struct FaultCase {
  const char* name;
  Bytes code;
  const char* kind;
};

// Instructions the platform does not emulate end as native-instruction, and bad memory accesses as
// native-access. The strap page answers 32-bit loads only, so a store or a 64-bit load there
// counts as a bad access. DivideByZero clears ECX and divides by it.
const FaultCase kFaultCases[] = {
    {"Cli", {0xFA, 0xC3}, "native-instruction"},
    {"Hlt", {0xF4, 0xC3}, "native-instruction"},
    {"Wrmsr", Code({MovEcx(0xC0010058), {0x0F, 0x30, 0xC3}}), "native-instruction"},
    {"Outsb", {0x6E, 0xC3}, "native-instruction"},
    {"Ud2", {0x0F, 0x0B}, "native-instruction"},
    {"Int3", {0xCC, 0xC3}, "native-instruction"},
    {"NullRead", {0x8B, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00, 0xC3}, "native-access"},
    {"StoreToTheStrapPage", Code({MovEcx(0xFED8174C), {0x89, 0x01, 0xC3}}), "native-access"},
    {"SixtyFourBitStrapLoad", Code({MovEcx(0xFED8174C), {0x48, 0x8B, 0x01, 0xC3}}), "native-access"},
    {"DivideByZero", {0x31, 0xC9, 0xF7, 0xF1, 0xC3}, "native-arithmetic"},
};

class PeNativeFaults : public PeNative, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PeNativeFaults, AreRecordedAndEndTheStartWithImageFault) {
  sim::PeImage& image = Load(PeBuilder(GetParam().code));
  EXPECT_THROW(image.Start(true), sim::ImageFault);
  // Exactly one entry is expected, so a fault must not be logged a second time while the exception
  // leaves Start.
  ASSERT_EQ(platform().faults().All().size(), 1u);
  EXPECT_EQ(platform().faults().All()[0].kind, GetParam().kind);
  EXPECT_NE(platform().faults().All()[0].detail.find("test.efi +0x"), std::string::npos)
      << platform().faults().All()[0].detail;
  // A second image on the same platform must still run, which shows that the fault left native
  // execution usable.
  EXPECT_EQ(Run(Code({MovEax(0x1234), kRet})), 0x1234u) << "native code runs again after the fault";
}

INSTANTIATE_TEST_SUITE_P(Table, PeNativeFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeNative, AFaultingImageEndsTheBootAfterItsPhaseAndFailsIt) {
  test::ScratchDirectory scratch;
  const auto path = scratch / "pcisim-ud2.efi";
  const Bytes file = PeBuilder({0x0F, 0x0B}).Build();
  // The session loads its image from a path, so the built bytes are written to a file first. The
  // session makes its own platform; the fixture's is not used here.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
  sim::BootOptions options;
  options.imagePath = path.string();
  sim::BootSession session(options);
  session.Run();
  EXPECT_EQ(session.Outcome(), sim::BootOutcome::Failed);
  auto report = session.Report();
  // The lifecycle stops at the phase in which the image faulted. The entry point never returned,
  // so its status is null and not some error code.
  ASSERT_EQ(report["lifecycle"].size(), 1u) << report["lifecycle"].dump(2);
  EXPECT_EQ(report["lifecycle"][0]["phase"], "driver-entry");
  EXPECT_TRUE(report["entry_status"].is_null());
  ASSERT_EQ(report["faults"].size(), 1u);
  EXPECT_EQ(report["faults"][0]["kind"], "native-instruction");
}

TEST_F(PeNative, SmramReadFromOutsideSmmEndsTheStartWithANativeAccessFault) {
  const std::uint64_t smram = platform().smm().smram().Base();
  // The program is a plain 32-bit load, a form the platform does emulate elsewhere, so the refusal
  // here comes from the address and not from the instruction.
  sim::PeImage& image = Load(PeBuilder(Code({MovRax(smram), {0x8B, 0x00}, kRet})));
  EXPECT_THROW(image.Start(true), sim::ImageFault);
  ASSERT_EQ(platform().faults().All().size(), 1u);
  EXPECT_EQ(platform().faults().All()[0].kind, "native-access");
  EXPECT_NE(platform().faults().All()[0].detail.find(fmt::format("read of 0x{:X} in SMRAM from outside SMM", smram)),
            std::string::npos)
      << platform().faults().All()[0].detail;
  EXPECT_EQ(Run(Code({MovEax(0x1234), kRet})), 0x1234u) << "native code runs again after the fault";
}

TEST_F(PeNative, PlatformCrashesAreNotTakenForTheImages) {
  // The image is loaded but not running when the bad write happens in the test's own code. The
  // death test runs that write in a child process, which must die of SIGSEGV and not get an
  // ImageFault.
  Load(PeBuilder(Code({kXorEaxEax, kRet})));
  EXPECT_EXIT(*reinterpret_cast<volatile int*>(0x10) = 1, ::testing::KilledBySignal(SIGSEGV), "");
}

// The loader.

TEST_F(PeNative, MapsTheImageLowestInPlatformMemoryAsBootServicesCode) {
  // Pages left poisoned by an earlier owner must come back zero where the file has no bytes.
  EFI_PHYSICAL_ADDRESS low = platform().ram().Base();
  // Eight pages at the bottom of RAM are taken and given back, more than the image needs, so the
  // image lands on used memory.
  ASSERT_EQ(platform().memory().AllocatePages(AllocateAddress, EfiBootServicesData, 8, &low), EFI_SUCCESS);
  ASSERT_EQ(platform().memory().FreePages(low, 8), EFI_SUCCESS);

  PeBuilder builder({0xC3});
  Bytes data(16, 0x5A);
  // Sixteen bytes come from the file, but the section takes 0x1800 bytes in memory, so the rest
  // has to be zero-filled.
  builder.Data(data, 0x1800);
  sim::PeImage& image = Load(builder);
  EXPECT_EQ(image.Base(), platform().ram().Base());
  // One page of headers, one of code, two of data and one of relocations make five pages, or
  // 0x5000 bytes.
  EXPECT_EQ(image.Size(), 0x5000u);  // .text, .data over two pages, .reloc
  bool found = false;
  for (const auto& range : platform().memory().MemoryMap()) {
    if (range.start == image.Base()) {
      found = true;
      EXPECT_EQ(range.type, EfiBootServicesCode);
      EXPECT_EQ(range.pages, image.Size() / EFI_PAGE_SIZE);
    }
  }
  EXPECT_TRUE(found);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.Base());
  EXPECT_EQ(bytes[0], 'M');
  EXPECT_EQ(bytes[PeBuilder::kCodeRva], 0xC3);
  EXPECT_EQ(bytes[builder.DataRva()], 0x5A);
  // These are the first byte after the code, the first after the file's data and the last of the
  // data section, since 0x17FF is 0x1800 - 1.
  for (std::uint32_t at : {PeBuilder::kCodeRva + 1, builder.DataRva() + 16, builder.DataRva() + 0x17FF}) {
    EXPECT_EQ(bytes[at], 0) << "RVA 0x" << std::hex << at;
  }
}

TEST_F(PeNative, AppliesDir64RelocationsForTheLoadAddress) {
  // mov rax, [rip + disp32] reads the pointer at the start of .data.
  PeBuilder probe({0xC3});
  // The code needs the address of .data before the final builder exists, so a throwaway builder
  // supplies it. The assertion further down confirms that the longer code has not moved the
  // section.
  const std::uint32_t dataRva = probe.DataRva();
  // The displacement counts from the end of the instruction, which is 7 bytes long: three of
  // opcode and four of displacement. With code at 0x1000 and data at 0x2000 it is 0xFF9.
  const std::uint32_t disp = dataRva - (PeBuilder::kCodeRva + 7);
  PeBuilder builder(Code({{0x48, 0x8B, 0x05}, Imm32(disp), kRet}));
  ASSERT_EQ(builder.DataRva(), dataRva);
  Bytes data(16, 0);
  // The stored pointer is right only for the preferred base. The loader must add the difference to
  // the real base, or the program would return this value unchanged.
  const std::uint64_t preferred = PeBuilder::kDefaultImageBase + dataRva + 8;
  std::memcpy(data.data(), &preferred, 8);
  builder.Data(data).Relocation(dataRva);
  sim::PeImage& image = Load(builder);
  EXPECT_EQ(image.Start(true), image.Base() + dataRva + 8);
}

TEST_F(PeNative, InstallsTheLoadedImageProtocolOnItsHandle) {
  sim::PeImage& image = Load(PeBuilder({0xC3}));
  VOID* found = nullptr;
  ASSERT_EQ(platform().handles().HandleProtocol(image.Handle(), gEfiLoadedImageProtocolGuid, &found), EFI_SUCCESS);
  const auto* loaded = static_cast<const EFI_LOADED_IMAGE_PROTOCOL*>(found);
  EXPECT_EQ(loaded->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(loaded->SystemTable, platform().SystemTable());
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(loaded->ImageBase), image.Base());
  EXPECT_EQ(loaded->ImageSize, image.Size());
  EXPECT_EQ(loaded->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(loaded->ImageDataType, EfiBootServicesData);
  // The protocol structure has to lie in the platform's own pool, not in host memory.
  EXPECT_TRUE(platform().memory().FindPool(reinterpret_cast<std::uint64_t>(found)).has_value());
}

TEST_F(PeNative, WithoutRelocationsLoadsOnlyAtItsOwnBase) {
  std::string error;
  EXPECT_EQ(sim::PeImage::LoadBytes(platform(), PeBuilder({0xC3}).Fixed().Build(), "fixed.efi", error), nullptr);
  EXPECT_NE(error.find("no base relocations"), std::string::npos) << error;

  // An image without relocations cannot be moved, so it is linked for an address inside the
  // platform's RAM, 1 MiB above its start, and must be loaded exactly there.
  const std::uint64_t base = platform().ram().Base() + 0x100000;
  auto image =
      sim::PeImage::LoadBytes(platform(), PeBuilder({0xC3}).Fixed().ImageBase(base).Build(), "fixed.efi", error);
  ASSERT_NE(image, nullptr) << error;
  EXPECT_EQ(image->Base(), base);
}

TEST_F(PeNative, RefusalAfterMappingLeavesNothingBehind) {
  std::vector<std::string> before;
  for (const auto& range : platform().memory().MemoryMap()) {
    before.push_back(std::to_string(range.start) + "+" + std::to_string(range.pages));
  }
  const auto handles = platform().handles().Installed().size();
  PeBuilder builder({0xC3});
  builder.Data(Bytes(8, 0)).Relocation(builder.DataRva());
  // The file itself is valid, so loading gets past the parser and then fails on memory. By that
  // time pages may be mapped, and they have to be given back for the two memory maps to match.
  platform().memory().FailNextPoolAllocations(1);
  std::string error;
  EXPECT_EQ(sim::PeImage::LoadBytes(platform(), builder.Build(), "test.efi", error), nullptr);
  EXPECT_FALSE(error.empty());
  std::vector<std::string> after;
  for (const auto& range : platform().memory().MemoryMap()) {
    after.push_back(std::to_string(range.start) + "+" + std::to_string(range.pages));
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(platform().handles().Installed().size(), handles);
}

TEST(PeNativeUnsupported, TheLoaderSaysWhyInsteadOfMappingTheImage) {
  std::string why;
  // Runs only in builds that cannot execute images natively. There the loader must refuse even a
  // valid file and pass on the same reason that NativeExecutionSupported gives.
  if (sim::NativeExecutionSupported(&why)) {
    GTEST_SKIP() << "this build runs PE code natively";
  }
  sim::Platform platform(sim::DefaultBoard());
  std::string error;
  EXPECT_EQ(sim::PeImage::LoadBytes(platform, PeBuilder({0xC3}).Build(), "test.efi", error), nullptr);
  EXPECT_NE(error.find(why), std::string::npos) << error;
  EXPECT_NE(why.find("AddressSanitizer"), std::string::npos) << why;
}

}  // namespace
