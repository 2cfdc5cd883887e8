// Prints the cost of one operation, per enctype: encryption and decryption of a 200-byte message
// and the derivation of a usage's keys (Ke, Ki, Kc), each without and with the derived-key cache,
// and string-to-key at the default parameters. A second table shows the patterns of a key
// server: 100- and 500-byte messages under one long-term key, and a fresh session key used
// for one encryption and one decryption, with the derived-key cache on; a third the random
// generator and checksums.
#include <riv5/crypto.h>
#include <riv5int/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "etypes.h"

namespace {

using Clock = std::chrono::steady_clock;

// Mean time of n calls, in contrast to a best-of-rounds figure, so a disturbance during the run
// shows in the result. n must be at least 1 because it divides the total; main raises smaller
// counts to 1.
template <class F> double per_op_us(int n, F &&f) {
    f(); // warm up: fetches, first allocations
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++)
        f();
    auto t1 = Clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / n;
}

struct Row {
    double enc, dec, derive;
};

// Times the three operations for one key, all under usage 2. The decryption reads the ciphertext
// that the last encryption left in enc, so the encryption has to run first. Any failure aborts, so
// no figure comes from a call that did not work.
Row measure(riv5_enctype e, const riv5_keyblock &key, int n, size_t msglen = 200) {
    std::vector<unsigned char> plain(msglen, 0x5a);
    size_t len = 0;
    // A ciphertext is longer than its message by an amount that depends on the enctype, so the
    // library is asked for the size. back gets the same size, which is more than the plaintext
    // needs.
    riv5_c_encrypt_length(nullptr, e, plain.size(), &len);
    std::vector<unsigned char> ct(len), back(len);
    riv5_data in{};
    in.length = unsigned(plain.size());
    in.data = reinterpret_cast<char *>(plain.data());
    riv5_enc_data enc{};
    Row r{};
    r.enc = per_op_us(n, [&] {
        // Set again on each pass, so that whatever length the previous call left there is not
        // taken for the size of the buffer.
        enc.ciphertext.length = unsigned(ct.size());
        enc.ciphertext.data = reinterpret_cast<char *>(ct.data());
        if (riv5_c_encrypt(nullptr, &key, 2, nullptr, &in, &enc) != 0)
            std::abort();
    });
    r.dec = per_op_us(n, [&] {
        riv5_data out{};
        out.length = unsigned(back.size());
        out.data = reinterpret_cast<char *>(back.data());
        if (riv5_c_decrypt(nullptr, &key, 2, nullptr, &enc, &out) != 0)
            std::abort();
    });
    const riv5c::EncInfo *et = riv5c::impl_enctype(e);
    riv5c::BV kb(key.contents, key.length);
    // One pass derives three keys, so the figure is the cost of a full set for a usage, not of a
    // single key.
    r.derive = per_op_us(n, [&] {
        riv5c::Bytes out;
        // The Kerberos crypto framework appends one of these bytes to the usage number to tell the
        // keys apart: 0xAA for Ke, 0x55 for Ki and 0x99 for Kc. For enctype 23 the test below
        // stops before derived_key, so the loop does no derivation.
        for (uint8_t kind : {uint8_t(0xAA), uint8_t(0x55), uint8_t(0x99)})
            if (e != 23 && riv5c::derived_key(*et, kb, 2, kind, out) != riv5c::St::ok)
                std::abort();
    });
    return r;
}

} // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (n < 1)
        n = 1;
    const riv5_enctype types[] = {16, 17, 18, 19, 20, 23, 25, 26};
    std::printf("crypto micro-benchmark: %d iterations, microseconds per operation, 200-byte message\n", n);
    std::printf("%-28s %9s %9s %9s | %9s %9s %9s | %10s\n", "enctype", "encrypt", "decrypt", "derive",
                "encrypt*", "decrypt*", "derive*", "s2k");
    std::printf("%-28s %29s | %29s |\n", "", "without derived-key cache", "with derived-key cache (*)");
    for (riv5_enctype e : types) {
        // Enctypes the library does not accept are passed over, so the table may have fewer rows
        // than the list.
        if (!riv5_c_valid_enctype(e))
            continue;
        riv5_keyblock key{};
        if (riv5_c_make_random_key(nullptr, e, &key) != 0)
            return 1;
        // The cache setting takes no key or context and holds for the calls that follow, so it is
        // switched around each measurement: off, then 64 entries, then off again before
        // string-to-key is timed.
        riv5int_c_set_derived_key_cache(0);
        Row off = measure(e, key, n);
        riv5int_c_set_derived_key_cache(64);
        Row on = measure(e, key, n);
        riv5int_c_set_derived_key_cache(0);
        const char pw[] = "correct horse battery staple";
        const char salt[] = "EXAMPLE.ORGuser";
        // sizeof counts the terminating NUL, which is not part of the password or salt: 29 - 1 =
        // 28 bytes and 16 - 1 = 15 bytes.
        riv5_data p{0, sizeof pw - 1, const_cast<char *>(pw)}, s{0, sizeof salt - 1, const_cast<char *>(salt)};
        // String-to-key is slow by design, so it gets 5 timed calls rather than n, or 1 when n is
        // below 1000. The warm-up call comes on top.
        int s2k_n = n >= 1000 ? 5 : 1;
        double s2k = per_op_us(s2k_n, [&] {
            riv5_keyblock k{};
            if (riv5_c_string_to_key(nullptr, e, &p, &s, &k) != 0)
                std::abort();
            riv5_free_keyblock_contents(nullptr, &k);
        });
        char name[64];
        const riv5c::EncInfo *et = riv5c::find_enctype(e);
        std::snprintf(name, sizeof name, "%d %s", e, et != nullptr ? et->name : "?");
        // measure derives nothing for enctype 23, so its derive time is that of an empty loop and
        // a dash is printed instead.
        if (e == 23)
            std::printf("%-28s %9.2f %9.2f %9s | %9.2f %9.2f %9s | %10.1f\n", name, off.enc, off.dec, "-", on.enc,
                        on.dec, "-", s2k);
        else
            std::printf("%-28s %9.2f %9.2f %9.2f | %9.2f %9.2f %9.2f | %10.1f\n", name, off.enc, off.dec,
                        off.derive, on.enc, on.dec, on.derive, s2k);
        riv5_free_keyblock_contents(nullptr, &key);
    }
    std::printf("derive: Ke, Ki and Kc of one usage; arcfour derives no keys. s2k at the default parameters.\n");

    std::printf("\nwith the derived-key cache on (64 entries), microseconds per operation\n");
    std::printf("%-28s %9s %9s %9s %9s | %12s\n", "enctype", "enc 100", "dec 100", "enc 500", "dec 500",
                "fresh key");
    // Stays on through the second table and the checksum measurement after it, up to the reset at
    // the end of main.
    riv5int_c_set_derived_key_cache(64);
    for (riv5_enctype e : types) {
        if (!riv5_c_valid_enctype(e))
            continue;
        riv5_keyblock key{};
        if (riv5_c_make_random_key(nullptr, e, &key) != 0)
            return 1;
        Row small = measure(e, key, n, 100);
        Row large = measure(e, key, n, 500);
        riv5_free_keyblock_contents(nullptr, &key);
        // A session key: made, then one encryption and one decryption under two usages.
        std::vector<unsigned char> plain(200, 0x5a), ct(300), back(300);
        // The 300-byte buffers are fixed rather than computed, so they leave 100 bytes for what an
        // enctype adds to the 200-byte message. A longer message needs larger ones.
        riv5_data in{0, unsigned(plain.size()), reinterpret_cast<char *>(plain.data())};
        // The key is made inside the timed call, so keys derived in earlier passes are of no use
        // to this one. Encryption and decryption both name usage 8, so the second can use what the
        // first derived.
        double fresh = per_op_us(n, [&] {
            riv5_keyblock k{};
            if (riv5_c_make_random_key(nullptr, e, &k) != 0)
                std::abort();
            riv5_enc_data enc{};
            enc.ciphertext.length = unsigned(ct.size());
            enc.ciphertext.data = reinterpret_cast<char *>(ct.data());
            if (riv5_c_encrypt(nullptr, &k, 8, nullptr, &in, &enc) != 0)
                std::abort();
            riv5_data out{0, unsigned(back.size()), reinterpret_cast<char *>(back.data())};
            if (riv5_c_decrypt(nullptr, &k, 8, nullptr, &enc, &out) != 0)
                std::abort();
            riv5_free_keyblock_contents(nullptr, &k);
        });
        char name[64];
        const riv5c::EncInfo *et = riv5c::find_enctype(e);
        std::snprintf(name, sizeof name, "%d %s", e, et != nullptr ? et->name : "?");
        std::printf("%-28s %9.2f %9.2f %9.2f %9.2f | %12.2f\n", name, small.enc, small.dec, large.enc, large.dec,
                    fresh);
    }
    std::printf("fresh key: a new random key, one 200-byte encryption and its decryption.\n");

    std::printf("\nother operations, microseconds per call\n");
    {
        unsigned char buf[32];
        riv5_data d{0, 16, reinterpret_cast<char *>(buf)};
        double r16 = per_op_us(n, [&] {
            if (riv5_c_random_make_octets(nullptr, &d) != 0)
                std::abort();
        });
        // Shares buf with the random measurement, which has run by now, so the four bytes fed in
        // are generator output rather than uninitialised memory.
        riv5_data t{0, 4, reinterpret_cast<char *>(buf)};
        double ent = per_op_us(n, [&] {
            if (riv5_c_random_add_entropy(nullptr, RIV5_C_RANDSOURCE_TIMING, &t) != 0)
                std::abort();
        });
        riv5_keyblock key{};
        if (riv5_c_make_random_key(nullptr, 18, &key) != 0)
            return 1;
        std::vector<unsigned char> body(150, 0x33);
        riv5_data bd{0, unsigned(body.size()), reinterpret_cast<char *>(body.data())};
        riv5_checksum ck{};
        // Made once, outside the timing. The verification has to name the same key, usage 6 and
        // body, or it would not match.
        if (riv5_c_make_checksum(nullptr, 16, &key, 6, &bd, &ck) != 0)
            return 1;
        double verify = per_op_us(n, [&] {
            riv5_boolean ok = FALSE;
            // An error code and a mismatch are reported separately, so both are tested; ok starts
            // as FALSE on each pass and cannot carry over an earlier success.
            if (riv5_c_verify_checksum(nullptr, &key, 6, &bd, &ck, &ok) != 0 || !ok)
                std::abort();
        });
        riv5_free_checksum_contents(nullptr, &ck);
        riv5_free_keyblock_contents(nullptr, &key);
        std::printf("random 16 bytes %.2f | add 4 bytes of entropy %.2f | verify aes256 checksum of 150 bytes %.2f\n",
                    r16, ent, verify);
    }
    riv5int_c_set_derived_key_cache(0);
    return 0;
}
