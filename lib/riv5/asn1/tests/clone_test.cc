// The record copies that skip DER give what decoding the record's encoding gives: same fields,
// same absent and empty forms, same errors.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <riv5/codec.h>
#include <riv5/core.h>
#include <riv5/rvas_err.h>

#include "../clone.h"
#include "samples.h"

namespace {

// Field-by-field equality, pointer presence and magic numbers included; `where` names the
// first difference.
struct Same {
    // Stays empty while `ok` is true; later differences never overwrite it, so the report points
    // at the earliest field compared.
    std::string where;
    bool ok = true;
    void fail(const std::string &w) {
        if (ok)
            where = w;
        ok = false;
    }
    // Both sides are widened to long long first, so an unsigned 32-bit 0x80000001 compares and
    // prints as 2147483649, not as a negative number.
    void num(long long a, long long b, const char *w) {
        if (a != b)
            fail(std::string(w) + ": " + std::to_string(a) + " vs " + std::to_string(b));
    }
    // Tests only whether each pointer is null. The two records own separate storage, so the
    // addresses themselves always differ.
    void present(const void *a, const void *b, const char *w) {
        if ((a == nullptr) != (b == nullptr))
            fail(std::string(w) + ": presence differs");
    }
    // The lengths are compared first because memcmp reads `la` octets from both sides. The
    // terminator check reads one octet past the counted length, even for an empty non-null buffer,
    // so each buffer passed here must be at least length + 1 octets long.
    void bytes(const void *a, unsigned la, const void *b, unsigned lb, const char *w) {
        num(la, lb, w);
        present(a, b, w);
        if (ok && la && (!a || !b || std::memcmp(a, b, la) != 0))
            fail(std::string(w) + ": bytes differ");
        // Decoded octets carry a hidden NUL after them.
        if (ok && a && b && static_cast<const char *>(a)[la] != static_cast<const char *>(b)[lb])
            fail(std::string(w) + ": terminator differs");
    }
    void data(const riv5_data &a, const riv5_data &b, const char *w) {
        num(a.magic, b.magic, w);
        bytes(a.data, a.length, b.data, b.length, w);
    }
    void principal(riv5_const_principal a, riv5_const_principal b, const char *w) {
        present(a, b, w);
        if (!a || !b)
            return;
        num(a->magic, b->magic, w);
        num(a->type, b->type, w);
        data(a->realm, b->realm, w);
        num(a->length, b->length, w);
        present(a->data, b->data, w);
        // `ok` is already false if the counts or the array presence differ, so the loop never
        // indexes past the shorter component array.
        for (riv5_int32 i = 0; ok && a->data && b->data && i < a->length; i++)
            data(a->data[i], b->data[i], w);
    }
    // Checksums, keys and authorization data share magic, length and contents but name their type
    // field differently, hence the member pointer `n`.
    template <typename T, typename Num> void octets_record(const T *a, const T *b, Num T::*n,
                                                           const char *w) {
        present(a, b, w);
        if (!a || !b)
            return;
        num(a->magic, b->magic, w);
        num(a->*n, b->*n, w);
        bytes(a->contents, a->length, b->contents, b->length, w);
    }
    void ticket(const riv5_ticket *a, const riv5_ticket *b) {
        num(a->magic, b->magic, "ticket magic");
        principal(a->server, b->server, "server");
        num(a->enc_part.magic, b->enc_part.magic, "enc_part magic");
        num(a->enc_part.enctype, b->enc_part.enctype, "enctype");
        num(a->enc_part.kvno, b->enc_part.kvno, "kvno");
        data(a->enc_part.ciphertext, b->enc_part.ciphertext, "ciphertext");
        // The encoding has no place for the decrypted part, so its contents are not compared, only
        // whether both sides agree on the pointer being null.
        present(a->enc_part2, b->enc_part2, "enc_part2");
    }
    void authenticator(const riv5_authenticator *a, const riv5_authenticator *b) {
        num(a->magic, b->magic, "authenticator magic");
        principal(a->client, b->client, "client");
        octets_record(a->checksum, b->checksum, &riv5_checksum::checksum_type, "checksum");
        num(a->cusec, b->cusec, "cusec");
        num(a->ctime, b->ctime, "ctime");
        octets_record(a->subkey, b->subkey, &riv5_keyblock::enctype, "subkey");
        num(a->seq_number, b->seq_number, "seq_number");
        present(a->authorization_data, b->authorization_data, "authorization_data");
        // The list has no count and ends at a null entry. A list that is shorter on one side shows
        // up as a presence difference at the index of its terminator.
        for (size_t i = 0; ok && a->authorization_data && b->authorization_data; i++) {
            present(a->authorization_data[i], b->authorization_data[i], "authdata entry");
            // Stopping on a mismatch as well as on the terminator keeps the next round from
            // reading beyond the end of the shorter list.
            if (!ok || !a->authorization_data[i])
                break;
            octets_record(a->authorization_data[i], b->authorization_data[i],
                          &riv5_authdata::ad_type, "authdata entry");
        }
    }
};

// Ties one record type to its codec, free function, copy function and `Same` comparison, so the
// templates below serve tickets and authenticators alike.
template <typename T> struct Codec {
    riv5_error_code (*enc)(const T *, riv5_data **);
    riv5_error_code (*dec)(const riv5_data *, T **);
    void (*fr)(riv5_context, T *);
    riv5_error_code (*clone)(const T *, T **);
    void (Same::*same)(const T *, const T *);
};

const Codec<riv5_ticket> kTicket = {encode_riv5_ticket, decode_riv5_ticket, riv5_free_ticket,
                                    riv5::asn1::clone_ticket, &Same::ticket};
const Codec<riv5_authenticator> kAuth = {encode_riv5_authenticator, decode_riv5_authenticator,
                                         riv5_free_authenticator, riv5::asn1::clone_authenticator,
                                         &Same::authenticator};

// The copy against decode(encode(rec)): same code, and the same record when both succeed.
template <typename T> void expect_like_codec(const Codec<T> &c, const T *rec, const std::string &what) {
    riv5_data *der = nullptr;
    T *via_der = nullptr;
    // `want` ends up as the encoder's error or, if encoding works, the decoder's result. The copy
    // must therefore also reproduce refusals that only the decoding half would raise.
    riv5_error_code want = c.enc(rec, &der);
    if (!want)
        want = c.dec(der, &via_der);
    if (der)
        free(der->data);
    free(der);
    T *copy = nullptr;
    riv5_error_code got = c.clone(rec, &copy);
    EXPECT_EQ(got, want) << what;
    // Fields are compared only when both routes succeed. In every other case the copy's output
    // pointer must still be null, so a failed copy may not hand back a partial record.
    if (!got && !want) {
        Same s;
        (s.*c.same)(copy, via_der);
        EXPECT_TRUE(s.ok) << what << ": " << s.where;
    } else {
        EXPECT_EQ(copy, nullptr) << what;
    }
    // Reached after failures too, so either pointer may be null here.
    c.fr(nullptr, copy);
    c.fr(nullptr, via_der);
}

// Decodes a sample of the type, lets `edit` change the record, and compares.
template <typename T, typename Edit>
void check_samples(const Codec<T> &c, const std::string &type, const char *what, Edit &&edit) {
    // Counts matching samples; without the final check a misspelt type name would match nothing
    // and the test would pass having compared nothing.
    int seen = 0;
    for (const auto &s : riv5test::all_samples()) {
        if (s.type != type)
            continue;
        riv5_data in{};
        in.length = static_cast<unsigned int>(s.der.size());
        in.data = const_cast<char *>(reinterpret_cast<const char *>(s.der.data()));
        T *rec = nullptr;
        ASSERT_EQ(c.dec(&in, &rec), 0) << s.name;
        // Each sample is decoded afresh for each edit, so an edit may free and replace buffers in
        // place. What it leaves behind must still be fit for `c.fr` below.
        edit(rec);
        expect_like_codec(c, rec, s.name + " / " + what);
        c.fr(nullptr, rec);
        seen++;
    }
    EXPECT_GT(seen, 0) << type;
}

char kOwned[] = "owned";

}  // namespace

TEST(RecordClone, TicketsLikeTheirEncodingDecoded) {
    struct Case {
        const char *what;
        void (*edit)(riv5_ticket *);
    } cases[] = {
        {"as decoded", [](riv5_ticket *) {}},
        {"kvno above 2^31", [](riv5_ticket *t) { t->enc_part.kvno = 0x80000001u; }},
        {"negative enctype", [](riv5_ticket *t) { t->enc_part.enctype = -135; }},
        {"ciphertext length without bytes",
         [](riv5_ticket *t) {
             // The length keeps its old value while the pointer becomes null, so the record claims
             // octets it does not have.
             free(t->enc_part.ciphertext.data);
             t->enc_part.ciphertext.data = nullptr;
         }},
        {"server without components",
         [](riv5_ticket *t) {
             // The component buffers go before the count is cleared, since afterwards nothing
             // records how many there were. The array itself stays allocated, giving a non-null
             // array with zero entries.
             for (riv5_int32 i = 0; i < t->server->length; i++)
                 free(t->server->data[i].data);
             t->server->length = 0;
         }},
        {"component length without bytes",
         [](riv5_ticket *t) {
             // Relies on each ticket sample having a server with at least one component.
             free(t->server->data[0].data);
             t->server->data[0].data = nullptr;
         }},
        {"magic numbers the codec does not keep",
         [](riv5_ticket *t) {
             // The decoded side carries the decoder's own magic numbers, so a copy that simply
             // carried 7, 8 or 9 across would fail the comparison.
             t->magic = 7;
             t->server->magic = 8;
             t->enc_part.magic = 9;
         }},
    };
    for (const auto &c : cases)
        check_samples(kTicket, "ticket", c.what, c.edit);
    // Records the encoder refuses.
    riv5_ticket none{};
    // Records on the stack are fine here: expect_like_codec frees only what the codec and the copy
    // produced, never its input.
    expect_like_codec(kTicket, &none, "no server");
    riv5_principal_data bad{};
    bad.length = 2;
    none.server = &bad;
    expect_like_codec(kTicket, &none, "components without data");
    // `none.server` still points at `bad`, so changing the count here changes the ticket as well.
    bad.length = -1;
    expect_like_codec(kTicket, &none, "negative component count");
}

TEST(RecordClone, AuthenticatorsLikeTheirEncodingDecoded) {
    struct Case {
        const char *what;
        void (*edit)(riv5_authenticator *);
    } cases[] = {
        {"as decoded", [](riv5_authenticator *) {}},
        {"time before 1970", [](riv5_authenticator *a) { a->ctime = -5; }},
        {"microseconds out of range", [](riv5_authenticator *a) { a->cusec = 1000000; }},
        {"negative microseconds", [](riv5_authenticator *a) { a->cusec = -1; }},
        {"last microsecond", [](riv5_authenticator *a) { a->cusec = 999999; }},
        {"sequence number above 2^31", [](riv5_authenticator *a) { a->seq_number = 0xFFFFFFF0u; }},
        {"empty authorization data list",
         [](riv5_authenticator *a) {
             // One zeroed pointer is a list holding just its terminator: present but empty, which
             // `Same` tells apart from a null list.
             riv5_free_authdata(nullptr, a->authorization_data);
             a->authorization_data = static_cast<riv5_authdata **>(calloc(1, sizeof(riv5_authdata *)));
         }},
        {"checksum and subkey without bytes",
         [](riv5_authenticator *a) {
             // The guards let samples that lack a checksum or a subkey pass through unchanged. As
             // with the ticket's ciphertext, the lengths are left as they were.
             if (a->checksum) {
                 free(a->checksum->contents);
                 a->checksum->contents = nullptr;
             }
             if (a->subkey) {
                 free(a->subkey->contents);
                 a->subkey->contents = nullptr;
             }
         }},
        {"magic numbers the codec does not keep",
         [](riv5_authenticator *a) {
             a->magic = 3;
             a->client->magic = 4;
             a->client->realm.magic = 5;
             if (a->checksum)
                 a->checksum->magic = 6;
         }},
        {"realm bytes replaced",
         [](riv5_authenticator *a) {
             free(a->client->realm.data);
             // All six octets of "owned" and its NUL are stored, but the length is set to 3. The
             // realm is therefore "own" followed by 'e', not by a NUL. A copy that took length + 1
             // octets from the source would carry the 'e' along and fail the terminator
             // comparison; it has to write its own NUL.
             a->client->realm.data = static_cast<char *>(malloc(sizeof(kOwned)));
             memcpy(a->client->realm.data, kOwned, sizeof(kOwned));
             a->client->realm.length = 3;
         }},
    };
    for (const auto &c : cases)
        check_samples(kAuth, "authenticator", c.what, c.edit);
    riv5_authenticator none{};
    expect_like_codec(kAuth, &none, "no client");
}
