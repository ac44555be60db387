// Configuration reads and writes through the root bridge and the PCI I/O protocols, each
// compared with the same register read through the CF8/CFC ports.
#include "Probe.h"

#include "Protocol/PciIo.h"
#include "Protocol/PciRootBridgeIo.h"

extern "C" {

// Checks that PCI configuration access through the firmware's protocols agrees with the CF8/CFC
// ports. RunPciChecks locates the root bridge protocol, whose read and write checks work on device
// 00:00.0 alone, and then checks the PCI I/O protocol on each handle that carries it. The register
// comparisons take ProbeCf8Read32 as their reference, so their results mean only as much as that
// port read does. A failed check does not stop the ones after it, except where no protocol pointer
// or handle list was obtained to go on with.
static constexpr UINT8 kInterruptLineRegister = 0x3C;

// Cuts a field of 1, 2 or 4 bytes out of the dword that holds it. Register & 3 is the byte offset:
// register 0x02 with 2 bytes shifts by 16 and masks with 0xFFFF, which gives the upper half of
// dword 0. The field must not cross a dword boundary, because only one dword is read.
static UINT32 ReferenceField(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT8 Bytes) {
  UINT32 Dword = ProbeCf8Read32(Bus, Device, Function, Register);
  UINT32 Shifted = Dword >> ((Register & 3) * 8);
  // Four bytes need no mask, and 1U << 32 would be undefined for a 32-bit type.
  return Bytes == 4 ? Shifted : Shifted & ((1U << (Bytes * 8)) - 1);
}

// One access width to try. Width and Bytes state the same size, once as the protocol's code and
// once as a number for the mask arithmetic, so they must be changed together.
struct WIDTH_CASE {
  const CHAR8 *Name;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width;
  UINT8 Bytes;
  UINT8 Register;
};

static VOID CheckRootBridgeRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge) {
  // Each register is a multiple of its width. The 8-bit and 16-bit cases start inside dword 0 and
  // not at its beginning, so they also show whether the byte offset is honoured.
  static constexpr WIDTH_CASE Cases[] = {
      {"PciRootBridgeIo.Pci.Read.Uint8", EfiPciWidthUint8, 1, 0x01},
      {"PciRootBridgeIo.Pci.Read.Uint16", EfiPciWidthUint16, 2, 0x02},
      {"PciRootBridgeIo.Pci.Read.Uint32", EfiPciWidthUint32, 4, 0x00},
  };
  for (const WIDTH_CASE &Case : Cases) {
    // The pattern makes a store that is too wide visible: a correct 8-bit read of 0x12 turns it
    // into 0xDEADBE12, with the upper three bytes unchanged.
    UINT32 Value = 0xDEADBEEF;
    EFI_STATUS Status = RootBridge->Pci.Read(RootBridge, Case.Width, EFI_PCI_ADDRESS(0, 0, 0, Case.Register), 1, &Value);
    UINT32 Mask = Case.Bytes == 4 ? 0xFFFFFFFFU : (1U << (Case.Bytes * 8)) - 1;
    UINT32 Expected = ReferenceField(0, 0, 0, Case.Register, Case.Bytes);
    PROBE_LINE Detail = {};
    Detail.Str("00:00.0 reg ").Hex(Case.Register).Char(' ').Status(Status).Str(", read ").Hex(Value & Mask);
    Detail.Str(", CF8 ").Hex(Expected);
    // Bytes beyond the width stay untouched.
    bool Untouched = Case.Bytes == 4 || (Value & ~Mask) == (0xDEADBEEFU & ~Mask);
    ProbeCheck(Case.Name, Status == EFI_SUCCESS && (Value & Mask) == Expected && Untouched, Detail);
  }

  // With a count of 2 both the register and the buffer advance by one word. If dword 0 is
  // 0x12345678, Pair must hold 0x5678 from register 0 and 0x1234 from register 2.
  UINT16 Pair[2] = {};
  EFI_STATUS Status = RootBridge->Pci.Read(RootBridge, EfiPciWidthUint16, EFI_PCI_ADDRESS(0, 0, 0, 0), 2, Pair);
  UINT32 Id = ProbeCf8Read32(0, 0, 0, 0);
  PROBE_LINE Detail = {};
  Detail.Status(Status).Str(", ").Hex(Pair[0]).Char(' ').Hex(Pair[1]).Str(", CF8 ").Hex(Id);
  bool Passed = Status == EFI_SUCCESS && Pair[0] == static_cast<UINT16>(Id) && Pair[1] == static_cast<UINT16>(Id >> 16);
  ProbeCheck("PciRootBridgeIo.Pci.Read.Count2", Passed, Detail);

  PROBE_LINE Segment = {};
  Segment.Str("segment ").Dec(RootBridge->SegmentNumber).Str(", parent ").Hex(reinterpret_cast<UINTN>(RootBridge->ParentHandle));
  // A CF8 address has no room for a segment number, so the port reads can serve as a reference for
  // segment 0 only.
  ProbeCheck("PciRootBridgeIo.SegmentNumber", RootBridge->SegmentNumber == 0 && RootBridge->ParentHandle != NULL,
             Segment);
}

// The interrupt line register is software scratch; the bytes above it are read-only, so a
// wide write of their current value leaves them as they are.
static VOID CheckRootBridgeWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge) {
  static constexpr WIDTH_CASE Cases[] = {
      {"PciRootBridgeIo.Pci.Write.Uint8", EfiPciWidthUint8, 1, kInterruptLineRegister},
      {"PciRootBridgeIo.Pci.Write.Uint16", EfiPciWidthUint16, 2, kInterruptLineRegister},
      {"PciRootBridgeIo.Pci.Write.Uint32", EfiPciWidthUint32, 4, kInterruptLineRegister},
  };
  UINT64 Address = EFI_PCI_ADDRESS(0, 0, 0, kInterruptLineRegister);
  for (const WIDTH_CASE &Case : Cases) {
    UINT32 Original = ProbeCf8Read32(0, 0, 0, kInterruptLineRegister);
    // Gives 0x51, 0x52 and 0x54 for the three widths, so a value left over from one case cannot
    // pass for the write of the next.
    UINT8 NewLine = static_cast<UINT8>(0x50 + Case.Bytes);
    // Only the low byte changes, which lets the whole dword be compared afterwards whatever the
    // width. With 0x0000010B as the original and 2 bytes, Value is 0x00000152 and the write sends
    // 0x0152.
    UINT32 Value = (Original & 0xFFFFFF00U) | NewLine;
    EFI_STATUS Status = RootBridge->Pci.Write(RootBridge, Case.Width, Address, 1, &Value);
    UINT32 After = ProbeCf8Read32(0, 0, 0, kInterruptLineRegister);
    UINT32 Restore = Original;
    // The original goes back even if the first write failed, and through the same width, so the
    // bytes this case wrote are the ones restored.
    EFI_STATUS RestoreStatus = RootBridge->Pci.Write(RootBridge, Case.Width, Address, 1, &Restore);
    UINT32 Restored = ProbeCf8Read32(0, 0, 0, kInterruptLineRegister);
    PROBE_LINE Detail = {};
    Detail.Str("00:00.0 reg 0x3c ").Status(Status).Str(", before ").Hex(Original).Str(" after ").Hex(After);
    Detail.Str(" restored ").Hex(Restored);
    bool Passed = Status == EFI_SUCCESS && After == Value && RestoreStatus == EFI_SUCCESS && Restored == Original;
    ProbeCheck(Case.Name, Passed, Detail);
  }
}

// Compares one handle's ID registers with the ports. The protocol already knows which device it
// stands for, so GetLocation is needed only to aim the CF8 read at the same one.
static VOID CheckPciIo(EFI_HANDLE Handle) {
  EFI_PCI_IO_PROTOCOL *PciIo = NULL;
  EFI_STATUS Status = mProbeBootServices->HandleProtocol(Handle, &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo));
  PROBE_LINE Detail = {};
  if (Status != EFI_SUCCESS || PciIo == NULL) {
    ProbeFail("PciIo.Pci.Read", Detail.Str("HandleProtocol ").Status(Status));
    return;
  }
  // All four start out of range, so a GetLocation that reports success without storing a location
  // fails the tests for Located.
  UINTN Segment = ~0ULL;
  UINTN Bus = ~0ULL;
  UINTN Device = ~0ULL;
  UINTN Function = ~0ULL;
  EFI_STATUS Location = PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
  UINT16 VendorId = 0;
  UINT16 DeviceId = 0;
  UINT32 Id = 0;
  EFI_STATUS VendorStatus = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, 0x00, 1, &VendorId);
  EFI_STATUS DeviceStatus = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, 0x02, 1, &DeviceId);
  EFI_STATUS IdStatus = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0x00, 1, &Id);
  // The ranges are tested before the values are cut to UINT8 for the port read; bus 256 would
  // otherwise become bus 0 and name another device.
  bool Located = Location == EFI_SUCCESS && Segment == 0 && Bus < 256 && Device < 32 && Function < 8;
  UINT32 Reference = Located ? ProbeCf8Read32(static_cast<UINT8>(Bus), static_cast<UINT8>(Device),
                                              static_cast<UINT8>(Function), 0)
                             : 0;
  // The location is printed even when it is not valid. If GetLocation stored nothing, it reads
  // ff:ff.7.
  Detail.Hex2(static_cast<UINT8>(Bus)).Char(':').Hex2(static_cast<UINT8>(Device)).Char('.').Dec(Function & 7);
  Detail.Char(' ').Hex(VendorId).Char(':').Hex(DeviceId);
  if (Location != EFI_SUCCESS || VendorStatus != EFI_SUCCESS || DeviceStatus != EFI_SUCCESS || IdStatus != EFI_SUCCESS) {
    Detail.Str(" GetLocation ").Status(Location).Str(", reads ").Status(VendorStatus).Char('/').Status(DeviceStatus);
    Detail.Char('/').Status(IdStatus);
  }
  Detail.Str(", CF8 ").Hex(Reference);
  // An absent device reads as all ones, so without the 0xFFFF test two such reads would agree and
  // pass. The two 16-bit reads must also join into the 32-bit one: vendor 0x5678 and device 0x1234
  // make 0x12345678.
  bool Passed = Located && VendorStatus == EFI_SUCCESS && DeviceStatus == EFI_SUCCESS && IdStatus == EFI_SUCCESS &&
                VendorId != 0xFFFF && Id == ((static_cast<UINT32>(DeviceId) << 16) | VendorId) && Id == Reference;
  ProbeCheck("PciIo.Pci.Read", Passed, Detail);
}

VOID RunPciChecks() {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridge = NULL;
  EFI_STATUS Status =
      mProbeBootServices->LocateProtocol(&gEfiPciRootBridgeIoProtocolGuid, NULL, reinterpret_cast<VOID **>(&RootBridge));
  // A missing root bridge protocol counts as one failure and does not keep the PCI I/O handles
  // from being checked.
  if (Status != EFI_SUCCESS || RootBridge == NULL) {
    PROBE_LINE Detail = {};
    ProbeFail("PciRootBridgeIo.Locate", Detail.Str("LocateProtocol ").Status(Status));
  } else {
    CheckRootBridgeRead(RootBridge);
    CheckRootBridgeWrite(RootBridge);
  }

  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  Status = mProbeBootServices->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, NULL, &Count, &Handles);
  PROBE_LINE Found = {};
  Found.Status(Status).Str(", ").Dec(Count).Str(" handles");
  ProbeCheck("PciIo.Handles", Status == EFI_SUCCESS && Count != 0, Found);
  // Only a successful call yields a handle buffer. The caller then owns it, which is why it is
  // freed after the loop.
  if (Status != EFI_SUCCESS) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    CheckPciIo(Handles[Index]);
  }
  (VOID)mProbeBootServices->FreePool(Handles);
}

}  // extern "C"
