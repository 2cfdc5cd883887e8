// Authentication contexts: flags, addresses and ports, keys, sequence numbers, the cipher
// state, the replay cache and the checksum callback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <new>

#include <riv5/rcache.h>
#include <riv5int/rcache.h>

#include "../asn1/clone.h"
#include "ap_int.h"

namespace riv5::ap {

// Holds the state of one authenticated conversation and the small helpers that change it without
// leaks. Setters store copies of keys and addresses, and getters hand out copies that the caller
// frees; the replay cache and the checksum callback data are instead kept as plain pointers.
// Replacement copies first and frees second, so a failed copy leaves the old value in place and a
// slot may be replaced by its own content. A context begins with riv5_auth_con_init, is filled by
// setters or by the request and reply code, and ends with riv5_auth_con_free.
riv5_error_code replace_key(riv5_context ctx, riv5_keyblock **slot, const riv5_keyblock *key) {
    riv5_keyblock *copy = nullptr;
    if (key)
        RIV5_TRY(riv5_copy_keyblock(ctx, key, &copy));
    riv5_free_keyblock(ctx, *slot);
    *slot = copy;
    return 0;
}

// Works as replace_key does: a null addr empties the slot, and a failed copy changes nothing.
riv5_error_code replace_addr(riv5_context ctx, riv5_address **slot, const riv5_address *addr) {
    riv5_address *copy = nullptr;
    if (addr)
        RIV5_TRY(riv5_copy_addr(ctx, addr, &copy));
    riv5_free_address(ctx, *slot);
    *slot = copy;
    return 0;
}

// Takes four random octets as a big-endian number and clears the top two bits, so the value also
// stays positive when the getters return it as a signed 32-bit number. Octets C0 00 00 05 give 5;
// C0 00 00 00 would give 0 and become 1, because riv5_rd_rep reads zero as no number sent.
riv5_error_code random_seq(riv5_context ctx, riv5_ui_4 *out) {
    unsigned char b[4];
    riv5_data d{0, sizeof(b), reinterpret_cast<char *>(b)};
    RIV5_TRY(riv5_c_random_make_octets(ctx, &d));
    riv5_ui_4 v = (static_cast<riv5_ui_4>(b[0]) << 24 | static_cast<riv5_ui_4>(b[1]) << 16 |
                   static_cast<riv5_ui_4>(b[2]) << 8 | b[3]) &
                  0x3FFFFFFFu;
    *out = v ? v : 1;
    return 0;
}

// Builds a tag from the message kind, both names and the message bytes, and stores it with its
// time. Only the replay result is translated; any other storing error is returned as it is, so
// callers that stop on nonzero also stop when the cache cannot be written.
riv5_error_code store_replay(riv5_context ctx, riv5_rcache rc, const char *kind,
                             const riv5_data *server, const riv5_data *client,
                             const riv5_data *bytes, riv5_timestamp when) {
    riv5_data tag{};
    RIV5_TRY(riv5int_rc_tag(kind, server, client, bytes, &tag));
    riv5_error_code ret = riv5_rc_store(ctx, rc, &tag, when);
    riv5_free_data_contents(ctx, &tag);
    return ret == RIV5_RC_REPLAY ? RIV5KRB_AP_ERR_REPEAT : ret;
}

// The limit itself is accepted: with a skew of 300, a time 300 seconds off passes and 301 does
// not. If the clock cannot be read the answer is false, which the caller sees as a skew error.
bool within_skew(riv5_context ctx, riv5_timestamp t) {
    riv5_timestamp now = 0;
    riv5_int32 usec = 0;
    if (riv5_us_timeofday(ctx, &now, &usec))
        return false;
    // Computed in 64 bits, since the difference of two distant timestamps may not fit in 32.
    int64_t d = static_cast<int64_t>(t) - now;
    if (d < 0)
        d = -d;
    return d <= riv5int_get_clockskew(ctx);
}

// Stores the text with a terminating NUL that length does not count: a text of 3 characters takes
// 4 bytes and has length 3. When memory runs out, the slot ends up empty with length 0 rather than
// keeping the old text.
void set_text(riv5_data *slot, const std::string &text) {
    free(slot->data);
    slot->data = static_cast<char *>(malloc(text.size() + 1));
    if (!slot->data) {
        slot->length = 0;
        return;
    }
    memcpy(slot->data, text.c_str(), text.size() + 1);
    slot->length = static_cast<unsigned int>(text.size());
}

// Leaves out untouched on failure, so the caller must test the result before using it.
riv5_error_code unparse(riv5_context ctx, riv5_const_principal p, std::string &out) {
    char *s = nullptr;
    RIV5_TRY(riv5_unparse_name(ctx, p, &s));
    out = s;
    riv5_free_unparsed_name(ctx, s);
    return 0;
}

void set_unparsed(riv5_context ctx, riv5_data *slot, riv5_const_principal p) {
    char *s = nullptr;
    // On failure the old name is replaced by an empty text, so a context that is used again does
    // not carry the previous peer's name into a replay tag.
    if (riv5_unparse_name(ctx, p, &s) != 0 || !s) {
        set_text(slot, std::string());
        return;
    }
    // The unparsed text is already a malloc'd NUL-terminated string: keep it as it is.
    free(slot->data);
    slot->data = s;
    slot->length = static_cast<unsigned int>(strlen(s));
}

namespace {

// Turns a socket address into an address record and, if port is not null, a port record. Families
// other than IPv4 and IPv6 give EINVAL. On any failure the caller receives nothing to free.
riv5_error_code sockaddr_records(const struct sockaddr_storage &ss, riv5_address **addr,
                                 riv5_address **port) {
    const unsigned char *bytes = nullptr;
    unsigned int len = 0;
    riv5_addrtype type = 0;
    uint16_t p = 0;
    if (ss.ss_family == AF_INET) {
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(&ss);
        bytes = reinterpret_cast<const unsigned char *>(&sin->sin_addr);
        len = 4;
        type = ADDRTYPE_INET;
        // Kept in network byte order, because the record holds the two bytes as they stand: port
        // 80 becomes 00 50 on every machine.
        p = sin->sin_port;
    } else if (ss.ss_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&ss);
        bytes = reinterpret_cast<const unsigned char *>(&sin6->sin6_addr);
        len = 16;
        type = ADDRTYPE_INET6;
        p = sin6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
            // A mapped address has its IPv4 part in bytes 12 to 15 of 16. Recording just those
            // four makes the peer compare equal to the same host seen through an IPv4 socket.
            bytes += 12;  // an IPv4 peer reached through an IPv6 socket
            len = 4;
            type = ADDRTYPE_INET;
        }
    } else {
        return EINVAL;
    }
    // This record and the port record below point into ss and p, so they serve only as sources for
    // the copies.
    riv5_address a{0, type, len, const_cast<riv5_octet *>(bytes)};
    RIV5_TRY(riv5_copy_addr(nullptr, &a, addr));
    if (port) {
        riv5_address pa{0, ADDRTYPE_IPPORT, 2, reinterpret_cast<riv5_octet *>(&p)};
        riv5_error_code ret = riv5_copy_addr(nullptr, &pa, port);
        if (ret) {
            // The address copy already succeeded, so it is taken back to keep the result all or
            // nothing.
            riv5_free_address(nullptr, *addr);
            *addr = nullptr;
            return ret;
        }
    }
    return 0;
}

}  // namespace

}  // namespace riv5::ap

using namespace riv5::ap;

extern "C" {

// The member initializers give the starting state: DO_TIME set, no keys, no cache and sequence
// numbers of 0. On ENOMEM *ac is null.
riv5_error_code riv5_auth_con_init(riv5_context ctx, riv5_auth_context *ac) {
    if (!ac)
        return EINVAL;
    *ac = new (std::nothrow) _riv5_auth_context();
    return *ac ? 0 : ENOMEM;
}

// Releases everything the context owns and accepts null. The checksum callback data and a cache
// that was only attached remain with their owner.
riv5_error_code riv5_auth_con_free(riv5_context ctx, riv5_auth_context ac) {
    if (!ac)
        return 0;
    riv5_free_address(ctx, ac->local_addr);
    riv5_free_address(ctx, ac->remote_addr);
    riv5_free_address(ctx, ac->local_port);
    riv5_free_address(ctx, ac->remote_port);
    riv5_free_keyblock(ctx, ac->key);
    riv5_free_keyblock(ctx, ac->send_subkey);
    riv5_free_keyblock(ctx, ac->recv_subkey);
    riv5_free_keyblock(ctx, ac->user_user_key);
    riv5_free_authenticator(ctx, ac->authentp);
    // The cipher state is released with the key it was made under, so this must come before
    // cstate_key is freed.
    if (ac->cstate.data && ac->cstate_key)
        riv5_c_free_state(ctx, ac->cstate_key, &ac->cstate);
    riv5_free_keyblock(ctx, ac->cstate_key);
    if (ac->rcache && ac->rcache_owned)
        riv5_rc_close(ctx, ac->rcache);
    free(ac->server_text.data);
    free(ac->client_text.data);
    delete ac;
    return 0;
}

riv5_error_code riv5_auth_con_setflags(riv5_context, riv5_auth_context ac, riv5_int32 flags) {
    if (!ac)
        return EINVAL;
    ac->flags = flags;
    return 0;
}

riv5_error_code riv5_auth_con_getflags(riv5_context, riv5_auth_context ac, riv5_int32 *flags) {
    if (!ac || !flags)
        return EINVAL;
    *flags = ac->flags;
    return 0;
}

// A null argument clears that address instead of leaving it alone. The two are replaced in turn,
// so if the second copy fails the local address has already changed.
riv5_error_code riv5_auth_con_setaddrs(riv5_context ctx, riv5_auth_context ac,
                                       riv5_address *local, riv5_address *remote) {
    if (!ac)
        return EINVAL;
    RIV5_TRY(replace_addr(ctx, &ac->local_addr, local));
    return replace_addr(ctx, &ac->remote_addr, remote);
}

riv5_error_code riv5_auth_con_getaddrs(riv5_context ctx, riv5_auth_context ac,
                                       riv5_address **local, riv5_address **remote) {
    if (!ac)
        return EINVAL;
    // The copies are collected in locals and written out only when both have succeeded, so on
    // failure the caller's pointers are unchanged. An address that is not set comes back as null
    // with a result of 0.
    riv5_address *l = nullptr, *r = nullptr;
    if (local && ac->local_addr)
        RIV5_TRY(riv5_copy_addr(ctx, ac->local_addr, &l));
    if (remote && ac->remote_addr) {
        riv5_error_code ret = riv5_copy_addr(ctx, ac->remote_addr, &r);
        if (ret) {
            riv5_free_address(ctx, l);
            return ret;
        }
    }
    if (local)
        *local = l;
    if (remote)
        *remote = r;
    return 0;
}

// Follows the rules of riv5_auth_con_setaddrs: null clears a port, and a failure on the second
// leaves the first replaced.
riv5_error_code riv5_auth_con_setports(riv5_context ctx, riv5_auth_context ac,
                                       riv5_address *local_port, riv5_address *remote_port) {
    if (!ac)
        return EINVAL;
    RIV5_TRY(replace_addr(ctx, &ac->local_port, local_port));
    return replace_addr(ctx, &ac->remote_port, remote_port);
}

// Fills in addresses from a socket. Local comes first, and its result stays even if the remote
// lookup then fails, as getpeername does on an unconnected socket.
riv5_error_code riv5_auth_con_genaddrs(riv5_context ctx, riv5_auth_context ac, int fd,
                                       int flags) {
    if (!ac)
        return EINVAL;
    struct sockaddr_storage ss;
    socklen_t len;
    // The FULL flag is enough by itself: it implies the address and adds the port.
    bool local = flags & (RIV5_AUTH_CONTEXT_GENERATE_LOCAL_ADDR |
                          RIV5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR);
    bool remote = flags & (RIV5_AUTH_CONTEXT_GENERATE_REMOTE_ADDR |
                           RIV5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR);
    if (local) {
        len = sizeof(ss);
        memset(&ss, 0, sizeof(ss));
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0)
            return errno;
        riv5_address *a = nullptr, *p = nullptr;
        bool full = flags & RIV5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR;
        RIV5_TRY(sockaddr_records(ss, &a, full ? &p : nullptr));
        riv5_free_address(ctx, ac->local_addr);
        ac->local_addr = a;
        // Without the FULL flag no port record is made, and a port set earlier stays in the
        // context.
        if (full) {
            riv5_free_address(ctx, ac->local_port);
            ac->local_port = p;
        }
    }
    if (remote) {
        len = sizeof(ss);
        memset(&ss, 0, sizeof(ss));
        if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0)
            return errno;
        riv5_address *a = nullptr, *p = nullptr;
        bool full = flags & RIV5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR;
        RIV5_TRY(sockaddr_records(ss, &a, full ? &p : nullptr));
        riv5_free_address(ctx, ac->remote_addr);
        ac->remote_addr = a;
        if (full) {
            riv5_free_address(ctx, ac->remote_port);
            ac->remote_port = p;
        }
    }
    return 0;
}

// Once set, this key takes the place of the keytab when a request's ticket is decrypted. Null
// returns to the keytab.
riv5_error_code riv5_auth_con_setuseruserkey(riv5_context ctx, riv5_auth_context ac,
                                             riv5_keyblock *key) {
    if (!ac)
        return EINVAL;
    return replace_key(ctx, &ac->user_user_key, key);
}

// Shared by the key getters: a key that is not set is no error but a null result with 0, so
// callers must test the pointer as well as the code.
static riv5_error_code copy_out(riv5_context ctx, const riv5_keyblock *k, riv5_keyblock **out) {
    if (!out)
        return EINVAL;
    *out = nullptr;
    return k ? riv5_copy_keyblock(ctx, k, out) : 0;
}

riv5_error_code riv5_auth_con_getkey(riv5_context ctx, riv5_auth_context ac,
                                     riv5_keyblock **key) {
    return ac ? copy_out(ctx, ac->key, key) : EINVAL;
}

riv5_error_code riv5_auth_con_getsendsubkey(riv5_context ctx, riv5_auth_context ac,
                                            riv5_keyblock **key) {
    return ac ? copy_out(ctx, ac->send_subkey, key) : EINVAL;
}

riv5_error_code riv5_auth_con_getrecvsubkey(riv5_context ctx, riv5_auth_context ac,
                                            riv5_keyblock **key) {
    return ac ? copy_out(ctx, ac->recv_subkey, key) : EINVAL;
}

// Changes the sending direction alone. With no receive subkey set, rd_key falls back to this key
// for reading too.
riv5_error_code riv5_auth_con_setsendsubkey(riv5_context ctx, riv5_auth_context ac,
                                            riv5_keyblock *key) {
    return ac ? replace_key(ctx, &ac->send_subkey, key) : EINVAL;
}

riv5_error_code riv5_auth_con_setrecvsubkey(riv5_context ctx, riv5_auth_context ac,
                                            riv5_keyblock *key) {
    return ac ? replace_key(ctx, &ac->recv_subkey, key) : EINVAL;
}

riv5_error_code riv5_auth_con_getlocalseqnumber(riv5_context, riv5_auth_context ac,
                                                riv5_int32 *seq) {
    if (!ac || !seq)
        return EINVAL;
    *seq = static_cast<riv5_int32>(ac->local_seq);
    return 0;
}

riv5_error_code riv5_auth_con_getremoteseqnumber(riv5_context, riv5_auth_context ac,
                                                 riv5_int32 *seq) {
    if (!ac || !seq)
        return EINVAL;
    *seq = static_cast<riv5_int32>(ac->remote_seq);
    return 0;
}

// Gives null and 0 until a request has been read into this context, since only read_ap_req stores
// an authenticator.
riv5_error_code riv5_auth_con_getauthenticator(riv5_context ctx, riv5_auth_context ac,
                                               riv5_authenticator **authent) {
    if (!ac || !authent)
        return EINVAL;
    *authent = nullptr;
    if (!ac->authentp)
        return 0;
    // A deep copy with the fields and ownership rules of a decoded authenticator.
    return riv5::asn1::clone_authenticator(ac->authentp, authent);
}

// Starts the cipher state afresh under the key mk_key selects at this moment. Call it after the
// subkeys are settled: replacing a subkey later does not touch the state or cstate_key.
riv5_error_code riv5_auth_con_initivector(riv5_context ctx, riv5_auth_context ac) {
    if (!ac)
        return EINVAL;
    const riv5_keyblock *k = mk_key(ac);
    if (!k)
        return RIV5_NOKEY;
    // The old state goes first, while the key it belongs to is still in cstate_key.
    if (ac->cstate.data && ac->cstate_key)
        riv5_c_free_state(ctx, ac->cstate_key, &ac->cstate);
    // Emptied at once, so that if copying the key fails, riv5_auth_con_free does not release the
    // old state a second time.
    ac->cstate = riv5_data{};
    RIV5_TRY(replace_key(ctx, &ac->cstate_key, k));
    return riv5_c_init_state(ctx, k, RIV5_KEYUSAGE_KRB_PRIV_ENCPART, &ac->cstate);
}

// Attaches a cache that the caller keeps and closes; it must outlive its use here. Null detaches
// the current one.
riv5_error_code riv5_auth_con_setrcache(riv5_context ctx, riv5_auth_context ac, riv5_rcache rc) {
    if (!ac)
        return EINVAL;
    // Closes a cache the context opened for itself, unless the same handle is being set again. In
    // that case it stays open and closing it passes to the caller.
    if (ac->rcache && ac->rcache_owned && ac->rcache != rc)
        riv5_rc_close(ctx, ac->rcache);
    ac->rcache = rc;
    ac->rcache_owned = false;
    return 0;
}

// Returns the handle itself, not a copy. If the context opened the cache, the handle is good only
// until the context is freed or given another cache.
riv5_error_code riv5_auth_con_getrcache(riv5_context, riv5_auth_context ac, riv5_rcache *rc) {
    if (!ac || !rc)
        return EINVAL;
    *rc = ac->rcache;
    return 0;
}

// The callback is run by make_ap_req for every request made with this context, in place of a
// checksum over in_data. A null func restores that checksum. data is passed through untouched and
// must stay valid as long as requests are made.
riv5_error_code riv5_auth_con_set_checksum_func(riv5_context, riv5_auth_context ac,
                                                riv5_mk_req_checksum_func func, void *data) {
    if (!ac)
        return EINVAL;
    ac->cksum_func = func;
    ac->cksum_data = data;
    return 0;
}

}  // extern "C"
