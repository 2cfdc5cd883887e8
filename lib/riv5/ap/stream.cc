// Length-prefixed messages on streams, complete reads and writes, and the server side of the
// sendauth exchange.
#include <unistd.h>

#include <cstring>

#include "ap_int.h"

extern "C" {

// Moves whole messages over a file descriptor and runs the server's half of the sendauth exchange
// on top of them. The read and write loops carry on after short transfers and interrupted calls,
// and a read count below the requested one means the stream ended. A message is a four-byte length
// followed by that many bytes, and length zero is a valid empty message. riv5_recvauth needs a
// fixed order: version, application version, a one-byte answer, the request, then an empty message
// for acceptance or a KRB-ERROR for refusal, and last the reply if mutual authentication was
// requested.
int riv5_net_read(riv5_context, int fd, char *buf, int len) {
    int done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, static_cast<size_t>(len - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<int>(n);
    }
    return done;
}

int riv5_net_write(riv5_context, int fd, const char *buf, int len) {
    int done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, static_cast<size_t>(len - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<int>(n);
    }
    return done;
}

riv5_error_code riv5_write_message(riv5_context ctx, riv5_pointer fdp, const riv5_data *outbuf) {
    if (!fdp || !outbuf)
        return EINVAL;
    int fd = *static_cast<int *>(fdp);
    // Most significant byte first: a length of 258 goes out as 0, 0, 1, 2.
    unsigned char len[4] = {static_cast<unsigned char>(outbuf->length >> 24),
                            static_cast<unsigned char>(outbuf->length >> 16),
                            static_cast<unsigned char>(outbuf->length >> 8),
                            static_cast<unsigned char>(outbuf->length)};
    if (riv5_net_write(ctx, fd, reinterpret_cast<char *>(len), 4) < 0)
        return errno;
    if (outbuf->length &&
        riv5_net_write(ctx, fd, outbuf->data, static_cast<int>(outbuf->length)) < 0)
        return errno;
    return 0;
}

riv5_error_code riv5_read_message(riv5_context ctx, riv5_pointer fdp, riv5_data *inbuf) {
    if (!fdp || !inbuf)
        return EINVAL;
    inbuf->length = 0;
    inbuf->data = nullptr;
    int fd = *static_cast<int *>(fdp);
    unsigned char len[4];
    int n = riv5_net_read(ctx, fd, reinterpret_cast<char *>(len), 4);
    if (n < 0)
        return errno;
    // A stream that ends before the first length byte gives the same error as one that ends inside
    // the prefix.
    if (n < 4)
        return ECONNABORTED;
    uint32_t size = static_cast<uint32_t>(len[0]) << 24 | static_cast<uint32_t>(len[1]) << 16 |
                    static_cast<uint32_t>(len[2]) << 8 | len[3];
    if (size == 0)
        return 0;
    if (size > 0x7FFFFFFFu)
        return ENOMEM;  // more than one read call can return
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (!buf)
        return ENOMEM;
    n = riv5_net_read(ctx, fd, buf, static_cast<int>(size));
    // The sign is tested first, since the cast would turn -1 into a huge count that passes as
    // complete.
    if (n < 0 || static_cast<uint32_t>(n) < size) {
        // errno is taken before free, which may change it.
        riv5_error_code ret = n < 0 ? errno : ECONNABORTED;
        free(buf);
        return ret;
    }
    // This NUL is not counted in length.
    buf[size] = '\0';
    inbuf->length = size;
    inbuf->data = buf;
    return 0;
}

riv5_error_code riv5_recvauth(riv5_context ctx, riv5_auth_context *ac, riv5_pointer fdp,
                              const char *appl_version, riv5_principal server, riv5_int32 flags,
                              riv5_keytab keytab, riv5_ticket **ticket) {
    if (ticket)
        *ticket = nullptr;
    if (!ac || !fdp || !appl_version)
        return EINVAL;
    int fd = *static_cast<int *>(fdp);
    riv5_data msg{};
    auto same = [](const riv5_data &m, const char *want) {
        size_t n = strlen(want) + 1;  // the NUL counts
        return m.length == n && memcmp(m.data, want, n) == 0;
    };
    char answer = 0;
    riv5_error_code ret = 0;
    if (!(flags & RIV5_RECVAUTH_SKIP_VERSION)) {
        RIV5_TRY(riv5_read_message(ctx, fdp, &msg));
        if (!same(msg, RIV5_SENDAUTH_VERSION)) {
            // Not sent yet: the application version is read first, so the client gets its single
            // answer byte after both strings.
            answer = 1;
            ret = RIV5_SENDAUTH_BADAUTHVERS;
        }
        free(msg.data);
    }
    RIV5_TRY(riv5_read_message(ctx, fdp, &msg));
    // The first failure wins: if both strings are wrong, the answer stays 1.
    if (!ret && !same(msg, appl_version)) {
        answer = 2;
        ret = RIV5_SENDAUTH_BADAPPLVERS;
    }
    free(msg.data);
    if (riv5_net_write(ctx, fd, &answer, 1) < 0)
        return ret ? ret : errno;
    if (ret)
        return ret;

    RIV5_TRY(riv5_read_message(ctx, fdp, &msg));
    // Remembers whether riv5_rd_req creates the context, because the cleanup below frees only one
    // made during this call.
    bool made = !*ac;
    riv5_flags options = 0;
    ret = riv5_rd_req(ctx, ac, &msg, server, keytab, &options, ticket);
    free(msg.data);
    if (ret) {
        riv5_error er{};
        riv5_int32 usec = 0;
        riv5_us_timeofday(ctx, &er.stime, &usec);
        er.susec = usec;
        er.error = static_cast<riv5_ui_4>(riv5int_krberror_number(ret));
        er.server = server;
        const char *text = riv5_get_error_message(ctx, ret);
        er.text.data = const_cast<char *>(text);
        er.text.length = text ? static_cast<unsigned int>(strlen(text)) : 0;
        riv5_data out{};
        // The error reply is best effort; whatever happens to it, the caller gets the reason from
        // riv5_rd_req.
        if (!riv5_mk_error(ctx, &er, &out)) {
            riv5_write_message(ctx, fdp, &out);
            free(out.data);
        }
        // Freed only now because er.text borrowed this string for the encoding.
        riv5_free_error_message(ctx, text);
        return ret;
    }
    // An empty message tells the client that its request was accepted.
    riv5_data empty{};
    ret = riv5_write_message(ctx, fdp, &empty);
    if (!ret && (options & AP_OPTS_MUTUAL_REQUIRED)) {
        riv5_data rep{};
        ret = riv5_mk_rep(ctx, *ac, &rep);
        if (!ret)
            ret = riv5_write_message(ctx, fdp, &rep);
        free(rep.data);
    }
    if (ret) {
        if (ticket) {
            riv5_free_ticket(ctx, *ticket);
            *ticket = nullptr;
        }
        if (made) {
            riv5_auth_con_free(ctx, *ac);
            *ac = nullptr;
        }
    }
    return ret;
}

}  // extern "C"
