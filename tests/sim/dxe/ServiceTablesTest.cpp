// The tables an image receives: layout, headers, CRCs, the configuration table, and the
// services the platform does not offer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "DxeFixture.h"

namespace dxetest {
namespace {

// Checks the system, boot services and runtime services tables as a loaded image meets them: by
// raw offset, by header and by CRC. Expected CRCs are computed with the platform's own
// CalculateCrc32, which is itself pinned to a known value. Changes to the configuration table must
// show in the system table's entry count and CRC. The other tests cover how services refuse or
// record a call, in the returned status and in the fault list.
class ServiceTablesTest : public DxeFixture {
 protected:
  // A header's CRC is over HeaderSize bytes with the CRC field taken as zero.
  UINT32 HeaderCrc(const EFI_TABLE_HEADER* header) {
    // Works on a copy, because zeroing the field in place would spoil the live table. HeaderSize
    // spans the whole table and not just the 24-byte header, so a changed entry count changes the
    // result. It needs boot services that have not been exited.
    std::vector<std::uint8_t> copy(header->HeaderSize);
    std::memcpy(copy.data(), header, header->HeaderSize);
    std::memset(copy.data() + OFFSET_OF(EFI_TABLE_HEADER, CRC32), 0, sizeof(UINT32));
    UINT32 crc = 0;
    EXPECT_EQ(bs()->CalculateCrc32(copy.data(), copy.size(), &crc), EFI_SUCCESS);
    return crc;
  }
  EFI_MEMORY_TYPE TypeAt(const void* pointer) {
    auto address = reinterpret_cast<std::uint64_t>(pointer);
    for (const auto& range : platform().memory().MemoryMap()) {
      if (address >= range.start && address < range.start + range.pages * EFI_PAGE_SIZE) {
        return range.type;
      }
    }
    return EfiMaxMemoryType;
  }
};

TEST_F(ServiceTablesTest, Crc32IsTheUefiPolynomial) {
  char text[] = "123456789";
  UINT32 crc = 0;
  ASSERT_EQ(bs()->CalculateCrc32(text, 9, &crc), EFI_SUCCESS);
  // The standard CRC-32 check value for the digits 1 to 9. The length of 9 leaves out the string's
  // terminating zero.
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(bs()->CalculateCrc32(text, 0, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CalculateCrc32(nullptr, 9, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CalculateCrc32(text, 9, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ServiceTablesTest, HeadersCarrySignatureSizeAndValidCrc) {
  struct Case {
    const char* name;
    const EFI_TABLE_HEADER* header;
    UINT64 signature;
    UINT32 size;
    EFI_MEMORY_TYPE type;
  };
  // Sizes are those of the 64-bit layout: 0x178 is a 24-byte header plus 44 slots of 8 bytes, and
  // 0x88 is the header plus 14 slots. The boot services table is in boot memory because it is of
  // no use after exit, while the other two must outlive it.
  const Case cases[] = {
      {"system table", &st()->Hdr, 0x5453595320494249ull, 0x78, EfiRuntimeServicesData},
      {"boot services", &bs()->Hdr, 0x56524553544f4f42ull, 0x178, EfiBootServicesData},
      {"runtime services", &rt()->Hdr, 0x56524553544e5552ull, 0x88, EfiRuntimeServicesData},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.header->Signature, c.signature) << c.name;
    EXPECT_EQ(c.header->HeaderSize, c.size) << c.name;
    // The major version is in the upper 16 bits, so any 2.x revision passes.
    EXPECT_EQ(c.header->Revision >> 16, 2u) << c.name;
    EXPECT_EQ(c.header->Reserved, 0u) << c.name;
    EXPECT_NE(c.header->CRC32, 0u) << c.name;
    EXPECT_EQ(c.header->CRC32, HeaderCrc(c.header)) << c.name;
    EXPECT_TRUE(platform().ram().Contains(reinterpret_cast<std::uint64_t>(c.header), c.size)) << c.name;
    EXPECT_EQ(TypeAt(c.header), c.type) << c.name;
  }
  EXPECT_EQ(platform().tables().BootServices(), bs());
  EXPECT_EQ(platform().tables().RuntimeServices(), rt());
  EXPECT_EQ(TypeAt(st()->ConfigurationTable), EfiRuntimeServicesData);
  ASSERT_NE(st()->FirmwareVendor, nullptr);
  EXPECT_NE(st()->FirmwareVendor[0], 0);
}

TEST_F(ServiceTablesTest, EveryServiceSlotIsFilled) {
  // Read through the raw bytes at the offsets a PE image uses.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(bs());
  // Each slot after the header is an 8-byte pointer. An empty one would send a caller to address
  // 0, so even services that are not offered need a function; only the Reserved slot stays 0.
  for (std::size_t offset = sizeof(EFI_TABLE_HEADER); offset < sizeof(EFI_BOOT_SERVICES); offset += 8) {
    std::uint64_t slot = 0;
    std::memcpy(&slot, bytes + offset, 8);
    if (offset == OFFSET_OF(EFI_BOOT_SERVICES, Reserved)) {
      EXPECT_EQ(slot, 0u);
    } else {
      EXPECT_NE(slot, 0u) << "boot services offset " << offset;
    }
  }
  const auto* runtime = reinterpret_cast<const std::uint8_t*>(rt());
  for (std::size_t offset = sizeof(EFI_TABLE_HEADER); offset < sizeof(EFI_RUNTIME_SERVICES); offset += 8) {
    std::uint64_t slot = 0;
    std::memcpy(&slot, runtime + offset, 8);
    EXPECT_NE(slot, 0u) << "runtime services offset " << offset;
  }
  std::uint64_t slot = 0;
  // 0x140 is the 24-byte header plus 37 slots of 8 bytes. Fixed offsets catch a layout change that
  // access by member name would hide.
  std::memcpy(&slot, bytes + 0x140, 8);
  EXPECT_EQ(slot, reinterpret_cast<std::uint64_t>(bs()->LocateProtocol));
  std::memcpy(&slot, reinterpret_cast<const std::uint8_t*>(st()) + 0x60, 8);
  EXPECT_EQ(slot, reinterpret_cast<std::uint64_t>(bs()));
}

TEST_F(ServiceTablesTest, ServicesNotOfferedAreRefusedAndNamed) {
  UINT64 count = 0;
  EXPECT_EQ(bs()->GetNextMonotonicCount(&count), EFI_UNSUPPORTED);
  EXPECT_EQ(bs()->Stall(10), EFI_UNSUPPORTED);
  // The refusal does not depend on the arguments, so null ones will do.
  EXPECT_EQ(bs()->OpenProtocol(nullptr, &kGuidA, nullptr, nullptr, nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(bs()->InstallMultipleProtocolInterfaces(nullptr, nullptr), EFI_UNSUPPORTED);
  EFI_TIME time{};
  EXPECT_EQ(rt()->GetTime(&time, nullptr), EFI_UNSUPPORTED);
  const auto& faults = platform().faults().All();
  ASSERT_EQ(faults.size(), 5u);
  const char* names[] = {"GetNextMonotonicCount", "Stall", "OpenProtocol", "InstallMultipleProtocolInterfaces",
                         "GetTime"};
  // Faults are kept in call order, so entry i belongs to the i-th call above, and the names must
  // stay in that order.
  for (std::size_t i = 0; i < faults.size(); ++i) {
    EXPECT_EQ(faults[i].kind, "unsupported-service");
    EXPECT_NE(faults[i].detail.find(names[i]), std::string::npos) << faults[i].detail;
  }
}

TEST_F(ServiceTablesTest, ConfigurationTableInstallReplaceRemove) {
  int first = 0, second = 0, third = 0;
  const UINTN base = st()->NumberOfTableEntries;  // the platform's own tables come first
  ASSERT_EQ(bs()->InstallConfigurationTable(&kGuidA, &first), EFI_SUCCESS);
  ASSERT_EQ(bs()->InstallConfigurationTable(&kGuidB, &second), EFI_SUCCESS);
  ASSERT_EQ(bs()->InstallConfigurationTable(&kGuidC, &third), EFI_SUCCESS);
  ASSERT_EQ(st()->NumberOfTableEntries, base + 3);
  // The CRC covers the entry count, which has just changed, so a stale value would not match.
  EXPECT_EQ(st()->Hdr.CRC32, HeaderCrc(&st()->Hdr));
  // Kept across the later installs and removals, which works only as long as the array stays where
  // it is.
  EFI_CONFIGURATION_TABLE* ours = st()->ConfigurationTable + base;

  ASSERT_EQ(bs()->InstallConfigurationTable(&kGuidB, &first), EFI_SUCCESS);  // replace in place
  ASSERT_EQ(st()->NumberOfTableEntries, base + 3);
  EXPECT_EQ(ours[1].VendorTable, &first);

  ASSERT_EQ(bs()->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS);  // remove, order kept
  ASSERT_EQ(st()->NumberOfTableEntries, base + 2);
  // With the first entry gone, the others have moved down one place without changing order.
  EXPECT_TRUE(ours[0].VendorGuid == kGuidB);
  EXPECT_TRUE(ours[1].VendorGuid == kGuidC);
  EXPECT_EQ(ours[1].VendorTable, &third);
  EXPECT_EQ(st()->Hdr.CRC32, HeaderCrc(&st()->Hdr));

  EXPECT_EQ(bs()->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->InstallConfigurationTable(nullptr, &first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(st()->NumberOfTableEntries, base + 2);
}

TEST_F(ServiceTablesTest, ConfigurationTableHasAFixedCapacity) {
  int table = 0;
  for (std::size_t i = st()->NumberOfTableEntries; i < sim::kMaxConfigTables; ++i) {
    EFI_GUID guid = kGuidA;
    // Gives each entry its own GUID. With the same one, every install after the first would
    // replace an entry and the table would never fill.
    guid.Data1 = static_cast<UINT32>(i);
    ASSERT_EQ(bs()->InstallConfigurationTable(&guid, &table), EFI_SUCCESS) << i;
  }
  // Must be a GUID not yet in the table, since a known one would replace its entry and succeed
  // even when the table is full.
  EFI_GUID oneMore = kGuidB;
  EXPECT_EQ(bs()->InstallConfigurationTable(&oneMore, &table), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(st()->NumberOfTableEntries, sim::kMaxConfigTables);
}

// At file scope because the notify function is a plain function that cannot capture a local. The
// test sets it back to 0 first.
int gGroupRuns = 0;
VOID EFIAPI CountRun(EFI_EVENT, VOID*) { ++gGroupRuns; }

TEST_F(ServiceTablesTest, InstallingATableSignalsTheGroupOfItsGuid) {
  gGroupRuns = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountRun, nullptr, &kGuidA, &event), EFI_SUCCESS);
  int table = 0;
  ASSERT_EQ(bs()->InstallConfigurationTable(&kGuidB, &table), EFI_SUCCESS);
  EXPECT_EQ(gGroupRuns, 0);
  ASSERT_EQ(bs()->InstallConfigurationTable(&kGuidA, &table), EFI_SUCCESS);
  // Read right after the install, so the notification must have run before the service returned.
  EXPECT_EQ(gGroupRuns, 1);
}

TEST_F(ServiceTablesTest, BootServicesRefuseAfterExit) {
  // Sets the exited state directly, without going through ExitBootServices. From here on even the
  // allocation is refused, so the checks use the fault list.
  platform().tables().MarkBootServicesExited();
  VOID* buffer = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(FaultKinds(), std::vector<std::string>{"boot-service-after-exit"});
}

TEST_F(ServiceTablesTest, ServicesAboveTheirTplAreRecorded) {
  EFI_TPL old = bs()->RaiseTPL(TPL_HIGH_LEVEL);
  VOID* buffer = nullptr;
  // At this level the call breaks the TPL rule for AllocatePool, yet it is carried out and only
  // recorded, so the buffer is real and has to be freed.
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_SUCCESS);
  bs()->RestoreTPL(old);
  EXPECT_EQ(FaultKinds(), std::vector<std::string>{"service-tpl"});
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
}

TEST_F(ServiceTablesTest, CopyMemHandlesOverlapAndSetMemFills) {
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i);
  }
  // Source bytes 0 to 7 and target bytes 1 to 8 overlap. A plain upward copy would read bytes it
  // had just written and spread the first 0 over them all. The 9 in the expected bytes lies beyond
  // the copy and is untouched.
  bs()->CopyMem(bytes + 1, bytes, 8);
  const std::uint8_t shifted[] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 9};
  EXPECT_EQ(std::memcmp(bytes, shifted, sizeof(shifted)), 0);
  // The size comes before the value here, the reverse of memset. Bytes 2 to 4 change; byte 1 keeps
  // its 0, and byte 5 keeps the 4 the copy put there.
  bs()->SetMem(bytes + 2, 3, 0xEE);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0xEE);
  EXPECT_EQ(bytes[4], 0xEE);
  EXPECT_EQ(bytes[5], 4);
}

}  // namespace
}  // namespace dxetest
