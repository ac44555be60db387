#include "sim/image/HostImage.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <system_error>

#include "Library/X86AccessSeam.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/Pcd.h"
#include "Protocol/TokenPcd.h"
#include "sim/Platform.h"
#include "sim/smm/Smm.h"

namespace sim {
namespace {

// dlopen of one path twice returns the same mapping; a private in-memory copy per load (its
// own file, its own name while it is open) gives every load its own globals, all zero, as a
// fresh image would have. Returns the copy's descriptor, or -1.
int MakePrivateCopy(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read image file '" + path + "'";
    return -1;
  }
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  int fd = memfd_create("pcisim-image", MFD_CLOEXEC);
  if (fd < 0) {
    error = "cannot create a private copy of '" + path + "'";
    return -1;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      ::close(fd);
      error = "cannot write the private copy of '" + path + "'";
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace

std::unique_ptr<HostImage> HostImage::Load(Platform& platform, const std::string& path, std::string& error) {
  int copy = MakePrivateCopy(path, error);
  if (copy < 0) {
    return nullptr;
  }
  // The descriptor stays open while the image is loaded, so no two live copies share a name.
  std::string name = "/proc/self/fd/" + std::to_string(copy);
  void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    ::close(copy);
    const char* why = dlerror();
    error = "'" + path + "' is not a loadable host image: " + (why ? why : "unknown reason");
    return nullptr;
  }
  auto* seam = static_cast<X86_ACCESS_SEAM**>(dlsym(module, X86_ACCESS_SEAM_SYMBOL));
  if (seam == nullptr || dlsym(module, "_ModuleEntryPoint") == nullptr) {
    error = "'" + path + "' lacks _ModuleEntryPoint or the x86 seam " X86_ACCESS_SEAM_SYMBOL;
    dlclose(module);
    ::close(copy);
    return nullptr;
  }
  *seam = platform.chipset().Seam();

  std::unique_ptr<HostImage> image(new HostImage());
  image->platform_ = &platform;
  image->module_ = module;
  image->copy_ = copy;
  image->path_ = path;

  // The loaded image protocol lives in platform memory, on the new image handle.
  VOID* block = nullptr;
  if (platform.memory().AllocatePool(EfiBootServicesData, sizeof(EFI_LOADED_IMAGE_PROTOCOL), &block) !=
      EFI_SUCCESS) {
    error = "platform memory exhausted while loading '" + path + "'";
    return nullptr;
  }
  auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(block);
  *loaded = {};
  loaded->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded->SystemTable = platform.SystemTable();
  loaded->ImageCodeType = EfiBootServicesCode;
  loaded->ImageDataType = EfiBootServicesData;
  Dl_info info{};
  if (dladdr(dlsym(module, "_ModuleEntryPoint"), &info) != 0) {
    loaded->ImageBase = info.dli_fbase;
  }
  EFI_HANDLE handle = nullptr;
  if (platform.handles().InstallProtocolInterface(&handle, gEfiLoadedImageProtocolGuid, loaded) != EFI_SUCCESS) {
    error = "cannot install the loaded image protocol for '" + path + "'";
    return nullptr;
  }
  image->handle_ = handle;
  return image;
}

HostImage::~HostImage() {
  if (module_ != nullptr) {
    dlclose(module_);
  }
  if (copy_ >= 0) {
    ::close(copy_);
  }
}

void* HostImage::RawSymbol(const char* name) const { return dlsym(module_, name); }

EFI_STATUS HostImage::Start(bool ignoreDependencies) {
  if (!ignoreDependencies) {
    EFI_STATUS ready = CheckDispatchDependencies(*platform_, path_);
    if (ready != EFI_SUCCESS) {
      return ready;
    }
  }
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(RawSymbol("_ModuleEntryPoint"));
  started_ = true;
  return entry(handle_, platform_->SystemTable());
}

EFI_STATUS HostImage::StartInSmm(Smm& smm, bool ignoreDependencies) {
  SmmEntry entry(smm);
  return Start(ignoreDependencies);
}

}  // namespace sim
