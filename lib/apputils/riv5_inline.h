/*
 * Small inline helpers shared by the programs of the suite: byte-order loads and stores that need
 * no alignment, views of socket addresses, frees that zero memory first, a zeroing allocation, and
 * constructors and comparisons of counted byte strings and authorization-data elements.
 *
 * Everything here is stateless and reports failure only through its result.
 */
#ifndef RIV5_APPUTILS_INLINE_H
#define RIV5_APPUTILS_INLINE_H

#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <riv5/types.h>
#include <riv5int/support.h>

#ifndef RIV5_INLINE_DATA_MAGIC
#define RIV5_INLINE_DATA_MAGIC ((riv5_magic)0x970EA702)
#endif

/* Byte-order stores: write exactly W/8 bytes at p, whatever its alignment. */
static inline void store_16_be(unsigned int val, void *vp)
{
    unsigned char *p = (unsigned char *)vp;
    p[0] = (unsigned char)((val >> 8) & 0xff);
    p[1] = (unsigned char)(val & 0xff);
}

static inline void store_32_be(unsigned int val, void *vp)
{
    unsigned char *p = (unsigned char *)vp;
    p[0] = (unsigned char)((val >> 24) & 0xff);
    p[1] = (unsigned char)((val >> 16) & 0xff);
    p[2] = (unsigned char)((val >> 8) & 0xff);
    p[3] = (unsigned char)(val & 0xff);
}

static inline void store_64_be(uint64_t val, void *vp)
{
    unsigned char *p = (unsigned char *)vp;
    store_32_be((unsigned int)(val >> 32), p);
    store_32_be((unsigned int)(val & 0xffffffffU), p + 4);
}

static inline void store_16_le(unsigned int val, void *vp)
{
    unsigned char *p = (unsigned char *)vp;
    p[0] = (unsigned char)(val & 0xff);
    p[1] = (unsigned char)((val >> 8) & 0xff);
}

static inline void store_32_le(unsigned int val, void *vp)
{
    unsigned char *p = (unsigned char *)vp;
    p[0] = (unsigned char)(val & 0xff);
    p[1] = (unsigned char)((val >> 8) & 0xff);
    p[2] = (unsigned char)((val >> 16) & 0xff);
    p[3] = (unsigned char)((val >> 24) & 0xff);
}

static inline void store_64_le(uint64_t val, void *vp)
{
    unsigned char *p = (unsigned char *)vp;
    store_32_le((unsigned int)(val & 0xffffffffU), p);
    store_32_le((unsigned int)(val >> 32), p + 4);
}

static inline void store_16_n(unsigned int val, void *vp)
{
    uint16_t n = (uint16_t)val;
    memcpy(vp, &n, 2);
}

static inline void store_32_n(unsigned int val, void *vp)
{
    uint32_t n = (uint32_t)val;
    memcpy(vp, &n, 4);
}

static inline void store_64_n(uint64_t val, void *vp)
{
    memcpy(vp, &val, 8);
}

/* Byte-order loads: read exactly W/8 bytes at p, whatever its alignment. */
static inline unsigned short load_16_be(const void *cvp)
{
    const unsigned char *p = (const unsigned char *)cvp;
    return (unsigned short)((p[0] << 8) | p[1]);
}

static inline unsigned int load_32_be(const void *cvp)
{
    const unsigned char *p = (const unsigned char *)cvp;
    return ((unsigned int)p[0] << 24) | ((unsigned int)p[1] << 16) | ((unsigned int)p[2] << 8) |
           (unsigned int)p[3];
}

static inline uint64_t load_64_be(const void *cvp)
{
    const unsigned char *p = (const unsigned char *)cvp;
    return ((uint64_t)load_32_be(p) << 32) | load_32_be(p + 4);
}

static inline unsigned short load_16_le(const void *cvp)
{
    const unsigned char *p = (const unsigned char *)cvp;
    return (unsigned short)(p[0] | (p[1] << 8));
}

static inline unsigned int load_32_le(const void *cvp)
{
    const unsigned char *p = (const unsigned char *)cvp;
    return (unsigned int)p[0] | ((unsigned int)p[1] << 8) | ((unsigned int)p[2] << 16) |
           ((unsigned int)p[3] << 24);
}

static inline uint64_t load_64_le(const void *cvp)
{
    const unsigned char *p = (const unsigned char *)cvp;
    return ((uint64_t)load_32_le(p + 4) << 32) | load_32_le(p);
}

static inline unsigned short load_16_n(const void *p)
{
    uint16_t n;
    memcpy(&n, p, 2);
    return n;
}

static inline unsigned int load_32_n(const void *p)
{
    uint32_t n;
    memcpy(&n, p, 4);
    return n;
}

static inline uint64_t load_64_n(const void *p)
{
    uint64_t n;
    memcpy(&n, p, 8);
    return n;
}

/* 64-bit host order to big-endian order and back. */
static inline uint64_t k5_htonll(uint64_t val)
{
    unsigned char b[8];
    store_64_be(val, b);
    return load_64_n(b);
}

static inline uint64_t k5_ntohll(uint64_t val)
{
    unsigned char b[8];
    store_64_n(val, b);
    return load_64_be(b);
}

/* Views of socket addresses: the same memory seen as another form; no check, no copy. */
static inline struct sockaddr_in *sa2sin(struct sockaddr *sa)
{
    return (struct sockaddr_in *)(void *)sa;
}

static inline struct sockaddr_in6 *sa2sin6(struct sockaddr *sa)
{
    return (struct sockaddr_in6 *)(void *)sa;
}

static inline struct sockaddr *ss2sa(struct sockaddr_storage *ss)
{
    return (struct sockaddr *)(void *)ss;
}

static inline struct sockaddr_in *ss2sin(struct sockaddr_storage *ss)
{
    return (struct sockaddr_in *)(void *)ss;
}

static inline struct sockaddr_in6 *ss2sin6(struct sockaddr_storage *ss)
{
    return (struct sockaddr_in6 *)(void *)ss;
}

/* Frees that zero first, with a zeroing the compiler may not remove. */
static inline void zapfree(void *ptr, size_t len)
{
    if (ptr != NULL) {
        riv5int_zap(ptr, len);
        free(ptr);
    }
}

static inline void zapfreestr(void *str)
{
    if (str != NULL) {
        riv5int_zap(str, strlen((char *)str));
        free(str);
    }
}

/* A zero-filled block of len bytes (one byte when len is 0); *code gets 0 or ENOMEM. */
static inline void *k5alloc(size_t len, riv5_error_code *code)
{
    void *ptr = calloc(len ? len : 1, 1);
    *code = (ptr == NULL) ? ENOMEM : 0;
    return ptr;
}

/* Counted byte strings. */
static inline riv5_data make_data(void *data, unsigned int len)
{
    riv5_data d;
    d.magic = RIV5_INLINE_DATA_MAGIC;
    d.data = (char *)data;
    d.length = len;
    return d;
}

static inline riv5_data empty_data(void)
{
    return make_data(NULL, 0);
}

static inline riv5_data string2data(char *str)
{
    return make_data(str, (unsigned int)strlen(str));
}

static inline riv5_error_code alloc_data(riv5_data *data, unsigned int len)
{
    riv5_error_code ret;
    char *ptr = (char *)k5alloc(len, &ret);
    if (ptr == NULL)
        return ret;
    data->magic = RIV5_INLINE_DATA_MAGIC;
    data->data = ptr;
    data->length = len;
    return 0;
}

static inline int data_eq(riv5_data d1, riv5_data d2)
{
    return d1.length == d2.length && (d1.length == 0 || memcmp(d1.data, d2.data, d1.length) == 0);
}

static inline int data_eq_string(riv5_data d, const char *s)
{
    size_t n = strlen(s);
    return d.length == n && (n == 0 || memcmp(d.data, s, n) == 0);
}

static inline int authdata_eq(riv5_authdata a1, riv5_authdata a2)
{
    return a1.ad_type == a2.ad_type && a1.length == a2.length &&
           (a1.length == 0 || memcmp(a1.contents, a2.contents, a1.length) == 0);
}

#endif /* RIV5_APPUTILS_INLINE_H */
