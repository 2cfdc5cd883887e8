// Authorization-data helpers.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <riv5/authdata.h>
#include <riv5/codec.h>
#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/riv5_err.h>
#include <riv5int/asn1.h>

namespace {

// Allocates with calloc and malloc so that riv5_free_authdata can release the element like one
// made by the library. The extra byte keeps the allocation non-empty for an empty string.
riv5_authdata *mk(riv5_authdatatype t, const std::string &bytes) {
    auto *a = static_cast<riv5_authdata *>(calloc(1, sizeof(riv5_authdata)));
    a->ad_type = t;
    a->length = static_cast<unsigned int>(bytes.size());
    a->contents = static_cast<riv5_octet *>(malloc(bytes.size() + 1));
    memcpy(a->contents, bytes.data(), bytes.size());
    return a;
}

// The list takes over its items, so a single riv5_free_authdata on it releases them too. The
// additional zeroed slot ends the list.
riv5_authdata **list(std::initializer_list<riv5_authdata *> items) {
    auto **l = static_cast<riv5_authdata **>(calloc(items.size() + 1, sizeof(riv5_authdata *)));
    size_t i = 0;
    for (auto *a : items)
        l[i++] = a;
    return l;
}

// `inner` wrapped in `levels` AD-IF-RELEVANT containers.
riv5_authdata **wrapped(riv5_authdata **inner, int levels) {
    // Consumes inner and returns the outermost list; with 0 levels that is inner itself,
    // unchanged.
    for (int i = 0; i < levels; i++) {
        riv5_authdata **c = nullptr;
        EXPECT_EQ(riv5_encode_authdata_container(nullptr, RIV5_AUTHDATA_IF_RELEVANT, inner, &c), 0);
        // The container holds its own encoding of the list, so the previous level can be freed in
        // every round.
        riv5_free_authdata(nullptr, inner);
        inner = c;
    }
    return inner;
}

// A null list counts as 0, which is how the search reports that nothing matched.
size_t count(riv5_authdata **l) {
    size_t n = 0;
    while (l && l[n])
        n++;
    return n;
}

}  // namespace

TEST(Authdata, FindSearchesNestedContainersUpToEightLevels) {
    struct Case {
        int depth;
        // Eight levels is the last depth that is searched: the eighth container is opened from the
        // list at depth 8, while the ninth sits in the list at depth 9 and stays closed.
        size_t want;
    } cases[] = {{0, 1}, {1, 1}, {3, 1}, {8, 1}, {9, 0}};
    for (const auto &c : cases) {
        riv5_authdata **tkt = wrapped(list({mk(RIV5_AUTHDATA_FX_ARMOR, "armor")}), c.depth);
        riv5_authdata **found = nullptr;
        ASSERT_EQ(riv5_find_authdata(nullptr, tkt, nullptr, RIV5_AUTHDATA_FX_ARMOR, &found), 0);
        EXPECT_EQ(count(found), c.want) << c.depth;
        // With no match found is null, so the contents may be looked at only when one is expected.
        if (c.want) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(found[0]->contents), found[0]->length), "armor");
        }
        riv5_free_authdata(nullptr, found);
        riv5_free_authdata(nullptr, tkt);
    }
    // Both lists are searched; an undecodable container is skipped.
    riv5_authdata **tkt = list({mk(RIV5_AUTHDATA_IF_RELEVANT, "junk"), mk(512, "a")});
    riv5_authdata **ap = list({mk(512, "b")});
    riv5_authdata **found = nullptr;
    // "junk" does not decode as a list, yet the search goes on to the element after it. One match
    // from each list gives 2.
    ASSERT_EQ(riv5_find_authdata(nullptr, tkt, ap, 512, &found), 0);
    EXPECT_EQ(count(found), 2u);
    riv5_free_authdata(nullptr, found);
    // No element has type 71: the call still returns 0, and found is reset to null.
    ASSERT_EQ(riv5_find_authdata(nullptr, tkt, ap, 71, &found), 0);
    EXPECT_EQ(found, nullptr);
    riv5_free_authdata(nullptr, tkt);
    riv5_free_authdata(nullptr, ap);
}

TEST(Authdata, ContainersAndContaineeTypes) {
    riv5_authdata **inner = list({mk(128, "pac"), mk(512, "sp")});
    riv5_authdata **c = nullptr;
    ASSERT_EQ(riv5_encode_authdata_container(nullptr, RIV5_AUTHDATA_IF_RELEVANT, inner, &c), 0);
    unsigned int n = 0;
    riv5_authdatatype *types = nullptr;
    // The types come back in the order in which the elements were encoded.
    ASSERT_EQ(riv5int_get_authdata_containee_types(nullptr, c[0], &n, &types), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(types[0], 128);
    EXPECT_EQ(types[1], 512);
    free(types);
    riv5_authdata **back = nullptr;
    // The container is AD-IF-RELEVANT, so asking for the other container type must fail even
    // though its contents would decode.
    EXPECT_EQ(riv5_decode_authdata_container(nullptr, RIV5_AUTHDATA_MANDATORY_FOR_KDC, c[0], &back), EINVAL);
    ASSERT_EQ(riv5_decode_authdata_container(nullptr, RIV5_AUTHDATA_IF_RELEVANT, c[0], &back), 0);
    EXPECT_EQ(count(back), 2u);
    riv5_authdata **merged = nullptr;
    ASSERT_EQ(riv5_merge_authdata(nullptr, inner, back, &merged), 0);
    EXPECT_EQ(count(merged), 4u);
    // The merged list holds copies, so it and both of its sources are freed separately.
    riv5_free_authdata(nullptr, merged);
    riv5_free_authdata(nullptr, back);
    riv5_free_authdata(nullptr, c);
    riv5_free_authdata(nullptr, inner);
}

TEST(Authdata, KdcIssuedElements) {
    riv5_keyblock key{}, other{};
    ASSERT_EQ(riv5_c_make_random_key(nullptr, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &key), 0);
    // A second key of the same encryption type, so that the failing check below differs from the
    // good one in the key alone.
    ASSERT_EQ(riv5_c_make_random_key(nullptr, ENCTYPE_AES256_CTS_HMAC_SHA1_96, &other), 0);
    riv5_authdata **elements = list({mk(128, "pac")});
    riv5_authdata **ki = nullptr;
    ASSERT_EQ(riv5_make_authdata_kdc_issued(nullptr, &key, nullptr, elements, &ki), 0);
    EXPECT_EQ(ki[0]->ad_type, RIV5_AUTHDATA_KDC_ISSUED);
    riv5_principal issuer = nullptr;
    riv5_authdata **got = nullptr;
    ASSERT_EQ(riv5_verify_authdata_kdc_issued(nullptr, &key, ki[0], &issuer, &got), 0);
    EXPECT_EQ(count(got), 1u);
    // The element was made without an issuer, so success leaves issuer null; callers cannot take a
    // non-null issuer for granted.
    EXPECT_EQ(issuer, nullptr);
    riv5_free_authdata(nullptr, got);
    // got was freed just above, but the call resets both outputs before it does any checks, so no
    // stale pointer is left after the failure.
    EXPECT_EQ(riv5_verify_authdata_kdc_issued(nullptr, &other, ki[0], &issuer, &got),
              RIV5KRB_AP_ERR_BAD_INTEGRITY);
    riv5_free_authdata(nullptr, ki);
    riv5_free_authdata(nullptr, elements);
    riv5_free_keyblock_contents(nullptr, &key);
    riv5_free_keyblock_contents(nullptr, &other);
}
