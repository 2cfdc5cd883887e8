// The token framing and reporting helpers of the GSS-API samples: a flags byte, a 4-byte
// big-endian length and the token (or, in the legacy form, the length and the token only).
#ifndef GSS_SAMPLE_GSS_MISC_H
#define GSS_SAMPLE_GSS_MISC_H

#include <stdio.h>
#include <sys/types.h>

#include <gssapi/gssapi.h>

constexpr int TOKFLAG_NOOP = 0x01;
constexpr int TOKFLAG_CONTEXT = 0x02;
constexpr int TOKFLAG_DATA = 0x04;
constexpr int TOKFLAG_MIC = 0x08;
constexpr int TOKFLAG_CONTEXT_FOLLOWS = 0x10;
constexpr int TOKFLAG_WRAPPED = 0x20;
constexpr int TOKFLAG_ENCRYPTED = 0x40;
constexpr int TOKFLAG_WANT_MIC = 0x80;

// Where the helpers write; none: they write nothing.
extern FILE *display_file;

ssize_t write_all(int fd, const unsigned char *buf, size_t len);
ssize_t read_all(int fd, unsigned char *buf, size_t len);
// 0 or -1. Flags 0 send the legacy form.
int send_token(int s, int flags, gss_buffer_t tok);
// 0 with the flags and a token whose value is a new allocation of at least one byte (free()),
// or -1.
int recv_token(int s, int *flags, gss_buffer_t tok);
void display_status(const char *msg, OM_uint32 maj_stat, OM_uint32 min_stat);
void display_ctx_flags(OM_uint32 flags);
void print_token(gss_buffer_t tok);

#endif  // GSS_SAMPLE_GSS_MISC_H
