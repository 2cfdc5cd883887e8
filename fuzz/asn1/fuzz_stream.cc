// Message framing and password-change texts on arbitrary bytes: riv5_read_message over a
// socket pair until the stream ends, and riv5_chpw_message on the same bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <riv5/ap.h>
#include <riv5/client.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536)
        return 0;
    // The reader allocates whatever length a message announces; keep announced lengths near
    // the bytes there are, so a run never asks for gigabytes.
    for (size_t pos = 0; pos + 4 <= size;) {
        uint32_t len = static_cast<uint32_t>(data[pos]) << 24 | data[pos + 1] << 16 |
                       data[pos + 2] << 8 | data[pos + 3];
        if (len > size - pos - 4 + 64)
            return 0;
        pos += 4 + len;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
        return 0;
    int sndbuf = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    if (write(sv[0], data, size) != static_cast<ssize_t>(size)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    close(sv[0]);
    for (;;) {
        riv5_data msg{};
        // Lengths past what was written end in ECONNABORTED, never a long wait.
        if (riv5_read_message(nullptr, &sv[1], &msg))
            break;
        if (msg.length && msg.data[msg.length] != '\0')
            abort();
        free(msg.data);
    }
    close(sv[1]);
    riv5_data text{0, static_cast<unsigned int>(size),
                   const_cast<char *>(reinterpret_cast<const char *>(data))};
    char *shown = nullptr;
    if (!riv5_chpw_message(nullptr, &text, &shown)) {
        for (size_t i = 0; shown[i]; i++) {
            unsigned char c = static_cast<unsigned char>(shown[i]);
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
                abort();
        }
        free(shown);
    }
    return 0;
}
