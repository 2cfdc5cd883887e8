// Conversions between the library's C records and the in-memory cache image.
#include "cc_convert.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <riv5/core.h>
#include <riv5/rv5m_err.h>

namespace riv5cc {

namespace {

// Deep-copies principals and credentials between the C records callers use and the C++ image that
// the cache backends work on. Going in, null pointers and zero lengths become empty strings,
// buffers or lists. Going out, memory comes from malloc and calloc, and the one error is ENOMEM.
// The outward helpers attach each allocation to its parent record as soon as it is made, so that
// when a later one fails, the public free function can release the partly built record from the
// top.
std::string data_string(const riv5_data &d) {
    if (d.length == 0 || d.data == nullptr)
        return {};
    return std::string(d.data, d.length);
}

WipedBytes octets(const riv5_octet *p, unsigned int n) {
    if (n == 0 || p == nullptr)
        return {};
    return WipedBytes(p, n);
}

// Copies bytes into a malloc'ed, NUL-terminated buffer (the NUL is not counted).
char *dup_bytes(const void *p, size_t n) {
    char *b = static_cast<char *>(malloc(n + 1));
    if (b == nullptr)
        return nullptr;
    if (n != 0)
        memcpy(b, p, n);
    b[n] = '\0';
    return b;
}

// Empty input succeeds with a null pointer, so a null pointer means failure just when n is not 0.
// The length and magic are set before the allocation.
bool set_data(riv5_data &d, const void *p, size_t n) {
    d.magic = RV5M_DATA;
    d.length = static_cast<unsigned int>(n);
    d.data = nullptr;
    if (n == 0)
        return true;
    d.data = dup_bytes(p, n);
    return d.data != nullptr;
}

// Builds the null-terminated pointer array the C records use for addresses and authorization data.
// An empty list becomes a null array. On failure the partly filled list stays in *out for the
// caller to release.
template <typename T>
bool typed_list_to_c(const std::vector<Typed> &in, T ***out, riv5_magic magic) {
    *out = nullptr;
    if (in.empty())
        return true;
    // One slot more than the elements: two elements take three pointers. Zeroed memory supplies
    // the terminator and keeps a partly filled list properly ended at each step.
    T **list = static_cast<T **>(calloc(in.size() + 1, sizeof(T *)));
    if (list == nullptr)
        return false;
    *out = list;
    for (size_t i = 0; i < in.size(); i++) {
        T *e = static_cast<T *>(calloc(1, sizeof(T)));
        if (e == nullptr)
            return false;
        // Hooked into the list before its contents are allocated, so a failure below doesn't leak
        // the element.
        list[i] = e;
        e->magic = magic;
        // The two record types name their type field differently. The branch not taken is
        // discarded at compile time, so it need not fit T.
        if constexpr (std::is_same_v<T, riv5_address>)
            e->addrtype = in[i].type;
        else
            e->ad_type = in[i].type;
        e->length = static_cast<unsigned int>(in[i].data.size());
        if (e->length != 0) {
            e->contents = static_cast<riv5_octet *>(malloc(e->length));
            if (e->contents == nullptr)
                return false;
            memcpy(e->contents, in[i].data.data(), e->length);
        }
    }
    return true;
}

}  // namespace

// Tests the realm and that there are at least two components, a marker and a key. The marker's
// text is not compared.
bool is_config_princ(const Princ &p) { return p.realm == "X-CACHECONF:" && p.comps.size() >= 2; }

void princ_from_c(riv5_const_principal in, Princ &out) {
    out = Princ{};
    if (in == nullptr)
        return;
    out.type = in->type;
    out.realm = data_string(in->realm);
    // A length of zero or less gives no components.
    for (riv5_int32 i = 0; i < in->length; i++)
        out.comps.push_back(data_string(in->data[i]));
}

riv5_error_code princ_to_c(const Princ &in, riv5_principal *out) {
    *out = nullptr;
    auto *p = static_cast<riv5_principal_data *>(calloc(1, sizeof(riv5_principal_data)));
    if (p == nullptr)
        return ENOMEM;
    p->magic = RV5M_PRINCIPAL;
    p->type = in.type;
    p->length = static_cast<riv5_int32>(in.comps.size());
    if (!in.comps.empty()) {
        // Zeroed, so components not reached after a failure are empty records when the principal
        // is freed.
        p->data = static_cast<riv5_data *>(calloc(in.comps.size(), sizeof(riv5_data)));
        if (p->data == nullptr) {
            // The length already counts components but there is no array behind it, so the bare
            // record is freed directly. Nothing else is attached to it yet.
            free(p);
            return ENOMEM;
        }
    }
    bool ok = set_data(p->realm, in.realm.data(), in.realm.size());
    // Stops at the first component that can't be copied, and the failure branch then frees the
    // ones already made.
    for (size_t i = 0; ok && i < in.comps.size(); i++)
        ok = set_data(p->data[i], in.comps[i].data(), in.comps[i].size());
    if (!ok) {
        riv5_free_principal(nullptr, p);
        return ENOMEM;
    }
    *out = p;
    return 0;
}

void cred_from_c(const riv5_creds &in, Cred &out) {
    out = Cred{};
    princ_from_c(in.client, out.client);
    princ_from_c(in.server, out.server);
    out.enctype = in.keyblock.enctype;
    out.key = octets(in.keyblock.contents, in.keyblock.length);
    out.authtime = in.times.authtime;
    out.starttime = in.times.starttime;
    out.endtime = in.times.endtime;
    out.renew_till = in.times.renew_till;
    // Any non-zero value becomes 1, so the image holds just 0 or 1.
    out.is_skey = in.is_skey ? 1 : 0;
    out.flags = static_cast<uint32_t>(in.ticket_flags);
    // A null array and an array whose first pointer is null both give an empty list.
    for (riv5_address **a = in.addresses; a != nullptr && *a != nullptr; a++)
        out.addrs.push_back(Typed{(*a)->addrtype, octets((*a)->contents, (*a)->length)});
    for (riv5_authdata **a = in.authdata; a != nullptr && *a != nullptr; a++)
        out.authdata.push_back(Typed{(*a)->ad_type, octets((*a)->contents, (*a)->length)});
    if (in.ticket.length != 0 && in.ticket.data != nullptr)
        out.ticket = WipedBytes(reinterpret_cast<const uint8_t *>(in.ticket.data), in.ticket.length);
    if (in.second_ticket.length != 0 && in.second_ticket.data != nullptr)
        out.second_ticket =
            WipedBytes(reinterpret_cast<const uint8_t *>(in.second_ticket.data), in.second_ticket.length);
}

riv5_error_code cred_to_c(const Cred &in, riv5_creds *out) {
    // Clearing first matters for the failure path: pointers not yet filled must be null when the
    // contents are freed.
    memset(out, 0, sizeof(*out));
    out->magic = RV5M_CREDS;
    riv5_error_code rc = princ_to_c(in.client, &out->client);
    if (rc == 0)
        rc = princ_to_c(in.server, &out->server);
    // From here ok carries the first failure forward. Each later allocation is skipped once it is
    // false, and a single exit cleans up.
    bool ok = rc == 0;
    if (ok) {
        out->keyblock.magic = RV5M_KEYBLOCK;
        out->keyblock.enctype = in.enctype;
        out->keyblock.length = static_cast<unsigned int>(in.key.size());
        if (!in.key.empty()) {
            out->keyblock.contents = static_cast<riv5_octet *>(malloc(in.key.size()));
            ok = out->keyblock.contents != nullptr;
            if (ok)
                memcpy(out->keyblock.contents, in.key.data(), in.key.size());
        }
    }
    out->times.authtime = in.authtime;
    out->times.starttime = in.starttime;
    out->times.endtime = in.endtime;
    out->times.renew_till = in.renew_till;
    out->is_skey = in.is_skey ? TRUE : FALSE;
    out->ticket_flags = static_cast<riv5_flags>(in.flags);
    ok = ok && typed_list_to_c<riv5_address>(in.addrs, &out->addresses, RV5M_ADDRESS);
    ok = ok && typed_list_to_c<riv5_authdata>(in.authdata, &out->authdata, RV5M_AUTHDATA);
    ok = ok && set_data(out->ticket, in.ticket.data(), in.ticket.size());
    ok = ok && set_data(out->second_ticket, in.second_ticket.data(), in.second_ticket.size());
    if (!ok) {
        riv5_free_cred_contents(nullptr, out);
        // Cleared again so that a caller who frees the record after an error finds no stale
        // pointers.
        memset(out, 0, sizeof(*out));
        return ENOMEM;
    }
    return 0;
}

}  // namespace riv5cc
