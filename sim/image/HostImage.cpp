#include "sim/image/HostImage.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "Library/X86AccessSeam.h"
#include "Protocol/LoadedImage.h"
#include "sim/Platform.h"
#include "sim/image/NativeExecution.h"
#include "sim/image/UncheckedMemory.h"
#include "sim/smm/Smm.h"

namespace sim {

namespace {

constexpr std::uint64_t kMaxHostImageBytes = 256ull << 20;

// The file a copy was made from: a copy is handed out again only for the same file unchanged.
struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::string path;
  bool operator==(const FileKey&) const = default;
};

struct Range {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// Removes [cut.begin, cut.end) from every range.
std::vector<Range> Subtract(const std::vector<Range>& ranges, Range cut) {
  std::vector<Range> out;
  for (const Range& r : ranges) {
    if (cut.end <= r.begin || cut.begin >= r.end) {
      out.push_back(r);
      continue;
    }
    if (r.begin < cut.begin) out.push_back({r.begin, cut.begin});
    if (cut.end < r.end) out.push_back({cut.end, r.end});
  }
  return out;
}

template <class T>
const T* At(std::span<const std::uint8_t> file, std::uint64_t offset) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return nullptr;
  return reinterpret_cast<const T*>(file.data() + offset);
}

// The program headers, checked to lie in the file.
std::span<const Elf64_Phdr> ProgramHeaders(std::span<const std::uint8_t> file) {
  const auto* header = At<Elf64_Ehdr>(file, 0);
  return {reinterpret_cast<const Elf64_Phdr*>(file.data() + header->e_phoff), header->e_phnum};
}

// Whether the header's section table lies in a file of `size` bytes, at the 64-bit entry size.
bool SectionTableInFile(const Elf64_Ehdr& header, std::uint64_t size) {
  const std::uint64_t count = header.e_shnum;
  return header.e_shoff != 0 && header.e_shentsize == sizeof(Elf64_Shdr) && header.e_shstrndx < count &&
         header.e_shoff <= size && (size - header.e_shoff) / sizeof(Elf64_Shdr) >= count;
}

// What the names of the fuzzing engine's coverage counter sections start with.
constexpr std::string_view kCoverageCounterPrefix = "__sancov";

// The sections of the fuzzing engine's coverage counters (named "__sancov…"): the engine reads
// and writes them whatever becomes of the image's other pages. None when the file has no
// usable section table.
std::vector<const Elf64_Shdr*> CoverageCounterSections(std::span<const std::uint8_t> file) {
  std::vector<const Elf64_Shdr*> found;
  const auto* header = At<Elf64_Ehdr>(file, 0);
  if (!SectionTableInFile(*header, file.size())) return found;
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + header->e_shoff);
  const Elf64_Shdr& names = sections[header->e_shstrndx];
  for (std::uint64_t i = 0; i < header->e_shnum; ++i) {
    const std::uint64_t at = names.sh_offset + sections[i].sh_name;
    if (names.sh_offset > file.size() || at >= file.size()) continue;
    // Only the name's first bytes are read: a name that ends sooner differs in them.
    if (file.size() - at >= kCoverageCounterPrefix.size() &&
        std::memcmp(file.data() + at, kCoverageCounterPrefix.data(), kCoverageCounterPrefix.size()) == 0) {
      found.push_back(&sections[i]);
    }
  }
  return found;
}

// The image's writable bytes the loader leaves writable (outside RELRO), in image offsets,
// without the coverage counters' sections: those belong to the fuzzing engine.
std::vector<Range> WritableData(std::span<const std::uint8_t> file) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<Range> ranges;
  for (const Elf64_Phdr& ph : ProgramHeaders(file)) {
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) != 0 && ph.p_memsz != 0) {
      ranges.push_back({ph.p_vaddr, ph.p_vaddr + ph.p_memsz});
    }
  }
  for (const Elf64_Phdr& ph : ProgramHeaders(file)) {
    if (ph.p_type == PT_GNU_RELRO) {
      // The loader makes whole pages read-only, from the page holding the start to the page
      // boundary at or below the end.
      ranges = Subtract(ranges, {ph.p_vaddr & ~(page - 1), (ph.p_vaddr + ph.p_memsz) & ~(page - 1)});
    }
  }
  for (const Elf64_Shdr* counters : CoverageCounterSections(file)) {
    ranges = Subtract(ranges, {counters->sh_addr, counters->sh_addr + counters->sh_size});
  }
  return ranges;
}

// Pages of the image's code and writable segments, in image offsets, without the pages of
// the coverage counters' sections: the fuzzing engine reads those whatever mode the CPU is in.
std::vector<Range> CodeAndDataPages(std::span<const std::uint8_t> file) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<Range> ranges;
  for (const Elf64_Phdr& ph : ProgramHeaders(file)) {
    if (ph.p_type == PT_LOAD && (ph.p_flags & (PF_W | PF_X)) != 0 && ph.p_memsz != 0) {
      ranges.push_back({ph.p_vaddr & ~(page - 1), (ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1)});
    }
  }
  for (const Elf64_Shdr* counters : CoverageCounterSections(file)) {
    if (counters->sh_size != 0) {
      ranges = Subtract(ranges, {counters->sh_addr & ~(page - 1),
                                 (counters->sh_addr + counters->sh_size + page - 1) & ~(page - 1)});
    }
  }
  return ranges;
}

// The pages of the first executable segment, in image offsets.
Range CodePages(std::span<const std::uint8_t> file) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  for (const Elf64_Phdr& ph : ProgramHeaders(file)) {
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0 && ph.p_memsz != 0) {
      return {ph.p_vaddr & ~(page - 1), (ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1)};
    }
  }
  return {};
}

// The protected parts of `ranges` (image offsets): each piece of a range at the protection the
// loader left there, for the pages it left writable or executable; the read-only ones
// (relocated pointers, constants) stay readable.
std::vector<LoadedPages> WritableOrExecutable(const std::vector<LoadedPages>& loaded, const std::vector<Range>& ranges) {
  std::vector<LoadedPages> found;
  for (const Range& r : ranges) {
    for (const LoadedPages& p : loaded) {
      const std::uint64_t from = std::max(p.begin, r.begin);
      const std::uint64_t to = std::min(p.end, r.end);
      if (from < to && (p.protection & (PROT_WRITE | PROT_EXEC)) != 0) found.push_back({from, to, p.protection});
    }
  }
  return found;
}

}  // namespace

// An image file as this process read it, once, and what its headers say about a loaded copy,
// in image offsets. Kept for the process, like the copies.
struct HostImageFile {
  FileKey key;
  // An anonymous memory file of the file's size holding only the bytes the dynamic loader
  // reads (the rest, debug information, would cost pages and nothing reads it). The first copy
  // is loaded from it; each further one from a memory file of its own filled from it.
  int memory = -1;
  bool memoryLoaded = false;  // a copy was loaded from `memory`
  std::uint64_t size = 0;
  std::uint64_t loadedPrefix = 0;       // the bytes the dynamic loader reads
  Range code;                           // pages of the executable segment
  std::vector<Range> codeAndData;       // pages an SMM copy keeps out of reach
  std::vector<Range> writable;          // data put back when a copy is handed out again
  std::vector<LoadedPages> protected_;  // codeAndData at the loader's protections
  std::string regionName;               // the file name, which names the copies' code regions
};

struct HostImageCopy {
  void* module = nullptr;
  int fd = -1;  // kept open: the loader and symbolizers know the copy by /proc/self/fd/<fd>
  std::shared_ptr<HostImageFile> file;
  std::vector<std::pair<std::uint8_t*, std::vector<std::uint8_t>>> pristine;  // writable data as mapped
  std::uint64_t origin = 0;  // the load address
  // Looked up once when mapped: where the copy lies, its entry point and its x86 seam pointer.
  void* base = nullptr;
  void* entry = nullptr;
  void* seam = nullptr;
  std::atomic<bool> inUse{false};

  void Restore() {
    for (auto& [address, bytes] : pristine) CopyUnchecked(address, bytes.data(), bytes.size());
  }
};

namespace {

std::mutex gPoolMutex;
std::uint64_t gMapped = 0;

std::vector<std::shared_ptr<HostImageCopy>>& Pool() {
  static std::vector<std::shared_ptr<HostImageCopy>> pool;
  return pool;
}

std::vector<std::shared_ptr<HostImageFile>>& Files() {
  static std::vector<std::shared_ptr<HostImageFile>> files;
  return files;
}

std::string Errno() { return std::strerror(errno); }

// The file's identity, or why it cannot be an image: it must be a regular file.
std::optional<FileKey> KeyOf(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = fmt::format("cannot read image file '{}': {}", path, Errno());
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = fmt::format("cannot read image file '{}': {}", path,
                        S_ISDIR(st.st_mode) ? "it is a directory" : "not a regular file");
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxHostImageBytes) {
    error = fmt::format("not a loadable image: '{}': {} bytes, more than the {} MiB a host image may have", path,
                        st.st_size, kMaxHostImageBytes >> 20);
    return std::nullopt;
  }
  return FileKey{st.st_dev, st.st_ino, st.st_size,
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, path};
}

// Whether the header's program headers lie in a file of `size` bytes, at the 64-bit entry size.
bool ProgramsInFile(const Elf64_Ehdr& header, std::uint64_t size) {
  return header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum != 0 && header.e_phoff <= size &&
         (size - header.e_phoff) / sizeof(Elf64_Phdr) >= header.e_phnum;
}

// The file bytes the dynamic loader reads: the headers and every loadable segment's, up to the
// end of the file. Sound on any header: `programs` are those ProgramsInFile finds, or none.
std::uint64_t LoadedPrefix(const Elf64_Ehdr& header, std::span<const Elf64_Phdr> programs, std::uint64_t size) {
  auto end = [size](std::uint64_t offset, std::uint64_t length) {
    return offset > size || size - offset < length ? size : offset + length;
  };
  std::uint64_t last = std::max<std::uint64_t>(sizeof(Elf64_Ehdr), end(header.e_phoff, programs.size_bytes()));
  for (const Elf64_Phdr& ph : programs) {
    if (ph.p_type == PT_LOAD) last = std::max(last, end(ph.p_offset, ph.p_filesz));
  }
  return std::min(last, size);
}

// The same, read from a whole file's bytes.
std::uint64_t LoadedPrefix(std::span<const std::uint8_t> file) {
  const auto* header = At<Elf64_Ehdr>(file, 0);
  if (header == nullptr) return file.size();
  return LoadedPrefix(*header, ProgramsInFile(*header, file.size()) ? ProgramHeaders(file) : std::span<const Elf64_Phdr>{},
                      file.size());
}

// Reads `length` bytes at `offset` of `fd` into `to`; why not, if it cannot.
std::optional<std::string> ReadAt(int fd, void* to, std::uint64_t offset, std::uint64_t length) {
  for (std::uint64_t done = 0; done < length;) {
    ssize_t n = ::pread(fd, static_cast<std::uint8_t*>(to) + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? Errno() : "it shrank while read";
    done += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Copies the first `length` bytes of `from` to the empty memory file `to`, inside the kernel
// (no page of this process holds them on the way); why not, if it cannot.
std::optional<std::string> CopyStart(int from, int to, std::uint64_t length) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < length) {
    ssize_t n = ::sendfile(to, from, &offset, length - static_cast<std::uint64_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && offset == 0 && (errno == EINVAL || errno == ENOSYS)) break;  // a file the kernel cannot splice
    if (n <= 0) return n < 0 ? Errno() : "it shrank while read";
  }
  if (static_cast<std::uint64_t>(offset) == length) return std::nullopt;
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(length, 64 * 1024));
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t chunk = std::min<std::uint64_t>(buffer.size(), length - done);
    if (auto why = ReadAt(from, buffer.data(), done, chunk)) return why;
    for (std::uint64_t put = 0; put < chunk;) {
      ssize_t n = ::pwrite(to, buffer.data() + put, chunk - put, static_cast<off_t>(done + put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 ? Errno() : "short write";
      put += static_cast<std::uint64_t>(n);
    }
    done += chunk;
  }
  return std::nullopt;
}

// A memory file of `size` bytes named after `path`, or -1 with `error`.
int MakeMemoryFile(const std::string& path, std::uint64_t size, std::string& error) {
  int fd = memfd_create(std::filesystem::path(path).filename().string().c_str(), MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    error = fmt::format("cannot make an in-memory copy of '{}': {}", path, Errno());
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// An address range of the file's size where the bytes the checks read stand at their file
// offsets: the whole pages of the loaded prefix are the memory file's, mapped; what follows
// them is anonymous, and only the pages holding bytes that were read into it are touched.
class FileView {
 public:
  explicit FileView(std::uint64_t size) : size_(size), reserved_((size + kPageBytes - 1) & ~(kPageBytes - 1)) {
    if (reserved_ == 0) return;
    void* at = mmap(nullptr, reserved_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = at == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(at);
  }
  ~FileView() {
    if (base_ != nullptr) munmap(base_, reserved_);
  }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  bool Mapped() const { return base_ != nullptr || reserved_ == 0; }
  std::span<const std::uint8_t> Bytes() const { return {base_, size_}; }
  std::uint8_t* At(std::uint64_t offset) { return base_ + offset; }
  // The memory file's first `length` bytes, read-only: whole pages mapped, the rest copied.
  std::optional<std::string> Show(int memory, std::uint64_t length) {
    const std::uint64_t whole = length & ~(kPageBytes - 1);
    if (whole != 0 && mmap(base_, whole, PROT_READ, MAP_SHARED | MAP_FIXED, memory, 0) == MAP_FAILED) return Errno();
    return ReadAt(memory, base_ + whole, whole, length - whole);
  }

  static constexpr std::uint64_t kPageBytes = 4096;

 private:
  std::uint64_t size_ = 0;
  std::uint64_t reserved_ = 0;
  std::uint8_t* base_ = nullptr;
};

// Reads the parts of `pieces` (file offsets) at or past `from` out of `fd` into `view`, each at
// its offset; pieces less than a page apart are read as one.
std::optional<std::string> ReadPieces(int fd, FileView& view, std::vector<Range> pieces, std::uint64_t from) {
  for (Range& r : pieces) r.begin = std::max(r.begin, from);
  std::erase_if(pieces, [](const Range& r) { return r.begin >= r.end; });
  std::sort(pieces.begin(), pieces.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
  for (std::size_t i = 0; i < pieces.size();) {
    Range run = pieces[i];
    for (++i; i < pieces.size() && pieces[i].begin <= run.end + FileView::kPageBytes; ++i) {
      run.end = std::max(run.end, pieces[i].end);
    }
    if (auto why = ReadAt(fd, view.At(run.begin), run.begin, run.end - run.begin)) return why;
  }
  return std::nullopt;
}

// [offset, offset + length) cut to a file of `size` bytes.
Range InFile(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  if (offset >= size) return {};
  return {offset, offset + std::min(length, size - offset)};
}

// Reads what of the file at `key` the dynamic loader and the checks read, once, and works out
// what a loaded copy will look like; nullptr with `error` if it is no loadable image. The
// headers come first: they say which bytes the rest is.
std::shared_ptr<HostImageFile> ReadImageFile(const FileKey& key, std::string& error) {
  const std::string& path = key.path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = fmt::format("cannot read image file '{}': {}", path, fd < 0 ? Errno() : "not a regular file");
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto failed = [&](const std::string& why) {
    error = fmt::format("cannot read image file '{}': {}", path, why);
    ::close(fd);
    return nullptr;
  };
  Elf64_Ehdr header{};
  std::vector<Elf64_Phdr> programs;
  if (auto why = ReadAt(fd, &header, 0, std::min<std::uint64_t>(size, sizeof header))) return failed(*why);
  if (size >= sizeof header && ProgramsInFile(header, size)) {
    programs.resize(header.e_phnum);
    if (auto why = ReadAt(fd, programs.data(), header.e_phoff, programs.size() * sizeof(Elf64_Phdr))) {
      return failed(*why);
    }
  }
  const std::uint64_t prefix = LoadedPrefix(header, programs, size);
  auto file = std::make_shared<HostImageFile>();
  file->key = key;
  file->size = size;
  file->loadedPrefix = prefix;
  file->memory = MakeMemoryFile(path, size, error);
  if (file->memory < 0) {
    ::close(fd);
    return nullptr;
  }
  auto failedWithMemory = [&](const std::string& why) {
    ::close(file->memory);
    return failed(why);
  };
  if (auto why = CopyStart(fd, file->memory, prefix)) return failedWithMemory(*why);
  FileView view(size);
  if (!view.Mapped()) return failedWithMemory(Errno());
  if (auto why = view.Show(file->memory, prefix)) return failedWithMemory(*why);
  // The checks read the memory file's headers, which the loader reads.
  if (LoadedPrefix(view.Bytes()) != prefix) return failedWithMemory("it changed while read");
  // Past the prefix: a dynamic section outside the segments, the section table, its names.
  const std::span<const std::uint8_t> bytes = view.Bytes();
  const Elf64_Ehdr* shown = At<Elf64_Ehdr>(bytes, 0);
  std::vector<Range> pieces;
  if (shown != nullptr && ProgramsInFile(*shown, size)) {
    for (const Elf64_Phdr& ph : ProgramHeaders(bytes)) {
      if (ph.p_type == PT_DYNAMIC) pieces.push_back(InFile(ph.p_offset, ph.p_filesz, size));
    }
  }
  const bool sections = shown != nullptr && SectionTableInFile(*shown, size);
  if (sections) pieces.push_back(InFile(shown->e_shoff, std::uint64_t{shown->e_shnum} * sizeof(Elf64_Shdr), size));
  if (auto why = ReadPieces(fd, view, pieces, prefix)) return failedWithMemory(*why);
  if (sections) {
    const auto* table = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + shown->e_shoff);
    const Elf64_Shdr& names = table[shown->e_shstrndx];
    pieces.clear();
    for (std::uint64_t i = 0; i < shown->e_shnum && names.sh_offset <= size; ++i) {
      pieces.push_back(InFile(names.sh_offset + table[i].sh_name, kCoverageCounterPrefix.size(), size));
    }
    if (auto why = ReadPieces(fd, view, pieces, prefix)) return failedWithMemory(*why);
  }
  ::close(fd);
  if (auto why = WhyNotLoadableElf(bytes)) {
    error = fmt::format("not a loadable image: '{}': {}", path, *why);
    ::close(file->memory);
    return nullptr;
  }
  file->code = CodePages(bytes);
  file->codeAndData = CodeAndDataPages(bytes);
  file->writable = WritableData(bytes);
  file->protected_ = WritableOrExecutable(LoadedPageProtections(bytes), file->codeAndData);
  file->regionName = std::filesystem::path(path).filename().string();
  return file;
}

// Loads a copy of `file`: the first from its memory file, each further one from a memory file
// of its own (nothing is written to the file system).
std::shared_ptr<HostImageCopy> MapCopy(const std::shared_ptr<HostImageFile>& file, std::string& error) {
  const std::string& path = file->key.path;
  int fd = file->memory;
  if (file->memoryLoaded) {
    fd = MakeMemoryFile(path, file->size, error);
    if (fd < 0) return nullptr;
    if (auto why = CopyStart(file->memory, fd, file->loadedPrefix)) {
      error = fmt::format("cannot make an in-memory copy of '{}': {}", path, *why);
      ::close(fd);
      return nullptr;
    }
  }
  auto fail = [&](void* module) {
    if (module != nullptr) dlclose(module);
    if (fd != file->memory) ::close(fd);
    return nullptr;
  };
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  void* module = dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::string why = dlerror() ?: "unknown reason";
    if (why.starts_with(self + ": ")) why.erase(0, self.size() + 2);
    error = fmt::format("not a loadable image: '{}': {}", path, why);
    return fail(nullptr);
  }
  void* seam = dlsym(module, X86_ACCESS_SEAM_SYMBOL);
  void* entry = dlsym(module, "_ModuleEntryPoint");
  if (seam == nullptr || entry == nullptr) {
    error = "'" + path + "' lacks _ModuleEntryPoint or the x86 seam " X86_ACCESS_SEAM_SYMBOL;
    return fail(module);
  }
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    error = fmt::format("cannot find where '{}' was mapped", path);
    return fail(module);
  }
  auto copy = std::make_shared<HostImageCopy>();
  copy->module = module;
  copy->fd = fd;
  copy->file = file;
  copy->origin = map->l_addr;
  copy->entry = entry;
  copy->seam = seam;
  if (Dl_info info{}; dladdr(entry, &info) != 0) copy->base = info.dli_fbase;
  for (const Range& r : file->writable) {
    auto* address = reinterpret_cast<std::uint8_t*>(map->l_addr + r.begin);
    std::vector<std::uint8_t> pristine(r.end - r.begin);
    CopyUnchecked(pristine.data(), address, pristine.size());
    copy->pristine.emplace_back(address, std::move(pristine));
  }
  file->memoryLoaded = true;
  ++gMapped;
  return copy;
}

// A free copy of the file as it is now, its data as right after mapping; or a new one.
std::shared_ptr<HostImageCopy> TakeCopy(const std::string& path, std::string& error) {
  std::optional<FileKey> key = KeyOf(path, error);
  if (!key) return nullptr;
  std::lock_guard lock(gPoolMutex);
  for (const auto& copy : Pool()) {
    if (copy->file->key == *key && !copy->inUse.load()) {
      copy->Restore();
      copy->inUse.store(true);
      return copy;
    }
  }
  auto known = std::find_if(Files().begin(), Files().end(), [&](const auto& f) { return f->key == *key; });
  std::shared_ptr<HostImageFile> file = known != Files().end() ? *known : ReadImageFile(*key, error);
  if (!file) return nullptr;
  if (known == Files().end()) Files().push_back(file);
  std::shared_ptr<HostImageCopy> copy = MapCopy(file, error);
  if (!copy) return nullptr;
  copy->inUse.store(true);
  Pool().push_back(copy);
  return copy;
}

}  // namespace

std::optional<std::string> WhyNotLoadableElf(std::span<const std::uint8_t> file) {
  const auto* h = At<Elf64_Ehdr>(file, 0);
  if (h == nullptr) {
    return fmt::format("{} bytes, shorter than an ELF header ({} bytes)", file.size(), sizeof(Elf64_Ehdr));
  }
  if (std::memcmp(h->e_ident, ELFMAG, SELFMAG) != 0) return std::string("no ELF signature");
  if (h->e_ident[EI_CLASS] != ELFCLASS64 || h->e_ident[EI_DATA] != ELFDATA2LSB || h->e_machine != EM_X86_64) {
    return std::string("not a 64-bit little-endian x86-64 ELF file");
  }
  if (h->e_type != ET_DYN) return fmt::format("ELF type {}, not a shared object (ET_DYN)", h->e_type);
  if (h->e_phentsize != sizeof(Elf64_Phdr) || h->e_phnum == 0) {
    return std::string("no program headers of the 64-bit size");
  }
  if (h->e_phoff > file.size() || (file.size() - h->e_phoff) / sizeof(Elf64_Phdr) < h->e_phnum) {
    return fmt::format("the program headers (offset {:#x}, {} entries) run past the end of the {}-byte file",
                       h->e_phoff, h->e_phnum, file.size());
  }
  std::vector<Range> image;  // what the loader maps, in image offsets
  const Elf64_Phdr* dynamic = nullptr;
  for (std::size_t i = 0; i < h->e_phnum; ++i) {
    const Elf64_Phdr& ph = ProgramHeaders(file)[i];
    if (ph.p_type == PT_DYNAMIC) dynamic = &ph;
    if (ph.p_type != PT_LOAD) continue;
    if (ph.p_offset > file.size() || file.size() - ph.p_offset < ph.p_filesz) {
      return fmt::format("segment {} (file bytes {:#x}-{:#x}) runs past the end of the {}-byte file", i, ph.p_offset,
                         ph.p_offset + ph.p_filesz, file.size());
    }
    if (ph.p_filesz > ph.p_memsz || ph.p_vaddr + ph.p_memsz < ph.p_vaddr || ph.p_memsz > kMaxHostImageBytes) {
      return fmt::format("segment {} has inconsistent sizes (file {:#x}, memory {:#x})", i, ph.p_filesz, ph.p_memsz);
    }
    image.push_back({ph.p_vaddr, ph.p_vaddr + ph.p_memsz});
  }
  if (image.empty()) return std::string("no loadable segment");
  if (dynamic == nullptr) return std::string("no dynamic section");
  auto fileOffset = [&](std::uint64_t address, std::uint64_t length) -> std::optional<std::uint64_t> {
    for (std::size_t i = 0; i < h->e_phnum; ++i) {
      const Elf64_Phdr& ph = ProgramHeaders(file)[i];
      if (ph.p_type == PT_LOAD && address >= ph.p_vaddr && address - ph.p_vaddr <= ph.p_filesz &&
          length <= ph.p_filesz - (address - ph.p_vaddr)) {
        return ph.p_offset + (address - ph.p_vaddr);
      }
    }
    return std::nullopt;
  };
  auto inImage = [&](std::uint64_t address, std::uint64_t length) {
    return std::any_of(image.begin(), image.end(), [&](const Range& r) {
      return address >= r.begin && address < r.end && length <= r.end - address;
    });
  };
  // The loader reads the dynamic section at its address in the mapped image, not at its file
  // offset, and reads entries up to the first DT_NULL whatever the section's size says.
  const std::optional<std::uint64_t> dynamicAt = fileOffset(dynamic->p_vaddr, dynamic->p_filesz);
  if (!dynamicAt) {
    return fmt::format("the dynamic section ({:#x}+{:#x}) lies outside the file's segments", dynamic->p_vaddr,
                       dynamic->p_filesz);
  }
  // What the loader reads through the dynamic section must lie in the file's segments, and
  // every relocation must write inside the image.
  std::uint64_t values[DT_NUM] = {};
  bool present[DT_NUM] = {};
  bool terminated = false;
  const auto* entries = reinterpret_cast<const Elf64_Dyn*>(file.data() + *dynamicAt);
  for (std::size_t i = 0; i < dynamic->p_filesz / sizeof(Elf64_Dyn); ++i) {
    const auto tag = entries[i].d_tag;
    if (tag == DT_NULL) {
      terminated = true;
      break;
    }
    if (tag >= 0 && tag < DT_NUM) {
      values[tag] = entries[i].d_un.d_val;
      present[tag] = true;
    }
  }
  if (!terminated) return std::string("the dynamic section has no DT_NULL entry to end it");
  const std::pair<int, int> tables[] = {{DT_STRTAB, DT_STRSZ}, {DT_RELA, DT_RELASZ}, {DT_JMPREL, DT_PLTRELSZ},
                                        {DT_INIT_ARRAY, DT_INIT_ARRAYSZ}, {DT_FINI_ARRAY, DT_FINI_ARRAYSZ},
                                        {DT_SYMTAB, -1}, {DT_HASH, -1}, {DT_INIT, -1}, {DT_FINI, -1}};
  for (const auto& [where, size] : tables) {
    if (!present[where]) continue;
    const std::uint64_t length = size >= 0 ? values[size] : 1;
    if (!fileOffset(values[where], length)) {
      return fmt::format("dynamic entry {} names bytes {:#x}+{:#x} outside the file's segments", where, values[where],
                         length);
    }
  }
  if (!present[DT_STRTAB] || !present[DT_SYMTAB]) return std::string("no dynamic symbol or string table");
  for (const auto& [where, size] : {std::pair{DT_RELA, DT_RELASZ}, std::pair{DT_JMPREL, DT_PLTRELSZ}}) {
    if (!present[where]) continue;
    const std::uint64_t at = *fileOffset(values[where], values[size]);
    const auto* relocations = reinterpret_cast<const Elf64_Rela*>(file.data() + at);
    for (std::uint64_t i = 0; i < values[size] / sizeof(Elf64_Rela); ++i) {
      if (!inImage(relocations[i].r_offset, sizeof(std::uint64_t))) {
        return fmt::format("relocation {} writes at {:#x}, outside the image", i, relocations[i].r_offset);
      }
    }
  }
  return std::nullopt;
}

std::vector<LoadedPages> LoadedPageProtections(std::span<const std::uint8_t> file) {
  const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::vector<LoadedPages> pages;  // disjoint, in address order
  // Gives [begin, end) `protection`, replacing what it had.
  auto paint = [&](std::uint64_t begin, std::uint64_t end, int protection) {
    if (begin >= end) return;
    std::vector<LoadedPages> out;
    for (const LoadedPages& p : pages) {
      if (p.end <= begin || p.begin >= end) {
        out.push_back(p);
        continue;
      }
      if (p.begin < begin) out.push_back({p.begin, begin, p.protection});
      if (end < p.end) out.push_back({end, p.end, p.protection});
    }
    out.push_back({begin, end, protection});
    std::sort(out.begin(), out.end(), [](const LoadedPages& a, const LoadedPages& b) { return a.begin < b.begin; });
    pages = std::move(out);
  };
  // Each segment is mapped over whole pages in header order, so a page two segments share has
  // the later one's protection.
  for (const Elf64_Phdr& ph : ProgramHeaders(file)) {
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    const int protection = ((ph.p_flags & PF_R) != 0 ? PROT_READ : 0) | ((ph.p_flags & PF_W) != 0 ? PROT_WRITE : 0) |
                           ((ph.p_flags & PF_X) != 0 ? PROT_EXEC : 0);
    paint(ph.p_vaddr & ~(page - 1), (ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1), protection);
  }
  // After relocating, the loader makes RELRO read-only: from the page holding its start to the
  // page boundary at or below its end.
  for (const Elf64_Phdr& ph : ProgramHeaders(file)) {
    if (ph.p_type == PT_GNU_RELRO) {
      paint(ph.p_vaddr & ~(page - 1), (ph.p_vaddr + ph.p_memsz) & ~(page - 1), PROT_READ);
    }
  }
  return pages;
}

HostImageCopyCounts CountHostImageCopies() {
  std::lock_guard lock(gPoolMutex);
  HostImageCopyCounts counts;
  counts.copies = Pool().size();
  for (const auto& copy : Pool()) counts.inUse += copy->inUse.load() ? 1 : 0;
  counts.mapped = gMapped;
  return counts;
}

std::unique_ptr<HostImage> HostImage::Load(Platform& platform, const std::string& path, std::string& error,
                                         ImagePlacement placement) {
  std::shared_ptr<HostImageCopy> copy = TakeCopy(path, error);
  if (!copy) {
    return nullptr;
  }
  std::unique_ptr<HostImage> image(new HostImage(platform));
  image->copy_ = std::move(copy);
  image->path_ = path;
  *static_cast<X86_ACCESS_SEAM**>(image->copy_->seam) = platform.chipset().Seam();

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
  loaded->ImageBase = image->copy_->base;
  EFI_HANDLE handle = nullptr;
  if (platform.handles().InstallProtocolInterface(&handle, gEfiLoadedImageProtocolGuid, loaded) != EFI_SUCCESS) {
    error = "cannot install the loaded image protocol for '" + path + "'";
    return nullptr;
  }
  image->handle_ = handle;
  if (placement == ImagePlacement::Smram) {
    // At the protections the loader left, which the file's program headers say.
    std::vector<SmramShadow::Range> ranges;
    for (const LoadedPages& p : image->copy_->file->protected_) {
      ranges.push_back({image->copy_->origin + p.begin, image->copy_->origin + p.end, p.protection});
    }
    if (ranges.empty()) {
      error = fmt::format("cannot find the code and data of '{}' to keep them in SMRAM", path);
      return nullptr;
    }
    image->shadow_ = std::make_unique<SmramShadow>(platform.smm().smram(), std::move(ranges));
  }
  // Its code's faults inside image calls end those calls, as a PE image's do.
  const Range code{image->copy_->origin + image->copy_->file->code.begin,
                   image->copy_->origin + image->copy_->file->code.end};
  if (code.end > code.begin) {
    const HostCode host{.origin = image->copy_->origin,
                        .protection = PROT_READ | PROT_EXEC,
                        .smmOnly = placement == ImagePlacement::Smram};
    image->region_ = NativeRegion::RegisterHost(platform, code.begin, code.end - code.begin, host,
                                                image->copy_->file->regionName, error);
    if (!image->region_) {
      error = "'" + path + "': " + error;
      return nullptr;
    }
  }
  return image;
}

HostImage::~HostImage() {
  region_.reset();
  // Accessible again before anyone puts the copy's data back.
  shadow_.reset();
  // The copy goes back to the process's free copies; the next load puts its data back.
  if (copy_) {
    copy_->inUse.store(false);
  }
}

void* HostImage::RawSymbol(const char* name) const { return dlsym(copy_->module, name); }

std::uint64_t HostImage::LoadAddress() const { return copy_->origin; }

void HostImage::ReleaseNativeRegion() { region_.reset(); }

EFI_STATUS HostImage::RunEntryPoint() {
  auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(copy_->entry);
  return entry(handle_, platform().SystemTable());
}

}  // namespace sim
