// Cached lookups of the configuration table and the two PCD protocols.
#include "Library/FirmwareServices.h"

extern "C" {

// Finds firmware tables and protocols by GUID for the rest of the image. The two PCD pointers are
// kept after the first successful lookup, while the configuration table is walked anew on each
// call. The service table globals must be set before the lookups run.
EFI_PCD_PROTOCOL *mPiPcd;
TOKEN_PCD_PROTOCOL *mTokenPcd;

BOOLEAN CompareGuid(const EFI_GUID *First, const EFI_GUID *Second) {
  UINT64 FirstLow;
  UINT64 FirstHigh;
  UINT64 SecondLow;
  UINT64 SecondHigh;
  // The halves are copied into locals because a GUID need not be aligned for a direct 64-bit read.
  CopyBytes(&FirstLow, First, sizeof FirstLow);
  CopyBytes(&SecondLow, Second, sizeof SecondLow);
  if (FirstLow != SecondLow) {
    return FALSE;
  }
  CopyBytes(&FirstHigh, reinterpret_cast<const UINT8 *>(First) + 8, sizeof FirstHigh);
  CopyBytes(&SecondHigh, reinterpret_cast<const UINT8 *>(Second) + 8, sizeof SecondHigh);
  return FirstHigh == SecondHigh ? TRUE : FALSE;
}

// The first matching entry wins. On a miss *Table is NULL, so no stale pointer is left with the
// caller.
EFI_STATUS FindConfigurationTable(const EFI_GUID *TableGuid, VOID **Table) {
  *Table = NULL;
  UINTN Count = mSystemTable->NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *Entries = mSystemTable->ConfigurationTable;
  if (Count == 0) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (CompareGuid(&Entries[Index].VendorGuid, TableGuid)) {
      *Table = Entries[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_PCD_PROTOCOL *GetPiPcd() {
  if (mPiPcd != NULL) {
    return mPiPcd;
  }
  // A failed lookup leaves the cache NULL, so the next call looks again.
  (VOID)mBootServices->LocateProtocol(&gEfiPcdProtocolGuid, NULL, reinterpret_cast<VOID **>(&mPiPcd));
  return mPiPcd;
}

// Caches like GetPiPcd; the result is NULL while the protocol is not installed, so callers must
// check it.
TOKEN_PCD_PROTOCOL *GetTokenPcd() {
  if (mTokenPcd != NULL) {
    return mTokenPcd;
  }
  (VOID)mBootServices->LocateProtocol(&gTokenPcdProtocolGuid, NULL, reinterpret_cast<VOID **>(&mTokenPcd));
  return mTokenPcd;
}

}  // extern "C"
