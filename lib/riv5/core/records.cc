// Copy and free routines of the basic records. Frees are null-safe and zero what they release.
#include "core_int.h"

using namespace riv5core;

namespace {

// The length has to match the allocation, since it tells how many bytes to wipe before the
// release.
void free_octets(riv5_octet *p, unsigned int n) { zapfree(p, n); }

// Zero octets succeed with a null pointer, so callers can't take null for failure and must test
// the return code.
riv5_error_code copy_octets(const riv5_octet *in, unsigned int n, riv5_octet **out)
{
    *out = nullptr;
    if (n == 0)
        return 0;
    auto *p = static_cast<riv5_octet *>(malloc(n));
    if (p == nullptr)
        return ENOMEM;
    memcpy(p, in, n);
    *out = p;
    return 0;
}

// The output is made empty before anything can fail, so cleanup code may release it whatever the
// result. Its previous contents are not freed.
riv5_error_code copy_data_contents(const riv5_data &in, riv5_data *out)
{
    out->magic = RV5M_DATA;
    out->length = 0;
    out->data = nullptr;
    if (in.length == 0)
        return 0;
    char *p = dup_bytes(in.data, in.length);
    if (p == nullptr)
        return ENOMEM;
    out->length = in.length;
    out->data = p;
    return 0;
}

}  // namespace

extern "C" {

riv5_error_code riv5_copy_data(riv5_context, const riv5_data *in, riv5_data **out)
{
    if (in == nullptr || out == nullptr)
        return EINVAL;
    auto *d = static_cast<riv5_data *>(calloc(1, sizeof(riv5_data)));
    if (d == nullptr)
        return ENOMEM;
    // The helper left d without a buffer, so releasing the structure is enough.
    if (copy_data_contents(*in, d) != 0) {
        free(d);
        return ENOMEM;
    }
    *out = d;
    return 0;
}

// Releases the buffer but not the structure, which may be embedded in another one. Clearing
// pointer and length makes a second call harmless.
void riv5_free_data_contents(riv5_context, riv5_data *d)
{
    if (d == nullptr)
        return;
    zapfree(d->data, d->length);
    d->data = nullptr;
    d->length = 0;
}

void riv5_free_data(riv5_context ctx, riv5_data *d)
{
    if (d == nullptr)
        return;
    riv5_free_data_contents(ctx, d);
    free(d);
}

// Relies on length matching the entries in data. riv5_copy_principal keeps to this while building,
// so that it can hand over a partial copy.
void riv5_free_principal(riv5_context, riv5_principal p)
{
    if (p == nullptr)
        return;
    if (p->data != nullptr) {
        for (riv5_int32 i = 0; i < p->length; i++)
            zapfree(p->data[i].data, p->data[i].length);
        free(p->data);
    }
    zapfree(p->realm.data, p->realm.length);
    free(p);
}

riv5_error_code riv5_copy_principal(riv5_context ctx, riv5_const_principal in, riv5_principal *out)
{
    if (in == nullptr || out == nullptr || in->length < 0)
        return EINVAL;
    // Zeroed memory keeps the not yet copied pointers null, which the cleanup below depends on.
    auto *p = static_cast<riv5_principal>(calloc(1, sizeof(riv5_principal_data)));
    if (p == nullptr)
        return ENOMEM;
    p->magic = RV5M_PRINCIPAL;
    p->type = in->type;
    if (in->length > 0) {
        p->data = static_cast<riv5_data *>(calloc(static_cast<size_t>(in->length), sizeof(riv5_data)));
        if (p->data == nullptr) {
            free(p);
            return ENOMEM;
        }
    }
    for (riv5_int32 i = 0; i < in->length; i++) {
        // The count is raised before each copy, so on failure riv5_free_principal visits just the
        // entries reached so far. The failing one was left empty by copy_data_contents.
        p->length = i + 1;
        if (copy_data_contents(in->data[i], &p->data[i]) != 0) {
            riv5_free_principal(ctx, p);
            return ENOMEM;
        }
    }
    p->length = in->length;
    // Realms always carry a NUL, even when empty.
    if (set_data(&p->realm, view(in->realm)) != 0) {
        riv5_free_principal(ctx, p);
        return ENOMEM;
    }
    *out = p;
    return 0;
}

riv5_error_code riv5_copy_addr(riv5_context, const riv5_address *in, riv5_address **out)
{
    if (in == nullptr || out == nullptr)
        return EINVAL;
    auto *a = static_cast<riv5_address *>(calloc(1, sizeof(riv5_address)));
    if (a == nullptr)
        return ENOMEM;
    *a = *in;
    a->magic = RV5M_ADDRESS;
    // The structure assignment left a->contents pointing at the source's bytes. copy_octets
    // replaces that pointer at once, so the two addresses never share a buffer once it returns,
    // and on failure only the structure needs freeing.
    if (copy_octets(in->contents, in->length, &a->contents) != 0) {
        free(a);
        return ENOMEM;
    }
    *out = a;
    return 0;
}

void riv5_free_address(riv5_context, riv5_address *a)
{
    if (a == nullptr)
        return;
    free_octets(a->contents, a->length);
    free(a);
}

// Takes a null-terminated list and frees the addresses along with the array holding them.
void riv5_free_addresses(riv5_context ctx, riv5_address **list)
{
    if (list == nullptr)
        return;
    for (riv5_address **p = list; *p != nullptr; p++)
        riv5_free_address(ctx, *p);
    free(list);
}

// A null list is a valid input and copies to a null list, which riv5_address_search treats
// differently from an empty one.
riv5_error_code riv5_copy_addresses(riv5_context ctx, riv5_address *const *in, riv5_address ***out)
{
    if (out == nullptr)
        return EINVAL;
    if (in == nullptr) {
        *out = nullptr;
        return 0;
    }
    size_t n = 0;
    while (in[n] != nullptr)
        n++;
    // The extra zeroed entry terminates the copy and, after a failure, marks where the finished
    // part ends.
    auto **list = static_cast<riv5_address **>(calloc(n + 1, sizeof(riv5_address *)));
    if (list == nullptr)
        return ENOMEM;
    for (size_t i = 0; i < n; i++) {
        // Both pointers passed are non-null here, so running out of memory is the only possible
        // failure.
        if (riv5_copy_addr(ctx, in[i], &list[i]) != 0) {
            riv5_free_addresses(ctx, list);
            return ENOMEM;
        }
    }
    *out = list;
    return 0;
}

// A null address equals nothing, not even another null. Empty contents are compared by length
// alone, because their pointer may be null.
riv5_boolean riv5_address_compare(riv5_context, const riv5_address *a, const riv5_address *b)
{
    if (a == nullptr || b == nullptr)
        return FALSE;
    if (a->addrtype != b->addrtype || a->length != b->length)
        return FALSE;
    return a->length == 0 || memcmp(a->contents, b->contents, a->length) == 0;
}

// A null list means no restriction and matches any address, while a list without entries matches
// none.
riv5_boolean riv5_address_search(riv5_context ctx, const riv5_address *addr,
                                 riv5_address *const *list)
{
    if (list == nullptr)
        return TRUE;
    for (; *list != nullptr; list++)
        if (riv5_address_compare(ctx, addr, *list))
            return TRUE;
    return FALSE;
}

void riv5_free_authdata(riv5_context, riv5_authdata **list)
{
    if (list == nullptr)
        return;
    for (riv5_authdata **p = list; *p != nullptr; p++) {
        free_octets((*p)->contents, (*p)->length);
        free(*p);
    }
    free(list);
}

riv5_error_code riv5_copy_authdata(riv5_context ctx, riv5_authdata *const *in, riv5_authdata ***out)
{
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    if (in == nullptr)
        return 0;
    size_t n = 0;
    while (in[n] != nullptr)
        n++;
    auto **list = static_cast<riv5_authdata **>(calloc(n + 1, sizeof(riv5_authdata *)));
    if (list == nullptr)
        return ENOMEM;
    for (size_t i = 0; i < n; i++) {
        auto *ad = static_cast<riv5_authdata *>(calloc(1, sizeof(riv5_authdata)));
        // The new element joins the list only once it is complete, so on failure it is freed
        // separately from the list. At that point it has no contents to release, and free accepts
        // null.
        if (ad == nullptr || copy_octets(in[i]->contents, in[i]->length, &ad->contents) != 0) {
            free(ad);
            riv5_free_authdata(ctx, list);
            return ENOMEM;
        }
        ad->magic = RV5M_AUTHDATA;
        ad->ad_type = in[i]->ad_type;
        ad->length = in[i]->length;
        list[i] = ad;
    }
    *out = list;
    return 0;
}

void riv5_free_pa_data(riv5_context, riv5_pa_data **list)
{
    if (list == nullptr)
        return;
    for (riv5_pa_data **p = list; *p != nullptr; p++) {
        free_octets((*p)->contents, (*p)->length);
        free(*p);
    }
    free(list);
}

// Every freed pointer is cleared, so the structure can be released again or refilled. Plain values
// such as the times and flags stay as they were. The structure itself belongs to the caller.
void riv5_free_cred_contents(riv5_context ctx, riv5_creds *c)
{
    if (c == nullptr)
        return;
    riv5_free_principal(ctx, c->client);
    c->client = nullptr;
    riv5_free_principal(ctx, c->server);
    c->server = nullptr;
    free_octets(c->keyblock.contents, c->keyblock.length);
    c->keyblock.contents = nullptr;
    c->keyblock.length = 0;
    riv5_free_addresses(ctx, c->addresses);
    c->addresses = nullptr;
    riv5_free_data_contents(ctx, &c->ticket);
    riv5_free_data_contents(ctx, &c->second_ticket);
    riv5_free_authdata(ctx, c->authdata);
    c->authdata = nullptr;
}

void riv5_free_creds(riv5_context ctx, riv5_creds *c)
{
    if (c == nullptr)
        return;
    riv5_free_cred_contents(ctx, c);
    free(c);
}

// Builds the copy in a local structure and assigns it only when complete, so a failure leaves *out
// untouched. Whatever *out held before is overwritten, not freed.
riv5_error_code riv5int_copy_creds_contents(riv5_context ctx, const riv5_creds *in, riv5_creds *out)
{
    if (in == nullptr || out == nullptr)
        return EINVAL;
    riv5_creds c{};
    c.magic = RV5M_CREDS;
    c.times = in->times;
    c.is_skey = in->is_skey;
    c.ticket_flags = in->ticket_flags;
    c.keyblock.magic = RV5M_KEYBLOCK;
    c.keyblock.enctype = in->keyblock.enctype;
    // Each step runs only while ret is 0, so the first error survives to the end. Pointers not
    // reached are still null from the initialisation, and one cleanup serves all steps.
    riv5_error_code ret = 0;
    if (in->client != nullptr)
        ret = riv5_copy_principal(ctx, in->client, &c.client);
    if (ret == 0 && in->server != nullptr)
        ret = riv5_copy_principal(ctx, in->server, &c.server);
    if (ret == 0) {
        ret = copy_octets(in->keyblock.contents, in->keyblock.length, &c.keyblock.contents);
        // The length is set only once the buffer exists, so cleanup never wipes through a null key
        // pointer.
        if (ret == 0)
            c.keyblock.length = in->keyblock.length;
    }
    if (ret == 0)
        ret = riv5_copy_addresses(ctx, in->addresses, &c.addresses);
    if (ret == 0)
        ret = copy_data_contents(in->ticket, &c.ticket);
    if (ret == 0)
        ret = copy_data_contents(in->second_ticket, &c.second_ticket);
    if (ret == 0)
        ret = riv5_copy_authdata(ctx, in->authdata, &c.authdata);
    if (ret != 0) {
        riv5_free_cred_contents(ctx, &c);
        return ret;
    }
    *out = c;
    return 0;
}

riv5_error_code riv5_copy_creds(riv5_context ctx, const riv5_creds *in, riv5_creds **out)
{
    if (in == nullptr || out == nullptr)
        return EINVAL;
    auto *c = static_cast<riv5_creds *>(calloc(1, sizeof(riv5_creds)));
    if (c == nullptr)
        return ENOMEM;
    riv5_error_code ret = riv5int_copy_creds_contents(ctx, in, c);
    if (ret != 0) {
        // The failed helper wrote nothing into c, so there are no contents to release.
        free(c);
        return ret;
    }
    *out = c;
    return 0;
}

// The three string releases here are identical, so what a string was made for has no effect on how
// it is freed.
void riv5_free_string(riv5_context, char *s) { zapfree_str(s); }
void riv5_free_unparsed_name(riv5_context, char *s) { zapfree_str(s); }
void riv5_free_default_realm(riv5_context, char *s) { zapfree_str(s); }

}  // extern "C"
