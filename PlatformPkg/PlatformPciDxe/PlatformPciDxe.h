// PlatformPciDxe's module globals and internal functions.
#pragma once
#include "Uefi/Uefi.h"
#include "Protocol/PciPlatform.h"
#include "Protocol/PciRootBridgeIo.h"
#include "Protocol/PciIo.h"

// The 34-byte value of the "AmdPlatformSetup" variable; only the first three bytes mean
// something to this driver.
struct PlatformSetupData {
  UINT8 SetupOption0;  // nonzero: second option ROM file skipped, no setup marker
  UINT8 SetupOption1;  // nonzero: second option ROM file skipped
  UINT8 SetupOption2;  // nonzero with SetupOption0 zero: setup marker installed
  UINT8 Carried[31];
};
static_assert(sizeof(PlatformSetupData) == 34);

inline constexpr EFI_GUID gAmdPlatformSetupVariableGuid = {
    0x95FDEB3E, 0xB1C9, 0x4EB7, {0xA9, 0x36, 0x86, 0x15, 0x4A, 0x5F, 0xA7, 0x60}};
inline constexpr CHAR16 kAmdPlatformSetupVariableName[] = u"AmdPlatformSetup";

// One registered option ROM image, answering for one vendor/device ID pair.
struct OptionRomEntry {
  EFI_GUID FileName;
  UINT16 VendorId;
  UINT16 DeviceId;
  VOID *RomImage;
  UINT64 RomSize;
  LIST_ENTRY Link;
};
static_assert(OFFSET_OF(OptionRomEntry, VendorId) == 16);
static_assert(OFFSET_OF(OptionRomEntry, RomImage) == 24);
static_assert(OFFSET_OF(OptionRomEntry, Link) == 40);

inline constexpr UINT16 kPrepControllerRegister = 0x0C;
inline constexpr UINT16 kPrepControllerValue = 0x4008;  // latency timer 0x40, cache line size 0x08

extern "C" {
extern EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *mRootBridgeIo;
extern PlatformSetupData mPlatformSetup;
extern EFI_HANDLE mNullProtocolHandle;
extern LIST_ENTRY mOptionRomList;

EFI_STATUS EFIAPI PlatformNotify(EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE HostBridge,
                                 EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE Phase,
                                 EFI_PCI_EXECUTION_PHASE ChipsetPhase);
EFI_STATUS EFIAPI PlatformPrepController(EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE HostBridge,
                                         EFI_HANDLE RootBridge,
                                         EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS PciAddress,
                                         EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE Phase,
                                         EFI_PCI_EXECUTION_PHASE ChipsetPhase);
EFI_STATUS EFIAPI GetPlatformPolicy(const EFI_PCI_PLATFORM_PROTOCOL *This, EFI_PCI_PLATFORM_POLICY *PciPolicy);
EFI_STATUS EFIAPI GetPciRom(const EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage,
                            UINTN *RomSize);

// Option ROM registry.
VOID InitializeOptionRomList();
EFI_STATUS ScanOptionRomFiles();
EFI_STATUS AddOptionRomEntry(const EFI_GUID *FileName, UINT16 VendorId, UINT16 DeviceId, VOID *RomImage,
                             UINT64 RomSize);

// Subsystem IDs of the integrated devices.
EFI_STATUS ProgramSubsystemIds();
}
