// Pool allocation and the overlap-safe byte routines.
#include "Library/FirmwareServices.h"

// From this length on the processor's string store beats a store loop despite its start-up.
#define ZERO_BYTES_STRING_BYTES 2048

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

// Zeroes the buffer as eight-byte units in ascending order, then the last Length % 8 bytes
// one by one. The stores below are wider, or overlap bytes already zeroed, where that leaves
// the same bytes.
VOID *ZeroBytes(VOID *Buffer, UINTN Length) {
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  const UINT64 Zero = 0;
  if (Length < 8) {
    // Single bytes only: two halves, overlapping when the count is odd, cover them.
    if (Length >= 4) {
      __builtin_memcpy(Bytes, &Zero, 4);
      __builtin_memcpy(Bytes + Length - 4, &Zero, 4);
    } else if (Length >= 2) {
      __builtin_memcpy(Bytes, &Zero, 2);
      __builtin_memcpy(Bytes + Length - 2, &Zero, 2);
    } else if (Length == 1) {
      Bytes[0] = 0;
    }
    return Buffer;
  }
#if defined(__x86_64__)
  if (Length >= ZERO_BYTES_STRING_BYTES) {
    // The first and last 64 bytes as units, and the whole cache lines between them by the
    // string store, which is fast only from an aligned start.
    UINT8 *End = Bytes + Length;
    for (UINTN Index = 0; Index < 64; Index += 8) {
      __builtin_memcpy(Bytes + Index, &Zero, 8);
    }
    UINT8 *Run = reinterpret_cast<UINT8 *>((reinterpret_cast<UINTN>(Bytes) + 64) & ~UINTN{63});
    UINTN RunUnits = ((reinterpret_cast<UINTN>(End) & ~UINTN{63}) - reinterpret_cast<UINTN>(Run)) / 8;
    __asm__ volatile("rep stosq" : "+D"(Run), "+c"(RunUnits) : "a"(Zero) : "memory");
    for (UINTN Index = 64; Index > 0; Index -= 8) {
      __builtin_memcpy(End - Index, &Zero, 8);
    }
    return Buffer;
  }
#endif
  UINTN Units = Length / 8;
  UINT8 *Unit = Bytes;
  for (; Units > 0; Units--) {
    __builtin_memcpy(Unit, &Zero, 8);
    Unit += 8;
  }
  // The single bytes of the end, as one unit that ends with the buffer (its first bytes are
  // zero already).
  if (Length % 8 != 0) {
    __builtin_memcpy(Bytes + Length - 8, &Zero, 8);
  }
  return Buffer;
}

}  // extern "C"
