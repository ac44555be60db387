// The digest reports give option ROMs and sections: SHA-256 as 64 lowercase hex digits, checked
// against known answers, across the lengths where the padding takes one block or two.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/rom/OptionRomReport.h"

namespace {

struct KnownDigest {
  std::string message;
  const char* digest;
};

TEST(Sha256Text, GivesTheKnownDigests) {
  const KnownDigest cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const KnownDigest& c : cases) {
    const std::vector<std::uint8_t> bytes(c.message.begin(), c.message.end());
    EXPECT_EQ(sim::Sha256Text(bytes), c.digest) << c.message.size() << " bytes";
  }
}

// One report's digests are shared between equal contents only: contents in other buffers with
// the same bytes get the digest already made, and contents that differ in one byte, or are a
// prefix of a digested one, get their own, whichever came first.
TEST(ContentDigests, SharesADigestOnlyBetweenEqualBytes) {
  const std::vector<std::uint8_t> section(64, 0xA5);
  std::vector<std::uint8_t> changed = section;
  changed[63] ^= 1;
  const std::vector<std::uint8_t> sameBytes = section;
  const std::vector<std::uint8_t> prefix(section.begin(), section.begin() + 32);
  const std::vector<std::uint8_t> empty;
  const std::vector<const std::vector<std::uint8_t>*> contents = {&section, &changed, &sameBytes, &prefix, &empty};
  for (bool reversed : {false, true}) {
    sim::ContentDigests digests;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const auto& bytes = *contents[reversed ? contents.size() - 1 - i : i];
      EXPECT_EQ(digests.Of(bytes), sim::Sha256Text(bytes)) << bytes.size() << " bytes, order " << reversed;
    }
  }
}

}  // namespace
