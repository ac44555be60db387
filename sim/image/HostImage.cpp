#include "sim/image/HostImage.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Library/X86AccessSeam.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/Pcd.h"
#include "Protocol/TokenPcd.h"
#include "sim/Platform.h"
#include "sim/smm/Smm.h"

namespace sim {
namespace {

// dlopen of one path twice returns the same mapping; a private copy per load gives every
// load its own globals, all zero, as a fresh image would have.
std::string MakePrivateCopy(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read image file '" + path + "'";
    return {};
  }
  std::string dir = std::filesystem::temp_directory_path().string();
  std::string pattern = dir + "/pcisim-image-XXXXXX.so";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemps(name.data(), 3);
  if (fd < 0) {
    error = "cannot create a private copy of the image in " + dir;
    return {};
  }
  std::string copy(name.data());
  std::ofstream out(copy, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  ::close(fd);
  if (!out) {
    std::filesystem::remove(copy);
    error = "cannot write the private copy of the image at " + copy;
    return {};
  }
  return copy;
}

}  // namespace

std::unique_ptr<HostImage> HostImage::Load(Platform& platform, const std::string& path, std::string& error) {
  std::string copy = MakePrivateCopy(path, error);
  if (copy.empty()) {
    return nullptr;
  }
  void* module = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::filesystem::remove(copy);  // the mapping stays valid
  if (module == nullptr) {
    const char* why = dlerror();
    error = "'" + path + "' is not a loadable host image: " + (why ? why : "unknown reason");
    return nullptr;
  }
  auto* seam = static_cast<X86_ACCESS_SEAM**>(dlsym(module, X86_ACCESS_SEAM_SYMBOL));
  if (seam == nullptr || dlsym(module, "_ModuleEntryPoint") == nullptr) {
    error = "'" + path + "' lacks _ModuleEntryPoint or the x86 seam " X86_ACCESS_SEAM_SYMBOL;
    dlclose(module);
    return nullptr;
  }
  *seam = platform.chipset().Seam();

  std::unique_ptr<HostImage> image(new HostImage(platform));
  image->module_ = module;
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
}

void* HostImage::RawSymbol(const char* name) const { return dlsym(module_, name); }

EFI_STATUS HostImage::RunEntryPoint() {
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(RawSymbol("_ModuleEntryPoint"));
  return entry(handle_, platform().SystemTable());
}

}  // namespace sim
