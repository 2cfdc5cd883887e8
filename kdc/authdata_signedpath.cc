// The signed delegation path: an AD-IF-RELEVANT element of type 512 in each ticket the key
// distribution centre issues, listing the services the ticket was delegated through and sealed
// with a checksum keyed by the ticket-granting service's key. Constrained delegation requires it
// on the evidence ticket.
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <riv5/authdata.h>
#include <riv5/riv5_err.h>
#include <riv5int/crypto.h>

#include "authdata.h"
#include "kdc_tgs.h"

namespace {

// Releases the principals as well as the array, so it suits a path handed over by
// verify_ad_signedpath but not the borrowed one built in make_ad_signedpath. Null is accepted.
void free_deleg_path(riv5_context ctx, riv5_principal *path)
{
    for (riv5_principal *p = path; p != nullptr && *p != nullptr; p++)
        riv5_free_principal(ctx, *p);
    std::free(path);
}

struct AuthdataFree {
    void operator()(riv5_authdata **l) const { riv5_free_authdata(nullptr, l); }
};
using AuthdataList = std::unique_ptr<riv5_authdata *, AuthdataFree>;

// True for a list of exactly one element that is a PAC or a container holding one. A PAC next to
// any other element gives false, and so does an empty or null list.
bool only_pac_p(riv5_context ctx, riv5_authdata *const *list)
{
    return list != nullptr && list[0] != nullptr && list[1] == nullptr &&
           has_kdc_issued_authdata(ctx, list, RIV5_AUTHDATA_WIN2K_PAC);
}

// The ticket's authorization data without its signed paths (a borrowed view of the elements).
riv5_error_code without_signed_paths(riv5_context ctx, riv5_authdata *const *list,
                                     std::unique_ptr<riv5_authdata *[]> &out)
{
    size_t n = 0;
    while (list != nullptr && list[n] != nullptr)
        n++;
    // One slot more than the elements, all zeroed, so the view ends in null however many are left
    // out: three elements with one signed path give two pointers and a null.
    out.reset(new (std::nothrow) riv5_authdata *[n + 1]());
    if (out == nullptr)
        return ENOMEM;
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        // The checksum sits inside the signed path and cannot cover itself. Leaving such elements
        // out lets the verifier rebuild the bytes that were signed before the path was added.
        if (!is_kdc_issued_authdatum(ctx, list[i], RIV5_AUTHDATA_SIGNTICKET))
            out[k++] = list[i];
    }
    return 0;
}

// The DER of the checksummed record of a signed path.
riv5_error_code signedpath_data(riv5_context ctx, riv5_const_principal client,
                                riv5_timestamp authtime, riv5_principal *delegated,
                                riv5_pa_data **method_data, riv5_authdata *const *authdata,
                                riv5_data **out)
{
    // Making and verifying both go through this function, so a change to the record changes both
    // sides and tickets already issued stop verifying. The record only borrows its parts, and the
    // view lives until the encoding is done.
    std::unique_ptr<riv5_authdata *[]> covered;
    riv5_error_code ret = without_signed_paths(ctx, authdata, covered);
    if (ret != 0)
        return ret;
    riv5_ad_signedpath_data sp{};
    sp.client = const_cast<riv5_principal>(client);
    sp.authtime = authtime;
    sp.delegated = delegated;
    sp.method_data = method_data;
    // An empty view is encoded as an absent field, so a ticket with no list and one holding
    // nothing but its signed path give the same bytes.
    sp.authorization_data = covered[0] != nullptr ? covered.get() : nullptr;
    return encode_riv5_ad_signedpath_data(&sp, out);
}

}  // namespace

// Keeps two outcomes apart: a nonzero return is an error that ends the request, while zero with
// *valid false means no usable path, which the caller accepts unless it is handling constrained
// delegation.
riv5_error_code verify_ad_signedpath(riv5_context ctx, riv5_db_entry *,
                                     riv5_keyblock *krbtgt_key,
                                     const riv5_enc_tkt_part *enc_tkt_part,
                                     riv5_principal **delegated, bool *valid)
{
    *delegated = nullptr;
    *valid = false;
    riv5_authdata **found = nullptr;
    riv5_error_code ret = riv5_find_authdata(ctx, enc_tkt_part->authorization_data, nullptr,
                                             RIV5_AUTHDATA_SIGNTICKET, &found);
    if (ret != 0)
        return ret;
    AuthdataList paths(found);
    // With several paths there would be no telling which one counts, so more than one is treated
    // like none.
    if (found == nullptr || found[0] == nullptr || found[1] != nullptr)
        return 0;
    riv5_data d{};
    d.length = found[0]->length;
    d.data = reinterpret_cast<char *>(found[0]->contents);
    riv5_ad_signedpath *sp = nullptr;
    if (decode_riv5_ad_signedpath(&d, &sp) != 0)
        return 0;
    std::unique_ptr<riv5_ad_signedpath, void (*)(riv5_ad_signedpath *)> holder(
        sp, [](riv5_ad_signedpath *p) { riv5_free_ad_signedpath(nullptr, p); });
    // An unkeyed checksum can be computed without the ticket-granting service's key and would
    // prove nothing, so it is refused as an error before any comparison.
    if (!riv5_c_is_keyed_cksum(sp->checksum.checksum_type))
        return RIV5KRB_AP_ERR_INAPP_CKSUM;
    riv5_data *der = nullptr;
    // Client, authentication time and authorization data come from the ticket itself, so a path
    // copied into a ticket where any of these differ does not verify.
    ret = signedpath_data(ctx, enc_tkt_part->client, enc_tkt_part->times.authtime,
                          sp->delegated, sp->method_data, enc_tkt_part->authorization_data,
                          &der);
    if (ret != 0)
        return ret;
    riv5_boolean ok = FALSE;
    ret = riv5_c_verify_checksum(ctx, krbtgt_key, RIV5_KEYUSAGE_AD_SIGNEDPATH, der,
                                 &sp->checksum, &ok);
    riv5_free_data(ctx, der);
    if (ret != 0)
        return ret;
    if (ok) {
        *valid = true;
        *delegated = sp->delegated;
        // The list now belongs to the caller; clearing the field keeps the holder from freeing it
        // when the function returns.
        sp->delegated = nullptr;
    }
    return 0;
}

riv5_error_code make_ad_signedpath(riv5_context ctx, riv5_const_principal for_user_princ,
                                   riv5_const_principal append, riv5_db_entry *,
                                   riv5_keyblock *krbtgt_key, riv5_principal *deleg_path,
                                   riv5_enc_tkt_part *enc_tkt_reply)
{
    size_t n = 0;
    while (deleg_path != nullptr && deleg_path[n] != nullptr)
        n++;
    // The new path borrows the given principals and the one appended.
    std::unique_ptr<riv5_principal[]> path(new (std::nothrow) riv5_principal[n + 2]());
    if (path == nullptr)
        return ENOMEM;
    for (size_t i = 0; i < n; i++)
        path[i] = deleg_path[i];
    if (append != nullptr)
        path[n] = const_cast<riv5_principal>(append);

    riv5_cksumtype cksumtype = 0;
    riv5_error_code ret = riv5int_c_mandatory_cksumtype(ctx, krbtgt_key->enctype, &cksumtype);
    if (ret != 0)
        return ret;
    // Without a keyed checksum type for this key the ticket is issued with no signed path and no
    // error is reported. verify_ad_signedpath will later find no valid path in it.
    if (!riv5_c_is_keyed_cksum(cksumtype))
        return 0;
    // The verifier uses the client named in the ticket, so the principal chosen here has to equal
    // that one for the path to verify.
    riv5_const_principal client = for_user_princ != nullptr ? for_user_princ
                                                            : enc_tkt_reply->client;
    riv5_data *der = nullptr;
    ret = signedpath_data(ctx, client, enc_tkt_reply->times.authtime, path.get(), nullptr,
                          enc_tkt_reply->authorization_data, &der);
    if (ret != 0)
        return ret;
    riv5_ad_signedpath sp{};
    sp.enctype = krbtgt_key->enctype;
    sp.delegated = path.get();
    ret = riv5_c_make_checksum(ctx, cksumtype, krbtgt_key, RIV5_KEYUSAGE_AD_SIGNEDPATH, der,
                               &sp.checksum);
    riv5_free_data(ctx, der);
    if (ret != 0)
        return ret;
    riv5_data *encoded = nullptr;
    ret = encode_riv5_ad_signedpath(&sp, &encoded);
    riv5_free_checksum_contents(ctx, &sp.checksum);
    if (ret != 0)
        return ret;
    riv5_authdata element{};
    element.ad_type = RIV5_AUTHDATA_SIGNTICKET;
    element.length = encoded->length;
    element.contents = reinterpret_cast<riv5_octet *>(encoded->data);
    riv5_authdata *elements[2] = {&element, nullptr};
    riv5_authdata **container = nullptr;
    ret = riv5_encode_authdata_container(ctx, RIV5_AUTHDATA_IF_RELEVANT, elements, &container);
    // The element points into this buffer, so it can be freed only once the container has been
    // encoded.
    riv5_free_data(ctx, encoded);
    if (ret != 0)
        return ret;
    // Dropping KDC-issued elements must be off here, since the new container is one and would be
    // discarded. On success the reply owns it; on failure it is still ours to free.
    ret = merge_authdata(ctx, container, &enc_tkt_reply->authorization_data, false, false);
    if (ret != 0)
        riv5_free_authdata(ctx, container);
    return ret;
}

riv5_error_code handle_signedpath_authdata(riv5_context ctx, unsigned int flags,
                                           riv5_db_entry *client, riv5_db_entry *server,
                                           riv5_db_entry *krbtgt, riv5_keyblock *,
                                           riv5_keyblock *, riv5_keyblock *krbtgt_key,
                                           riv5_data *, riv5_kdc_req *request,
                                           riv5_const_principal for_user_princ,
                                           riv5_enc_tkt_part *enc_tkt_request,
                                           riv5_enc_tkt_part *enc_tkt_reply)
{
    const bool delegation = (flags & RIV5_KDB_FLAG_CONSTRAINED_DELEGATION) != 0;
    riv5_principal *path = nullptr;
    riv5_error_code ret = 0;
    if (request->msg_type == RIV5_TGS_REQ && enc_tkt_request != nullptr) {
        // A lone PAC vouches for the ticket only when the database module made (and checks)
        // PACs; otherwise the ticket's signed path is what the key distribution centre trusts.
        const bool trusted_pac =
            kdc_authdata_db_signs && only_pac_p(ctx, enc_tkt_request->authorization_data);
        if (!trusted_pac) {
            bool valid = false;
            ret = verify_ad_signedpath(ctx, krbtgt, krbtgt_key, enc_tkt_request, &path, &valid);
            if (ret != 0)
                return ret;
            // Only constrained delegation insists on a valid path. In other requests a missing or
            // unverified one leaves `path` null, and the new path starts empty.
            if (delegation && !valid)
                return RIV5KDC_ERR_BADOPTION;
        }
    }
    // A ticket for another realm's ticket-granting service gets no path, as the checksum is keyed
    // for this realm's service. A reply holding just a PAC gets none either.
    if (!is_cross_tgs_principal(server->princ) &&
        !only_pac_p(ctx, enc_tkt_reply->authorization_data)) {
        // Under constrained delegation the client entry's principal joins the end of the verified
        // path: a path of A with client B becomes A, B. Otherwise the path is carried over
        // unchanged.
        ret = make_ad_signedpath(ctx, for_user_princ,
                                 delegation && client != nullptr ? client->princ : nullptr,
                                 krbtgt, krbtgt_key, path, enc_tkt_reply);
    }
    // Must wait until the new path is encoded, because make_ad_signedpath borrows these
    // principals.
    free_deleg_path(ctx, path);
    return ret;
}
