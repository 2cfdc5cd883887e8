/*
 * riv5/ap.h: authentication contexts, the AP exchange, KRB-SAFE, KRB-PRIV, KRB-CRED and
 * KRB-ERROR making and reading, message framing on streams, sendauth and recvauth.
 */
#ifndef RIV5_AP_H
#define RIV5_AP_H

#include <riv5/codec.h>
#include <riv5/types.h>
#include <riv5/ccache.h>
#include <riv5/keytab.h>
#include <riv5/rcache.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* Authentication-context flags. */
#define RIV5_AUTH_CONTEXT_DO_TIME 0x00000001
#define RIV5_AUTH_CONTEXT_RET_TIME 0x00000002
/* The DO_ and RET_ bits are independent. The propagation fuzzer sets this one alone and passes
   nullptr for the replay data. */
#define RIV5_AUTH_CONTEXT_DO_SEQUENCE 0x00000004
#define RIV5_AUTH_CONTEXT_RET_SEQUENCE 0x00000008
/* The values skip 0x10. Flags combine by OR: DO_TIME, DO_SEQUENCE and USE_SUBKEY together make
   0x25. */
#define RIV5_AUTH_CONTEXT_USE_SUBKEY 0x00000020

/* riv5_auth_con_genaddrs flags. */
#define RIV5_AUTH_CONTEXT_GENERATE_LOCAL_ADDR 0x00000001
/* These values overlap the context flags above: 0x4 is DO_SEQUENCE to riv5_auth_con_setflags but
   GENERATE_LOCAL_FULL_ADDR to riv5_auth_con_genaddrs. Both parameters are plain integers, so the
   compiler will not catch a mix-up. */
#define RIV5_AUTH_CONTEXT_GENERATE_REMOTE_ADDR 0x00000002
#define RIV5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR 0x00000004
/* Local and remote bits can be joined in one call, for example 0x4 | 0x8 = 0xC for both full
   addresses. */
#define RIV5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR 0x00000008

/* sendauth. */
#define RIV5_SENDAUTH_VERSION "RIV5_SENDAUTH_V1.0"
#define RIV5_RECVAUTH_SKIP_VERSION 0x0001

/* The structure is only declared here, so callers hold a handle and reach its state through the
   functions below. Copying the handle does not copy the context. */
typedef struct _riv5_auth_context *riv5_auth_context;

/* The function type taken by riv5_auth_con_set_checksum_func. It hands its checksum back through
   cksum_out and reports failure with a non-zero return. */
typedef riv5_error_code (*riv5_mk_req_checksum_func)(riv5_context, riv5_auth_context,
                                                     void *data, riv5_checksum **cksum_out);

/* ---- Authentication context ------------------------------------------------------------- */

riv5_error_code riv5_auth_con_init(riv5_context ctx, riv5_auth_context *ac);
/* The handle is passed by value, so the caller's variable still holds the old pointer afterwards
   and must not be used again. */
riv5_error_code riv5_auth_con_free(riv5_context ctx, riv5_auth_context ac);
/* Set the flags before making or reading the messages they should govern; the propagation fuzzer
   does so straight after riv5_auth_con_init. */
riv5_error_code riv5_auth_con_setflags(riv5_context ctx, riv5_auth_context ac, riv5_int32 flags);
riv5_error_code riv5_auth_con_getflags(riv5_context ctx, riv5_auth_context ac,
                                       riv5_int32 *flags);
/* Local comes first, then remote. The two ends see them swapped: one side's local address is the
   other side's remote. */
riv5_error_code riv5_auth_con_setaddrs(riv5_context ctx, riv5_auth_context ac,
                                       riv5_address *local, riv5_address *remote);
riv5_error_code riv5_auth_con_getaddrs(riv5_context ctx, riv5_auth_context ac,
                                       riv5_address **local, riv5_address **remote);
/* Ports travel as riv5_address values, not as integers. */
riv5_error_code riv5_auth_con_setports(riv5_context ctx, riv5_auth_context ac,
                                       riv5_address *local_port, riv5_address *remote_port);
/* flags takes the GENERATE_ values, not the context flags. */
riv5_error_code riv5_auth_con_genaddrs(riv5_context ctx, riv5_auth_context ac, int fd,
                                       int flags);
/* Gives the context a key without an AP exchange. The propagation fuzzer relies on this to read
   KRB-SAFE and KRB-PRIV messages with a fixed key. */
riv5_error_code riv5_auth_con_setuseruserkey(riv5_context ctx, riv5_auth_context ac,
                                             riv5_keyblock *key);
riv5_error_code riv5_auth_con_getkey(riv5_context ctx, riv5_auth_context ac,
                                     riv5_keyblock **key);
/* Subkeys are kept per direction, so the key one side sends with is the one its peer receives
   with. */
riv5_error_code riv5_auth_con_getsendsubkey(riv5_context ctx, riv5_auth_context ac,
                                            riv5_keyblock **key);
riv5_error_code riv5_auth_con_getrecvsubkey(riv5_context ctx, riv5_auth_context ac,
                                            riv5_keyblock **key);
riv5_error_code riv5_auth_con_setsendsubkey(riv5_context ctx, riv5_auth_context ac,
                                            riv5_keyblock *key);
riv5_error_code riv5_auth_con_setrecvsubkey(riv5_context ctx, riv5_auth_context ac,
                                            riv5_keyblock *key);
/* Kerberos sequence numbers are unsigned 32-bit values but come back here as signed: 0xFFFFFFFF
   reads as -1. Compare them as unsigned when order matters. */
riv5_error_code riv5_auth_con_getlocalseqnumber(riv5_context ctx, riv5_auth_context ac,
                                                riv5_int32 *seq);
riv5_error_code riv5_auth_con_getremoteseqnumber(riv5_context ctx, riv5_auth_context ac,
                                                 riv5_int32 *seq);
riv5_error_code riv5_auth_con_getauthenticator(riv5_context ctx, riv5_auth_context ac,
                                               riv5_authenticator **authent);
/* The propagation fuzzer calls this before riv5_rd_priv but not before riv5_rd_safe, since
   KRB-SAFE is not encrypted and has no cipher state to chain. */
riv5_error_code riv5_auth_con_initivector(riv5_context ctx, riv5_auth_context ac);
riv5_error_code riv5_auth_con_setrcache(riv5_context ctx, riv5_auth_context ac, riv5_rcache rc);
riv5_error_code riv5_auth_con_getrcache(riv5_context ctx, riv5_auth_context ac,
                                        riv5_rcache *rc);
/* data is the pointer handed to func as its data argument, so what it points to must stay valid
   for as long as func can be called. */
riv5_error_code riv5_auth_con_set_checksum_func(riv5_context ctx, riv5_auth_context ac,
                                                riv5_mk_req_checksum_func func, void *data);

/* ---- AP exchange ------------------------------------------------------------------------ */

riv5_error_code riv5_mk_req_extended(riv5_context ctx, riv5_auth_context *ac,
                                     riv5_flags ap_req_options, riv5_data *in_data,
                                     riv5_creds *in_creds, riv5_data *outbuf);
/* An AP-REQ for service@hostname with the cache's credentials (TGS when not cached). */
riv5_error_code riv5_mk_req(riv5_context ctx, riv5_auth_context *ac, riv5_flags ap_req_options,
                            const char *service, const char *hostname, riv5_data *in_data,
                            riv5_ccache ccache, riv5_data *outbuf);
riv5_error_code riv5_rd_req(riv5_context ctx, riv5_auth_context *ac, const riv5_data *inbuf,
                            riv5_const_principal server, riv5_keytab keytab,
                            riv5_flags *ap_req_options, riv5_ticket **ticket);
/* Does the job of riv5_rd_req for a caller that has already decoded the AP-REQ; the other
   arguments match. */
riv5_error_code riv5_rd_req_decoded(riv5_context ctx, riv5_auth_context *ac,
                                    const riv5_ap_req *req, riv5_const_principal server,
                                    riv5_keytab keytab, riv5_flags *ap_req_options,
                                    riv5_ticket **ticket);
/* The KDC's TGS-REQ header: authenticator key usage 7; start-time and INVALID checks left to
 * the caller. */
riv5_error_code riv5_rd_req_decoded_anyflag(riv5_context ctx, riv5_auth_context *ac,
                                            const riv5_ap_req *req, riv5_const_principal server,
                                            riv5_keytab keytab, riv5_flags *ap_req_options,
                                            riv5_ticket **ticket);
/* Takes an existing context, because an AP-REP echoes the time from the authenticator of the
   AP-REQ it answers. Read the request into the same context first. */
riv5_error_code riv5_mk_rep(riv5_context ctx, riv5_auth_context ac, riv5_data *outbuf);
/* Must be given the context that made the AP-REQ, since the reply is tied to that request's
   authenticator. */
riv5_error_code riv5_rd_rep(riv5_context ctx, riv5_auth_context ac, const riv5_data *inbuf,
                            riv5_ap_rep_enc_part **repl);
/* Decrypts a ticket with the keytab entry of its server, kvno and enctype. */
riv5_error_code riv5_server_decrypt_ticket_keytab(riv5_context ctx, riv5_keytab kt,
                                                  riv5_ticket *ticket);

/* ---- KRB-SAFE, KRB-PRIV, KRB-CRED, KRB-ERROR ------------------------------------------- */

riv5_error_code riv5_mk_safe(riv5_context ctx, riv5_auth_context ac, const riv5_data *userdata,
                             riv5_data *outbuf, riv5_replay_data *outdata);
/* KRB-SAFE protects its data with a keyed checksum but leaves it readable on the wire. After
   success, release userdata_out with riv5_free_data_contents. */
riv5_error_code riv5_rd_safe(riv5_context ctx, riv5_auth_context ac, const riv5_data *inbuf,
                             riv5_data *userdata_out, riv5_replay_data *data_out);
riv5_error_code riv5_mk_priv(riv5_context ctx, riv5_auth_context ac, const riv5_data *userdata,
                             riv5_data *outbuf, riv5_replay_data *outdata);
/* KRB-PRIV encrypts its data, so the context needs the matching key before this call. Output is
   released as for riv5_rd_safe. */
riv5_error_code riv5_rd_priv(riv5_context ctx, riv5_auth_context ac, const riv5_data *inbuf,
                             riv5_data *userdata_out, riv5_replay_data *data_out);
/* No count is passed, so the creds array has to end with a null pointer. */
riv5_error_code riv5_mk_ncred(riv5_context ctx, riv5_auth_context ac, riv5_creds **creds,
                              riv5_data **der_out, riv5_replay_data *rdata_out);
riv5_error_code riv5_mk_1cred(riv5_context ctx, riv5_auth_context ac, riv5_creds *creds,
                              riv5_data **der_out, riv5_replay_data *rdata_out);
/* creds_out receives a list of credentials, to be released with riv5_free_tgt_creds. */
riv5_error_code riv5_rd_cred(riv5_context ctx, riv5_auth_context ac, riv5_data *creddata,
                             riv5_creds ***creds_out, riv5_replay_data *rdata_out);
void riv5_free_tgt_creds(riv5_context ctx, riv5_creds **creds);
/* Neither error function takes an authentication context: a KRB-ERROR can be made and read before
   any key is shared. */
riv5_error_code riv5_mk_error(riv5_context ctx, const riv5_error *dec_err, riv5_data *enc_err);
/* After success the caller owns *dec_error and frees it with riv5_free_error. */
riv5_error_code riv5_rd_error(riv5_context ctx, const riv5_data *enc_errbuf,
                              riv5_error **dec_error);

/* ---- Streams, sendauth, recvauth -------------------------------------------------------- */

riv5_error_code riv5_write_message(riv5_context ctx, riv5_pointer fdp, const riv5_data *outbuf);
/* fdp is a riv5_pointer, whereas riv5_net_read and riv5_net_write take the descriptor itself as an
   int. */
riv5_error_code riv5_read_message(riv5_context ctx, riv5_pointer fdp, riv5_data *inbuf);
/* Returns an int rather than a riv5_error_code, so the usual test for zero as success does not
   apply here or to riv5_net_write. */
int riv5_net_read(riv5_context ctx, int fd, char *buf, int len);
int riv5_net_write(riv5_context ctx, int fd, const char *buf, int len);
/* The client side of the sendauth exchange. */
riv5_error_code riv5_sendauth(riv5_context ctx, riv5_auth_context *ac, riv5_pointer fdp,
                              const char *appl_version, riv5_principal client,
                              riv5_principal server, riv5_flags ap_req_options,
                              riv5_data *in_data, riv5_creds *in_creds, riv5_ccache ccache,
                              riv5_error **error, riv5_ap_rep_enc_part **rep_result,
                              riv5_creds **out_creds);
/* The server side of riv5_sendauth. Both ends must pass the same appl_version, because the
   exchange compares the strings before authentication. */
riv5_error_code riv5_recvauth(riv5_context ctx, riv5_auth_context *ac, riv5_pointer fdp,
                              const char *appl_version, riv5_principal server, riv5_int32 flags,
                              riv5_keytab keytab, riv5_ticket **ticket);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_AP_H */
