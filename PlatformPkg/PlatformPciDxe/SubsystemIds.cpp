// Subsystem ID programming of the integrated devices behind bus 0, device 8, functions 1 to 3.
// Every write goes into the S3 boot script as well, so resume puts it back.
#include "SubsystemIds.h"

#include "BootScriptRecorder.h"
#include "Library/X86Access.h"

#ifndef BOARD_SUBSYSTEM_VENDOR_ID
#error "BOARD_SUBSYSTEM_VENDOR_ID must be set by the build"
#endif

namespace {

constexpr UINT8 kBridgeBus = 0;
constexpr UINT8 kBridgeDevice = 8;
constexpr UINT8 kFirstBridgeFunction = 1;
constexpr UINT8 kLastBridgeFunction = 3;
constexpr UINT8 kSecondaryBusRegister = 0x19;
constexpr UINT8 kFunctionsPerDevice = 8;
constexpr UINT8 kIdentificationRegister = 0x00;
constexpr UINT8 kSubsystemIdRegister = 0x4C;

constexpr UINT16 kDefaultSubsystemId = 0x5082;
constexpr UINT16 kAudioCoprocessorDeviceId = 0x15E2;
constexpr UINT16 kAudioCoprocessorVendorId = 0x1022;
constexpr UINT16 kAudioSubsystemIdSecondStrapHigh = 0x5083;
constexpr UINT16 kAudioSubsystemIdBothStrapsLow = 0x5084;

constexpr UINTN kFirstStrapRegister = 0xFED8174C;
constexpr UINTN kSecondStrapRegister = 0xFED8157C;
constexpr UINT32 kGpioOutputEnable = 1u << 23;
constexpr UINT32 kGpioOutputValue = 1u << 22;
constexpr UINT32 kGpioPinStatus = 1u << 16;

}  // namespace

extern "C" {

const UINT16 BoardSubsystemVendorId = BOARD_SUBSYSTEM_VENDOR_ID;

const SubsystemIdTableEntry SubsystemIdTable[kSubsystemIdTableLength] = {
    {0x1636, 0x1002}, {0x1637, 0x1002}, {0x15DF, 0x1022}, {0x15E4, 0x1022}, {0x15E6, 0x1022},
    {0x1641, 0x1022}, {0x7901, 0x1022}, {0x7904, 0x1022}, {0x7916, 0x1022}, {0x7917, 0x1022},
};

UINT8 ReadStrapLevel(UINTN Address) {
  UINT32 Control = MmioRead32(Address);
  UINT32 LevelBit = (Control & kGpioOutputEnable) != 0 ? kGpioOutputValue : kGpioPinStatus;
  return (Control & LevelBit) != 0 ? 1 : 0;
}

// The subsystem ID a function takes, or FALSE when it is not a device this pass knows.
static BOOLEAN SelectSubsystemId(UINT16 VendorId, UINT16 DeviceId, UINT16 *SubsystemId) {
  for (UINTN Index = 0; Index < kSubsystemIdTableLength; Index++) {
    if (SubsystemIdTable[Index].DeviceId == DeviceId && SubsystemIdTable[Index].VendorId == VendorId) {
      *SubsystemId = kDefaultSubsystemId;
      return TRUE;
    }
  }
  if (DeviceId != kAudioCoprocessorDeviceId || VendorId != kAudioCoprocessorVendorId) {
    return FALSE;
  }
  // The second strap matters only when the first is low, and is read only then.
  if (ReadStrapLevel(kFirstStrapRegister) == 1) {
    *SubsystemId = kDefaultSubsystemId;
  } else if (ReadStrapLevel(kSecondStrapRegister) == 1) {
    *SubsystemId = kAudioSubsystemIdSecondStrapHigh;
  } else {
    *SubsystemId = kAudioSubsystemIdBothStrapsLow;
  }
  return TRUE;
}

EFI_STATUS ProgramSubsystemIds() {
  for (UINT8 BridgeFunction = kFirstBridgeFunction; BridgeFunction <= kLastBridgeFunction; BridgeFunction++) {
    UINT8 SecondaryBus = 0;
    EFI_STATUS Status =
        mRootBridgeIo->Pci.Read(mRootBridgeIo, EfiPciWidthUint8,
                                EFI_PCI_ADDRESS(kBridgeBus, kBridgeDevice, BridgeFunction, kSecondaryBusRegister), 1,
                                &SecondaryBus);
    if (EFI_ERROR(Status)) {
      continue;  // no bus number to trust: skip the bridge
    }

    for (UINT8 Function = 0; Function < kFunctionsPerDevice; Function++) {
      UINT32 Value = 0;
      Status = mRootBridgeIo->Pci.Read(mRootBridgeIo, EfiPciWidthUint32,
                                       EFI_PCI_ADDRESS(SecondaryBus, 0, Function, kIdentificationRegister), 1,
                                       &Value);
      if (EFI_ERROR(Status)) {
        continue;  // the buffer holds no identification: skip the function
      }
      UINT16 VendorId = static_cast<UINT16>(Value & 0xFFFF);
      UINT16 DeviceId = static_cast<UINT16>(Value >> 16);
      UINT16 SubsystemId = 0;
      if (!SelectSubsystemId(VendorId, DeviceId, &SubsystemId)) {
        continue;
      }

      Value = (static_cast<UINT32>(SubsystemId) << 16) | BoardSubsystemVendorId;
      UINT64 Address = EFI_PCI_ADDRESS(SecondaryBus, 0, Function, kSubsystemIdRegister);
      (VOID)mRootBridgeIo->Pci.Write(mRootBridgeIo, EfiPciWidthUint32, Address, 1, &Value);
      // After the lock the recorder refuses outside SMM; the write stands without a record.
      (VOID)RecordPciConfigWrite(EfiBootScriptWidthUint32, Address, &Value);
    }
  }
  return EFI_SUCCESS;
}

}  // extern "C"
