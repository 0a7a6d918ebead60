#include <elf.h>
#include <link.h>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/own_code.hpp"

namespace norvo_platform {

namespace {

// Whether the object's loader may have written into its read-only segments: text relocations.
bool text_relocated(dl_phdr_info const& info) {
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        auto const& ph = info.dlpi_phdr[i];
        if (ph.p_type != PT_DYNAMIC) {
            continue;
        }
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the loader's own address of the table.
        auto const* d = reinterpret_cast<ElfW(Dyn) const*>(info.dlpi_addr + ph.p_vaddr);
        for (; d->d_tag != DT_NULL; ++d) {
            if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL))) {
                return true;
            }
        }
    }
    return false;
}

int release_object(dl_phdr_info* info, std::size_t, void* data) {
    auto& released = *static_cast<std::size_t*>(data);
    // The vDSO is the kernel's, not a file's.
    if (std::string_view(info->dlpi_name).starts_with("linux-vdso") || text_relocated(*info)) {
        return 0;
    }
    auto const page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        auto const& ph = info->dlpi_phdr[i];
        // Only segments mapped without write permission: their pages are the file's, so
        // dropping them loses nothing. Relocated and written pages live in the writable one.
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) {
            continue;
        }
        // Whole pages only: a page shared with a neighbouring segment is kept.
        auto const start = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
        auto const end = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(page - 1);
        if (end <= start) {
            continue;
        }
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the segment's own address.
        if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0) {
            released += end - start;
        }
    }
    return 0;
}

}  // namespace

sys::Result<std::size_t> release_read_only_pages() {
    std::size_t released = 0;
    ::dl_iterate_phdr(release_object, &released);
    return released;
}

}  // namespace norvo_platform
