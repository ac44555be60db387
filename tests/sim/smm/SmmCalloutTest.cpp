// Calls out of SMM: once SMM is locked, code running in SMM that calls a boot or runtime
// service or a DXE protocol member, or reads the DXE system table's page, is an smm-callout
// fault naming what it did; before the lock, and outside SMM, the same is fine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Protocol/FirmwareVolume2.h"
#include "Protocol/Pcd.h"
#include "Protocol/PciIo.h"
#include "Protocol/PciRootBridgeIo.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmReadyToLock.h"
#include "sim/Platform.h"

namespace {

// Keeps the details of smm-callout faults in log order and drops the other kinds. The log is
// cumulative, so callers compare running totals, not what the last call added.
std::vector<std::string> Callouts(const sim::FaultLog& faults) {
  std::vector<std::string> out;
  for (const auto& fault : faults.All()) {
    if (fault.kind == "smm-callout") {
      out.push_back(fault.detail);
    }
  }
  return out;
}

// What an SMM driver keeps from its entry, before the lock.
struct Cached {
  EFI_BOOT_SERVICES* boot = nullptr;
  EFI_RUNTIME_SERVICES* runtime = nullptr;
  EFI_CONFIGURATION_TABLE* configuration = nullptr;
  // Held as the bare function pointer, so calling it needs no read of the runtime services table;
  // such a read is a case of its own with a different fault text.
  EFI_GET_VARIABLE getVariable = nullptr;
};

// Has to run before SMM is locked or outside SMM, because it reads the system table and the
// runtime services table, and locked SMM is faulted for exactly that.
Cached Cache(sim::Platform& platform) {
  EFI_SYSTEM_TABLE* system = platform.SystemTable();
  return {system->BootServices, system->RuntimeServices, system->ConfigurationTable,
          system->RuntimeServices->GetVariable};
}

struct CalloutCase {
  const char* name;
  // Matched as a substring of the fault's detail, so it need not be the whole text.
  const char* named;  // what the fault must name
  // Runs unchanged in three situations: SMM before the lock, DXE after it, and locked SMM. It
  // discards the service's status, since only the fault log is judged.
  std::function<void(sim::Platform&, const Cached&)> call;
};

// Built once and shared by the tests. The order matters: the exit-boot-services test picks index
// 1, the GetVariable call, so a new case must not be inserted before it.
const std::vector<CalloutCase>& Cases() {
  static const std::vector<CalloutCase> cases = {
      {"a boot service", "EFI_BOOT_SERVICES.LocateProtocol",
       [](sim::Platform&, const Cached& cached) {
         VOID* found = nullptr;
         (void)cached.boot->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &found);
       }},
      {"a runtime service", "EFI_RUNTIME_SERVICES.GetVariable",
       [](sim::Platform&, const Cached& cached) {
         UINTN size = 0;
         EFI_GUID vendor{};
         (void)cached.getVariable(u"Nothing", &vendor, nullptr, &size, nullptr);
       }},
      {"the DXE Communicate", "EFI_SMM_COMMUNICATION_PROTOCOL.Communicate",
       [](sim::Platform& platform, const Cached&) {
         // Taken straight from the simulator rather than through a boot service, so the only call
         // that can be reported is Communicate itself.
         EFI_SMM_COMMUNICATION_PROTOCOL* communication = platform.smm().CommunicationProtocol();
         (void)communication->Communicate(communication, nullptr, nullptr);
       }},
      {"a PCD protocol", "EFI_PCD_PROTOCOL",
       [](sim::Platform& platform, const Cached&) {
         VOID* found = nullptr;
         // The lookup goes through the platform's handle database and not through
         // EFI_BOOT_SERVICES.LocateProtocol. Using the boot service here would be a callout too,
         // and the test allows only one per case.
         ASSERT_EQ(platform.handles().LocateProtocol(gEfiPcdProtocolGuid, nullptr, &found), EFI_SUCCESS);
         (void)static_cast<EFI_PCD_PROTOCOL*>(found)->Get64(&gEfiPcdProtocolGuid, 1);
       }},
      {"a root bridge I/O member", "RootBridgeIo.Pci.Read (EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL",
       [](sim::Platform& platform, const Cached&) {
         VOID* found = nullptr;
         ASSERT_EQ(platform.handles().LocateProtocol(gEfiPciRootBridgeIoProtocolGuid, nullptr, &found), EFI_SUCCESS);
         auto* rootBridge = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL*>(found);
         UINT32 id = 0;
         (void)rootBridge->Pci.Read(rootBridge, EfiPciWidthUint32, 0, 1, &id);
       }},
      {"a PCI I/O member", "PciIo.Pci.Read (EFI_PCI_IO_PROTOCOL",
       [](sim::Platform& platform, const Cached&) {
         VOID* found = nullptr;
         ASSERT_EQ(platform.handles().LocateProtocol(gEfiPciIoProtocolGuid, nullptr, &found), EFI_SUCCESS);
         auto* pciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(found);
         UINT32 id = 0;
         (void)pciIo->Pci.Read(pciIo, EfiPciIoWidthUint32, 0, 1, &id);
       }},
      {"a firmware volume member", "EFI_FIRMWARE_VOLUME2_PROTOCOL.ReadSection",
       [](sim::Platform& platform, const Cached&) {
         VOID* found = nullptr;
         ASSERT_EQ(platform.handles().LocateProtocol(gEfiFirmwareVolume2ProtocolGuid, nullptr, &found), EFI_SUCCESS);
         auto* volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(found);
         EFI_GUID name{};
         VOID* buffer = nullptr;
         UINTN size = 0;
         UINT32 authentication = 0;
         (void)volume->ReadSection(volume, &name, EFI_SECTION_RAW, 0, &buffer, &size, &authentication);
       }},
      {"a read of the configuration table", "read of the configuration table",
       [](sim::Platform&, const Cached& cached) {
         // The volatile access keeps the compiler from dropping a read whose value is discarded.
         // Starting from the cached pointer leaves the system table itself untouched, so the fault
         // names the configuration table.
         volatile const UINT32* first = &cached.configuration[0].VendorGuid.Data1;
         (void)*first;
       }},
      {"a read of the runtime services table", "read of EFI_RUNTIME_SERVICES",
       [](sim::Platform&, const Cached& cached) {
         // Reads the table's header without calling a service, which separates touching the table
         // from calling GetVariable.
         volatile const UINT64* signature = &cached.runtime->Hdr.Signature;
         (void)*signature;
       }},
  };
  return cases;
}

TEST(SmmCallout, EachDxeServiceCalledFromLockedSmmIsAFaultNamingIt) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A new platform for each case starts with an empty fault log and unlocked SMM, so the counts
    // below are absolute.
    sim::Platform platform(sim::DefaultBoard());
    const Cached cached = Cache(platform);
    // Before the lock an SMM driver's entry may still use DXE services, and DXE code always may.
    platform.smm().RunInSmm([&] { c.call(platform, cached); });
    // This is the lock: from here on the same call is judged by whether the CPU is in SMM.
    ASSERT_EQ(platform.smm().InstallProtocol(gEfiSmmReadyToLockProtocolGuid), EFI_SUCCESS);
    c.call(platform, cached);
    // Covers both earlier runs at once: in SMM before the lock, and outside SMM after it.
    EXPECT_TRUE(Callouts(platform.faults()).empty());

    // Only the CPU mode differs from the run just before, so the new fault comes from being in SMM
    // under the lock.
    platform.smm().RunInSmm([&] { c.call(platform, cached); });
    auto callouts = Callouts(platform.faults());
    // Exactly one: a case that used a second service on its way, or touched a guarded table first,
    // would show up here as an extra callout.
    ASSERT_EQ(callouts.size(), 1u) << callouts.back();
    EXPECT_NE(callouts[0].find(c.named), std::string::npos) << callouts[0];
  }
}

// Under the lock every entry guards the tables' page again (a touch opens it for the rest of
// that entry only), for each platform in turn, and DXE code between entries reads and writes
// the page as before.
TEST(SmmCallout, EveryLockedEntryGuardsTheTablesPageAgain) {
  // The first platform is destroyed at the end of its pass, so the second pass shows that guarding
  // the page works again for a platform built later in the same process.
  for (int life = 0; life < 2; ++life) {
    SCOPED_TRACE(life == 0 ? "first platform" : "a platform after it");
    sim::Platform platform(sim::DefaultBoard());
    ASSERT_EQ(platform.smm().InstallProtocol(gEfiSmmReadyToLockProtocolGuid), EFI_SUCCESS);
    EFI_SYSTEM_TABLE* system = platform.SystemTable();
    // Counting from 1 makes the entry number equal to the expected total: after entry 2 the log
    // must hold 2 callouts.
    for (std::size_t entry = 1; entry <= 3; ++entry) {
      platform.smm().RunInSmm([&] {
        // Volatile makes both reads really happen. Each must still yield the true signature: the
        // access is reported, not blocked or altered.
        volatile const UINT64* signature = &system->Hdr.Signature;
        EXPECT_EQ(*signature, EFI_SYSTEM_TABLE_SIGNATURE);
        EXPECT_EQ(*signature, EFI_SYSTEM_TABLE_SIGNATURE);
      });
      auto callouts = Callouts(platform.faults());
      // Two reads in one entry add one callout, because the first opens the page; the next entry
      // adds another, because the page is guarded again.
      ASSERT_EQ(callouts.size(), entry);
      EXPECT_NE(callouts.back().find("read of EFI_SYSTEM_TABLE"), std::string::npos) << callouts.back();
      // Back outside SMM, a plain read and write must work without a fault. The old revision is
      // put back so that the table is unchanged for the next entry.
      volatile UINT32* revision = &system->Hdr.Revision;
      const UINT32 was = *revision;
      *revision = was + 1;
      EXPECT_EQ(*revision, was + 1);
      *revision = was;
    }
  }
}

TEST(SmmCallout, AfterExitBootServicesSmmIsLockedWithoutTheReadyToLockProtocol) {
  sim::Platform platform(sim::DefaultBoard());
  const Cached cached = Cache(platform);
  // Takes the place of the ready-to-lock protocol: leaving boot services locks SMM by itself.
  platform.tables().MarkBootServicesExited();
  // Index 1 is the GetVariable case, called through the pointer cached before the exit.
  platform.smm().RunInSmm([&] { Cases()[1].call(platform, cached); });
  auto callouts = Callouts(platform.faults());
  ASSERT_EQ(callouts.size(), 1u) << callouts.back();
  // The detail also gives the reason SMM counted as locked, which tells this path from the
  // protocol's.
  EXPECT_NE(callouts[0].find("boot services exited"), std::string::npos) << callouts[0];
}

}  // namespace
