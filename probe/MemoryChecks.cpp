// Pages below 4 GiB and pool, allocated, written, freed; a second free of the same pages
// must be refused, which a wrongly placed member would not do.
#include "Probe.h"

extern "C" {

// Tests the page and pool allocators by taking memory, filling it through ProbeFill, checking its
// placement and giving it back. The page check also reads back the last byte and frees the same
// range twice, while the pool check runs one sequence over a small table of cases. This limit is
// inclusive: it is the highest address an allocated byte may have.
static constexpr EFI_PHYSICAL_ADDRESS kBelow4GiB = 0xFFFFFFFFULL;

static VOID CheckPages() {
  static constexpr UINTN kPages = 3;
  // Goes in as the upper limit and comes back as the base of the allocation.
  EFI_PHYSICAL_ADDRESS Address = kBelow4GiB;
  EFI_STATUS Status = mProbeBootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, kPages, &Address);
  PROBE_LINE Detail = {};
  if (Status != EFI_SUCCESS) {
    ProbeFail("BootServices.AllocatePages.MaxAddress", Detail.Str("returned ").Status(Status));
    return;
  }
  UINT8 *Bytes = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Address));
  ProbeFill(Bytes, kPages * EFI_PAGE_SIZE, 0x31);
  bool Aligned = (Address & (EFI_PAGE_SIZE - 1)) == 0;
  // Tests the last byte, not the end. Three pages are 0x3000 bytes, so a base of 0xFFFFD000 ends
  // at 0xFFFFFFFF and still passes.
  bool Below = Address + kPages * EFI_PAGE_SIZE - 1 <= kBelow4GiB;
  // Expects each byte to be the seed plus seven times its index, cut to 8 bits. For index 12287
  // that gives 0x2A.
  bool LastByte = Bytes[kPages * EFI_PAGE_SIZE - 1] == static_cast<UINT8>(0x31 + (kPages * EFI_PAGE_SIZE - 1) * 7);
  Detail.Str("at ").Hex(Address);
  ProbeCheck("BootServices.AllocatePages.MaxAddress", Aligned && Below && LastByte, Detail);

  EFI_STATUS First = mProbeBootServices->FreePages(Address, kPages);
  // Nothing is allocated between the two calls, so the range should still be free.
  EFI_STATUS Second = mProbeBootServices->FreePages(Address, kPages);
  PROBE_LINE Free = {};
  Free.Str("first ").Status(First).Str(", second ").Status(Second);
  ProbeCheck("BootServices.FreePages", First == EFI_SUCCESS && Second == EFI_NOT_FOUND, Free);
}

static VOID CheckPool() {
  struct POOL_CASE {
    const CHAR8 *Name;
    EFI_MEMORY_TYPE Type;
    UINTN Size;
  };
  // The driver's two pool types, a small and a multi-page request.
  static constexpr POOL_CASE Cases[] = {
      {"BootServices.AllocatePool+FreePool.BootServicesData", EfiBootServicesData, 40},
      {"BootServices.AllocatePool+FreePool.RuntimeServicesData", EfiRuntimeServicesData, 3 * EFI_PAGE_SIZE + 17},
  };
  for (const POOL_CASE &Case : Cases) {
    VOID *Buffer = NULL;
    EFI_STATUS Status = mProbeBootServices->AllocatePool(Case.Type, Case.Size, &Buffer);
    PROBE_LINE Detail = {};
    if (Status != EFI_SUCCESS || Buffer == NULL) {
      ProbeFail(Case.Name, Detail.Str("AllocatePool returned ").Status(Status));
      // A failed case is reported and the next one still runs.
      continue;
    }
    ProbeFill(Buffer, Case.Size, 0x77);
    // UEFI pool allocations are 8-byte aligned, so the low three address bits must be zero.
    bool Aligned = (reinterpret_cast<UINTN>(Buffer) & 7) == 0;
    EFI_STATUS FreeStatus = mProbeBootServices->FreePool(Buffer);
    // The buffer is already freed; only its address is printed.
    Detail.Str("at ").Hex(reinterpret_cast<UINTN>(Buffer)).Str(", FreePool ").Status(FreeStatus);
    ProbeCheck(Case.Name, Aligned && FreeStatus == EFI_SUCCESS, Detail);
  }
}

VOID RunMemoryChecks() {
  CheckPages();
  CheckPool();
}

}  // extern "C"
