/*
 * riv5/types.h: basic types, constants and records of the protocol library.
 *
 * Every record here is plain C and context-independent: no record refers to the context that
 * made it, and every copy/free routine accepts any context (a null one included). All memory
 * handed out by the library comes from malloc/calloc and is released with the matching free
 * routine; frees zero the bytes they release.
 */
#ifndef RIV5_TYPES_H
#define RIV5_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

/* ---- Scalar types ---------------------------------------------------------------------- */

typedef int32_t riv5_int32;
typedef uint32_t riv5_ui_4;
typedef int16_t riv5_int16;
typedef uint16_t riv5_ui_2;
typedef unsigned char riv5_octet;
typedef unsigned int riv5_boolean;
typedef riv5_int32 riv5_error_code;
typedef riv5_error_code riv5_magic;

typedef riv5_int32 riv5_enctype;
typedef riv5_int32 riv5_cksumtype;
typedef riv5_int32 riv5_keyusage;
typedef riv5_int32 riv5_addrtype;
typedef riv5_int32 riv5_preauthtype;
typedef riv5_int32 riv5_authdatatype;
typedef riv5_int32 riv5_flags;
typedef riv5_int32 riv5_deltat;
/* Seconds since the epoch, signed 32 bits; compared and subtracted as signed values.
 * 0x7FFFFFFF is the end of time. */
typedef riv5_int32 riv5_timestamp;
typedef unsigned int riv5_kvno;
typedef unsigned int riv5_msgtype;
typedef void *riv5_pointer;
typedef const void *riv5_const_pointer;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* The library context: an opaque record. */
struct _riv5_context;
typedef struct _riv5_context *riv5_context;

/* The end of time for signed 32-bit timestamps. */
#define RIV5_TIMESTAMP_MAX ((riv5_timestamp)0x7FFFFFFF)

/* ---- KDC options (RFC 4120 KDCOptions, bit 0 the most significant) ---------------------- */

#define KDC_OPT_FORWARDABLE 0x40000000
#define KDC_OPT_FORWARDED 0x20000000
#define KDC_OPT_PROXIABLE 0x10000000
#define KDC_OPT_PROXY 0x08000000
#define KDC_OPT_ALLOW_POSTDATE 0x04000000
#define KDC_OPT_POSTDATED 0x02000000
#define KDC_OPT_RENEWABLE 0x00800000
#define KDC_OPT_CNAME_IN_ADDL_TKT 0x00020000
#define KDC_OPT_CANONICALIZE 0x00010000
#define KDC_OPT_REQUEST_ANONYMOUS 0x00008000
#define KDC_OPT_DISABLE_TRANSITED_CHECK 0x00000020
#define KDC_OPT_RENEWABLE_OK 0x00000010
#define KDC_OPT_ENC_TKT_IN_SKEY 0x00000008
#define KDC_OPT_RENEW 0x00000002
#define KDC_OPT_VALIDATE 0x00000001

/* The same bits under the library-prefixed names. */
#define RIV5_KDC_OPT_FORWARDABLE KDC_OPT_FORWARDABLE
#define RIV5_KDC_OPT_FORWARDED KDC_OPT_FORWARDED
#define RIV5_KDC_OPT_PROXIABLE KDC_OPT_PROXIABLE
#define RIV5_KDC_OPT_PROXY KDC_OPT_PROXY
#define RIV5_KDC_OPT_ALLOW_POSTDATE KDC_OPT_ALLOW_POSTDATE
#define RIV5_KDC_OPT_POSTDATED KDC_OPT_POSTDATED
#define RIV5_KDC_OPT_RENEWABLE KDC_OPT_RENEWABLE
#define RIV5_KDC_OPT_CNAME_IN_ADDL_TKT KDC_OPT_CNAME_IN_ADDL_TKT
#define RIV5_KDC_OPT_CANONICALIZE KDC_OPT_CANONICALIZE
#define RIV5_KDC_OPT_REQUEST_ANONYMOUS KDC_OPT_REQUEST_ANONYMOUS
#define RIV5_KDC_OPT_DISABLE_TRANSITED_CHECK KDC_OPT_DISABLE_TRANSITED_CHECK
#define RIV5_KDC_OPT_RENEWABLE_OK KDC_OPT_RENEWABLE_OK
#define RIV5_KDC_OPT_ENC_TKT_IN_SKEY KDC_OPT_ENC_TKT_IN_SKEY
#define RIV5_KDC_OPT_RENEW KDC_OPT_RENEW
#define RIV5_KDC_OPT_VALIDATE KDC_OPT_VALIDATE

/* ---- Ticket flags (same bit order; RFC 6806 ENC-PA-REP, RFC 6112 ANONYMOUS) -------------- */

#define TKT_FLG_FORWARDABLE 0x40000000
#define TKT_FLG_FORWARDED 0x20000000
#define TKT_FLG_PROXIABLE 0x10000000
#define TKT_FLG_PROXY 0x08000000
#define TKT_FLG_MAY_POSTDATE 0x04000000
#define TKT_FLG_POSTDATED 0x02000000
#define TKT_FLG_INVALID 0x01000000
#define TKT_FLG_RENEWABLE 0x00800000
#define TKT_FLG_INITIAL 0x00400000
#define TKT_FLG_PRE_AUTH 0x00200000
#define TKT_FLG_HW_AUTH 0x00100000
#define TKT_FLG_TRANSIT_POLICY_CHECKED 0x00080000
#define TKT_FLG_OK_AS_DELEGATE 0x00040000
#define TKT_FLG_ENC_PA_REP 0x00010000
#define TKT_FLG_ANONYMOUS 0x00008000

#define RIV5_TKT_FLG_FORWARDABLE TKT_FLG_FORWARDABLE
#define RIV5_TKT_FLG_FORWARDED TKT_FLG_FORWARDED
#define RIV5_TKT_FLG_PROXIABLE TKT_FLG_PROXIABLE
#define RIV5_TKT_FLG_PROXY TKT_FLG_PROXY
#define RIV5_TKT_FLG_MAY_POSTDATE TKT_FLG_MAY_POSTDATE
#define RIV5_TKT_FLG_POSTDATED TKT_FLG_POSTDATED
#define RIV5_TKT_FLG_INVALID TKT_FLG_INVALID
#define RIV5_TKT_FLG_RENEWABLE TKT_FLG_RENEWABLE
#define RIV5_TKT_FLG_INITIAL TKT_FLG_INITIAL
#define RIV5_TKT_FLG_PRE_AUTH TKT_FLG_PRE_AUTH
#define RIV5_TKT_FLG_HW_AUTH TKT_FLG_HW_AUTH
#define RIV5_TKT_FLG_TRANSIT_POLICY_CHECKED TKT_FLG_TRANSIT_POLICY_CHECKED
#define RIV5_TKT_FLG_OK_AS_DELEGATE TKT_FLG_OK_AS_DELEGATE
#define RIV5_TKT_FLG_ENC_PA_REP TKT_FLG_ENC_PA_REP
#define RIV5_TKT_FLG_ANONYMOUS TKT_FLG_ANONYMOUS

/* ---- AP options ------------------------------------------------------------------------- */

#define AP_OPTS_USE_SESSION_KEY 0x40000000
#define AP_OPTS_MUTUAL_REQUIRED 0x20000000

/* ---- Message types (RFC 4120) ----------------------------------------------------------- */

#define RIV5_PVNO 5
#define RIV5_AS_REQ 10
#define RIV5_AS_REP 11
#define RIV5_TGS_REQ 12
#define RIV5_TGS_REP 13
#define RIV5_AP_REQ 14
#define RIV5_AP_REP 15
#define RIV5_SAFE 20
#define RIV5_PRIV 21
#define RIV5_CRED 22
#define RIV5_ERROR 30

/* ---- Name types (RFC 4120, 6111, 6806) -------------------------------------------------- */

#define RIV5_NT_UNKNOWN 0
#define RIV5_NT_PRINCIPAL 1
#define RIV5_NT_SRV_INST 2
#define RIV5_NT_SRV_HST 3
#define RIV5_NT_SRV_XHST 4
#define RIV5_NT_UID 5
#define RIV5_NT_X500_PRINCIPAL 6
#define RIV5_NT_SMTP_NAME 7
#define RIV5_NT_ENTERPRISE_PRINCIPAL 10
#define RIV5_NT_WELLKNOWN 11

/* ---- Pre-authentication data types ------------------------------------------------------ */

#define RIV5_PADATA_NONE 0
#define RIV5_PADATA_TGS_REQ 1
#define RIV5_PADATA_AP_REQ RIV5_PADATA_TGS_REQ
#define RIV5_PADATA_ENC_TIMESTAMP 2
#define RIV5_PADATA_PW_SALT 3
#define RIV5_PADATA_AFS3_SALT 10
#define RIV5_PADATA_ETYPE_INFO 11
#define RIV5_PADATA_PK_AS_REQ 16
#define RIV5_PADATA_PK_AS_REP 17
#define RIV5_PADATA_ETYPE_INFO2 19
#define RIV5_PADATA_SVR_REFERRAL_INFO 20
#define RIV5_PADATA_PAC_REQUEST 128
#define RIV5_PADATA_FOR_USER 129
#define RIV5_PADATA_S4U_X509_USER 130
#define RIV5_PADATA_FX_COOKIE 133
#define RIV5_PADATA_FX_FAST 136
#define RIV5_PADATA_FX_ERROR 137
#define RIV5_PADATA_ENCRYPTED_CHALLENGE 138
#define RIV5_PADATA_REQ_ENC_PA_REP 149

/* ---- Authorization-data types ----------------------------------------------------------- */

#define RIV5_AUTHDATA_IF_RELEVANT 1
#define RIV5_AUTHDATA_KDC_ISSUED 4
#define RIV5_AUTHDATA_AND_OR 5
#define RIV5_AUTHDATA_MANDATORY_FOR_KDC 8
#define RIV5_AUTHDATA_FX_ARMOR 71
#define RIV5_AUTHDATA_CAMMAC 96
#define RIV5_AUTHDATA_WIN2K_PAC 128
#define RIV5_AUTHDATA_PAC RIV5_AUTHDATA_WIN2K_PAC
#define RIV5_AUTHDATA_SIGNTICKET 512
#define RIV5_AUTHDATA_SIGNEDPATH RIV5_AUTHDATA_SIGNTICKET

/* ---- Address types ---------------------------------------------------------------------- */

#define ADDRTYPE_INET 0x0002
#define ADDRTYPE_DIRECTIONAL 0x0003
#define ADDRTYPE_CHAOS 0x0005
#define ADDRTYPE_XNS 0x0006
#define ADDRTYPE_ISO 0x0007
#define ADDRTYPE_DDP 0x0010
#define ADDRTYPE_NETBIOS 0x0014
#define ADDRTYPE_INET6 0x0018
/* Local-only records, never sent on the wire. */
#define ADDRTYPE_ADDRPORT 0x0100
#define ADDRTYPE_IPPORT 0x0101

/* ---- Transited encoding ----------------------------------------------------------------- */

#define RIV5_DOMAIN_X500_COMPRESS 1

/* ---- Last-request types (RFC 4120 5.4.2) ------------------------------------------------ */

#define RIV5_LRQ_NONE 0
#define RIV5_LRQ_ALL_LAST_TGT 1
#define RIV5_LRQ_ONE_LAST_TGT (-1)
#define RIV5_LRQ_ALL_LAST_INITIAL 2
#define RIV5_LRQ_ONE_LAST_INITIAL (-2)
#define RIV5_LRQ_ALL_LAST_TGT_ISSUED 3
#define RIV5_LRQ_ONE_LAST_TGT_ISSUED (-3)
#define RIV5_LRQ_ALL_LAST_RENEWAL 4
#define RIV5_LRQ_ONE_LAST_RENEWAL (-4)
#define RIV5_LRQ_ALL_LAST_REQ 5
#define RIV5_LRQ_ONE_LAST_REQ (-5)
#define RIV5_LRQ_ALL_PW_EXPTIME 6
#define RIV5_LRQ_ONE_PW_EXPTIME (-6)
#define RIV5_LRQ_ALL_ACCT_EXPTIME 7
#define RIV5_LRQ_ONE_ACCT_EXPTIME (-7)

/* ---- Encryption types ------------------------------------------------------------------- */

#define ENCTYPE_NULL 0x0000
#define ENCTYPE_DES_CBC_CRC 0x0001
#define ENCTYPE_DES_CBC_MD4 0x0002
#define ENCTYPE_DES_CBC_MD5 0x0003
#define ENCTYPE_DES3_CBC_RAW 0x0006
#define ENCTYPE_DES3_CBC_SHA1 0x0010
#define ENCTYPE_AES128_CTS_HMAC_SHA1_96 0x0011
#define ENCTYPE_AES256_CTS_HMAC_SHA1_96 0x0012
#define ENCTYPE_AES128_CTS_HMAC_SHA256_128 0x0013
#define ENCTYPE_AES256_CTS_HMAC_SHA384_192 0x0014
#define ENCTYPE_ARCFOUR_HMAC 0x0017
#define ENCTYPE_ARCFOUR_HMAC_EXP 0x0018
#define ENCTYPE_CAMELLIA128_CTS_CMAC 0x0019
#define ENCTYPE_CAMELLIA256_CTS_CMAC 0x001a
#define ENCTYPE_UNKNOWN 0x01ff

/* ---- Checksum types --------------------------------------------------------------------- */

#define CKSUMTYPE_CRC32 0x0001
#define CKSUMTYPE_RSA_MD4 0x0002
#define CKSUMTYPE_RSA_MD4_DES 0x0003
#define CKSUMTYPE_DES_MAC 0x0004
#define CKSUMTYPE_RSA_MD5 0x0007
#define CKSUMTYPE_RSA_MD5_DES 0x0008
#define CKSUMTYPE_HMAC_SHA1_DES3_KD 0x000c
#define CKSUMTYPE_HMAC_SHA1_96_AES128 0x000f
#define CKSUMTYPE_HMAC_SHA1_96_AES256 0x0010
#define CKSUMTYPE_CMAC_CAMELLIA128 0x0011
#define CKSUMTYPE_CMAC_CAMELLIA256 0x0012
#define CKSUMTYPE_HMAC_SHA256_128_AES128 0x0013
#define CKSUMTYPE_HMAC_SHA384_192_AES256 0x0014
#define CKSUMTYPE_HMAC_MD5_ARCFOUR (-138)
#define RIV5_CKSUMTYPE_HMAC_MD5_ARCFOUR CKSUMTYPE_HMAC_MD5_ARCFOUR

/* ---- Database salt types (shared with the database and administration libraries) -------- */

#define RIV5_KDB_SALTTYPE_NORMAL 0
#define RIV5_KDB_SALTTYPE_V4 1
#define RIV5_KDB_SALTTYPE_NOREALM 2
#define RIV5_KDB_SALTTYPE_ONLYREALM 3
#define RIV5_KDB_SALTTYPE_SPECIAL 4
#define RIV5_KDB_SALTTYPE_AFS3 5

/* ---- Random sources --------------------------------------------------------------------- */

#define RIV5_C_RANDSOURCE_OLDAPI 0
#define RIV5_C_RANDSOURCE_OSRAND 1
#define RIV5_C_RANDSOURCE_TRUSTEDPARTY 2
#define RIV5_C_RANDSOURCE_TIMING 3
#define RIV5_C_RANDSOURCE_EXTERNAL_PROTOCOL 4
#define RIV5_C_RANDSOURCE_MAX 5

/* ---- File lock modes -------------------------------------------------------------------- */

#define RIV5_LOCKMODE_SHARED 0x0001
#define RIV5_LOCKMODE_EXCLUSIVE 0x0002
#define RIV5_LOCKMODE_DONTBLOCK 0x0004
#define RIV5_LOCKMODE_UNLOCK 0x0008

/* ---- Principal parse, unparse and compare flags ----------------------------------------- */

#define RIV5_PRINCIPAL_PARSE_NO_REALM 0x1
#define RIV5_PRINCIPAL_PARSE_REQUIRE_REALM 0x2
#define RIV5_PRINCIPAL_PARSE_ENTERPRISE 0x4
#define RIV5_PRINCIPAL_PARSE_IGNORE_REALM 0x8

#define RIV5_PRINCIPAL_UNPARSE_SHORT 0x1
#define RIV5_PRINCIPAL_UNPARSE_NO_REALM 0x2
#define RIV5_PRINCIPAL_UNPARSE_DISPLAY 0x4

#define RIV5_PRINCIPAL_COMPARE_IGNORE_REALM 0x1
#define RIV5_PRINCIPAL_COMPARE_ENTERPRISE 0x2
#define RIV5_PRINCIPAL_COMPARE_CASEFOLD 0x4

/* ---- Well-known names ------------------------------------------------------------------- */

#define RIV5_TGS_NAME "krbtgt"
#define RIV5_TGS_NAME_SIZE 6
#define RIV5_WELLKNOWN_NAMESTR "WELLKNOWN"
#define RIV5_ANONYMOUS_PRINCSTR "ANONYMOUS"
#define RIV5_ANONYMOUS_REALMSTR "WELLKNOWN:ANONYMOUS"
#define RIV5_REFERRAL_REALM ""
#define RIV5_CONF_REALM "X-CACHECONF:"
#define RIV5_CONF_NAME "riv5_ccache_conf_data"

/* ---- Crypto length kinds (riv5_c_crypto_length) ----------------------------------------- */

#define RIV5_CRYPTO_TYPE_EMPTY 0
#define RIV5_CRYPTO_TYPE_HEADER 1
#define RIV5_CRYPTO_TYPE_DATA 2
#define RIV5_CRYPTO_TYPE_SIGN_ONLY 3
#define RIV5_CRYPTO_TYPE_PADDING 4
#define RIV5_CRYPTO_TYPE_TRAILER 5
#define RIV5_CRYPTO_TYPE_CHECKSUM 6

/* ---- Prompt types ----------------------------------------------------------------------- */

#define RIV5_PROMPT_TYPE_PASSWORD 0x1
#define RIV5_PROMPT_TYPE_NEW_PASSWORD 0x2
#define RIV5_PROMPT_TYPE_NEW_PASSWORD_AGAIN 0x3
#define RIV5_PROMPT_TYPE_PREAUTH 0x4

/* ---- Basic records ---------------------------------------------------------------------- */

/* Counted bytes. The network loop fills only length and data on requests (magic unset). */
typedef struct _riv5_data {
    riv5_magic magic;
    unsigned int length;
    char *data;
} riv5_data;

/* A principal: realm, components data[0..length-1], name type. A struct copy that shares its
 * components with the original is legal, but must not be passed to riv5_free_principal. */
typedef struct riv5_principal_data {
    riv5_magic magic;
    riv5_data realm;
    riv5_data *data;
    riv5_int32 length;
    riv5_int32 type;
} riv5_principal_data;
typedef riv5_principal_data *riv5_principal;
typedef const riv5_principal_data *riv5_const_principal;

/* Accessors. riv5_princ_component is null when i is out of range. */
#define riv5_princ_realm(ctx, princ) (&(princ)->realm)
#define riv5_princ_set_realm(ctx, princ, value) ((princ)->realm = *(value))
#define riv5_princ_set_realm_length(ctx, princ, value) (princ)->realm.length = (value)
#define riv5_princ_set_realm_data(ctx, princ, value) (princ)->realm.data = (value)
#define riv5_princ_size(ctx, princ) ((princ)->length)
#define riv5_princ_name(ctx, princ) ((princ)->data)
#define riv5_princ_type(ctx, princ) ((princ)->type)
#define riv5_princ_component(ctx, princ, i)                                               \
    (((i) >= 0 && (i) < (princ)->length) ? ((princ)->data + (i)) : (riv5_data *)0)

typedef struct _riv5_keyblock {
    riv5_magic magic;
    riv5_enctype enctype;
    unsigned int length;
    riv5_octet *contents;
} riv5_keyblock;

typedef struct _riv5_checksum {
    riv5_magic magic;
    riv5_cksumtype checksum_type;
    unsigned int length;
    riv5_octet *contents;
} riv5_checksum;

/* EncryptedData; kvno 0 means absent on the wire. */
typedef struct _riv5_enc_data {
    riv5_magic magic;
    riv5_enctype enctype;
    riv5_kvno kvno;
    riv5_data ciphertext;
} riv5_enc_data;

/* An address. Records made by the network loop may point into a caller's socket address: no
 * routine frees an address it did not allocate. */
typedef struct _riv5_address {
    riv5_magic magic;
    riv5_addrtype addrtype;
    unsigned int length;
    riv5_octet *contents;
} riv5_address;

/* An address with a port (port in network byte order). */
typedef struct _riv5_fulladdr {
    riv5_address *address;
    riv5_ui_4 port;
} riv5_fulladdr;

/* Lists of authdata and pa-data are null-terminated arrays of pointers. */
typedef struct _riv5_authdata {
    riv5_magic magic;
    riv5_authdatatype ad_type;
    unsigned int length;
    riv5_octet *contents;
} riv5_authdata;

typedef struct _riv5_pa_data {
    riv5_magic magic;
    riv5_preauthtype pa_type;
    unsigned int length;
    riv5_octet *contents;
} riv5_pa_data;

/* starttime 0 = absent. */
typedef struct _riv5_ticket_times {
    riv5_timestamp authtime;
    riv5_timestamp starttime;
    riv5_timestamp endtime;
    riv5_timestamp renew_till;
} riv5_ticket_times;

typedef struct _riv5_transited {
    riv5_magic magic;
    riv5_octet tr_type;
    riv5_data tr_contents;
} riv5_transited;

typedef struct _riv5_last_req_entry {
    riv5_magic magic;
    riv5_int32 lr_type;
    riv5_timestamp value;
} riv5_last_req_entry;

/* Arrays of key/salt tuples are released with free(). */
typedef struct _riv5_key_salt_tuple {
    riv5_enctype ks_enctype;
    riv5_int32 ks_salttype;
} riv5_key_salt_tuple;

/* Credentials: a ticket with its session key and metadata. */
typedef struct _riv5_creds {
    riv5_magic magic;
    riv5_principal client;
    riv5_principal server;
    riv5_keyblock keyblock;
    riv5_ticket_times times;
    riv5_boolean is_skey;
    riv5_flags ticket_flags;
    riv5_address **addresses;
    riv5_data ticket;
    riv5_data second_ticket;
    riv5_authdata **authdata;
} riv5_creds;

/* Prompts for the prompter: reply->length is the capacity on input and the length on output. */
typedef struct _riv5_prompt {
    char *prompt;
    int hidden;
    riv5_data *reply;
} riv5_prompt;

typedef riv5_int32 riv5_prompt_type;

typedef riv5_error_code (*riv5_prompter_fct)(riv5_context context, void *data, const char *name,
                                             const char *banner, int num_prompts,
                                             riv5_prompt prompts[]);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif /* RIV5_TYPES_H */
