// SMM memory outside SMRAM (an SMM copy's code and globals) is out of reach whenever SMRAM is
// closed, whatever SMM did with it while SMRAM was open: left it alone, read or ran its code,
// read or wrote its globals, or had its code's protection changed by someone else (native
// execution does that while SMRAM is open). Inside SMM it keeps its bytes and its own
// protection.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "sim/smm/Smram.h"

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::uint8_t kReturn = 0xC3;  // x86 `ret`: the whole code page is one function

// Two pages standing for an SMM copy: its code (readable, executable) and its globals.
class CopyPages {
 public:
  CopyPages() {
    void* at = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(at, MAP_FAILED);
    bytes_ = static_cast<std::uint8_t*>(at);
    std::memset(bytes_, kReturn, kPage);
    std::memset(bytes_ + kPage, 0, kPage);
    EXPECT_EQ(mprotect(bytes_, kPage, PROT_READ | PROT_EXEC), 0);
  }
  ~CopyPages() { munmap(bytes_, 2 * kPage); }
  CopyPages(const CopyPages&) = delete;
  CopyPages& operator=(const CopyPages&) = delete;

  std::vector<sim::SmramShadow::Range> Ranges() const {
    const auto base = reinterpret_cast<std::uint64_t>(bytes_);
    return {{base, base + kPage, PROT_READ | PROT_EXEC}, {base + kPage, base + 2 * kPage, PROT_READ | PROT_WRITE}};
  }
  void* CodePage() const { return bytes_; }
  std::uint8_t ReadCode() const { return *reinterpret_cast<volatile const std::uint8_t*>(bytes_ + 100); }
  void RunCode() const { reinterpret_cast<void (*)()>(bytes_ + 200)(); }
  std::uint8_t ReadData() const { return *reinterpret_cast<volatile const std::uint8_t*>(bytes_ + kPage + 8); }
  void WriteData(std::uint8_t value) const { *reinterpret_cast<volatile std::uint8_t*>(bytes_ + kPage + 8) = value; }

 private:
  std::uint8_t* bytes_ = nullptr;
};

// Everything outside SMM that must stop the process with SMRAM's message.
void ExpectShutOutsideSmm(const CopyPages& copy) {
  EXPECT_EXIT((void)copy.ReadCode(), ::testing::KilledBySignal(SIGSEGV), sim::kSmramFaultMessage);
  EXPECT_EXIT(copy.RunCode(), ::testing::KilledBySignal(SIGSEGV), sim::kSmramFaultMessage);
  EXPECT_EXIT((void)copy.ReadData(), ::testing::KilledBySignal(SIGSEGV), sim::kSmramFaultMessage);
  EXPECT_EXIT(copy.WriteData(1), ::testing::KilledBySignal(SIGSEGV), sim::kSmramFaultMessage);
}

struct InSmmCase {
  const char* name;
  std::function<void(const CopyPages&)> inSmm;
};

TEST(SmramShadowDeathTest, ShutOutsideSmmWhateverSmmDidWithIt) {
  const InSmmCase cases[] = {
      {"nothing touched", [](const CopyPages&) {}},
      {"code read", [](const CopyPages& copy) { EXPECT_EQ(copy.ReadCode(), kReturn); }},
      {"code run", [](const CopyPages& copy) { copy.RunCode(); }},
      {"globals read", [](const CopyPages& copy) { EXPECT_EQ(copy.ReadData(), 0); }},
      {"globals written", [](const CopyPages& copy) { copy.WriteData(7); }},
      {"code run, then globals written",
       [](const CopyPages& copy) {
         copy.RunCode();
         copy.WriteData(9);
       }},
      {"code made read-only by another before any touch",
       [](const CopyPages& copy) { ASSERT_EQ(mprotect(copy.CodePage(), kPage, PROT_READ), 0); }},
      {"code made read-only by another after it ran",
       [](const CopyPages& copy) {
         copy.RunCode();
         ASSERT_EQ(mprotect(copy.CodePage(), kPage, PROT_READ), 0);
       }},
      {"code made executable again by another before any touch",
       [](const CopyPages& copy) { ASSERT_EQ(mprotect(copy.CodePage(), kPage, PROT_READ | PROT_EXEC), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Smram smram(64 * 1024);
    CopyPages copy;
    sim::SmramShadow shadow(smram, copy.Ranges());
    ExpectShutOutsideSmm(copy);
    {
      sim::SmramScope inSmm(smram);
      c.inSmm(copy);
    }
    ExpectShutOutsideSmm(copy);
    // The next opening finds the copy as it was left, and at its own protection again.
    {
      sim::SmramScope inSmm(smram);
      copy.RunCode();
      EXPECT_EQ(copy.ReadCode(), kReturn);
      copy.WriteData(static_cast<std::uint8_t>(copy.ReadData() + 1));
    }
    ExpectShutOutsideSmm(copy);
  }
}

// Inside SMM the copy has its own protection, no more: its code is not writable, however
// SMM's first access to it comes.
TEST(SmramShadowDeathTest, InsideSmmTheCodeStaysUnwritable) {
  for (bool ranFirst : {false, true}) {
    SCOPED_TRACE(ranFirst ? "after running it" : "as the first touch");
    sim::Smram smram(64 * 1024);
    CopyPages copy;
    sim::SmramShadow shadow(smram, copy.Ranges());
    sim::SmramScope inSmm(smram);
    if (ranFirst) copy.RunCode();
    EXPECT_EXIT(
        {
          *static_cast<volatile std::uint8_t*>(copy.CodePage()) = 0;
          std::_Exit(0);
        },
        // Stopped before it could exit cleanly (by SIGSEGV, or a sanitizer's report of it).
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); },
        ::testing::Not(::testing::HasSubstr(sim::kSmramFaultMessage)));
  }
}

// Bytes SMM wrote stay across openings; a shadow made while SMRAM is open is in reach at once
// and shut with SMRAM; a shadow gone leaves the memory to the process.
TEST(SmramShadowDeathTest, KeepsItsBytesAndFollowsSmramFromWhenItIsMade) {
  sim::Smram smram(64 * 1024);
  CopyPages copy;
  std::optional<sim::SmramScope> open(std::in_place, smram);
  std::optional<sim::SmramShadow> shadow(std::in_place, smram, copy.Ranges());
  copy.WriteData(0x42);
  copy.RunCode();
  open.reset();
  ExpectShutOutsideSmm(copy);
  for (int entry = 0; entry < 3; ++entry) {
    sim::SmramScope inSmm(smram);
    EXPECT_EQ(copy.ReadData(), 0x42 + entry);
    copy.WriteData(static_cast<std::uint8_t>(0x43 + entry));
  }
  ExpectShutOutsideSmm(copy);
  shadow.reset();
  EXPECT_EQ(copy.ReadData(), 0x45);
  copy.RunCode();
}

}  // namespace
