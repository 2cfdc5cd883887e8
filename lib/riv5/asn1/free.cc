// Release of message records. Every routine accepts null; key bytes and decrypted parts are
// zeroed before their memory is released.
#include "prim.h"

namespace riv5::asn1 {

// Releases the buffer but not the riv5_data itself, so it suits records that embed one by value.
// Pointer and length are reset together, which makes a second call on the same record harmless: it
// reaches free(nullptr), a no-op. free_checksum_contents draws the same line for checksums.
void free_data_contents(riv5_data *d) {
    if (!d)
        return;
    free(d->data);
    d->data = nullptr;
    d->length = 0;
}

static void free_secret_data(riv5_data *d) {
    if (!d)
        return;
    // The wipe has to come first: free_data_contents drops the pointer and sets the length to 0,
    // after which nothing tells how many bytes to clear.
    zap(d->data, d->length);
    free_data_contents(d);
}

void free_principal(riv5_principal p) {
    if (!p)
        return;
    // Component buffers go before the array that points to them. The test on p->data covers a
    // principal whose length is set but whose array was not allocated. Every slot below length is
    // freed, so a component that was not filled in must hold a null pointer.
    for (riv5_int32 i = 0; p->data && i < p->length; i++)
        free(p->data[i].data);
    free(p->data);
    free(p->realm.data);
    free(p);
}

// The list carries no count and ends at its first null entry. For {a, b, null} the loop frees a
// and b, stops at i = 2, and the array goes last. A null slot in the middle would hide the entries
// after it, which would then leak. A null list skips the loop altogether.
void free_principals(riv5_principal *list) {
    for (size_t i = 0; list && list[i]; i++)
        free_principal(list[i]);
    free(list);
}

void free_keyblock(riv5_keyblock *k) {
    if (!k)
        return;
    // length must match the allocation: too small a value leaves key bytes behind in the heap, too
    // large a one writes past the buffer.
    zap(k->contents, k->length);
    free(k->contents);
    free(k);
}

void free_checksum_contents(riv5_checksum *c) {
    if (!c)
        return;
    free(c->contents);
    c->contents = nullptr;
    c->length = 0;
}

// Needs no null test of its own, because free_checksum_contents returns on null and free ignores
// it. This is for a checksum held by pointer; one embedded in a larger record takes
// free_checksum_contents, since its storage belongs to that record.
void free_checksum(riv5_checksum *c) {
    free_checksum_contents(c);
    free(c);
}

void free_address(riv5_address *a) {
    if (!a)
        return;
    free(a->contents);
    free(a);
}

void free_addresses(riv5_address **list) {
    for (size_t i = 0; list && list[i]; i++)
        free_address(list[i]);
    free(list);
}

void free_authdata(riv5_authdata **list) {
    for (size_t i = 0; list && list[i]; i++) {
        // Clears the bytes while the entry still holds both contents and length; the two frees
        // below make them unreachable.
        zap(list[i]->contents, list[i]->length);
        free(list[i]->contents);
        free(list[i]);
    }
    free(list);
}

void free_pa_data(riv5_pa_data **list) {
    for (size_t i = 0; list && list[i]; i++) {
        free(list[i]->contents);
        free(list[i]);
    }
    free(list);
}

// The null test is made here and not left to free_data_contents, because the address of a member
// of a null record need not itself be null.
void free_enc_data_contents(riv5_enc_data *e) {
    if (e)
        free_data_contents(&e->ciphertext);
}

void free_last_req(riv5_last_req_entry **list) {
    // Each entry goes with a single free, so a pointer member added to riv5_last_req_entry would
    // need its own release here.
    for (size_t i = 0; list && list[i]; i++)
        free(list[i]);
    free(list);
}

void free_enc_tkt_part(riv5_enc_tkt_part *p) {
    if (!p)
        return;
    free_keyblock(p->session);
    free_principal(p->client);
    free_data_contents(&p->transited.tr_contents);
    free_addresses(p->caddrs);
    free_authdata(p->authorization_data);
    // Done after the member releases, since they read their pointers out of p. It reaches only
    // what p holds by value, such as the flags and times; the session key lies in its own
    // allocation and is wiped by free_keyblock.
    zap(p, sizeof(*p));
    free(p);
}

void free_ticket(riv5_ticket *t) {
    if (!t)
        return;
    free_principal(t->server);
    free_enc_data_contents(&t->enc_part);
    // enc_part2 may be null, as in a ticket that has not been decrypted; the call then does
    // nothing.
    free_enc_tkt_part(t->enc_part2);
    free(t);
}

void free_tickets(riv5_ticket **list) {
    for (size_t i = 0; list && list[i]; i++)
        free_ticket(list[i]);
    free(list);
}

void free_kdc_req(riv5_kdc_req *r) {
    if (!r)
        return;
    free_pa_data(r->padata);
    free_principal(r->client);
    free_principal(r->server);
    free(r->ktype);
    free_addresses(r->addresses);
    free_enc_data_contents(&r->authorization_data);
    // A separate allocation from the encrypted authorization_data above. The request body encoder
    // and decoder in kdc.cc leave this list alone, so it is present only if other code attached
    // it.
    free_authdata(r->unenc_authdata);
    free_tickets(r->second_ticket);
    free(r);
}

void free_enc_kdc_rep_part(riv5_enc_kdc_rep_part *p) {
    if (!p)
        return;
    free_keyblock(p->session);
    free_last_req(p->last_req);
    free_principal(p->server);
    free_addresses(p->caddrs);
    free_pa_data(p->enc_padata);
    zap(p, sizeof(*p));
    free(p);
}

void free_kdc_rep(riv5_kdc_rep *r) {
    if (!r)
        return;
    free_pa_data(r->padata);
    free_principal(r->client);
    free_ticket(r->ticket);
    free_enc_data_contents(&r->enc_part);
    free_enc_kdc_rep_part(r->enc_part2);
    free(r);
}

void free_cred_info(riv5_cred_info *ci) {
    if (!ci)
        return;
    free_keyblock(ci->session);
    free_principal(ci->client);
    free_principal(ci->server);
    free_addresses(ci->caddrs);
    free(ci);
}

void free_cred_infos(riv5_cred_info **list) {
    for (size_t i = 0; list && list[i]; i++)
        free_cred_info(list[i]);
    free(list);
}

// For a user id embedded in another record: u is dereferenced at once, and the caller here passes
// the address of a field. user is set to null after its release, so that a repeated call does not
// free it twice.
void free_s4u_userid_contents(riv5_s4u_userid *u) {
    free_principal(u->user);
    u->user = nullptr;
    free_data_contents(&u->subject_cert);
}

void free_fast_finished(riv5_fast_finished *f) {
    if (!f)
        return;
    free_principal(f->client);
    free_checksum_contents(&f->ticket_checksum);
    free(f);
}

void free_verifier_mac(riv5_verifier_mac *v) {
    if (!v)
        return;
    free_principal(v->princ);
    free_checksum_contents(&v->checksum);
    free(v);
}

void free_etype_info(riv5_etype_info_entry **list) {
    for (size_t i = 0; list && list[i]; i++) {
        // salt is a plain pointer owned by the entry, while s2kparams is embedded by value and
        // gives up only its buffer.
        free(list[i]->salt);
        free_data_contents(&list[i]->s2kparams);
        free(list[i]);
    }
    free(list);
}

}  // namespace riv5::asn1

using namespace riv5::asn1;

extern "C" {

// The exported functions take a context to fit the library's C calling style, but leave it unnamed
// where they do not use it. The work sits in the namespaced routines, which other record releases
// can call without having a context.
void riv5_free_ticket(riv5_context, riv5_ticket *t) { free_ticket(t); }
void riv5_free_tickets(riv5_context, riv5_ticket **l) { free_tickets(l); }
void riv5_free_enc_tkt_part(riv5_context, riv5_enc_tkt_part *p) { free_enc_tkt_part(p); }
void riv5_free_kdc_req(riv5_context, riv5_kdc_req *r) { free_kdc_req(r); }
void riv5_free_kdc_rep(riv5_context, riv5_kdc_rep *r) { free_kdc_rep(r); }
void riv5_free_enc_kdc_rep_part(riv5_context, riv5_enc_kdc_rep_part *p) {
    free_enc_kdc_rep_part(p);
}
void riv5_free_last_req(riv5_context, riv5_last_req_entry **l) { free_last_req(l); }

void riv5_free_ap_req(riv5_context, riv5_ap_req *r) {
    if (!r)
        return;
    free_ticket(r->ticket);
    free_enc_data_contents(&r->authenticator);
    free(r);
}

void riv5_free_authenticator(riv5_context, riv5_authenticator *a) {
    if (!a)
        return;
    free_principal(a->client);
    // The checksum hangs off a pointer here, so the record goes along with its contents.
    free_checksum(a->checksum);
    free_keyblock(a->subkey);
    free_authdata(a->authorization_data);
    zap(a, sizeof(*a));
    free(a);
}

void riv5_free_ap_rep(riv5_context, riv5_ap_rep *r) {
    if (!r)
        return;
    free_enc_data_contents(&r->enc_part);
    free(r);
}

void riv5_free_ap_rep_enc_part(riv5_context, riv5_ap_rep_enc_part *p) {
    if (!p)
        return;
    free_keyblock(p->subkey);
    zap(p, sizeof(*p));
    free(p);
}

void riv5_free_safe(riv5_context, riv5_safe *s) {
    if (!s)
        return;
    free_data_contents(&s->user_data);
    free_address(s->s_address);
    free_address(s->r_address);
    free_checksum(s->checksum);
    free(s);
}

void riv5_free_priv(riv5_context, riv5_priv *p) {
    if (!p)
        return;
    free_enc_data_contents(&p->enc_part);
    free(p);
}

void riv5_free_priv_enc_part(riv5_context, riv5_priv_enc_part *p) {
    if (!p)
        return;
    // The payload is a separate allocation which the later wipe of p would not reach, so it is
    // cleared through its own routine.
    free_secret_data(&p->user_data);
    free_address(p->s_address);
    free_address(p->r_address);
    zap(p, sizeof(*p));
    free(p);
}

void riv5_free_cred_enc_part(riv5_context, riv5_cred_enc_part *p) {
    if (!p)
        return;
    free_cred_infos(p->ticket_info);
    free_address(p->s_address);
    free_address(p->r_address);
    zap(p, sizeof(*p));
    free(p);
}

void riv5_free_cred(riv5_context ctx, riv5_cred *c) {
    if (!c)
        return;
    free_tickets(c->tickets);
    free_enc_data_contents(&c->enc_part);
    // Passes ctx on because this release exists only as an exported function. A null enc_part2,
    // meaning no decrypted part is attached, is accepted.
    riv5_free_cred_enc_part(ctx, c->enc_part2);
    free(c);
}

void riv5_free_error(riv5_context, riv5_error *e) {
    if (!e)
        return;
    free_principal(e->client);
    free_principal(e->server);
    free_data_contents(&e->text);
    free_data_contents(&e->e_data);
    free(e);
}

void riv5_free_etype_info(riv5_context, riv5_etype_info_entry **l) { free_etype_info(l); }

void riv5_free_enc_data(riv5_context, riv5_enc_data *e) {
    if (!e)
        return;
    free_enc_data_contents(e);
    free(e);
}

void riv5_free_pa_for_user(riv5_context, riv5_pa_for_user *p) {
    if (!p)
        return;
    free_principal(p->user);
    free_checksum_contents(&p->cksum);
    free_data_contents(&p->auth_package);
    free(p);
}

void riv5_free_pa_s4u_x509_user(riv5_context, riv5_pa_s4u_x509_user *p) {
    if (!p)
        return;
    free_s4u_userid_contents(&p->user_id);
    free_checksum_contents(&p->cksum);
    free(p);
}

void riv5_free_fast_armored_req(riv5_context, riv5_fast_armored_req *r) {
    if (!r)
        return;
    // The armor is optional and its value is embedded in it, so the pointer must be tested before
    // the address of armor_value is taken.
    if (r->armor) {
        free_data_contents(&r->armor->armor_value);
        free(r->armor);
    }
    free_checksum_contents(&r->req_checksum);
    free_enc_data_contents(&r->enc_part);
    free(r);
}

void riv5_free_fast_req(riv5_context, riv5_fast_req *r) {
    if (!r)
        return;
    free_kdc_req(r->req_body);
    free(r);
}

void riv5_free_fast_response(riv5_context, riv5_fast_response *r) {
    if (!r)
        return;
    free_pa_data(r->padata);
    // Goes through free_keyblock so that the key bytes are cleared before their buffer is
    // released.
    free_keyblock(r->strengthen_key);
    free_fast_finished(r->finished);
    free(r);
}

void riv5_free_fast_finished(riv5_context, riv5_fast_finished *f) { free_fast_finished(f); }

void riv5_free_ad_kdcissued(riv5_context, riv5_ad_kdcissued *a) {
    if (!a)
        return;
    free_checksum_contents(&a->ad_checksum);
    free_principal(a->i_principal);
    free_authdata(a->elements);
    free(a);
}

void riv5_free_ad_signedpath(riv5_context, riv5_ad_signedpath *s) {
    if (!s)
        return;
    free_checksum_contents(&s->checksum);
    free_principals(s->delegated);
    free_pa_data(s->method_data);
    free(s);
}

void riv5_free_cammac(riv5_context, riv5_cammac *c) {
    if (!c)
        return;
    free_authdata(c->elements);
    free_verifier_mac(c->kdc_verifier);
    free_verifier_mac(c->svc_verifier);
    // Walks the null-terminated array in place, then frees the array itself. The two single
    // verifiers above may be null, which free_verifier_mac accepts.
    for (size_t i = 0; c->other_verifiers && c->other_verifiers[i]; i++)
        free_verifier_mac(c->other_verifiers[i]);
    free(c->other_verifiers);
    free(c);
}

}  // extern "C"
