/*
 * Plays the bus driver's side of EFI_PCI_PLATFORM_PROTOCOL against the instance found among the
 * platform's handles and returns a log of the answers. RunPciBusDriver locates the instance, then
 * takes a BusDriver through a fixed order of phases, and BusDriver appends each answer to the
 * PciBusRun it holds by reference. Calls into the protocol go through CallMember, and a failing
 * status is recorded without stopping the walk.
 */
#include "sim/pci/PciBusDriver.h"

#include "sim/Platform.h"
#include "sim/image/CallIntoImage.h"

namespace sim {
namespace {

// A member of the driver's EFI_PCI_PLATFORM_PROTOCOL, called through the image-call guard;
// EFI_ABORTED when the call ended abnormally inside another image call.
template <class Member, class... Args>
EFI_STATUS CallMember(const char* what, Member member, Args... args) {
  // This value stays when the lambda does not reach its assignment. Arguments are taken by value,
  // but out-parameters are pointers, so the member still writes to the caller's own variables.
  EFI_STATUS status = EFI_ABORTED;
  (void)CallIntoImage(what, [&] { status = member(args...); });
  return status;
}

// RunPciBusDriver indexes these one at a time because controller preparation falls between the
// second and the third; kResourcePhases run back to back and are simply looped over.
constexpr EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE kBusPhases[] = {
    EfiPciHostBridgeBeginEnumeration, EfiPciHostBridgeBeginBusAllocation, EfiPciHostBridgeEndBusAllocation};
constexpr EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE kResourcePhases[] = {
    EfiPciHostBridgeBeginResourceAllocation, EfiPciHostBridgeAllocateResources, EfiPciHostBridgeSetResources,
    EfiPciHostBridgeEndResourceAllocation};

class BusDriver {
 public:
  // Holds references, so the platform and the run must outlive the driver. The root bridge handle
  // is looked up once, here, and stays null when no root bridge protocol is found.
  BusDriver(Platform& platform, EFI_PCI_PLATFORM_PROTOCOL* protocol, PciBusRun& run)
      : platform_(platform), protocol_(protocol), run_(run) {
    VOID* rootBridge = nullptr;
    if (platform.handles().LocateProtocol(gEfiPciRootBridgeIoProtocolGuid, nullptr, &rootBridge) == EFI_SUCCESS) {
      auto handles = platform.handles().HandlesWith(gEfiPciRootBridgeIoProtocolGuid);
      rootBridgeHandle_ = handles.empty() ? nullptr : handles.front();
    }
  }

  void Notify(EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PHASE phase) {
    for (auto chipsetPhase : {ChipsetEntry, ChipsetExit}) {
      EFI_STATUS status =
          CallMember("PlatformNotify", protocol_->PlatformNotify, protocol_, hostBridge_, phase, chipsetPhase);
      run_.calls.push_back({PlatformCall::Kind::Notify, phase, chipsetPhase, 0, 0, 0, status});
    }
  }

  void PrepareControllers(EFI_PCI_CONTROLLER_RESOURCE_ALLOCATION_PHASE phase) {
    for (const auto& device : platform_.chipset().PciIoHandles()) {
      // The fields run register, function, device, bus, extended register, the reverse of the
      // usual bus, device, function order.
      EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS address{0, device.function, device.device, device.bus, 0};
      for (auto chipsetPhase : {ChipsetEntry, ChipsetExit}) {
        EFI_STATUS status = CallMember("PlatformPrepController", protocol_->PlatformPrepController, protocol_,
                                       hostBridge_, rootBridgeHandle_, address, phase, chipsetPhase);
        run_.calls.push_back(
            {PlatformCall::Kind::PrepController, phase, chipsetPhase, device.bus, device.device, device.function, status});
      }
    }
  }

  void RequestOptionRoms() {
    for (const auto& device : platform_.chipset().PciIoHandles()) {
      // Construction takes the sequence number, so the request sorts ahead of whatever is logged
      // while GetPciRom runs.
      RomRequest request;
      request.bus = device.bus;
      request.device = device.device;
      request.function = device.function;
      auto ids = platform_.chipset().ConfigRead(device.bus, device.device, device.function, 0, 4);
      // The dword at offset 0 holds the vendor ID in its low half and the device ID in its high
      // half: 0x56781234 gives vendor 0x1234, device 0x5678.
      request.vendorId = static_cast<std::uint16_t>(ids);
      request.deviceId = static_cast<std::uint16_t>(ids >> 16);
      VOID* image = nullptr;
      UINTN size = 0;
      request.status = CallMember("GetPciRom", protocol_->GetPciRom, protocol_, device.handle, &image, &size);
      // On any other status the image and size stay 0 in the log, whatever the member wrote to
      // them.
      if (request.status == EFI_SUCCESS) {
        request.romImage = reinterpret_cast<std::uint64_t>(image);
        request.romSize = size;
      }
      run_.romRequests.push_back(request);
    }
  }

 private:
  Platform& platform_;
  EFI_PCI_PLATFORM_PROTOCOL* protocol_;
  PciBusRun& run_;
  EFI_HANDLE hostBridge_ = nullptr;
  EFI_HANDLE rootBridgeHandle_ = nullptr;
};

}  // namespace

PciBusRun RunPciBusDriver(Platform& platform) {
  PciBusRun run;
  VOID* found = nullptr;
  if (platform.handles().LocateProtocol(gEfiPciPlatformProtocolGuid, nullptr, &found) != EFI_SUCCESS) {
    return run;
  }
  run.platformProtocolFound = true;
  auto* protocol = static_cast<EFI_PCI_PLATFORM_PROTOCOL*>(found);
  BusDriver driver(platform, protocol, run);

  EFI_PCI_PLATFORM_POLICY policy = 0;
  run.policyStatus = CallMember("GetPlatformPolicy", protocol->GetPlatformPolicy, protocol, &policy);
  // An empty policy therefore means the call failed, while a policy of 0 is a real answer.
  if (run.policyStatus == EFI_SUCCESS) {
    run.policy = policy;
  }

  // Eight phases are notified in all, each on entry and exit, which logs 16 Notify calls; with
  // three controllers the two preparation phases add 2 * 3 * 2 = 12 more.
  driver.Notify(kBusPhases[0]);
  driver.Notify(kBusPhases[1]);
  driver.PrepareControllers(EfiPciBeforeChildBusEnumeration);
  driver.Notify(kBusPhases[2]);
  driver.PrepareControllers(EfiPciBeforeResourceCollection);
  for (auto phase : kResourcePhases) {
    driver.Notify(phase);
  }
  driver.RequestOptionRoms();
  driver.Notify(EfiPciHostBridgeEndEnumeration);
  return run;
}

}  // namespace sim
