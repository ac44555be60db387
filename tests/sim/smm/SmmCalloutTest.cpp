// Calls out of SMM: once SMM is locked, code running in SMM that calls a boot or runtime
// service or a DXE protocol member is an smm-callout fault naming the call; before the lock,
// and outside SMM, the same calls are fine.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Protocol/Pcd.h"
#include "Protocol/SmmCommunication.h"
#include "Protocol/SmmReadyToLock.h"
#include "sim/Platform.h"

namespace {

std::vector<std::string> Callouts(const sim::FaultLog& faults) {
  std::vector<std::string> out;
  for (const auto& fault : faults.All()) {
    if (fault.kind == "smm-callout") {
      out.push_back(fault.detail);
    }
  }
  return out;
}

struct CalloutCase {
  const char* name;
  const char* named;  // what the fault must name
  std::function<void(sim::Platform&)> call;
};

const std::vector<CalloutCase>& Cases() {
  static const std::vector<CalloutCase> cases = {
      {"a boot service", "EFI_BOOT_SERVICES.LocateProtocol",
       [](sim::Platform& platform) {
         VOID* found = nullptr;
         (void)platform.SystemTable()->BootServices->LocateProtocol(&gEfiPcdProtocolGuid, nullptr, &found);
       }},
      {"a runtime service", "EFI_RUNTIME_SERVICES.GetVariable",
       [](sim::Platform& platform) {
         UINTN size = 0;
         EFI_GUID vendor{};
         (void)platform.SystemTable()->RuntimeServices->GetVariable(u"Nothing", &vendor, nullptr, &size, nullptr);
       }},
      {"the DXE Communicate", "EFI_SMM_COMMUNICATION_PROTOCOL.Communicate",
       [](sim::Platform& platform) {
         EFI_SMM_COMMUNICATION_PROTOCOL* communication = platform.smm().CommunicationProtocol();
         (void)communication->Communicate(communication, nullptr, nullptr);
       }},
      {"a PCD protocol", "EFI_PCD_PROTOCOL",
       [](sim::Platform& platform) {
         VOID* found = nullptr;
         ASSERT_EQ(platform.handles().LocateProtocol(gEfiPcdProtocolGuid, nullptr, &found), EFI_SUCCESS);
         (void)static_cast<EFI_PCD_PROTOCOL*>(found)->Get64(&gEfiPcdProtocolGuid, 1);
       }},
  };
  return cases;
}

TEST(SmmCallout, EachDxeServiceCalledFromLockedSmmIsAFaultNamingIt) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    sim::Platform platform(sim::DefaultBoard());
    // Before the lock an SMM driver's entry may still use DXE services, and DXE code always may.
    platform.smm().RunInSmm([&] { c.call(platform); });
    ASSERT_EQ(platform.smm().InstallProtocol(gEfiSmmReadyToLockProtocolGuid), EFI_SUCCESS);
    c.call(platform);
    EXPECT_TRUE(Callouts(platform.faults()).empty());

    platform.smm().RunInSmm([&] { c.call(platform); });
    auto callouts = Callouts(platform.faults());
    ASSERT_EQ(callouts.size(), 1u);
    EXPECT_NE(callouts[0].find(c.named), std::string::npos) << callouts[0];
  }
}

TEST(SmmCallout, AfterExitBootServicesSmmIsLockedWithoutTheReadyToLockProtocol) {
  sim::Platform platform(sim::DefaultBoard());
  platform.tables().MarkBootServicesExited();
  platform.smm().RunInSmm([&] { Cases()[1].call(platform); });
  auto callouts = Callouts(platform.faults());
  ASSERT_EQ(callouts.size(), 1u);
  EXPECT_NE(callouts[0].find("boot services exited"), std::string::npos) << callouts[0];
}

}  // namespace
