// Pool allocation and the overlap-safe byte routines.
#include "Library/FirmwareServices.h"

extern "C" {

VOID *AllocateZeroedPool(EFI_MEMORY_TYPE PoolType, UINTN Size) {
  VOID *Buffer = NULL;
  EFI_STATUS Status = mBootServices->AllocatePool(PoolType, Size, &Buffer);
  if (EFI_ERROR(Status)) {
    return NULL;
  }
  if (Buffer != NULL && Size != 0) {
    ZeroBytes(Buffer, Size);
  }
  return Buffer;
}

VOID CopyBytes(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length == 0) {
    return;
  }
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  UINT64 ToAddress = reinterpret_cast<UINTN>(To);
  UINT64 FromAddress = reinterpret_cast<UINTN>(From);

  // A destination that begins inside the source, above its start, is copied backwards.
  if (FromAddress < ToAddress && ToAddress <= FromAddress + Length - 1) {
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
    return;
  }

  UINTN Units = Length / 8;
  for (UINTN Index = 0; Index < Units; Index++) {
    UINT64 Unit;
    __builtin_memcpy(&Unit, From, 8);
    __builtin_memcpy(To, &Unit, 8);
    From += 8;
    To += 8;
  }
  for (UINTN Index = 0; Index < Length % 8; Index++) {
    To[Index] = From[Index];
  }
}

VOID *ZeroBytes(VOID *Buffer, UINTN Length) {
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  const UINT64 Zero = 0;
  for (UINTN Index = 0; Index < Length / 8; Index++) {
    __builtin_memcpy(Bytes, &Zero, 8);
    Bytes += 8;
  }
  for (UINTN Index = 0; Index < Length % 8; Index++) {
    Bytes[Index] = 0;
  }
  return Buffer;
}

}  // extern "C"
