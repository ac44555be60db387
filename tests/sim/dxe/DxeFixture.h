// A platform built from an empty board, reached the way a driver reaches it: through the
// service tables of its system table.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sim/Platform.h"

namespace dxetest {

class DxeFixture : public ::testing::Test {
 protected:
  sim::Platform& platform() {
    if (!platform_) {
      platform_ = std::make_unique<sim::Platform>(board);
    }
    return *platform_;
  }
  EFI_SYSTEM_TABLE* st() { return platform().SystemTable(); }
  EFI_BOOT_SERVICES* bs() { return st()->BootServices; }
  EFI_RUNTIME_SERVICES* rt() { return st()->RuntimeServices; }

  std::vector<std::string> FaultKinds() {
    std::vector<std::string> kinds;
    for (const auto& fault : platform().faults().All()) {
      kinds.push_back(fault.kind);
    }
    return kinds;
  }
  bool HasFault(const std::string& kind) {
    auto kinds = FaultKinds();
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  }

  sim::Board board;  // change before the first use of platform()

 private:
  std::unique_ptr<sim::Platform> platform_;
};

// GUIDs that no platform component uses.
inline constexpr EFI_GUID kGuidA = {0x1A2B3C4D, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xA1}};
inline constexpr EFI_GUID kGuidB = {0x1A2B3C4D, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xB2}};
inline constexpr EFI_GUID kGuidC = {0x1A2B3C4D, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0xC3}};

}  // namespace dxetest
