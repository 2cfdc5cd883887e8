// riv5-crypto-tool: reads one operation per line from standard input and writes one result line
// per operation, so test scripts can compare this library with other implementations.
//
//   s2k ETYPE PASSWORD SALT PARAMS          -> key
//   enc ETYPE USAGE KEY PLAIN               -> ciphertext
//   dec ETYPE USAGE KEY CIPHERTEXT          -> plaintext
//   mkck CKSUMTYPE USAGE ETYPE KEY DATA     -> checksum
//   vck CKSUMTYPE USAGE ETYPE KEY DATA CKSUM -> 1 or 0
//   prf ETYPE KEY INPUT                     -> output
//   cf2 ETYPE1 KEY1 ETYPE2 KEY2 PEPPER1 PEPPER2 -> key
//
// Every byte string is hexadecimal, "-" for the empty string. A failure prints "ERR <code>".
#include <riv5/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Decodes two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. "-" gives an empty
// vector. An odd length, or a pair that strtol does not consume whole, returns false. On failure
// out may hold the bytes decoded so far, so use it only after true.
bool unhex(const std::string &h, Bytes &out) {
    out.clear();
    if (h == "-")
        return true;
    if (h.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < h.size(); i += 2) {
        char *end = nullptr;
        std::string two = h.substr(i, 2);
        long v = std::strtol(two.c_str(), &end, 16);
        if (end == nullptr || *end != '\0')
            return false;
        out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

std::string hex(const unsigned char *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    // An empty result is written as "-", the form unhex reads back as the empty string, so the
    // result line is not left blank.
    return s.empty() ? "-" : s;
}

// The result borrows b's storage: b must outlive it and must not be resized meanwhile. It serves
// for input and, over a vector sized beforehand, for output that the library writes.
riv5_data as_data(Bytes &b) {
    riv5_data d{};
    d.length = static_cast<unsigned>(b.size());
    d.data = reinterpret_cast<char *>(b.data());
    return d;
}

// Borrows like as_data. The vector owns the key bytes, so a key made here must not go to
// riv5_free_keyblock_contents.
riv5_keyblock as_key(riv5_enctype e, Bytes &b) {
    riv5_keyblock k{};
    k.enctype = e;
    k.length = static_cast<unsigned>(b.size());
    k.contents = b.data();
    return k;
}

std::string err(riv5_error_code c) { return "ERR " + std::to_string(c); }

// A branch is taken only when both the name and the exact word count match, so a known operation
// with too few words falls through to the last "ERR usage". That check is also what makes the
// fixed indexes into w valid inside each branch.
std::string run(const std::vector<std::string> &w) {
    if (w.empty())
        return "ERR usage";
    const std::string &op = w[0];
    auto num = [&](size_t i) { return static_cast<riv5_int32>(std::strtol(w[i].c_str(), nullptr, 10)); };
    Bytes a, b, c, d;
    if (op == "s2k" && w.size() == 5) {
        if (!unhex(w[2], a) || !unhex(w[3], b) || !unhex(w[4], c))
            return "ERR hex";
        riv5_data pw = as_data(a), salt = as_data(b), params = as_data(c);
        riv5_keyblock key{};
        // "-" for PARAMS passes a null pointer instead of a zero-length value, which tells the
        // library that no parameters were given.
        riv5_error_code r = riv5_c_string_to_key_with_params(nullptr, num(1), &pw, &salt,
                                                             w[4] == "-" ? nullptr : &params, &key);
        if (r != 0)
            return err(r);
        std::string s = hex(key.contents, key.length);
        // The library allocated these contents. They can go now because hex has copied them into
        // s.
        riv5_free_keyblock_contents(nullptr, &key);
        return s;
    }
    if ((op == "enc" || op == "dec") && w.size() == 5) {
        if (!unhex(w[3], a) || !unhex(w[4], b))
            return "ERR hex";
        riv5_keyblock key = as_key(num(1), a);
        riv5_data in = as_data(b);
        if (op == "enc") {
            size_t len = 0;
            // Ciphertext is longer than its plaintext, so the library is asked for the size first
            // and the buffer is made to fit.
            riv5_error_code r = riv5_c_encrypt_length(nullptr, key.enctype, in.length, &len);
            if (r != 0)
                return err(r);
            Bytes out(len);
            riv5_enc_data enc{};
            enc.ciphertext = as_data(out);
            r = riv5_c_encrypt(nullptr, &key, num(2), nullptr, &in, &enc);
            return r != 0 ? err(r) : hex(out.data(), enc.ciphertext.length);
        }
        riv5_enc_data enc{};
        enc.enctype = key.enctype;
        enc.ciphertext = in;
        // The plaintext is no longer than the ciphertext, so b.size() bytes are enough. The length
        // printed is o.length as the call leaves it, not the size of the buffer.
        Bytes out(b.size());
        riv5_data o = as_data(out);
        riv5_error_code r = riv5_c_decrypt(nullptr, &key, num(2), nullptr, &enc, &o);
        return r != 0 ? err(r) : hex(out.data(), o.length);
    }
    if ((op == "mkck" && w.size() == 6) || (op == "vck" && w.size() == 7)) {
        // w[6] exists only for vck, so the operation must be tested before that word is decoded.
        if (!unhex(w[4], a) || !unhex(w[5], b) || (op == "vck" && !unhex(w[6], c)))
            return "ERR hex";
        riv5_keyblock key = as_key(num(3), a);
        riv5_data data = as_data(b);
        if (op == "mkck") {
            riv5_checksum ck{};
            // A KEY of "-" becomes a null key, which is how a checksum type that takes no key is
            // requested. vck does the same.
            riv5_error_code r = riv5_c_make_checksum(nullptr, num(1), a.empty() ? nullptr : &key, num(2), &data, &ck);
            if (r != 0)
                return err(r);
            std::string s = hex(ck.contents, ck.length);
            riv5_free_checksum_contents(nullptr, &ck);
            return s;
        }
        riv5_checksum ck{};
        ck.checksum_type = num(1);
        ck.length = static_cast<unsigned>(c.size());
        ck.contents = c.data();
        riv5_boolean valid = FALSE;
        riv5_error_code r = riv5_c_verify_checksum(nullptr, a.empty() ? nullptr : &key, num(2), &data, &ck, &valid);
        // A checksum that does not match is a result, not an error: r tells whether the check
        // could be made, and valid tells how it came out.
        return r != 0 ? err(r) : (valid ? "1" : "0");
    }
    if (op == "prf" && w.size() == 4) {
        if (!unhex(w[2], a) || !unhex(w[3], b))
            return "ERR hex";
        riv5_keyblock key = as_key(num(1), a);
        riv5_data in = as_data(b);
        size_t len = 0;
        // The output length depends on the enctype alone, so it can be fetched before the input is
        // used.
        riv5_error_code r = riv5_c_prf_length(nullptr, key.enctype, &len);
        if (r != 0)
            return err(r);
        Bytes out(len);
        riv5_data o = as_data(out);
        r = riv5_c_prf(nullptr, &key, &in, &o);
        return r != 0 ? err(r) : hex(out.data(), out.size());
    }
    if (op == "cf2" && w.size() == 7) {
        if (!unhex(w[2], a) || !unhex(w[4], b) || !unhex(w[5], c) || !unhex(w[6], d))
            return "ERR hex";
        riv5_keyblock k1 = as_key(num(1), a), k2 = as_key(num(3), b);
        // The library call takes C strings. The decoded vectors have no terminating zero, so the
        // peppers are copied into strings that do.
        std::string p1(c.begin(), c.end()), p2(d.begin(), d.end());
        riv5_keyblock *out = nullptr;
        riv5_error_code r = riv5_c_fx_cf2_simple(nullptr, &k1, p1.c_str(), &k2, p2.c_str(), &out);
        if (r != 0)
            return err(r);
        std::string s = hex(out->contents, out->length);
        // Here the library allocated the keyblock itself as well as its contents, so
        // riv5_free_keyblock releases both, unlike the local key in s2k.
        riv5_free_keyblock(nullptr, out);
        return s;
    }
    return "ERR usage";
}

} // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream is(line);
        std::vector<std::string> words;
        // Words are split on white space, which is why an empty byte string needs the "-" form. A
        // blank input line gives no words and still prints "ERR usage", keeping output lines in
        // step with input lines.
        for (std::string w; is >> w;)
            words.push_back(w);
        std::cout << run(words) << '\n';
    }
    std::cout.flush();
    return 0;
}
