// Subsystem IDs of the integrated devices behind the processor's internal bridges.
#pragma once
#include "PlatformPciDxe.h"

// A device that receives the default subsystem ID.
struct SubsystemIdTableEntry {
  UINT16 DeviceId;
  UINT16 VendorId;
};
static_assert(sizeof(SubsystemIdTableEntry) == 4);
static_assert(OFFSET_OF(SubsystemIdTableEntry, DeviceId) == 0);
static_assert(OFFSET_OF(SubsystemIdTableEntry, VendorId) == 2);

inline constexpr UINTN kSubsystemIdTableLength = 10;

extern "C" {
// The board's PCI subsystem vendor ID, written with every subsystem ID.
extern const UINT16 BoardSubsystemVendorId;
extern const SubsystemIdTableEntry SubsystemIdTable[kSubsystemIdTableLength];

// Level (0 or 1) of a strap pin from its FCH GPIO pin control register.
UINT8 ReadStrapLevel(UINTN Address);
}
