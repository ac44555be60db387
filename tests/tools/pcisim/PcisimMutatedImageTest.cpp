// pcisim with PE32+ images it cannot trust: every boot ends with an exit code and a report,
// never with a signal. The shipped image with a few random bytes changed (a fixed seed), and
// an image whose notify function faults inside a boot service the image called.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ImageFixture.h"
#include "support/PcisimTool.h"
#include "support/ScratchDirectory.h"
#include "sim/image/NativeExecution.h"
#include "support/PeBuilder.h"

namespace {

using test::ToolRun;

// The per-run limit is a safety net only: the image-call budget ends a hanging image first.
ToolRun Boot(const std::filesystem::path& image) {
  return test::RunCommand("timeout -s KILL 60 " + std::string(PCISIM_PCISIM_TOOL) + " boot --json --image " +
                          image.string() + " 2>/dev/null");
}

std::string_view Text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// How many mutants: a few dozen in the normal suite, the full count under the ctest label
// "mutation" (PCISIM_MUTANTS).
int MutantCount() {
  const char* wanted = std::getenv("PCISIM_MUTANTS");
  const int count = wanted != nullptr ? std::atoi(wanted) : 0;
  return count > 0 ? count : 48;
}

TEST(PcisimMutatedImage, EveryMutantEndsWithAnExitCodeAndAReport) {
#ifndef PCISIM_PE_IMAGE
  GTEST_SKIP() << "this build makes no PE32+ image";
#else
  std::string why;
  if (!sim::NativeExecutionSupported(&why)) {
    GTEST_SKIP() << why;
  }
  std::ifstream in(PCISIM_PE_IMAGE, std::ios::binary);
  const std::vector<std::uint8_t> shipped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(shipped.empty());
  test::ScratchDirectory scratch;
  const ToolRun original = Boot(scratch.Write("shipped.efi", Text(shipped)));
  ASSERT_EQ(original.exitCode, 0) << original.out.substr(0, 400);

  struct Mutant {
    std::filesystem::path path;
    std::string what;
    ToolRun run;
  };
  std::mt19937 random(20240611);
  std::vector<Mutant> mutants(static_cast<std::size_t>(MutantCount()));
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    std::vector<std::uint8_t> bytes = shipped;
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int c = 0; c < changes; ++c) {
      const std::size_t at = random() % bytes.size();
      bytes[at] = static_cast<std::uint8_t>(random());
      mutants[i].what += fmt::format(" 0x{:X}=0x{:02X}", at, bytes[at]);
    }
    mutants[i].path = scratch.Write(fmt::format("mutant-{}.efi", i), Text(bytes));
  }
  // A few boots at once: each is its own process.
  constexpr std::size_t kAtOnce = 4;
  for (std::size_t first = 0; first < mutants.size(); first += kAtOnce) {
    std::vector<std::future<ToolRun>> running;
    for (std::size_t i = first; i < std::min(first + kAtOnce, mutants.size()); ++i) {
      running.push_back(std::async(std::launch::async, Boot, mutants[i].path));
    }
    for (std::size_t i = first; i < first + running.size(); ++i) {
      mutants[i].run = running[i - first].get();
    }
  }

  int changed = 0;
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    const ToolRun& run = mutants[i].run;
    SCOPED_TRACE("mutant " + std::to_string(i) + ":" + mutants[i].what);
    EXPECT_TRUE(run.exitCode >= 0 && run.exitCode <= 3) << "exit " << run.exitCode << " (a signal is -1)";
    const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_FALSE(report.is_discarded()) << run.out.substr(0, 400);
    changed += run.exitCode != 0 || run.out != original.out ? 1 : 0;
  }
  // Most mutants hit code or data the boot uses; far fewer than that would mean the mutation
  // misses the image (a boot of the wrong file, say) and the test proves nothing.
  EXPECT_GE(changed * 3, static_cast<int>(mutants.size())) << changed << " of " << mutants.size()
                                                            << " mutants changed the boot";
#endif
}

TEST(PcisimMutatedImage, AFaultInANotifyInsideABootServiceEndsTheBootWithExitOne) {
  SKIP_UNLESS_NATIVE();
  // CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, notify, NULL, &event); SignalEvent(event); the
  // notify is UD2.
  const std::vector<std::uint8_t> code = {
      0x53, 0x48, 0x83, 0xEC, 0x30, 0x48, 0x8B, 0x5A, 0x60,               // push rbx; sub rsp; rbx = gBS
      0xB9, 0x00, 0x02, 0x00, 0x00, 0xBA, 0x10, 0x00, 0x00, 0x00,         // ecx, edx
      0x4C, 0x8D, 0x05, 0x20, 0x00, 0x00, 0x00,                           // lea r8, [rip + 0x20]
      0x45, 0x31, 0xC9, 0x48, 0x8D, 0x44, 0x24, 0x28, 0x48, 0x89, 0x44, 0x24, 0x20,
      0xFF, 0x53, 0x50,                                                   // CreateEvent
      0x48, 0x8B, 0x4C, 0x24, 0x28, 0xFF, 0x53, 0x68,                     // SignalEvent
      0x48, 0x83, 0xC4, 0x30, 0x5B, 0x31, 0xC0, 0xC3,                     // return EFI_SUCCESS
      0x0F, 0x0B};                                                        // notify: ud2
  test::ScratchDirectory scratch;
  const auto path = scratch.Write("notify-fault.efi", Text(sim::PeBuilder(code).Build()));
  ToolRun run = Boot(path);
  EXPECT_EQ(run.exitCode, 1);
  nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << run.out;
  ASSERT_EQ(report["faults"].size(), 1u) << report["faults"].dump(2);
  EXPECT_EQ(report["faults"][0]["kind"], "native-instruction");
  ASSERT_EQ(report["lifecycle"].size(), 1u);
  EXPECT_EQ(report["lifecycle"][0]["phase"], "driver-entry");
}

}  // namespace
