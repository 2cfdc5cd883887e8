// An update-log file image: mapped read-only and walked slot by slot as a viewer does, then
// mapped by a writer kind, which repairs what it must and answers a replica's position.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <riv5/kdb_log.h>

namespace {

// Visits the slots of a mapped log and decodes the update in each one that looks valid. Header
// fields come from the file, so they are checked before any offset is built from them.
void walk(kdb_log_context *lc)
{
    ulog_header *h = lc->header;
    if (h == nullptr || h->magic != KDB_ULOG_HDR_MAGIC || lc->capacity == 0)
        return;
    uint32_t block = h->block_size;
    // A block at least as long as the entry header keeps the subtraction in the size test below
    // from wrapping.
    if (block < ULOG_ENTRY_HEADER_SIZE || block % ULOG_BLOCK != 0)
        return;
    // The count comes from the file; capacity also bounds the loop, so no slot is visited twice.
    for (uint32_t i = 0; i < h->entry_count && i < lc->capacity; i++) {
        kdb_sno_t sn = h->first_serial + i;
        // Slots form a ring that starts at serial 1: with capacity 10, serials 1 and 11 both use
        // slot 0.
        size_t off = ULOG_HEADER_SIZE + size_t((sn - 1) % lc->capacity) * block;
        ulog_entry_header eh;
        memcpy(&eh, reinterpret_cast<char *>(h) + off, sizeof(eh));
        if (eh.magic != KDB_ULOG_MAGIC || eh.size > block - ULOG_ENTRY_HEADER_SIZE)
            continue;
        // XDR decoding allocates where it finds null pointers, so the structure must start zeroed.
        // It is freed even after a failed decode, which may leave it partly filled.
        kdb_incr_update_t upd;
        memset(&upd, 0, sizeof(upd));
        RPC_XDR x;
        rpc_xdrmem_create(&x, reinterpret_cast<char *>(h) + off + ULOG_ENTRY_HEADER_SIZE, eh.size,
                          RPC_XDR_DECODE);
        xdr_kdb_incr_update_t(&x, &upd);
        ulog_free_update(&upd);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Declared before path, whose initializer fills it. Being constructed before the exit handler
    // is registered, it is also destroyed after that handler has used it.
    static std::string dir;
    static std::string path = [] {
        char tmpl[] = "/tmp/fuzz_ulog.XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("RIV5_CONFIG", "/dev/null", 1);
        atexit([] {
            unlink((dir + "/log").c_str());
            rmdir(dir.c_str());
        });
        return dir + "/log";
    }();
    if (size > 1 << 20)
        return 0;
    // Slots are large: stretch a small input over a file of whole slots.
    std::string image(reinterpret_cast<const char *>(data), size);
    // Rounds the part after the header up to whole blocks and fills with zeros: one extra byte
    // gives one block, ULOG_BLOCK + 1 bytes give two.
    if (image.size() > ULOG_HEADER_SIZE)
        image.resize(ULOG_HEADER_SIZE + ((image.size() - ULOG_HEADER_SIZE + ULOG_BLOCK - 1) /
                                         ULOG_BLOCK) * ULOG_BLOCK);
    // Truncation removes what the previous run left, since all runs share this path.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    close(fd);
    riv5_context ctx = nullptr;
    if (riv5_init_context(&ctx) != 0)
        return 0;
    if (ulog_map(ctx, path.c_str(), 0, FKLOGVIEW, nullptr) == 0)
        walk(ulog_get_context(ctx));
    // Ends the viewer's mapping before the same context maps the file as a writer.
    ulog_fini(ctx);
    if (ulog_map(ctx, path.c_str(), 0, FKADMINSRV, nullptr) == 0) {
        kdb_log_context *lc = ulog_get_context(ctx);
        // Read after the writer's mapping, so the position asked for is the log's own first entry.
        kdb_last_t last{lc->header->first_serial, lc->header->first_time};
        kdb_incr_result_t res;
        // Zeroed so that the free below sees an empty list if no entries are returned.
        memset(&res, 0, sizeof(res));
        ulog_get_entries(ctx, &last, &res);
        ulog_free_entries(res.updates.val, static_cast<int>(res.updates.len));
    }
    riv5_free_context(ctx);
    return 0;
}
