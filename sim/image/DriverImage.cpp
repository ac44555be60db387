#include "sim/image/DriverImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>

#include "Protocol/Pcd.h"
#include "Protocol/TokenPcd.h"
#include "sim/Platform.h"
#include "sim/image/CallIntoImage.h"
#include "sim/dispatch/DriverFile.h"
#include "sim/fv/PiFirmwareVolume.h"
#include "sim/image/FfsImage.h"
#include "sim/image/HostImage.h"
#include "sim/image/ImageUnload.h"
#include "sim/image/PeImage.h"

#include "sim/base/GuidNames.h"

namespace sim {

DriverImage::DriverImage(Platform& platform) : platform_(&platform) {}
DriverImage::~DriverImage() = default;

EFI_STATUS DriverImage::CheckDispatchDependencies() const {
  Platform& platform = *platform_;
  VOID* found = nullptr;
  for (const EFI_GUID* guid : {&gEfiPcdProtocolGuid, &gTokenPcdProtocolGuid}) {
    if (platform.handles().LocateProtocol(*guid, nullptr, &found) != EFI_SUCCESS) {
      // The image's path is in the report already; the fault names what is missing.
      platform.faults().Record("dispatch-dependency", "the image needs " + GuidName(*guid) + " {" +
                                                          GuidText(*guid) +
                                                          "}, which is not installed; the loader does not start it");
      return EFI_NOT_READY;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS DriverImage::Start(bool ignoreDependencies) {
  if (!ignoreDependencies) {
    EFI_STATUS ready = CheckDispatchDependencies();
    if (ready != EFI_SUCCESS) {
      return ready;
    }
  }
  started_ = true;
  EFI_STATUS status = EFI_ABORTED;  // the call ended abnormally inside another image call
  const bool returned = CallIntoImage("the entry point", [&] { status = RunEntryPoint(); });
  if (returned && EFI_ERROR(status)) {
    unloaded_ = UnloadImage(*this, *platform_);
  }
  return status;
}

EFI_STATUS DriverImage::StartInSmm(Smm& smm, bool ignoreDependencies) {
  SmmEntry entry(smm);
  return Start(ignoreDependencies);
}

namespace {

// The first bytes of the file at `path` (fewer when it is shorter or cannot be read), or
// nullopt when it cannot be opened. A plain descriptor: a stream's set-up costs more than the
// read. O_NONBLOCK: a FIFO put in the image's place answers at once instead of waiting.
std::optional<std::size_t> ReadMagic(const std::string& path, std::span<char> into) {
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } const file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  const int fd = file.fd;
  if (fd < 0) return std::nullopt;
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

std::unique_ptr<DriverImage> LoadDriverImage(Platform& platform, const std::string& path, std::string& error,
                                             ImagePlacement placement) {
  std::array<char, sizeof(fv::FfsFileHeader2)> magic{};
  const std::optional<std::size_t> read = ReadMagic(path, magic);
  if (!read) {
    error = "cannot read image file '" + path + "'";
    return nullptr;
  }
  const std::size_t got = *read;
  if (got >= 2 && magic[0] == 'M' && magic[1] == 'Z') {
    return PeImage::Load(platform, path, error, placement);
  }
  if (got >= 4 && std::memcmp(magic.data(), "\x7F" "ELF", 4) == 0) {
    return HostImage::Load(platform, path, error, placement);
  }
  if (dispatch::LooksLikeFfsFile({reinterpret_cast<const std::uint8_t*>(magic.data()), got})) {
    return LoadFfsImage(platform, path, error, placement);
  }
  error = "'" + path + "' is neither a PE32+ image (MZ), a host image (ELF) nor a firmware file (FFS header)";
  return nullptr;
}

}  // namespace sim
