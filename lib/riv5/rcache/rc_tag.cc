// Replay-cache tags: SHA-256 over the kind of message, the two principal texts and the protected
// bytes, each text ended by a NUL so no two inputs run together.
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include <riv5int/crypto.h>
#include <riv5int/rcache.h>
#include <riv5int/barrier.h>

extern "C" riv5_error_code riv5int_rc_tag(const char *kind, const riv5_data *server, const riv5_data *client,
                                          const riv5_data *cipher, riv5_data *tag) {
    if (kind == nullptr || cipher == nullptr || tag == nullptr)
        return EINVAL;
    tag->length = 0;
    tag->data = nullptr;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        std::vector<char> buf;
        auto add = [&](const char *p, size_t n) { buf.insert(buf.end(), p, p + n); };
        add(kind, strlen(kind));
        buf.push_back('\0');
        if (server != nullptr && server->length != 0)
            add(server->data, server->length);
        buf.push_back('\0');
        if (client != nullptr && client->length != 0)
            add(client->data, client->length);
        buf.push_back('\0');
        if (cipher->length != 0)
            add(cipher->data, cipher->length);
        riv5_data in;
        in.magic = 0;
        in.length = static_cast<unsigned int>(buf.size());
        in.data = buf.data();
        riv5_error_code rc = riv5int_hash(RIV5INT_HASH_SHA256, &in, RIV5INT_RC_TAG_LENGTH, tag);
        explicit_bzero(buf.data(), buf.size());
        return rc;
    });
}
