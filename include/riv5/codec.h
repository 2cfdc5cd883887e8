/*
 * riv5/codec.h: the protocol message records and their DER encoders, decoders and free routines.
 *
 * Encoders: encode_riv5_<name>(const record *, riv5_data **code) make a new riv5_data holding the
 * DER bytes (free with riv5_free_data). Decoders: decode_riv5_<name>(const riv5_data *code,
 * record **rep) make a new record (free with the record's free routine). Every byte string a
 * decoder allocates is followed by one NUL byte that is not counted in its length. Records are
 * plain C, allocated with malloc, and keep no pointer to any context.
 */
#ifndef RIV5_CODEC_H
#define RIV5_CODEC_H

#include <riv5/crypto.h>
#include <riv5/types.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ---- Constants -------------------------------------------------------------------------- */

/* Application tags of the parts that are not messages. */
#define RIV5_APP_TICKET 1
#define RIV5_APP_AUTHENTICATOR 2
#define RIV5_APP_ENC_TKT_PART 3
#define RIV5_APP_ENC_AS_REP_PART 25
#define RIV5_APP_ENC_TGS_REP_PART 26
#define RIV5_APP_ENC_AP_REP_PART 27
#define RIV5_APP_ENC_PRIV_PART 28
#define RIV5_APP_ENC_CRED_PART 29

/* Key usages are those of riv5/crypto.h. */

/* FAST (RFC 6113). FastOptions bits count from the most significant bit; bits 0-15 are
 * critical. */
#define RIV5_FAST_ARMOR_AP_REQUEST 1
#define RIV5_FAST_OPT_RESERVED 0x80000000
#define RIV5_FAST_OPT_HIDE_CLIENT_NAMES 0x40000000
#define RIV5_FAST_OPT_KDC_FOLLOW_REFERRALS 0x00008000
#define RIV5_FAST_CRITICAL_MASK 0xFFFF0000

/* S4UUserID options. */
#define RIV5_S4U_OPTS_CHECK_LOGON_HOURS 0x40000000
#define RIV5_S4U_OPTS_USE_REPLY_KEY_USAGE 0x20000000

/* An etype-info entry without a salt. */
#define RIV5_ETYPE_NO_SALT ((unsigned int)-1)

/* Password change (RFC 3244). */
#define RIV5_CHPW_VERSION_CHANGE 1
#define RIV5_CHPW_VERSION_SET 0xff80
#define RIV5_CHPW_RESULT_SUCCESS 0
#define RIV5_CHPW_RESULT_MALFORMED 1
#define RIV5_CHPW_RESULT_HARDERROR 2
#define RIV5_CHPW_RESULT_AUTHERROR 3
#define RIV5_CHPW_RESULT_SOFTERROR 4
#define RIV5_CHPW_RESULT_ACCESSDENIED 5
#define RIV5_CHPW_RESULT_BAD_VERSION 6
#define RIV5_CHPW_RESULT_INITIAL_FLAG_NEEDED 7
#define RIV5_CHPW_PORT 464
#define RIV5_CHANGEPW_SERVICE "regctl/changepw"

/* Message-type tests on the first octet (primitive or constructed form). */
#define RIV5INT_IS_APP_MSG(d, tag)                                                            \
    ((d)->length > 0 && ((unsigned char)(d)->data[0] & ~0x20) == (0x40 | (tag)))
#define riv5_is_as_req(d) RIV5INT_IS_APP_MSG(d, 10)
#define riv5_is_as_rep(d) RIV5INT_IS_APP_MSG(d, 11)
#define riv5_is_tgs_req(d) RIV5INT_IS_APP_MSG(d, 12)
#define riv5_is_tgs_rep(d) RIV5INT_IS_APP_MSG(d, 13)
#define riv5_is_ap_req(d) RIV5INT_IS_APP_MSG(d, 14)
#define riv5_is_ap_rep(d) RIV5INT_IS_APP_MSG(d, 15)
#define riv5_is_krb_safe(d) RIV5INT_IS_APP_MSG(d, 20)
#define riv5_is_krb_priv(d) RIV5INT_IS_APP_MSG(d, 21)
#define riv5_is_krb_cred(d) RIV5INT_IS_APP_MSG(d, 22)
#define riv5_is_krb_error(d) RIV5INT_IS_APP_MSG(d, 30)

/* ---- Message records -------------------------------------------------------------------- */

/* times.starttime and times.renew_till 0 = absent. */
typedef struct _riv5_enc_tkt_part {
    riv5_magic magic;
    riv5_flags flags;
    riv5_keyblock *session;
    riv5_principal client;
    riv5_transited transited;
    riv5_ticket_times times;
    riv5_address **caddrs;
    riv5_authdata **authorization_data;
} riv5_enc_tkt_part;

/* enc_part2 is null until the ticket is decrypted. */
typedef struct _riv5_ticket {
    riv5_magic magic;
    riv5_principal server;
    riv5_enc_data enc_part;
    riv5_enc_tkt_part *enc_part2;
} riv5_ticket;

typedef struct _riv5_kdc_req {
    riv5_magic magic;
    riv5_msgtype msg_type;     /* 10 or 12; 0 for the body of a KrbFastReq */
    riv5_pa_data **padata;
    riv5_flags kdc_options;
    riv5_principal client;     /* null when cname is absent */
    riv5_principal server;     /* holds the body realm; 0 components when sname is absent */
    riv5_timestamp from, till, rtime; /* from and rtime 0 = absent */
    riv5_int32 nonce;
    int nktypes;
    riv5_enctype *ktype;
    riv5_address **addresses;
    riv5_enc_data authorization_data; /* ciphertext.length 0 = absent */
    riv5_authdata **unenc_authdata;   /* never encoded */
    riv5_ticket **second_ticket;      /* additional tickets */
} riv5_kdc_req;

typedef struct _riv5_enc_kdc_rep_part {
    riv5_magic magic;
    riv5_msgtype msg_type;     /* 11 = EncASRepPart [25], 13 = EncTGSRepPart [26] */
    riv5_keyblock *session;
    riv5_last_req_entry **last_req;
    riv5_int32 nonce;
    riv5_timestamp key_exp;    /* 0 = absent */
    riv5_flags flags;
    riv5_ticket_times times;
    riv5_principal server;
    riv5_address **caddrs;
    riv5_pa_data **enc_padata;
} riv5_enc_kdc_rep_part;

typedef struct _riv5_kdc_rep {
    riv5_magic magic;
    riv5_msgtype msg_type;
    riv5_pa_data **padata;
    riv5_principal client;
    riv5_ticket *ticket;
    riv5_enc_data enc_part;
    riv5_enc_kdc_rep_part *enc_part2;
} riv5_kdc_rep;

typedef struct _riv5_error {
    riv5_magic magic;
    riv5_timestamp ctime;      /* 0 = absent (cusec then absent too) */
    riv5_int32 cusec;
    riv5_int32 susec;
    riv5_timestamp stime;
    riv5_ui_4 error;           /* the protocol error number */
    riv5_principal client;     /* null = cname and crealm absent */
    riv5_principal server;     /* realm [9] and sname [10] */
    riv5_data text;
    riv5_data e_data;
} riv5_error;

typedef struct _riv5_ap_req {
    riv5_magic magic;
    riv5_flags ap_options;
    riv5_ticket *ticket;
    riv5_enc_data authenticator;
} riv5_ap_req;

typedef struct _riv5_authenticator {
    riv5_magic magic;
    riv5_principal client;
    riv5_checksum *checksum;
    riv5_int32 cusec;
    riv5_timestamp ctime;
    riv5_keyblock *subkey;
    riv5_ui_4 seq_number;      /* 0 = absent */
    riv5_authdata **authorization_data;
} riv5_authenticator;

typedef struct _riv5_ap_rep {
    riv5_magic magic;
    riv5_enc_data enc_part;
} riv5_ap_rep;

typedef struct _riv5_ap_rep_enc_part {
    riv5_magic magic;
    riv5_timestamp ctime;
    riv5_int32 cusec;
    riv5_keyblock *subkey;
    riv5_ui_4 seq_number;
} riv5_ap_rep_enc_part;

typedef struct _riv5_safe {
    riv5_magic magic;
    riv5_data user_data;
    riv5_timestamp timestamp;  /* 0 = absent (usec then absent too) */
    riv5_int32 usec;
    riv5_ui_4 seq_number;      /* 0 = absent */
    riv5_address *s_address;
    riv5_address *r_address;
    riv5_checksum *checksum;
} riv5_safe;

typedef struct _riv5_priv {
    riv5_magic magic;
    riv5_enc_data enc_part;
} riv5_priv;

typedef struct _riv5_priv_enc_part {
    riv5_magic magic;
    riv5_data user_data;
    riv5_timestamp timestamp;
    riv5_int32 usec;
    riv5_ui_4 seq_number;
    riv5_address *s_address;
    riv5_address *r_address;
} riv5_priv_enc_part;

typedef struct _riv5_cred_info {
    riv5_magic magic;
    riv5_keyblock *session;
    riv5_principal client;
    riv5_principal server;
    riv5_flags flags;
    riv5_ticket_times times;
    riv5_address **caddrs;
} riv5_cred_info;

typedef struct _riv5_cred_enc_part {
    riv5_magic magic;
    riv5_int32 nonce;          /* 0 = absent */
    riv5_timestamp timestamp;  /* 0 = absent (usec then absent too) */
    riv5_int32 usec;
    riv5_address *s_address;
    riv5_address *r_address;
    riv5_cred_info **ticket_info;
} riv5_cred_enc_part;

typedef struct _riv5_cred {
    riv5_magic magic;
    riv5_ticket **tickets;
    riv5_enc_data enc_part;
    riv5_cred_enc_part *enc_part2;
} riv5_cred;

typedef struct _riv5_pa_enc_ts {
    riv5_timestamp patimestamp;
    riv5_int32 pausec;
} riv5_pa_enc_ts;

typedef struct _riv5_etype_info_entry {
    riv5_magic magic;
    riv5_enctype etype;
    unsigned int length;       /* RIV5_ETYPE_NO_SALT = no salt */
    riv5_octet *salt;
    riv5_data s2kparams;       /* ETYPE-INFO2 only; length 0 = absent */
} riv5_etype_info_entry;

typedef struct _riv5_pa_pac_req {
    riv5_boolean include_pac;
} riv5_pa_pac_req;

typedef struct _riv5_pa_for_user {
    riv5_principal user;
    riv5_checksum cksum;
    riv5_data auth_package;
} riv5_pa_for_user;

typedef struct _riv5_s4u_userid {
    riv5_int32 nonce;
    riv5_principal user;       /* realm from crealm; 0 components when cname is absent */
    riv5_data subject_cert;
    riv5_flags options;
} riv5_s4u_userid;

typedef struct _riv5_pa_s4u_x509_user {
    riv5_s4u_userid user_id;
    riv5_checksum cksum;
} riv5_pa_s4u_x509_user;

typedef struct _riv5_fast_armor {
    riv5_int32 armor_type;
    riv5_data armor_value;
} riv5_fast_armor;

typedef struct _riv5_fast_armored_req {
    riv5_magic magic;
    riv5_fast_armor *armor;
    riv5_checksum req_checksum;
    riv5_enc_data enc_part;
} riv5_fast_armored_req;

/* The KrbFastReq pa-data live in req_body->padata; req_body->msg_type is 0. */
typedef struct _riv5_fast_req {
    riv5_magic magic;
    riv5_flags fast_options;
    riv5_kdc_req *req_body;
} riv5_fast_req;

typedef struct _riv5_fast_finished {
    riv5_timestamp timestamp;
    riv5_int32 usec;
    riv5_principal client;
    riv5_checksum ticket_checksum;
} riv5_fast_finished;

typedef struct _riv5_fast_response {
    riv5_magic magic;
    riv5_pa_data **padata;
    riv5_keyblock *strengthen_key;
    riv5_fast_finished *finished;
    riv5_int32 nonce;
} riv5_fast_response;

typedef struct _riv5_ad_kdcissued {
    riv5_checksum ad_checksum;
    riv5_principal i_principal; /* null = i-realm and i-sname absent */
    riv5_authdata **elements;
} riv5_ad_kdcissued;

typedef struct _riv5_ad_signedpath {
    riv5_enctype enctype;
    riv5_checksum checksum;
    riv5_principal *delegated;
    riv5_pa_data **method_data;
} riv5_ad_signedpath;

typedef struct _riv5_ad_signedpath_data {
    riv5_principal client;
    riv5_timestamp authtime;
    riv5_principal *delegated;
    riv5_pa_data **method_data;
    riv5_authdata **authorization_data;
} riv5_ad_signedpath_data;

/* princ null / kvno 0 / enctype 0 = absent. The identifier carries no realm on the wire. */
typedef struct _riv5_verifier_mac {
    riv5_principal princ;
    riv5_kvno kvno;
    riv5_enctype enctype;
    riv5_checksum checksum;
} riv5_verifier_mac;

typedef struct _riv5_cammac {
    riv5_authdata **elements;
    riv5_verifier_mac *kdc_verifier;
    riv5_verifier_mac *svc_verifier;
    riv5_verifier_mac **other_verifiers;
} riv5_cammac;

typedef struct _riv5_replay_data {
    riv5_timestamp timestamp;
    riv5_int32 usec;
    riv5_ui_4 seq;
} riv5_replay_data;

/* ---- Encoders and decoders -------------------------------------------------------------- */

#define RIV5INT_CODEC(name, type)                                                             \
    riv5_error_code encode_riv5_##name(const type *rep, riv5_data **code);                    \
    riv5_error_code decode_riv5_##name(const riv5_data *code, type **rep);

RIV5INT_CODEC(ticket, riv5_ticket)
RIV5INT_CODEC(enc_tkt_part, riv5_enc_tkt_part)
RIV5INT_CODEC(as_req, riv5_kdc_req)
RIV5INT_CODEC(tgs_req, riv5_kdc_req)
RIV5INT_CODEC(kdc_req_body, riv5_kdc_req)
RIV5INT_CODEC(as_rep, riv5_kdc_rep)
RIV5INT_CODEC(tgs_rep, riv5_kdc_rep)
RIV5INT_CODEC(enc_kdc_rep_part, riv5_enc_kdc_rep_part)
RIV5INT_CODEC(ap_req, riv5_ap_req)
RIV5INT_CODEC(authenticator, riv5_authenticator)
RIV5INT_CODEC(ap_rep, riv5_ap_rep)
RIV5INT_CODEC(ap_rep_enc_part, riv5_ap_rep_enc_part)
RIV5INT_CODEC(safe, riv5_safe)
RIV5INT_CODEC(priv, riv5_priv)
RIV5INT_CODEC(enc_priv_part, riv5_priv_enc_part)
RIV5INT_CODEC(cred, riv5_cred)
RIV5INT_CODEC(enc_cred_part, riv5_cred_enc_part)
RIV5INT_CODEC(error, riv5_error)
RIV5INT_CODEC(checksum, riv5_checksum)
RIV5INT_CODEC(encryption_key, riv5_keyblock)
RIV5INT_CODEC(enc_data, riv5_enc_data)
RIV5INT_CODEC(pa_enc_ts, riv5_pa_enc_ts)
RIV5INT_CODEC(pa_pac_req, riv5_pa_pac_req)
RIV5INT_CODEC(pa_for_user, riv5_pa_for_user)
RIV5INT_CODEC(pa_s4u_x509_user, riv5_pa_s4u_x509_user)
RIV5INT_CODEC(pa_fx_fast_request, riv5_fast_armored_req)
RIV5INT_CODEC(fast_req, riv5_fast_req)
RIV5INT_CODEC(pa_fx_fast_reply, riv5_enc_data)
RIV5INT_CODEC(fast_response, riv5_fast_response)
RIV5INT_CODEC(ad_kdcissued, riv5_ad_kdcissued)
RIV5INT_CODEC(ad_signedpath, riv5_ad_signedpath)
RIV5INT_CODEC(cammac, riv5_cammac)

/* Lists. */
riv5_error_code encode_riv5_padata_sequence(riv5_pa_data *const *rep, riv5_data **code);
riv5_error_code decode_riv5_padata_sequence(const riv5_data *code, riv5_pa_data ***rep);
riv5_error_code encode_riv5_typed_data(riv5_pa_data *const *rep, riv5_data **code);
riv5_error_code decode_riv5_typed_data(const riv5_data *code, riv5_pa_data ***rep);
riv5_error_code encode_riv5_authdata(riv5_authdata *const *rep, riv5_data **code);
riv5_error_code decode_riv5_authdata(const riv5_data *code, riv5_authdata ***rep);
riv5_error_code encode_riv5_etype_info(riv5_etype_info_entry *const *rep, riv5_data **code);
riv5_error_code decode_riv5_etype_info(const riv5_data *code, riv5_etype_info_entry ***rep);
riv5_error_code encode_riv5_etype_info2(riv5_etype_info_entry *const *rep, riv5_data **code);
riv5_error_code decode_riv5_etype_info2(const riv5_data *code, riv5_etype_info_entry ***rep);

/* Encode only. */
riv5_error_code encode_riv5_s4u_userid(const riv5_s4u_userid *rep, riv5_data **code);
riv5_error_code encode_riv5_ad_signedpath_data(const riv5_ad_signedpath_data *rep,
                                               riv5_data **code);

/* ChangePasswdData (RFC 3244). target null = targname and targrealm absent. */
riv5_error_code encode_riv5_setpw_req(riv5_const_principal target, const riv5_data *password,
                                      riv5_data **code);
riv5_error_code decode_riv5_setpw_req(const riv5_data *code, riv5_data **password_out,
                                      riv5_principal *target_out);

/* Alias of decode_riv5_ticket. */
riv5_error_code riv5_decode_ticket(const riv5_data *code, riv5_ticket **rep);

/* ---- Codec helpers that involve keys (KDC side) ----------------------------------------- */

/*
 * Encodes `encpart` as EncASRepPart (type 11) or EncTGSRepPart (type 13), encrypts it with
 * `reply_key` under key usage 3 (AS), 8 (TGS) or 9 (TGS, using_subkey nonzero) into
 * rep->enc_part (enctype set, kvno as the caller set it, any old ciphertext freed), sets
 * rep->msg_type and encodes the reply into *enc_rep. rep->enc_part2 is not read.
 */
riv5_error_code riv5_encode_kdc_rep(riv5_context ctx, riv5_msgtype type,
                                    const riv5_enc_kdc_rep_part *encpart, int using_subkey,
                                    const riv5_keyblock *reply_key, riv5_kdc_rep *rep,
                                    riv5_data **enc_rep);
/* Encodes ticket->enc_part2 and encrypts it under usage 2 into ticket->enc_part (the caller
 * sets enc_part.kvno). */
riv5_error_code riv5_encrypt_tkt_part(riv5_context ctx, const riv5_keyblock *srv_key,
                                      riv5_ticket *ticket);
/* Decrypts ticket->enc_part under usage 2 into a new ticket->enc_part2. RIV5_BAD_ENCTYPE when
 * the key's enctype is not the ticket's. No time or flag checks. */
riv5_error_code riv5_decrypt_tkt_part(riv5_context ctx, const riv5_keyblock *srv_key,
                                      riv5_ticket *ticket);

/* ---- Free routines (all accept null; key material is zeroed) ---------------------------- */

void riv5_free_ticket(riv5_context, riv5_ticket *);
void riv5_free_tickets(riv5_context, riv5_ticket **);
void riv5_free_enc_tkt_part(riv5_context, riv5_enc_tkt_part *);
void riv5_free_kdc_req(riv5_context, riv5_kdc_req *);
void riv5_free_kdc_rep(riv5_context, riv5_kdc_rep *);
void riv5_free_enc_kdc_rep_part(riv5_context, riv5_enc_kdc_rep_part *);
void riv5_free_last_req(riv5_context, riv5_last_req_entry **);
void riv5_free_ap_req(riv5_context, riv5_ap_req *);
void riv5_free_authenticator(riv5_context, riv5_authenticator *);
void riv5_free_ap_rep(riv5_context, riv5_ap_rep *);
void riv5_free_ap_rep_enc_part(riv5_context, riv5_ap_rep_enc_part *);
void riv5_free_safe(riv5_context, riv5_safe *);
void riv5_free_priv(riv5_context, riv5_priv *);
void riv5_free_priv_enc_part(riv5_context, riv5_priv_enc_part *);
void riv5_free_cred(riv5_context, riv5_cred *);
void riv5_free_cred_enc_part(riv5_context, riv5_cred_enc_part *);
void riv5_free_error(riv5_context, riv5_error *);
void riv5_free_etype_info(riv5_context, riv5_etype_info_entry **);
void riv5_free_enc_data(riv5_context, riv5_enc_data *);
void riv5_free_pa_for_user(riv5_context, riv5_pa_for_user *);
void riv5_free_pa_s4u_x509_user(riv5_context, riv5_pa_s4u_x509_user *);
void riv5_free_fast_armored_req(riv5_context, riv5_fast_armored_req *);
void riv5_free_fast_req(riv5_context, riv5_fast_req *);
void riv5_free_fast_response(riv5_context, riv5_fast_response *);
void riv5_free_fast_finished(riv5_context, riv5_fast_finished *);
void riv5_free_ad_kdcissued(riv5_context, riv5_ad_kdcissued *);
void riv5_free_ad_signedpath(riv5_context, riv5_ad_signedpath *);
void riv5_free_cammac(riv5_context, riv5_cammac *);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_CODEC_H */
