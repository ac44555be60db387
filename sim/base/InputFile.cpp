#include "sim/base/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "sim/base/PrintableText.h"

namespace sim {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) (void)::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Why a file of this mode cannot be read as an input, or nullptr for a regular file.
const char* Refusal(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is not a regular file (it is a FIFO)";
  if (S_ISCHR(mode)) return "is not a regular file (it is a character device)";
  if (S_ISBLK(mode)) return "is not a regular file (it is a block device)";
  if (S_ISSOCK(mode)) return "is not a regular file (it is a socket)";
  return "is not a regular file";
}

std::string TooLarge(std::string_view what, std::uint64_t size, std::uint64_t cap, bool atLeast) {
  return fmt::format("is {}{} bytes, more than the {} a {} may have", atLeast ? "at least " : "", size,
                     SizeText(cap), what);
}

}  // namespace

std::string SizeText(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1ull << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes != 0 && bytes % (1ull << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

InputFile ReadInputFile(const std::filesystem::path& path, std::string_view what, std::uint64_t sizeCap) {
  InputFile result;
  if (path.empty()) {
    result.error = fmt::format("{}: no file named (the path is empty)", what);
    return result;
  }
  const std::string named = fmt::format("{} '{}'", what, Printable(path.string()));
  auto fail = [&](std::string cause) {
    result.error = named + " " + cause;
    return std::move(result);
  };
  auto failErrno = [&](const char* action) { return fail(fmt::format("{}: {}", action, std::strerror(errno))); };

  // Judged by its name first, so that a FIFO or a device is never even opened.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return failErrno("cannot be opened");
  if (const char* refusal = Refusal(status.st_mode)) return fail(refusal);

  // O_NONBLOCK: should the name have been swapped for a FIFO meanwhile, the open cannot wait.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return failErrno("cannot be opened");
  if (::fstat(fd.get(), &status) != 0) return failErrno("cannot be read");
  if (const char* refusal = Refusal(status.st_mode)) return fail(refusal);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > sizeCap) return fail(TooLarge(what, size, sizeCap, false));

  // The size is only a hint (a file can grow, /proc files say 0): read to the end, one byte
  // past the cap at most.
  result.bytes.resize(static_cast<std::size_t>(std::min(size, sizeCap)) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == result.bytes.size()) {
      if (filled > sizeCap) {
        result.bytes.clear();
        return fail(TooLarge(what, filled, sizeCap, true));
      }
      result.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(filled * 2, sizeCap + 1)));
    }
    const ssize_t got = ::read(fd.get(), result.bytes.data() + filled, result.bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      result.bytes.clear();
      return failErrno("cannot be read");
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  result.bytes.resize(filled);
  return result;
}

}  // namespace sim
