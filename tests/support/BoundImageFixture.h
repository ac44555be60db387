// A driver image loaded into a platform with its service tables captured as its entry would
// capture them, but with nothing run: each test calls the functions it examines by name.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/base/BootHalted.h"
#include "support/DriverFixture.h"

namespace test {

class BoundImageFixture : public DriverFixture {
 protected:
  // A test may build a new platform and load again; the last image loaded is the one examined.
  sim::HostImage& LoadBoundImage() {
    sim::HostImage& loaded = LoadImage();
    current_ = loads_++;
    EFI_SYSTEM_TABLE* st = platform().SystemTable();
    *loaded.Symbol<EFI_SYSTEM_TABLE*>("mSystemTable") = st;
    *loaded.Symbol<EFI_BOOT_SERVICES*>("mBootServices") = st->BootServices;
    *loaded.Symbol<EFI_RUNTIME_SERVICES*>("mRuntimeServices") = st->RuntimeServices;
    return loaded;
  }

  template <class FunctionPointer>
  FunctionPointer Function(const char* name) {
    void* raw = image(current_).RawSymbol(name);
    if (raw == nullptr) {
      ADD_FAILURE() << "the image exports no function " << name;
      std::abort();
    }
    return reinterpret_cast<FunctionPointer>(raw);
  }

  // The checkpoint codes the debugger was asked about, in order.
  std::vector<std::uint32_t> ProbedCodes() {
    std::vector<std::uint32_t> codes;
    for (const auto& probe : platform().chipset().CpuidProbes()) {
      codes.push_back(probe.ecx);
    }
    return codes;
  }

  void AttachDebugger() { platform().chipset().SetDebuggerAttached(true); }

  // Runs `body`, expecting the boot to end halted on `code`. The display cycle has its own
  // test; here the boot ends as soon as the cycle begins.
  template <class Body>
  void ExpectHaltedOn(std::uint32_t code, Body body) {
    sim::HaltRecogniser& recogniser = platform().haltRecogniser();
    unsigned rounds = recogniser.Rounds();
    recogniser.SetRounds(0);
    try {
      body();
      ADD_FAILURE() << "the boot went on; a halt on 0x" << std::hex << code << " was expected";
    } catch (const sim::BootHalted& halted) {
      EXPECT_EQ(halted.code, code) << std::hex << "halted on 0x" << halted.code;
    }
    recogniser.SetRounds(rounds);
  }

  sim::HostImage& CurrentImage() { return image(current_); }

  template <class T>
  T& Global(const char* name) {
    return DriverFixture::Global<T>(name, current_);
  }

 private:
  std::size_t loads_ = 0;
  std::size_t current_ = 0;
};

}  // namespace test
