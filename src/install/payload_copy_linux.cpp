#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include "install/payload_copy.h"
#include "util/fd.h"

namespace relaydeck::install {

namespace {

struct Search {
  std::uintptr_t address;
  std::size_t size;
  std::optional<off_t> offset;
};

// Finds where the payload's bytes lie in the program file: the loaded
// segment of the main program that holds them maps the file one to one.
int findInMainProgram(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (search->address >= start && search->address + search->size <= start + segment.p_filesz) {
      search->offset = static_cast<off_t>(segment.p_offset + (search->address - start));
    }
  }
  return 1;  // the main program comes first; nothing else can hold the payload
}

}  // namespace

std::expected<void, int> CopyPayloadTo(int fd, std::span<const unsigned char> payload) {
  // Copying from the program file keeps the bytes in the kernel, several
  // times faster than faulting the image in and writing it out.
  Search search{reinterpret_cast<std::uintptr_t>(payload.data()), payload.size(), std::nullopt};
  dl_iterate_phdr(findInMainProgram, &search);
  util::UniqueFd self(search.offset ? open("/proc/self/exe", O_RDONLY | O_CLOEXEC) : -1);
  std::size_t done = 0;
  if (self) {
    off_t from = *search.offset;
    while (done < payload.size()) {
      ssize_t n = copy_file_range(self.get(), &from, fd, nullptr, payload.size() - done, 0);
      if (n <= 0) break;  // unsupported here or short: write the rest from memory
      done += static_cast<std::size_t>(n);
    }
  }
  return util::WriteAll(fd, payload.data() + done, payload.size() - done);
}

}  // namespace relaydeck::install
