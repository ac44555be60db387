// EFI_PCI_PLATFORM_PROTOCOL (PI): layout, GUID, phase enums, policy bits.
#pragma once
#include "Base.h"
#include "Protocol/PciRootBridgeIo.h"

// Gives platform code a way to take part in PCI enumeration through a table of four function
// pointers. PlatformNotify reports progress of a whole host bridge, while PlatformPrepController
// does so for one controller, named by root bridge and PCI address. Both take a phase plus an
// EFI_PCI_EXECUTION_PHASE, so one callback body has to switch on the pair. The other two entries
// are queries that return I/O aliasing policy and an option ROM image through output pointers.
inline constexpr EFI_GUID gEfiPciPlatformProtocolGuid = {
    0x07D75280, 0x27D4, 0x4D69, {0x90, 0xD0, 0x56, 0x43, 0xE2, 0x38, 0xB3, 0x41}};

// The values count up from 0, so the closing enumerator is 9, the number of phases and not a
// phase. Inserting a name in the middle would renumber what callers pass.
enum EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE : UINT32 {
  EfiPciHostBridgeBeginEnumeration = 0,
  EfiPciHostBridgeBeginBusAllocation,
  EfiPciHostBridgeEndBusAllocation,
  EfiPciHostBridgeBeginResourceAllocation,
  EfiPciHostBridgeAllocateResources,
  EfiPciHostBridgeSetResources,
  EfiPciHostBridgeFreeResources,
  EfiPciHostBridgeEndResourceAllocation,
  EfiPciHostBridgeEndEnumeration,
  EfiMaxPciHostBridgeEnumerationPhase
};

enum EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE : UINT32 {
  EfiPciBeforeChildBusEnumeration = 0,
  EfiPciBeforeResourceCollection
};

// Tells a callback whether it runs before (0) or after (1) the chipset's own handling of the same
// phase.
enum EFI_PCI_EXECUTION_PHASE : UINT32 { ChipsetEntry = 0, ChipsetExit = 1, MaximumChipsetPhase };

// Bit mask: ISA uses bits 0 and 1, VGA bits 2 and 3, so ISA aliasing with non-aliased VGA is
// 0x0001 | 0x0008 = 0x0009.
typedef UINT32 EFI_PCI_PLATFORM_POLICY;
inline constexpr EFI_PCI_PLATFORM_POLICY EFI_RESERVE_NONE_IO_ALIAS = 0x0000;
inline constexpr EFI_PCI_PLATFORM_POLICY EFI_RESERVE_ISA_IO_ALIAS = 0x0001;
inline constexpr EFI_PCI_PLATFORM_POLICY EFI_RESERVE_ISA_IO_NO_ALIAS = 0x0002;
inline constexpr EFI_PCI_PLATFORM_POLICY EFI_RESERVE_VGA_IO_ALIAS = 0x0004;
inline constexpr EFI_PCI_PLATFORM_POLICY EFI_RESERVE_VGA_IO_NO_ALIAS = 0x0008;

struct EFI_PCI_PLATFORM_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_PCI_PLATFORM_PHASE_NOTIFY)(EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE HostBridge,
                                                          EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE Phase,
                                                          EFI_PCI_EXECUTION_PHASE ChipsetPhase);
// PciAddress travels by value, which makes its 8-byte size part of the calling convention.
typedef EFI_STATUS(EFIAPI *EFI_PCI_PLATFORM_PREPROCESS_CONTROLLER)(
    EFI_PCI_PLATFORM_PROTOCOL *This, EFI_HANDLE HostBridge, EFI_HANDLE RootBridge,
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS PciAddress, EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE Phase,
    EFI_PCI_EXECUTION_PHASE ChipsetPhase);
typedef EFI_STATUS(EFIAPI *EFI_PCI_PLATFORM_GET_PLATFORM_POLICY)(const EFI_PCI_PLATFORM_PROTOCOL *This,
                                                                 EFI_PCI_PLATFORM_POLICY *PciPolicy);
typedef EFI_STATUS(EFIAPI *EFI_PCI_PLATFORM_GET_PCI_ROM)(const EFI_PCI_PLATFORM_PROTOCOL *This,
                                                         EFI_HANDLE PciHandle, VOID **RomImage, UINTN *RomSize);

struct EFI_PCI_PLATFORM_PROTOCOL {
  EFI_PCI_PLATFORM_PHASE_NOTIFY PlatformNotify;
  EFI_PCI_PLATFORM_PREPROCESS_CONTROLLER PlatformPrepController;
  EFI_PCI_PLATFORM_GET_PLATFORM_POLICY GetPlatformPolicy;
  EFI_PCI_PLATFORM_GET_PCI_ROM GetPciRom;
};
// Two 8-byte pointers precede this member, so the check also stops a build with 4-byte pointers.
static_assert(OFFSET_OF(EFI_PCI_PLATFORM_PROTOCOL, GetPlatformPolicy) == 16);
static_assert(OFFSET_OF(EFI_PCI_PLATFORM_PROTOCOL, GetPciRom) == 24);
static_assert(sizeof(EFI_PCI_PLATFORM_PROTOCOL) == 32);
