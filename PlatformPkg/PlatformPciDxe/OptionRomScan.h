// The option ROM files, the compatible display IDs and the legacy display rewrite.
#pragma once
#include "PlatformPciDxe.h"

extern "C" {
// Firmware files scanned for option ROM images, in scan order.
extern const EFI_GUID OptionRomFileTable[2];
// Device IDs a legacy display image also answers for, in registration order.
extern const UINT16 CompatibleVgaIdTable[2];

// The image handed out for an entry: the registry's buffer, or, for a legacy display image
// that carries another device ID, a copy in EfiBootServicesData pool rewritten to carry the
// entry's ID with the image's byte sum kept. NULL when that copy cannot be allocated.
VOID *OptionRomImageFor(const OptionRomEntry *Entry);
}
