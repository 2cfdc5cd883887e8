// Internal interface of ticketsrvd: the daemon handle, realm records, dispatch, the AS road, its
// policy checks and helpers, request logging and the FAST and authorization-data call points.
#ifndef KDC_UTIL_H
#define KDC_UTIL_H

#include <verto.h>

#include <riv5/codec.h>
#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/kdb.h>
#include <riv5/proto_errors.h>

#include "net_server.h"
#include "pidfile.h"
#include "tktimes.h"

struct _riv5_kt;
struct kdc_key_cache;

// ---- Realm records and the daemon handle ------------------------------------------------

struct realm_data {
    char *realm_name;
    riv5_context realm_context;
    struct _riv5_kt *realm_keytab;
    char *realm_profile;
    char *realm_hostbased;
    char *realm_no_referral;
    char *realm_stash;
    char *realm_mpname;
    riv5_principal realm_mprinc;
    riv5_keyblock realm_mkey;
    riv5_principal realm_tgsprinc;
    char *realm_ports;
    char *realm_tcp_ports;
    riv5_deltat realm_maxlife;
    riv5_deltat realm_maxrlife;
    riv5_boolean realm_reject_bad_transit;
    riv5_boolean realm_restrict_anon;
    riv5_boolean realm_assume_des_crc_sess;
    kdc_key_cache *realm_key_cache;  // decrypted ticket-granting keys (key_cache.cc)
};

struct kdc_handle {
    realm_data **kdc_realmlist;
    int kdc_numrealms;
    riv5_context kdc_err_context;
    int kdc_realm_slots;  // allocated slots of the realm list (at least 32)
};

inline constexpr int KDC_REALM_LIST_SLOTS = 32;

extern kdc_handle shandle;
extern const char *kdc_progname;
extern int time_offset;
extern int max_dgram_reply_size;

// Values pending on the command line when a realm is built.
struct realm_build_args {
    const char *name;
    const char *mkey_name;
    riv5_enctype mkey_type;
    const char *default_udp_ports;
    const char *default_tcp_ports;
    riv5_boolean from_keyboard;
    riv5_boolean default_restrict_anon;
    char **db_args;
    const char *no_referral;
    const char *hostbased;
};

riv5_error_code init_realm(realm_data *rdp, const realm_build_args &args);
void finish_realm(realm_data *rdp);
void finish_realms();
realm_data *find_realm_data(kdc_handle *handle, const char *name, unsigned int len);
realm_data *setup_server_realm(kdc_handle *handle, riv5_const_principal sprinc);
riv5_error_code handle_referral_params(const char *params_no_referral,
                                       const char *params_hostbased, const char *no_referral,
                                       const char *hostbased, realm_data *rdp);
void reset_for_hangup(void *handle);
// Around each batch of datagrams: the last-success writes of the batch's AS requests are
// gathered and then written in one database transaction per realm.
void begin_request_batch(void *handle);
void end_request_batch(void *handle);
// Adds a built record to the handle's list, growing it as needed.
riv5_error_code add_realm_to_list(kdc_handle *handle, realm_data *rdp);

// Decrypts one key data of a database entry with the master key into *out (free its contents).
// Unwrapped keys are kept in the realm record, found by their enctype and stored bytes, so that a
// changed key is never served from there; key data not among the entry's own is not kept.
riv5_error_code kdc_decrypt_entry_key(realm_data *realm, const riv5_db_entry *entry,
                                      const riv5_key_data *kd, riv5_keyblock *out);
// The same through the realm whose library context ctx is (decrypted without the cache when ctx
// is no realm's).
riv5_error_code kdc_decrypt_key(riv5_context ctx, const riv5_key_data *kd, riv5_keyblock *out);
// Keys a realm keeps at most (about 200 bytes each).
constexpr size_t kdc_key_cache_default_size = 16384;
void kdc_set_key_cache_size(realm_data *realm, size_t entries);
// Zeroes and drops every key the realm keeps.
void kdc_drop_key_cache(realm_data *realm);
// The number of decrypted keys the realm keeps.
size_t kdc_key_cache_count(const realm_data *realm);

// ---- Start-up helpers -------------------------------------------------------------------

void kdc_err(riv5_context call_context, riv5_error_code code, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
riv5_error_code create_workers(verto_ctx *ctx, int num);

// ---- Dispatch ---------------------------------------------------------------------------

inline constexpr riv5_error_code kdc_discard_code = static_cast<riv5_error_code>(0x97A7F603);

riv5_error_code make_too_big_error(realm_data *realm, riv5_data **out);
void reseed_random(riv5_context ctx);
riv5_error_code against_local_policy_as(riv5_kdc_req *request, riv5_db_entry client,
                                        riv5_db_entry server, riv5_timestamp kdc_time,
                                        const char **status, riv5_pa_data ***e_data);

// ---- AS processing ----------------------------------------------------------------------

void process_as_req(riv5_kdc_req *request, riv5_data *req_pkt, const riv5_fulladdr *from,
                    realm_data *realm, verto_ctx *vctx, loop_respond_fn respond, void *arg);

// ---- Policy -----------------------------------------------------------------------------

int validate_as_request(realm_data *realm, riv5_kdc_req *request, riv5_db_entry *client,
                        riv5_db_entry *server, riv5_timestamp kdc_time, const char **status,
                        riv5_pa_data ***e_data);
int validate_forwardable(riv5_kdc_req *request, riv5_db_entry *client, riv5_db_entry *server,
                         riv5_timestamp kdc_time, const char **status);
int check_anon(realm_data *realm, riv5_const_principal client, riv5_const_principal server);
int errcode_to_protocol(riv5_error_code code);
riv5_error_code fetch_last_req_info(riv5_db_entry *dbentry, riv5_last_req_entry ***lrentry);

// ---- Helpers ----------------------------------------------------------------------------

riv5_enctype select_session_keytype(realm_data *realm, riv5_db_entry *server, int nktypes,
                                    const riv5_enctype *ktype);
bool dbentry_supports_enctype(realm_data *realm, riv5_db_entry *server, riv5_enctype enctype);
bool enctype_requires_etype_info_2(riv5_enctype enctype);
void kdc_get_ticket_endtime(realm_data *realm, riv5_timestamp starttime,
                            riv5_timestamp endtime, riv5_timestamp till, riv5_db_entry *client,
                            riv5_db_entry *server, riv5_timestamp *out_endtime);
riv5_error_code add_pa_data_element(riv5_context ctx, riv5_pa_data *pa, riv5_pa_data ***list,
                                    riv5_boolean copy);
riv5_error_code kdc_handle_protected_negotiation(riv5_context ctx, const riv5_data *req_pkt,
                                                 const riv5_kdc_req *request,
                                                 const riv5_keyblock *reply_key,
                                                 riv5_pa_data ***out_enc_padata);
riv5_error_code fetch_asn1_field(const riv5_data *der, int level, int tag, riv5_data *field);
bool is_local_principal(realm_data *realm, riv5_const_principal princ);
riv5_timestamp get_key_exp(riv5_db_entry *entry);

// Message building through the codec library.
riv5_error_code kdc_mk_error(riv5_context ctx, const riv5_error *err, riv5_data *out);
riv5_error_code kdc_encrypt_tkt_part(riv5_context ctx, const riv5_keyblock *key,
                                     riv5_ticket *ticket);
riv5_error_code kdc_encode_kdc_rep(riv5_context ctx, riv5_msgtype type,
                                   const riv5_enc_kdc_rep_part *encpart, int using_subkey,
                                   const riv5_keyblock *reply_key, riv5_kdc_rep *rep,
                                   riv5_data **out);

// ---- Logging ----------------------------------------------------------------------------

void rep_etypes2str(char *buf, size_t len, const riv5_kdc_rep *rep);
void log_as_req(riv5_context ctx, const riv5_fulladdr *from, riv5_kdc_req *request,
                riv5_kdc_rep *reply, riv5_db_entry *client, const char *cname,
                riv5_db_entry *server, const char *sname, riv5_timestamp authtime,
                const char *status, riv5_error_code errcode, const char *emsg);
void log_tgs_req(riv5_context ctx, const riv5_fulladdr *from, riv5_kdc_req *request,
                 riv5_kdc_rep *reply, riv5_const_principal cprinc, riv5_const_principal sprinc,
                 riv5_const_principal altcprinc, riv5_timestamp authtime, unsigned int c_flags,
                 const char *status, riv5_error_code errcode, const char *emsg);
void log_tgs_badtrans(riv5_context ctx, riv5_const_principal cprinc,
                      riv5_const_principal sprinc, const riv5_data *trcont,
                      riv5_error_code errcode);
void log_tgs_alt_tgt(riv5_context ctx, riv5_const_principal p);
// Unparses and cuts a name; free it with riv5_free_unparsed_name.
riv5_error_code unparse_and_limit(riv5_context ctx, riv5_const_principal princ, char **str);
// When set, request summary lines go here instead of the logging facility (tests).
extern void (*kdc_log_sink)(int priority, const char *line);
// The peer address as text into buf (at least 70 bytes); false when it cannot be rendered.
bool kdc_addr_text(const riv5_address *addr, char *buf, size_t len);

// ---- FAST: the per-request state, unwrapping armored requests, armored replies and errors --

struct kdc_rstate {
    realm_data *realm;
    riv5_flags fast_options;
    riv5_keyblock *armor_key;
    riv5_keyblock *strengthen_key;
    riv5_pa_data *cookie;
};

riv5_error_code kdc_make_rstate(realm_data *realm, kdc_rstate **out);
void kdc_free_rstate(kdc_rstate *state);
riv5_error_code kdc_find_fast(riv5_kdc_req **requestptr, riv5_data *checksummed_data,
                              riv5_keyblock *tgs_subkey, riv5_keyblock *tgs_session,
                              kdc_rstate *state, riv5_data **inner_body_out);
riv5_error_code kdc_fast_response_handle_padata(kdc_rstate *state, riv5_kdc_req *request,
                                                riv5_kdc_rep *rep, riv5_enctype enctype);
riv5_error_code kdc_fast_handle_reply_key(kdc_rstate *state, riv5_keyblock *existing_key,
                                          riv5_keyblock **out_key);
riv5_error_code kdc_fast_handle_error(riv5_context ctx, kdc_rstate *state,
                                      riv5_kdc_req *request, riv5_pa_data **in_padata,
                                      riv5_error *err, riv5_data **fast_edata_out);
riv5_error_code kdc_preauth_get_cookie(kdc_rstate *state, riv5_pa_data **cookie);

// ---- Authorization data -----------------------------------------------------------------

riv5_error_code load_authdata_plugins(riv5_context ctx);
riv5_error_code unload_authdata_plugins(riv5_context ctx);
riv5_error_code handle_authdata(riv5_context ctx, unsigned int flags, riv5_db_entry *client,
                                riv5_db_entry *server, riv5_db_entry *krbtgt,
                                riv5_keyblock *client_key, riv5_keyblock *server_key,
                                riv5_keyblock *krbtgt_key, riv5_data *req_pkt,
                                riv5_kdc_req *request, riv5_const_principal for_user_princ,
                                riv5_enc_tkt_part *enc_tkt_request,
                                riv5_enc_tkt_part *enc_tkt_reply);

// ---- Small utilities --------------------------------------------------------------------

// The library code of a protocol error number.
inline riv5_error_code kdc_proto_code(int number)
{
    return riv5int_krberror_code(number);
}

#endif
