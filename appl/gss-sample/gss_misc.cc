// The token framing and reporting helpers of the GSS-API samples.
#include "gss_misc.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <riv5int/bytes.h>

FILE *display_file;

namespace {

constexpr int kReadTimeoutSeconds = 10;

// Moves LEN bytes in steps: step(done) moves some of the rest and returns how many, 0 at the
// end of the stream (or when it gives up waiting) or -1 with errno. Interrupted steps are
// retried. Returns the bytes moved, short at the end of the stream, or -1.
template <typename Step>
ssize_t transfer_all(size_t len, Step step)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t write_all(int fd, const unsigned char *buf, size_t len)
{
    return transfer_all(len, [&](size_t done) { return send(fd, buf + done, len - done, 0); });
}

// Each step waits at most kReadTimeoutSeconds for the peer and reads what has come.
ssize_t read_all(int fd, unsigned char *buf, size_t len)
{
    return transfer_all(len, [&](size_t done) -> ssize_t {
        fd_set rfds;
        FD_ZERO(&rfds);
        FD_SET(fd, &rfds);
        struct timeval tv = {kReadTimeoutSeconds, 0};
        if (select(fd + 1, &rfds, nullptr, nullptr, &tv) <= 0 || !FD_ISSET(fd, &rfds))
            return 0;
        return recv(fd, buf + done, len - done, 0);
    });
}

int send_token(int s, int flags, gss_buffer_t tok)
{
    if (flags != 0) {
        unsigned char f = static_cast<unsigned char>(flags);
        if (write_all(s, &f, 1) != 1) {
            perror("sending token flags");
            return -1;
        }
    }
    if (tok->length > 0xffffffffUL) {
        errno = ERANGE;
        return -1;
    }
    uint32_t len = static_cast<uint32_t>(tok->length);
    unsigned char lenbuf[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                               static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    ssize_t n = write_all(s, lenbuf, 4);
    if (n < 0) {
        perror("sending token length");
        return -1;
    }
    if (n != 4) {
        if (display_file != nullptr)
            fprintf(display_file, "sending token length: %d of %d bytes written\n", static_cast<int>(n), 4);
        return -1;
    }
    n = write_all(s, static_cast<const unsigned char *>(tok->value), tok->length);
    if (n < 0) {
        perror("sending token data");
        return -1;
    }
    if (static_cast<size_t>(n) != tok->length) {
        if (display_file != nullptr)
            fprintf(display_file, "sending token data: %d of %d bytes written\n", static_cast<int>(n),
                    static_cast<int>(tok->length));
        return -1;
    }
    return 0;
}

int recv_token(int s, int *flags, gss_buffer_t tok)
{
    unsigned char first = 0;
    ssize_t n = read_all(s, &first, 1);
    if (n < 0) {
        perror("reading token flags");
        return -1;
    }
    if (n == 0) {
        if (display_file != nullptr)
            fprintf(display_file, "reading token flags: 0 bytes read\n");
        return -1;
    }
    // A zero byte can only be the high byte of a legacy length.
    unsigned char lenbuf[4] = {0, 0, 0, 0};
    size_t want = 4;
    unsigned char *into = lenbuf;
    if (first == 0) {
        *flags = 0;
        want = 3;
        into = lenbuf + 1;
    } else {
        *flags = first;
    }
    n = read_all(s, into, want);
    if (n < 0) {
        perror("reading token length");
        return -1;
    }
    if (static_cast<size_t>(n) != want) {
        if (display_file != nullptr)
            fprintf(display_file, "reading token length: %d of %d bytes read\n", static_cast<int>(n),
                    static_cast<int>(want));
        return -1;
    }
    uint32_t len = 0;
    riv5int::ByteReader(lenbuf, sizeof(lenbuf)).be32(len);
    void *data = malloc(len > 0 ? len : 1);
    if (data == nullptr) {
        if (display_file != nullptr)
            fprintf(display_file, "Out of memory allocating token data\n");
        return -1;
    }
    n = read_all(s, static_cast<unsigned char *>(data), len);
    if (n < 0) {
        perror("reading token data");
        free(data);
        return -1;
    }
    if (static_cast<size_t>(n) != len) {
        free(data);
        return -1;
    }
    tok->length = len;
    tok->value = data;
    return 0;
}

namespace {

void display_status_1(const char *m, OM_uint32 code, int type)
{
    OM_uint32 msg_ctx = 0;
    do {
        OM_uint32 min_stat;
        gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
        OM_uint32 maj = gss_display_status(&min_stat, code, type, GSS_C_NULL_OID, &msg_ctx, &msg);
        if (GSS_ERROR(maj))
            return;
        if (display_file != nullptr)
            fprintf(display_file, "GSS-API error %s: %.*s\n", m, static_cast<int>(msg.length),
                    static_cast<const char *>(msg.value));
        gss_release_buffer(&min_stat, &msg);
    } while (msg_ctx != 0);
}

}  // namespace

void display_status(const char *msg, OM_uint32 maj_stat, OM_uint32 min_stat)
{
    display_status_1(msg, maj_stat, GSS_C_GSS_CODE);
    display_status_1(msg, min_stat, GSS_C_MECH_CODE);
}

void display_ctx_flags(OM_uint32 flags)
{
    if (display_file == nullptr)
        return;
    static const struct {
        OM_uint32 flag;
        const char *line;
    } names[] = {
        {GSS_C_DELEG_FLAG, "context flag: GSS_C_DELEG_FLAG\n"},
        {GSS_C_MUTUAL_FLAG, "context flag: GSS_C_MUTUAL_FLAG\n"},
        {GSS_C_REPLAY_FLAG, "context flag: GSS_C_REPLAY_FLAG\n"},
        {GSS_C_SEQUENCE_FLAG, "context flag: GSS_C_SEQUENCE_FLAG\n"},
        {GSS_C_CONF_FLAG, "context flag: GSS_C_CONF_FLAG \n"},
        {GSS_C_INTEG_FLAG, "context flag: GSS_C_INTEG_FLAG \n"},
    };
    for (const auto &n : names)
        if (flags & n.flag)
            fputs(n.line, display_file);
}

void print_token(gss_buffer_t tok)
{
    if (display_file == nullptr)
        return;
    const unsigned char *p = static_cast<const unsigned char *>(tok->value);
    for (size_t i = 0; i < tok->length; i++) {
        fprintf(display_file, "%02x ", p[i]);
        if ((i % 16) == 15)
            fprintf(display_file, "\n");
    }
    fprintf(display_file, "\n");
    fflush(display_file);
}
