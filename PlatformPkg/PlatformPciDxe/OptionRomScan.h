// The option ROM files, the compatible display IDs and the legacy display rewrite.
#pragma once
#include "PlatformPciDxe.h"

extern "C" {
// Firmware files scanned for option ROM images, in scan order.
extern const EFI_GUID OptionRomFileTable[2];
// Device IDs a legacy display image also answers for, in registration order.
extern const UINT16 CompatibleVgaIdTable[2];

// Makes a legacy display image carry the device ID its entry answers for, keeping the
// image's byte sum. Nothing changes for any other image.
VOID RewriteLegacyDisplayImage(const OptionRomEntry *Entry);
}
