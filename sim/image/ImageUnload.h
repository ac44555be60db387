// Unloading an image whose entry point returned an error, as a UEFI core does. Its handle
// loses its loaded image protocol; its memory is freed into a guard, poisoned and made
// inaccessible. Whatever the platform still holds that points into the image (a protocol
// interface or one of its members, an event's notify function or context, a DXE or SMM
// protocol-notify registration, an SMI handler, a configuration table entry) is an
// "unloaded-image-reference" fault at unload, and a later touch of the image's memory is an
// "unloaded-image-access" fault:
//
// - a call into the image returns at once to its caller with EFI_ABORTED;
// - a read or write makes that page readable and writable again, without execution; the
//   poison it then shows is, in every 8 bytes, the address of the image's first inaccessible
//   byte, so a function pointer taken from it leads to a call that is caught as well.
//
// PE image: its pages in platform memory. Host image: its code and writable segments, which
// stay mapped (so nothing else lands there) until the image object goes away; then their
// bytes and protections come back before the shared object is closed. The dynamic linker
// still reads the host image's read-only segments (headers, symbols, strings) and its dynamic
// section whenever another object is opened, so those pages, and what shares the page of the
// dynamic section, stay readable and unpoisoned: a touch there is not caught, a reference
// into them is still named at unload.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class DriverImage;
class FaultLog;
class Platform;

class UnloadedImage;
std::unique_ptr<UnloadedImage> UnloadImage(DriverImage& image, Platform& platform);

class UnloadedImage {
 public:
  struct Segment {
    std::uint64_t start = 0;  // page aligned
    std::uint64_t length = 0;
    int protection = 0;                // what the host image's segment had
    std::vector<std::uint8_t> saved;   // the host image's bytes, for its own unloading
  };

  UnloadedImage(std::string name, FaultLog& faults, std::uint64_t start, std::uint64_t end,
                std::vector<Segment> segments, void* hold);
  ~UnloadedImage();
  UnloadedImage(const UnloadedImage&) = delete;
  UnloadedImage& operator=(const UnloadedImage&) = delete;

  // The whole image, for references into it.
  bool Contains(std::uint64_t address) const { return address >= start_ && address < end_; }
  // The memory made inaccessible, whose touches are caught.
  bool Protects(std::uint64_t address) const;
  std::uint64_t Start() const { return start_; }
  const std::string& Name() const { return name_; }
  FaultLog& faults() const { return faults_; }

 private:
  friend std::unique_ptr<UnloadedImage> UnloadImage(DriverImage& image, Platform& platform);

  std::string name_;
  FaultLog& faults_;
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
  std::vector<Segment> segments_;
  void* hold_ = nullptr;  // host image: a second reference that keeps the mapping
};

// Unloads `image` from `platform` as described above. Returns nullptr (and unloads nothing)
// when the image's memory cannot be found.
std::unique_ptr<UnloadedImage> UnloadImage(DriverImage& image, Platform& platform);

}  // namespace sim
