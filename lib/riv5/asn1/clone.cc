// Record copies equal to a decode of the record's encoding (see clone.h).
#include "clone.h"

#include "prim.h"

namespace riv5::asn1 {

namespace {

// What the PrincipalName encoder refuses.
riv5_error_code check_principal(riv5_const_principal p) {
    // A name with no components passes even when data is null; a length of 2 with null data gives
    // EINVAL. clone_principal relies on this check, since it indexes data without testing it.
    if (!p || p->length < 0 || (p->length > 0 && !p->data))
        return EINVAL;
    return 0;
}

// The caller must have run check_principal on `in`. The copy is built in `p` and handed over only
// when complete, so `*out` stays null on failure.
riv5_error_code clone_principal(riv5_const_principal in, riv5_principal *out) {
    *out = nullptr;
    riv5_principal p = alloc_zeroed<riv5_principal_data>();
    if (!p)
        return ENOMEM;
    p->type = in->type;
    riv5_error_code ret = make_data(bytes_of(in->realm), &p->realm);
    if (!ret && in->length > 0) {
        p->data = static_cast<riv5_data *>(calloc(static_cast<size_t>(in->length), sizeof(riv5_data)));
        if (!p->data)
            ret = ENOMEM;
    }
    // The length grows only after a component is copied, so it counts just the filled ones when
    // free_principal runs. If the second of three fails, i is 1 and the length is still 1.
    for (riv5_int32 i = 0; !ret && i < in->length; i++) {
        ret = make_data(bytes_of(in->data[i]), &p->data[i]);
        if (!ret)
            p->length = i + 1;
    }
    if (ret) {
        free_principal(p);
        return ret;
    }
    *out = p;
    return 0;
}

// An EncryptionKey or Checksum-like pair of a number and octets, as its decoder makes it.
template <typename T, typename Num>
riv5_error_code clone_octets_record(const T *in, Num T::*num, T **out) {
    *out = nullptr;
    T *r = alloc_zeroed<T>();
    if (!r)
        return ENOMEM;
    // The number has a different name in each record (checksum_type, enctype, ad_type), so it
    // arrives as a pointer to member, while length and contents are named alike in all three.
    r->*num = in->*num;
    riv5_error_code ret = make_octets(bytes_of(in->contents, in->length), &r->length, &r->contents);
    if (ret) {
        free(r);
        return ret;
    }
    *out = r;
    return 0;
}

}  // namespace

riv5_error_code clone_ticket(const riv5_ticket *in, riv5_ticket **out) {
    *out = nullptr;
    if (!in || !in->server)
        return EINVAL;
    // Refusals come before the first allocation, so they can return directly with nothing to clean
    // up.
    RIV5_TRY(check_principal(in->server));
    riv5_ticket *t = alloc_zeroed<riv5_ticket>();
    if (!t)
        return ENOMEM;
    // From here on errors are gathered in `ret` instead of returned, so that the single exit below
    // frees the partly built ticket.
    riv5_error_code ret = clone_principal(in->server, &t->server);
    t->enc_part.enctype = in->enc_part.enctype;
    t->enc_part.kvno = in->enc_part.kvno;
    if (!ret)
        ret = make_data(bytes_of(in->enc_part.ciphertext), &t->enc_part.ciphertext);
    if (ret) {
        free_ticket(t);
        return ret;
    }
    *out = t;
    return 0;
}

riv5_error_code clone_authenticator(const riv5_authenticator *in, riv5_authenticator **out) {
    *out = nullptr;
    if (!in || !in->client)
        return EINVAL;
    RIV5_TRY(check_principal(in->client));
    // The decoder's limit on the microseconds.
    if (in->cusec < 0 || in->cusec > 999999)
        return ASN1_BAD_FORMAT;
    riv5_authenticator *a = alloc_zeroed<riv5_authenticator>();
    if (!a)
        return ENOMEM;
    // Each later step that allocates runs only while `ret` is 0, so the first error is the one
    // reported and the half-built copy is freed in one place.
    riv5_error_code ret = clone_principal(in->client, &a->client);
    if (!ret && in->checksum)
        ret = clone_octets_record(in->checksum, &riv5_checksum::checksum_type, &a->checksum);
    a->cusec = in->cusec;
    // KerberosTime holds no time before 1970: the decoder reads such a time as 0.
    a->ctime = in->ctime < 0 ? 0 : in->ctime;
    if (!ret && in->subkey)
        ret = clone_octets_record(in->subkey, &riv5_keyblock::enctype, &a->subkey);
    a->seq_number = in->seq_number;
    // An empty list is not encoded, so it comes back absent.
    size_t n = list_len(in->authorization_data);
    if (!ret && n) {
        // The list is attached to the copy before its entries are filled, so
        // riv5_free_authenticator can reach those already copied. The entry that fails is left
        // null by clone_octets_record.
        a->authorization_data = alloc_list<riv5_authdata>(n);
        if (!a->authorization_data)
            ret = ENOMEM;
        for (size_t i = 0; !ret && i < n; i++)
            ret = clone_octets_record(in->authorization_data[i], &riv5_authdata::ad_type,
                                      &a->authorization_data[i]);
    }
    if (ret) {
        riv5_free_authenticator(nullptr, a);
        return ret;
    }
    *out = a;
    return 0;
}

}  // namespace riv5::asn1
