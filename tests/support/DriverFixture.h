// A board, a platform built from it, and driver images loaded into it.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/Platform.h"
#include "sim/image/HostImage.h"

namespace test {

class DriverFixture : public ::testing::Test {
 protected:
  // Builds the platform from `board`; change `board` before calling it.
  sim::Platform& MakePlatform() {
    platform_ = std::make_unique<sim::Platform>(board);
    return *platform_;
  }

  sim::Platform& platform() {
    if (!platform_) {
      MakePlatform();
    }
    return *platform_;
  }

  // Loads a fresh copy of the host image; it is not started yet.
  sim::HostImage& LoadImage() {
    std::string error;
    auto image = sim::HostImage::Load(platform(), PCISIM_DEFAULT_HOST_IMAGE, error);
    if (!image) {
      ADD_FAILURE() << error;
      std::abort();
    }
    images_.push_back(std::move(image));
    return *images_.back();
  }

  // Loads and starts a fresh copy; returns the entry point's status.
  EFI_STATUS StartImage(bool ignoreDependencies = false) { return LoadImage().Start(ignoreDependencies); }

  sim::HostImage& image(std::size_t index = 0) { return *images_.at(index); }

  template <class T>
  T& Global(const char* name, std::size_t index = 0) {
    if (image(index).Unloaded()) {
      ADD_FAILURE() << "the image was unloaded after its entry point failed: " << name << " is gone with it";
      std::abort();
    }
    T* symbol = image(index).Symbol<T>(name);
    if (symbol == nullptr) {
      ADD_FAILURE() << "the image exports no symbol " << name;
      std::abort();
    }
    return *symbol;
  }

  sim::Board board = sim::DefaultBoard();

 private:
  // Images are declared first so that they are unmapped only after the platform is gone.
  std::vector<std::unique_ptr<sim::HostImage>> images_;
  std::unique_ptr<sim::Platform> platform_;
};

}  // namespace test
