// Driver images loaded into a platform, of either build, and their functions and globals
// reached by name with the types the driver's own headers declare.
//
//   class MyTest : public test::ImageFixture {};
//   TEST_F(MyTest, ...) {
//     BindImage();                                  // loaded, service tables set, not started
//     EXPECT_EQ(IMAGE_FUNCTION(image(), ScanOptionRomFiles)(), EFI_SUCCESS);
//     EXPECT_EQ(IMAGE_GLOBAL(image(), mBootServices), platform().SystemTable()->BootServices);
//   }
//
// A name the image does not give, or an image that does not load, fails the one test that
// asked for it (the lookup throws test::ImageMissing, which GoogleTest reports as that test's
// failure with the name in it); no other test is touched.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Library/FirmwareServices.h"
#include "sim/Platform.h"
#include "sim/base/BootHalted.h"
#include "sim/image/CallIntoImage.h"
#include "sim/image/DriverImage.h"
#include "sim/image/NativeExecution.h"

namespace test {

enum class ImageBuild { Host, Pe };

inline std::string ImageBuildName(const ::testing::TestParamInfo<ImageBuild>& info) {
  return info.param == ImageBuild::Host ? "HostImage" : "PeImage";
}

// Why this machine cannot run PE32+ code natively; nullopt when it can.
inline std::optional<std::string> WhyNoNativeExecution() {
  std::string why;
  if (!sim::NativeExecutionSupported(&why)) {
    return why;
  }
  return std::nullopt;
}

// Why the shipped PE32+ image cannot be run by this build on this machine; nullopt when it can.
inline std::optional<std::string> WhyNoPeImage() {
#ifndef PCISIM_PE_IMAGE
  return "this build makes no PE32+ image";
#else
  return WhyNoNativeExecution();
#endif
}

// The file of the image of `build`; the PE32+ path is empty when this build makes none.
inline std::string ImagePath(ImageBuild build) {
  if (build == ImageBuild::Host) {
    return PCISIM_DEFAULT_HOST_IMAGE;
  }
#ifdef PCISIM_PE_IMAGE
  return PCISIM_PE_IMAGE;
#else
  return {};
#endif
}

// Ends the test as skipped, with the reason, where the shipped PE32+ image cannot run
// (SKIP_UNLESS_PE) or where no PE32+ code can run natively (SKIP_UNLESS_NATIVE).
#define SKIP_UNLESS_PE() SKIP_WITH_REASON_(::test::WhyNoPeImage())
#define SKIP_UNLESS_NATIVE() SKIP_WITH_REASON_(::test::WhyNoNativeExecution())
#define SKIP_WITH_REASON_(why)          \
  do {                                  \
    if (auto whyNot_ = (why)) {         \
      GTEST_SKIP() << *whyNot_;         \
    }                                   \
  } while (false)

// What a test asked of an image that the image does not give.
struct ImageMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void* RequireSymbol(const sim::DriverImage& image, const char* name) {
  if (image.Unloaded()) {
    throw ImageMissing(std::string("the image was unloaded after its entry point failed: ") + name +
                       " is gone with it");
  }
  void* raw = image.RawSymbol(name);
  if (raw == nullptr) {
    throw ImageMissing("the image '" + image.Path() + "' names no " + name);
  }
  return raw;
}

// The image's functions follow its build's calling convention: the host build's are called
// as declared, the PE32+ build's through an EFIAPI pointer with the same parameters and
// inside the platform's guard for calls into image code.
template <class Pointer>
struct WithUefiConvention {
  using type = Pointer;
};
template <class R, class... A>
struct WithUefiConvention<R (*)(A...)> {
  using type = R(EFIAPI*)(A...);
};

template <class Pointer>
class ImageFunction {
 public:
  ImageFunction(const sim::DriverImage& image, const char* name)
      : name_(name), raw_(RequireSymbol(image, name)), pe_(image.ImageKind() == sim::DriverImage::Kind::Pe) {}

  template <class... Args>
  std::invoke_result_t<Pointer, Args...> operator()(Args&&... args) const {
    using R = std::invoke_result_t<Pointer, Args...>;
    if (!pe_) {
      return reinterpret_cast<Pointer>(raw_)(std::forward<Args>(args)...);
    }
    auto function = reinterpret_cast<typename WithUefiConvention<Pointer>::type>(raw_);
    if constexpr (std::is_void_v<R>) {
      (void)sim::CallIntoImage(name_, [&] { function(std::forward<Args>(args)...); });
    } else {
      R result{};
      (void)sim::CallIntoImage(name_, [&] { result = function(std::forward<Args>(args)...); });
      return result;
    }
  }

 private:
  const char* name_;
  void* raw_;
  bool pe_;
};

template <class T>
T& ImageGlobal(const sim::DriverImage& image, const char* name) {
  return *static_cast<T*>(RequireSymbol(image, name));
}

}  // namespace test

// The function `name` of `image`, typed from the driver's declaration of it.
#define IMAGE_FUNCTION(image, name) ::test::ImageFunction<decltype(&::name)>((image), #name)
// The global `name` of `image`, typed from the driver's declaration of it.
#define IMAGE_GLOBAL(image, name) \
  ::test::ImageGlobal<std::remove_reference_t<decltype((::name))>>((image), #name)

// The address `image` gives for the function `name`, as a pointer of the driver's declared
// type: for handing the function on as a value (a notify function), or for variadic ones.
#define IMAGE_FUNCTION_POINTER(image, name) \
  reinterpret_cast<decltype(&::name)>(::test::RequireSymbol((image), #name))

namespace test {

// A board, a platform built from it, and driver images loaded into it.
class ImageFixture : public ::testing::Test {
 protected:
  enum class Bind {
    Loaded,  // mapped, nothing run
    Tables,  // its service table globals set as its entry sets them first; nothing else run
    Started  // its entry point run
  };

  // Builds the platform from `board`; change `board` before calling it. Images loaded into
  // an earlier platform go with it.
  sim::Platform& MakePlatform() {
    platform_.reset();
    images_.clear();
    entryStatus_.clear();
    platform_ = std::make_unique<sim::Platform>(board);
    return *platform_;
  }

  sim::Platform& platform() {
    if (!platform_) {
      MakePlatform();
    }
    return *platform_;
  }

  // Loads a fresh copy of the image of `build` into the platform and binds it as `how` says.
  // The last image bound is current(); its entry status is EntryStatus().
  sim::DriverImage& BindImage(Bind how = Bind::Tables, std::optional<ImageBuild> build = std::nullopt) {
    std::string error;
    const std::string path = ImagePath(build.value_or(build_));
    auto image = sim::LoadDriverImage(platform(), path, error);
    if (!image) {
      throw ImageMissing("the image '" + path + "' does not load: " + error);
    }
    images_.push_back(std::move(image));
    entryStatus_.push_back(EFI_NOT_STARTED);
    sim::DriverImage& bound = *images_.back();
    if (how == Bind::Tables) {
      EFI_SYSTEM_TABLE* st = platform().SystemTable();
      IMAGE_GLOBAL(bound, mSystemTable) = st;
      IMAGE_GLOBAL(bound, mBootServices) = st->BootServices;
      IMAGE_GLOBAL(bound, mRuntimeServices) = st->RuntimeServices;
    } else if (how == Bind::Started) {
      entryStatus_.back() = bound.Start();
    }
    return bound;
  }

  // The build BindImage loads when it is not named: the host image unless a test of both
  // builds chose otherwise.
  void UseBuild(ImageBuild build) { build_ = build; }

  // Loads a fresh copy of the image, not started.
  sim::DriverImage& LoadImage() { return BindImage(Bind::Loaded); }
  // Loads and starts a fresh copy; returns the entry point's status.
  EFI_STATUS StartImage(bool ignoreDependencies = false) { return LoadImage().Start(ignoreDependencies); }

  sim::DriverImage& image(std::size_t index = 0) { return *images_.at(index); }
  std::size_t current() const { return images_.empty() ? 0 : images_.size() - 1; }
  sim::DriverImage& CurrentImage() { return image(current()); }
  EFI_STATUS EntryStatus() const { return entryStatus_.empty() ? EFI_NOT_STARTED : entryStatus_.back(); }

  // A global of image `index` by a type the test names (for casts the driver's headers do not
  // declare); IMAGE_GLOBAL is the typed form.
  template <class T>
  T& Global(const char* name, std::size_t index = 0) {
    return ImageGlobal<T>(image(index), name);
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

  sim::Board board = sim::DefaultBoard();

 private:
  // Images are declared first so that they are unmapped only after the platform is gone.
  ImageBuild build_ = ImageBuild::Host;
  std::vector<std::unique_ptr<sim::DriverImage>> images_;
  std::vector<EFI_STATUS> entryStatus_;
  std::unique_ptr<sim::Platform> platform_;
};

// A fixture run once with each build of the image; the PE32+ run is skipped, with the reason,
// where that image cannot run.
template <class Base>
class WithEachBuild : public Base, public ::testing::WithParamInterface<ImageBuild> {
 protected:
  void SetUp() override {
    if (this->GetParam() == ImageBuild::Pe) {
      SKIP_UNLESS_PE();
    }
    this->UseBuild(this->GetParam());
    Base::SetUp();
  }
};

#define INSTANTIATE_FOR_EACH_BUILD(Suite)                                                                     \
  INSTANTIATE_TEST_SUITE_P(Images, Suite, ::testing::Values(::test::ImageBuild::Host, ::test::ImageBuild::Pe), \
                           ::test::ImageBuildName)

}  // namespace test
