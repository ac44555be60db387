// The x86 seam's real instructions against devices that QEMU's q35 machine answers.
#include "Probe.h"

#include "Library/X86Access.h"

extern "C" {

static constexpr UINT16 kConfigAddressPort = 0xCF8;
static constexpr UINT16 kConfigDataPort = 0xCFC;
static constexpr UINT16 kCmosIndexPort = 0x70;
static constexpr UINT16 kCmosDataPort = 0x71;
// A CMOS byte that neither the RTC nor the firmware gives a meaning.
static constexpr UINT8 kCmosScratchIndex = 0x7C;
static constexpr UINT32 kQ35HostBridgeId = 0x29C08086;  // device 0x29C0, vendor 0x8086
static constexpr UINT8 kInterruptLineRegister = 0x3C;
static constexpr UINT8 kLpcDevice = 0x1F;
static constexpr UINT8 kLpcPmBaseRegister = 0x40;
static constexpr UINT8 kPciExpressBarRegister = 0x60;
static constexpr UINT32 kApicBaseMsr = 0x1B;
static constexpr UINT32 kEferMsr = 0xC0000080;
static constexpr UINT32 kDebuggerProbeLeaf = 0xBACCD00B;
static constexpr UINT32 kDebuggerProbeSubLeaf = 2;

// Builds the configuration address: bit 31 enables the access, then come bus, device, function and
// register. Device 0x1F with register 0x40 gives 0x80000000 | 0xF800 | 0x40 = 0x8000F840. The low
// two register bits are dropped, so a byte or word inside the dword is chosen by an offset on the
// data port instead.
static UINT32 ConfigAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  return 0x80000000U | (static_cast<UINT32>(Bus) << 16) | (static_cast<UINT32>(Device) << 11) |
         (static_cast<UINT32>(Function) << 8) | (Register & 0xFCU);
}

// The data port shows whatever register the address port last selected, so the write must come
// directly before the read. The selection stays in place after the return.
UINT32 ProbeCf8Read32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) {
  IoWrite32(kConfigAddressPort, ConfigAddress(Bus, Device, Function, Register));
  return IoRead32(kConfigDataPort);
}

// The index port selects the byte for the next data access, so it is written anew before each read
// and each write.
static UINT8 CmosRead(UINT8 Index) {
  IoWrite8(kCmosIndexPort, Index);
  return IoRead8(kCmosDataPort);
}

static VOID CmosWrite(UINT8 Index, UINT8 Value) {
  IoWrite8(kCmosIndexPort, Index);
  IoWrite8(kCmosDataPort, Value);
}

// Changes a live CMOS byte, so the original is read first and written back after the last pattern,
// whether or not one failed.
static VOID CheckByteAccess() {
  UINT8 Original = CmosRead(kCmosScratchIndex);
  // 0x5A and 0xA5 are complements, so each bit has to hold both a 0 and a 1; 0x00 and 0xFF add the
  // cases where all bits agree.
  static constexpr UINT8 Patterns[] = {0x5A, 0xA5, 0x00, 0xFF};
  PROBE_LINE Detail = {};
  bool Passed = true;
  for (UINT8 Pattern : Patterns) {
    CmosWrite(kCmosScratchIndex, Pattern);
    UINT8 Back = CmosRead(kCmosScratchIndex);
    if (Back != Pattern) {
      Passed = false;
      Detail.Str("CMOS wrote ").Hex(Pattern).Str(" read ").Hex(Back).Char(' ');
    }
  }
  CmosWrite(kCmosScratchIndex, Original);
  ProbeCheck("X86.IoWrite8+IoRead8", Passed, Detail);
}

static VOID CheckConfigMechanism() {
  // One address write serves all the reads below, which fetch the same dword in three widths. The
  // address port is read back first to show that the 32-bit write arrived whole.
  IoWrite32(kConfigAddressPort, ConfigAddress(0, 0, 0, 0));
  UINT32 Address = IoRead32(kConfigAddressPort);
  UINT32 Id = IoRead32(kConfigDataPort);
  UINT16 Vendor = IoRead16(kConfigDataPort);
  // Offsets on the data port pick bytes of the little-endian dword: for 0x29C08086, offset 2 as a
  // word is 0x29C0 and offset 1 as a byte is 0x80.
  UINT16 Device = IoRead16(kConfigDataPort + 2);
  UINT8 VendorHigh = IoRead8(kConfigDataPort + 1);
  PROBE_LINE Detail = {};
  Detail.Str("CF8=").Hex(Address).Str(" id=").Hex(Id).Str(" vendor=").Hex(Vendor).Str(" device=").Hex(Device);
  Detail.Str(" byte1=").Hex(VendorHigh);
  bool Passed = Address == ConfigAddress(0, 0, 0, 0) && Id == kQ35HostBridgeId && Vendor == 0x8086 &&
                Device == 0x29C0 && VendorHigh == 0x80;
  ProbeCheck("X86.IoWrite32+IoRead32+IoRead16", Passed, Detail);
}

// A 16-bit write of the interrupt line register (software scratch) and the read-only pin above it.
static VOID CheckWordWrite() {
  UINT32 Original = ProbeCf8Read32(0, 0, 0, kInterruptLineRegister);
  UINT8 OriginalLine = static_cast<UINT8>(Original);
  // The new value must differ from the current one, or a write that did nothing would look like
  // success. A line that already holds 0xA7 gets 0x3C.
  UINT8 NewLine = OriginalLine == 0xA7 ? 0x3C : 0xA7;
  // The upper byte repeats the pin value just read, so the word write asks for no change there. An
  // original of 0x0000010B gives the word 0x01A7.
  UINT16 Word = static_cast<UINT16>((Original & 0xFF00) | NewLine);
  IoWrite32(kConfigAddressPort, ConfigAddress(0, 0, 0, kInterruptLineRegister));
  IoWrite16(kConfigDataPort, Word);
  UINT32 After = ProbeCf8Read32(0, 0, 0, kInterruptLineRegister);
  IoWrite32(kConfigAddressPort, ConfigAddress(0, 0, 0, kInterruptLineRegister));
  // A byte write puts back the line register alone; the dword read after it must then equal the
  // original in full.
  IoWrite8(kConfigDataPort, OriginalLine);
  UINT32 Restored = ProbeCf8Read32(0, 0, 0, kInterruptLineRegister);
  PROBE_LINE Detail = {};
  Detail.Str("00:00.0 reg 0x3c before ").Hex(Original).Str(" after ").Hex(After).Str(" restored ").Hex(Restored);
  // The upper three bytes must be unchanged, which also catches a write that was wider than 16
  // bits.
  bool Passed = After == ((Original & 0xFFFFFF00U) | NewLine) && Restored == Original;
  ProbeCheck("X86.IoWrite16", Passed, Detail);
}

// Finds the memory-mapped configuration window through port reads of the host bridge, then reads
// two devices through that window. The port mechanism supplies the value the LPC bridge read is
// compared with.
static VOID CheckMmio() {
  UINT32 Low = ProbeCf8Read32(0, 0, 0, kPciExpressBarRegister);
  UINT32 High = ProbeCf8Read32(0, 0, 0, kPciExpressBarRegister + 4);
  // Bit 0 enables the window. While it is clear, the base names no configuration space, so the
  // check fails before any memory read.
  if ((Low & 1) == 0) {
    PROBE_LINE Detail = {};
    ProbeFail("X86.MmioRead32", Detail.Str("PCIEXBAR not enabled: ").Hex(Low));
    return;
  }
  // Bits 35:28 hold the base of the default 256 MiB window.
  UINT64 Base = ((static_cast<UINT64>(High) << 32) | Low) & 0x0000000FF0000000ULL;
  UINT32 HostBridge = MmioRead32(static_cast<UINTN>(Base));
  // Each function has 4 KiB in the window and each device eight functions, hence the shift by 15:
  // device 0x1F lies at offset 0xF8000.
  UINTN LpcOffset = static_cast<UINTN>(kLpcDevice) << 15;
  UINT32 Lpc = MmioRead32(static_cast<UINTN>(Base) + LpcOffset);
  UINT32 LpcByPort = ProbeCf8Read32(0, kLpcDevice, 0, 0);
  PROBE_LINE Detail = {};
  Detail.Str("ECAM ").Hex(Base).Str(" 00:00.0=").Hex(HostBridge).Str(" 00:1f.0=").Hex(Lpc);
  // An absent device reads as all ones by either route, so agreement alone would not prove that
  // the bridge answered.
  ProbeCheck("X86.MmioRead32", HostBridge == kQ35HostBridgeId && Lpc == LpcByPort && Lpc != 0xFFFFFFFFU, Detail);
}

// The ACPI PM timer, found through the LPC bridge's PM base; the driver's own board has it at 0x408.
static VOID CheckPmTimer() {
  // The mask drops the low seven bits, which are not part of the base: a register value of 0x0601
  // gives base 0x0600 and timer port 0x0608.
  UINT16 PmBase = static_cast<UINT16>(ProbeCf8Read32(0, kLpcDevice, 0, kLpcPmBaseRegister) & 0xFF80U);
  UINT16 TimerPort = static_cast<UINT16>(PmBase + 8);
  // The timer may be only 24 bits wide, so the top byte is left out of both samples.
  UINT32 First = IoRead32(TimerPort) & 0xFFFFFF;
  UINT32 Later = First;
  // The limit ends the wait if the timer stands still. Any change counts, not just an increase, so
  // a wrap from 0xFFFFFF to 0 passes too.
  for (UINTN Poll = 0; Poll < 1000000 && Later == First; Poll++) {
    CpuPause();
    Later = IoRead32(TimerPort) & 0xFFFFFF;
  }
  PROBE_LINE Detail = {};
  Detail.Str("port ").Hex(TimerPort).Str(" ").Hex(First).Str(" -> ").Hex(Later);
  ProbeCheck("X86.IoRead32.PmTimer", PmBase != 0 && Later != First, Detail);
}

// The boot processor flag is set on one processor only, so this has to run there. The address mask
// keeps bits 35:12 and drops the flags: 0xFEE00900 has both flags set and yields 0xFEE00000.
static VOID CheckMsr() {
  UINT64 ApicBase = AsmReadMsr64(kApicBaseMsr);
  PROBE_LINE Detail = {};
  Detail.Str("IA32_APIC_BASE=").Hex(ApicBase);
  // Enabled (bit 11), boot processor (bit 8), at the architectural default address.
  bool Passed = (ApicBase & (1ULL << 11)) != 0 && (ApicBase & (1ULL << 8)) != 0 &&
                (ApicBase & 0xFFFFFF000ULL) == 0xFEE00000ULL;
  ProbeCheck("X86.AsmReadMsr64.ApicBase", Passed, Detail);

  // The image runs in long mode: long mode enabled (bit 8) and active (bit 10).
  UINT64 Efer = AsmReadMsr64(kEferMsr);
  PROBE_LINE LongMode = {};
  LongMode.Str("EFER=").Hex(Efer);
  ProbeCheck("X86.AsmReadMsr64.Efer", (Efer & 0x500) == 0x500, LongMode);
}

static VOID CheckDebuggerProbe() {
  UINT16 Answer = AsmCpuidDebuggerProbe(kDebuggerProbeLeaf, kDebuggerProbeSubLeaf, 0xA0706);
  // CpuPause returns nothing to compare; coming back from it is all this call can show.
  CpuPause();
  PROBE_LINE Detail = {};
  Detail.Str("SI=").Hex(Answer);
  ProbeCheck("X86.AsmCpuidDebuggerProbe", Answer == 0, Detail);
}

// Each check that uses the configuration data port selects its own address first, so none depends
// on what an earlier one left selected.
VOID RunX86Checks() {
  CheckByteAccess();
  CheckConfigMechanism();
  CheckWordWrite();
  CheckMmio();
  CheckPmTimer();
  CheckMsr();
  CheckDebuggerProbe();
}

}  // extern "C"
