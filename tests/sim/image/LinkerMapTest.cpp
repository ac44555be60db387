// The linker map kept per process: read and parsed once, again only when the file changed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/ScratchDirectory.h"
#include "sim/image/LinkerMap.h"

namespace {

// Checks that one process keeps a single parse of a linker map and replaces it only when the file
// on disk is newer. Map() makes a map with one symbol in the DATA section, so the address
// 0x140006010 less the preferred base 0x140000000 gives RVA 0x6010 and code false. The test then
// walks one path through its life: first parse, repeat, other stamp, rewrite, removal.
std::string Map(const char* symbol, const char* address) {
  return std::string(" Timestamp is 6b2ab20b (Tue Dec 22 17:23:23 2026)\r\n"
                     " Preferred load address is 0000000140000000\r\n"
                     " 0003:00000000 00000030H .data                   DATA\r\n"
                     " 0003:00000010       ") +
         symbol + "             " + address + "     Object.obj\r\n";
}

TEST(CachedLinkerMap, ParsesOnceAndAgainOnlyWhenTheFileChanges) {
  test::ScratchDirectory scratch;
  const std::filesystem::path map = scratch / "Image.map";
  std::ofstream(map) << Map("mFirst", "0000000140006010");

  auto first = sim::CachedLinkerMap(map.string(), 0x6b2ab20b);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->at("mFirst").rva, 0x6010u);
  EXPECT_FALSE(first->at("mFirst").code);
  EXPECT_EQ(sim::CachedLinkerMap(map.string(), 0x6b2ab20b), first) << "unchanged: the same parse";
  // A stamp that does not match gives an empty map, not null; null is what a missing file gives
  // below.
  EXPECT_TRUE(sim::CachedLinkerMap(map.string(), 0x6b2ab20c)->empty()) << "another link's stamp";

  std::ofstream(map) << Map("mSecond", "0000000140006020");
  // Two quick writes can carry the same timestamp, so the time is pushed on five seconds to make
  // the change visible.
  std::filesystem::last_write_time(map, std::filesystem::last_write_time(map) + std::chrono::seconds(5));
  auto second = sim::CachedLinkerMap(map.string(), 0x6b2ab20b);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->count("mFirst"), 0u);
  EXPECT_EQ(second->at("mSecond").rva, 0x6020u);

  std::filesystem::remove(map);
  EXPECT_EQ(sim::CachedLinkerMap(map.string(), 0x6b2ab20b), nullptr);
  EXPECT_EQ(sim::CachedLinkerMap(scratch.path().string(), 0x6b2ab20b), nullptr) << "a directory";
}

}  // namespace
