// Keyblock, checksum, enc-data and cipher-state helpers. Every free zeroes the bytes first.
#include "api.h"

using namespace riv5c;

extern "C" {

// Creates, copies and releases the heap-backed structures that C callers pass around. Structures
// and their byte buffers are separate malloc blocks, so the contents functions manage the buffer
// alone and the others manage the outer structure too. Freeing relies on the stored length to know
// how much to zero, so callers must not change it in between. A cipher state starts as zero bytes
// and is released with riv5_c_free_state.
riv5_error_code riv5_init_keyblock(riv5_context, riv5_enctype enctype, size_t length,
                                   riv5_keyblock **out) {
    if (out == nullptr)
        return EINVAL;
    // Length 0 means the enctype's standard key length. A nonzero length is taken as given and the
    // enctype is not looked up, so keys of unimplemented enctypes can be held as well.
    if (length == 0) {
        const EncInfo *et = impl_enctype(enctype);
        if (et == nullptr)
            return RIV5_BAD_ENCTYPE;
        length = et->keylength;
    }
    // The keyblock's length field is an unsigned int, so a larger size_t would be cut off when
    // stored.
    if (length > UINT32_MAX)
        return EINVAL;
    auto *k = static_cast<riv5_keyblock *>(std::calloc(1, sizeof(riv5_keyblock)));
    if (k == nullptr)
        return ENOMEM;
    // Zeroed memory, which the caller then fills with the key.
    k->contents = static_cast<riv5_octet *>(std::calloc(1, length));
    if (k->contents == nullptr) {
        std::free(k);
        return ENOMEM;
    }
    k->magic = RV5M_KEYBLOCK;
    k->enctype = enctype;
    k->length = unsigned(length);
    *out = k;
    return 0;
}

riv5_error_code riv5_copy_keyblock_contents(riv5_context, const riv5_keyblock *from, riv5_keyblock *to) {
    if (from == nullptr || to == nullptr || (from->length != 0 && from->contents == nullptr))
        return EINVAL;
    // The copy succeeds before to is changed, so ENOMEM leaves it intact. Whatever to->contents
    // pointed at before is replaced without being freed, so release it first.
    uint8_t *c = nullptr;
    if (!dup_bytes(key_bv(from), &c))
        return ENOMEM;
    to->magic = RV5M_KEYBLOCK;
    to->enctype = from->enctype;
    to->length = c != nullptr ? from->length : 0;
    to->contents = c;
    return 0;
}

riv5_error_code riv5_copy_keyblock(riv5_context ctx, const riv5_keyblock *from, riv5_keyblock **to) {
    if (from == nullptr || to == nullptr)
        return EINVAL;
    auto *k = static_cast<riv5_keyblock *>(std::calloc(1, sizeof(riv5_keyblock)));
    if (k == nullptr)
        return ENOMEM;
    // k comes zeroed from calloc and stays so on failure, which is why freeing the outer structure
    // is enough.
    riv5_error_code ret = riv5_copy_keyblock_contents(ctx, from, k);
    if (ret != 0) {
        std::free(k);
        return ret;
    }
    *to = k;
    return 0;
}

void riv5_free_keyblock_contents(riv5_context, riv5_keyblock *k) {
    if (k == nullptr)
        return;
    zap_free(k->contents, k->length);
    // Clearing pointer and length makes a second call harmless and keeps the emptied structure
    // usable.
    k->contents = nullptr;
    k->length = 0;
}

void riv5_free_keyblock(riv5_context ctx, riv5_keyblock *k) {
    if (k == nullptr)
        return;
    // The contents must go first, since their pointer lives in the structure freed next.
    riv5_free_keyblock_contents(ctx, k);
    std::free(k);
}

riv5_error_code riv5_copy_checksum(riv5_context, const riv5_checksum *from, riv5_checksum **to) {
    if (from == nullptr || to == nullptr || (from->length != 0 && from->contents == nullptr))
        return EINVAL;
    auto *c = static_cast<riv5_checksum *>(std::calloc(1, sizeof(riv5_checksum)));
    if (c == nullptr)
        return ENOMEM;
    uint8_t *bytes = nullptr;
    // An empty checksum copies to a null contents pointer with length 0, which dup_bytes reports
    // as success.
    if (!dup_bytes(from->length != 0 ? BV(from->contents, from->length) : BV(), &bytes)) {
        std::free(c);
        return ENOMEM;
    }
    c->magic = RV5M_CHECKSUM;
    c->checksum_type = from->checksum_type;
    c->length = bytes != nullptr ? from->length : 0;
    c->contents = bytes;
    *to = c;
    return 0;
}

void riv5_free_checksum_contents(riv5_context, riv5_checksum *c) {
    if (c == nullptr)
        return;
    zap_free(c->contents, c->length);
    c->contents = nullptr;
    c->length = 0;
}

void riv5_free_checksum(riv5_context ctx, riv5_checksum *c) {
    if (c == nullptr)
        return;
    riv5_free_checksum_contents(ctx, c);
    std::free(c);
}

void riv5_free_enc_data_contents(riv5_context, riv5_enc_data *e) {
    if (e == nullptr)
        return;
    // Zeroes ciphertext.length bytes, which after encryption into a larger buffer is the part in
    // use.
    zap_free(e->ciphertext.data, e->ciphertext.length);
    e->ciphertext.data = nullptr;
    e->ciphertext.length = 0;
}

riv5_error_code riv5_c_init_state(riv5_context, const riv5_keyblock *key, riv5_keyusage,
                                  riv5_data *state) {
    if (key == nullptr || state == nullptr)
        return EINVAL;
    const EncInfo *et = impl_enctype(key->enctype);
    if (et == nullptr)
        return RIV5_BAD_ENCTYPE;
    // Set to empty first, so that after ENOMEM, or for an enctype without state, the caller can
    // still pass it to riv5_c_free_state.
    state->magic = RV5M_DATA;
    state->length = 0;
    state->data = nullptr;
    if (et->state_len == 0)
        return 0;
    // A zeroed state has the same effect as a null one on the first message, since the AES-SHA2
    // profile starts from a zero vector. Later messages then chain through it.
    state->data = static_cast<char *>(std::calloc(1, et->state_len));
    if (state->data == nullptr)
        return ENOMEM;
    state->length = unsigned(et->state_len);
    return 0;
}

riv5_error_code riv5_c_free_state(riv5_context, const riv5_keyblock *, riv5_data *state) {
    // A null state is accepted and counts as already freed.
    if (state == nullptr)
        return 0;
    zap_free(state->data, state->length);
    state->data = nullptr;
    state->length = 0;
    return 0;
}

} // extern "C"
