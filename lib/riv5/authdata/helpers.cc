// Authorization-data helpers: search through AD-IF-RELEVANT containers, container encoding
// and decoding, containee types, merge, and AD-KDCIssued elements.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <riv5/authdata.h>
#include <riv5/codec.h>
#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/riv5_err.h>
#include <riv5int/asn1.h>
#include <riv5int/barrier.h>

namespace {

// Top-level lists are searched at depth 1 and a container is opened while its depth is at most 8.
// Elements inside eight nested AD-IF-RELEVANT wrappers are therefore still compared, while a ninth
// wrapper is compared by type but not opened. This bounds the recursion, and so the stack, however
// deeply the input is nested.
constexpr int kMaxContainerDepth = 8;

// Appends a deep copy, so the result shares no memory with the caller's list or with a decoded
// container that is about to be freed. If an allocation fails, out is left unchanged.
riv5_error_code copy_one(const riv5_authdata *in, std::vector<riv5_authdata *> &out) {
    auto *a = static_cast<riv5_authdata *>(calloc(1, sizeof(riv5_authdata)));
    if (!a)
        return ENOMEM;
    a->magic = in->magic;
    a->ad_type = in->ad_type;
    a->length = in->length;
    // malloc(0) may return null, which would look like an allocation failure here, so an empty
    // element gets a one-byte buffer while its length stays 0.
    a->contents = static_cast<riv5_octet *>(malloc(in->length ? in->length : 1));
    if (!a->contents) {
        free(a);
        return ENOMEM;
    }
    if (in->length)
        memcpy(a->contents, in->contents, in->length);
    out.push_back(a);
    return 0;
}

// Releases with free(), matching the calloc and malloc in copy_one().
void free_vec(std::vector<riv5_authdata *> &v) {
    for (riv5_authdata *a : v) {
        free(a->contents);
        free(a);
    }
    v.clear();
}

// Turns the collected pointers into a null-terminated array. v is empty on return either way: on
// success the array owns the elements, on failure they have been freed, so callers have nothing
// left to clean up.
riv5_error_code to_list(std::vector<riv5_authdata *> &v, riv5_authdata ***out) {
    // The extra slot is the terminator, already null from calloc: three elements give four slots
    // and l[3] stays null.
    auto **l = static_cast<riv5_authdata **>(calloc(v.size() + 1, sizeof(riv5_authdata *)));
    if (!l) {
        free_vec(v);
        return ENOMEM;
    }
    for (size_t i = 0; i < v.size(); i++)
        l[i] = v[i];
    v.clear();
    *out = l;
    return 0;
}

// d only borrows the contents of ad, so it must not be freed here.
riv5_error_code decode_contents(const riv5_authdata *ad, riv5_authdata ***out) {
    riv5_data d{0, ad->length, reinterpret_cast<char *>(ad->contents)};
    return decode_riv5_authdata(&d, out);
}

// Appends copies of the matches in list order, with the matches from inside a container following
// the container's position. A null list counts as empty. On error, found keeps the copies made so
// far and the caller must free them.
riv5_error_code search(riv5_authdata *const *list, riv5_authdatatype type, int depth,
                       std::vector<riv5_authdata *> &found) {
    for (size_t i = 0; list && list[i]; i++) {
        const riv5_authdata *ad = list[i];
        if (ad->ad_type == type) {
            riv5_error_code ret = copy_one(ad, found);
            if (ret)
                return ret;
        }
        // This is a separate test and not an else branch: a search for AD-IF-RELEVANT itself
        // returns the container and then looks inside it as well.
        if (ad->ad_type == RIV5_AUTHDATA_IF_RELEVANT && depth <= kMaxContainerDepth) {
            riv5_authdata **inner = nullptr;
            if (decode_contents(ad, &inner))
                continue;  // a container that does not decode is skipped
            riv5_error_code ret = search(inner, type, depth + 1, found);
            // Matches were copied, so the decoded list can go before ret is examined, which covers
            // the success and error paths with one call.
            riv5_free_authdata(nullptr, inner);
            if (ret)
                return ret;
        }
    }
    return 0;
}

// A list of one element of the given type whose contents are the encoding der; the list takes
// the encoding's bytes, and der is freed either way.
riv5_error_code one_element_list(riv5_authdatatype type, riv5_data *der, riv5_authdata ***out) {
    auto **l = static_cast<riv5_authdata **>(calloc(2, sizeof(riv5_authdata *)));
    auto *a = static_cast<riv5_authdata *>(calloc(1, sizeof(riv5_authdata)));
    // Both allocations are tested together; free() ignores null, so one branch handles either of
    // them failing.
    if (!l || !a) {
        free(l);
        free(a);
        riv5_free_data(nullptr, der);
        return ENOMEM;
    }
    a->ad_type = type;
    a->length = der->length;
    a->contents = reinterpret_cast<riv5_octet *>(der->data);
    // Frees just the riv5_data structure. Its byte buffer now belongs to a->contents, and
    // riv5_free_data() would release that too.
    free(der);
    l[0] = a;
    *out = l;
    return 0;
}

}  // namespace

extern "C" {

// Matches from the ticket come before those from the AP-REQ. Finding nothing is a success with
// *results null, so callers must test the pointer as well as the code.
riv5_error_code riv5_find_authdata(riv5_context, riv5_authdata *const *ticket_authdata,
                                   riv5_authdata *const *ap_req_authdata,
                                   riv5_authdatatype ad_type, riv5_authdata ***results) {
    if (!results)
        return EINVAL;
    *results = nullptr;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        std::vector<riv5_authdata *> found;
        riv5_error_code ret = search(ticket_authdata, ad_type, 1, found);
        if (!ret)
            ret = search(ap_req_authdata, ad_type, 1, found);
        // An error in either list discards the matches already found, so a partial result is not
        // returned.
        if (ret) {
            free_vec(found);
            return ret;
        }
        if (found.empty())
            return 0;
        return to_list(found, results);
    });
}

riv5_error_code riv5_encode_authdata_container(riv5_context, riv5_authdatatype type,
                                               riv5_authdata *const *authdata,
                                               riv5_authdata ***container) {
    if (!container)
        return EINVAL;
    *container = nullptr;
    riv5_data *der = nullptr;
    riv5_error_code ret = encode_riv5_authdata(authdata, &der);
    if (ret)
        return ret;
    // one_element_list() disposes of der on failure too, so it must not be freed here.
    return one_element_list(type, der, container);
}

riv5_error_code riv5_decode_authdata_container(riv5_context, riv5_authdatatype type,
                                               const riv5_authdata *container,
                                               riv5_authdata ***authdata) {
    if (!authdata)
        return EINVAL;
    *authdata = nullptr;
    // The element must carry the requested type, and that type must be one of the two whose
    // contents are a plain list. Asking for RIV5_AUTHDATA_KDC_ISSUED gives EINVAL even when the
    // element has that type, because its contents are a different structure.
    if (!container || container->ad_type != type ||
        (type != RIV5_AUTHDATA_IF_RELEVANT && type != RIV5_AUTHDATA_MANDATORY_FOR_KDC))
        return EINVAL;
    return decode_contents(container, authdata);
}

riv5_error_code riv5int_get_authdata_containee_types(riv5_context, const riv5_authdata *container,
                                                     unsigned int *nad_types,
                                                     riv5_authdatatype **ad_types) {
    if (!container || !nad_types || !ad_types)
        return EINVAL;
    *nad_types = 0;
    *ad_types = nullptr;
    riv5_authdata **inner = nullptr;
    riv5_error_code ret = decode_contents(container, &inner);
    if (ret)
        return ret;
    size_t n = 0;
    while (inner && inner[n])
        n++;
    // An empty container still gets a one-slot array, since calloc with a count of 0 may return
    // null and be taken for ENOMEM. The caller then sees a count of 0 and a non-null pointer to
    // free.
    auto *types = static_cast<riv5_authdatatype *>(calloc(n ? n : 1, sizeof(riv5_authdatatype)));
    if (!types) {
        riv5_free_authdata(nullptr, inner);
        return ENOMEM;
    }
    for (size_t i = 0; i < n; i++)
        types[i] = inner[i]->ad_type;
    riv5_free_authdata(nullptr, inner);
    *nad_types = static_cast<unsigned int>(n);
    *ad_types = types;
    return 0;
}

// Concatenates deep copies of a and then b, keeping duplicates; the inputs stay with the caller.
// If both are null or empty the call succeeds with *out null.
riv5_error_code riv5_merge_authdata(riv5_context, riv5_authdata *const *a, riv5_authdata *const *b,
                                    riv5_authdata ***out) {
    if (!out)
        return EINVAL;
    *out = nullptr;
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        std::vector<riv5_authdata *> v;
        for (riv5_authdata *const *l : {a, b})
            for (size_t i = 0; l && l[i]; i++) {
                riv5_error_code ret = copy_one(l[i], v);
                if (ret) {
                    free_vec(v);
                    return ret;
                }
            }
        if (v.empty())
            return 0;
        return to_list(v, out);
    });
}

riv5_error_code riv5_make_authdata_kdc_issued(riv5_context ctx, const riv5_keyblock *key,
                                              riv5_const_principal issuer,
                                              riv5_authdata *const *authdata,
                                              riv5_authdata ***ad_kdcissued) {
    if (!ad_kdcissued || !key)
        return EINVAL;
    *ad_kdcissued = nullptr;
    riv5_data *elements = nullptr;
    // This encoding exists to be checksummed. The same list is encoded again inside the
    // AD-KDCIssued structure below, and the verifier checks those inner bytes, so the two
    // encodings have to be identical.
    riv5_error_code ret = encode_riv5_authdata(authdata, &elements);
    if (ret)
        return ret;
    riv5_ad_kdcissued ki{};
    ret = riv5_c_make_checksum(ctx, 0, key, RIV5_KEYUSAGE_AD_KDCISSUED_CKSUM, elements,
                               &ki.ad_checksum);
    riv5_free_data(ctx, elements);
    if (ret)
        return ret;
    // ki borrows the issuer and the list; the casts just fit its non-const fields. That is why the
    // checksum contents are freed afterwards and not the whole structure.
    ki.i_principal = const_cast<riv5_principal>(issuer);
    ki.elements = const_cast<riv5_authdata **>(authdata);
    riv5_data *der = nullptr;
    ret = encode_riv5_ad_kdcissued(&ki, &der);
    riv5_free_checksum_contents(ctx, &ki.ad_checksum);
    if (ret)
        return ret;
    return one_element_list(RIV5_AUTHDATA_KDC_ISSUED, der, ad_kdcissued);
}

// Both outputs are optional: a null pointer means the caller does not want that part. Those given
// are set to null first and filled in after the checksum has been verified.
riv5_error_code riv5_verify_authdata_kdc_issued(riv5_context ctx, const riv5_keyblock *key,
                                                const riv5_authdata *ad_kdcissued,
                                                riv5_principal *issuer,
                                                riv5_authdata ***authdata) {
    if (issuer)
        *issuer = nullptr;
    if (authdata)
        *authdata = nullptr;
    if (!key || !ad_kdcissued || ad_kdcissued->ad_type != RIV5_AUTHDATA_KDC_ISSUED)
        return EINVAL;
    riv5_data d{0, ad_kdcissued->length, reinterpret_cast<char *>(ad_kdcissued->contents)};
    riv5_ad_kdcissued *ki = nullptr;
    riv5_error_code ret = decode_riv5_ad_kdcissued(&d, &ki);
    if (ret)
        return ret;
    // The checksum covers the elements as received.
    riv5_data elements{};
    ret = riv5int_asn1_find_field(&d, 1, 3, &elements);
    riv5_boolean valid = 0;
    if (!ret)
        ret = riv5_c_verify_checksum(ctx, key, RIV5_KEYUSAGE_AD_KDCISSUED_CKSUM, &elements,
                                     &ki->ad_checksum, &valid);
    // A mismatch is reported through valid while the code stays 0, so both must be tested;
    // checking ret alone would accept a wrong checksum.
    if (!ret && !valid)
        ret = RIV5KRB_AP_ERR_BAD_INTEGRITY;
    if (!ret) {
        if (issuer) {
            *issuer = ki->i_principal;
            // Ownership has moved to the caller, so the field is cleared to keep
            // riv5_free_ad_kdcissued() from freeing it. Parts the caller did not ask for are
            // released there.
            ki->i_principal = nullptr;
        }
        if (authdata) {
            *authdata = ki->elements;
            ki->elements = nullptr;
        }
    }
    riv5_free_ad_kdcissued(ctx, ki);
    return ret;
}

}  // extern "C"
