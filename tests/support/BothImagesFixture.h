// Scenario tests that run once with each build of the driver: the host shared object and the
// shipped PE32+ file. Boot() boots the build under test; BootAndCompare() boots the host build
// as well and expects the two reports to be identical byte for byte, apart from addresses.
//
//   class MyScenario : public test::BothImages {};
//   TEST_P(MyScenario, ...) { auto report = BootAndCompare(options, sim::BootOutcome::Completed); ... }
//   INSTANTIATE_FOR_BOTH_IMAGES(MyScenario);
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/ImageFixture.h"
#include "sim/scenario/BootSession.h"

namespace test {

// Report keys whose values are addresses of host objects (handles live in the host heap),
// which differ from boot to boot. Everything in platform memory is at the same address in
// both builds: the PE image is mapped below everything the driver allocates top-down.
inline const char* const kAddressKeys[] = {"handle"};
// The top-level key naming the image file, which differs by build.
inline constexpr const char* kImageKey = "image";
// Top-level keys that differ by build: the image's kind, the platform memory its copies take.
inline const char* const kBuildKeys[] = {"image_kind", "figures"};

inline nlohmann::json RenameAddresses(const nlohmann::json& value, std::map<std::string, std::string>& names) {
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) {
      out.push_back(RenameAddresses(element, names));
    }
    return out;
  }
  if (!value.is_object()) {
    return value;
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, member] : value.items()) {
    const bool address = std::find(std::begin(kAddressKeys), std::end(kAddressKeys), key) != std::end(kAddressKeys);
    if (address && member.is_string()) {
      const std::string next = "address-" + std::to_string(names.size() + 1);
      out[key] = names.try_emplace(member.get<std::string>(), next).first->second;
    } else {
      out[key] = RenameAddresses(member, names);
    }
  }
  return out;
}

// Each distinct address becomes "address-1", "address-2", ... in order of first appearance,
// so that two equal addresses stay equal; the image path becomes "image".
inline nlohmann::json NormaliseAddresses(const nlohmann::json& report) {
  std::map<std::string, std::string> names;
  nlohmann::json normalised = RenameAddresses(report, names);
  if (normalised.contains(kImageKey)) {
    normalised[kImageKey] = "image";
  }
  for (const char* key : kBuildKeys) normalised.erase(key);
  return normalised;
}

// The first line where two texts differ, with its neighbours, for a readable failure.
inline std::string FirstDifference(const std::string& expected, const std::string& actual) {
  std::istringstream left(expected), right(actual);
  std::string a, b;
  std::string context;
  for (int line = 1;; ++line) {
    const bool moreLeft = static_cast<bool>(std::getline(left, a));
    const bool moreRight = static_cast<bool>(std::getline(right, b));
    if (!moreLeft && !moreRight) {
      return "no difference";
    }
    if (!moreLeft || !moreRight || a != b) {
      return "line " + std::to_string(line) + " (after: " + context + ")\n  host: " + (moreLeft ? a : "<end>") +
             "\n  this: " + (moreRight ? b : "<end>");
    }
    context = a;
  }
}

class BothImages : public ::testing::TestWithParam<ImageBuild> {
 protected:
  void SetUp() override {
    if (GetParam() == ImageBuild::Pe) {
      SKIP_UNLESS_PE();
    }
  }

  // The image file of `build` (test::ImagePath).
  static std::string PathOf(ImageBuild build) { return ImagePath(build); }

  static nlohmann::json BootWith(ImageBuild build, sim::BootOptions options) {
    options.imagePath = ImagePath(build);
    sim::BootSession session(std::move(options));
    session.Run();
    return session.Report();
  }

  // Boots the build under test and expects `outcome`.
  nlohmann::json Boot(sim::BootOptions options, sim::BootOutcome outcome) {
    nlohmann::json report = BootWith(GetParam(), std::move(options));
    EXPECT_EQ(report["outcome"], static_cast<int>(outcome)) << report.dump(2);
    return report;
  }

  // Boots the build under test and the host build; expects `outcome` and the same report.
  nlohmann::json BootAndCompare(const sim::BootOptions& options, sim::BootOutcome outcome) {
    nlohmann::json report = Boot(options, outcome);
    const std::string host = NormaliseAddresses(BootWith(ImageBuild::Host, options)).dump(2);
    const std::string self = NormaliseAddresses(report).dump(2);
    EXPECT_TRUE(self == host) << "the reports differ at " << FirstDifference(host, self);
    return report;
  }
};

}  // namespace test

#define INSTANTIATE_FOR_BOTH_IMAGES(Suite)                                                                  \
  INSTANTIATE_TEST_SUITE_P(Images, Suite, ::testing::Values(test::ImageBuild::Host, test::ImageBuild::Pe), \
                           test::ImageBuildName)
