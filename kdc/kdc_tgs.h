// Internal interface of the TGS road: the header ticket, server keys, the server search with
// referrals, the TGS policy checks and the transited-realm encoding.
#ifndef KDC_TGS_H
#define KDC_TGS_H

#include "kdc_util.h"

// The non-transitive attribute of a database entry.
inline constexpr riv5_flags KDC_ATTR_NON_TRANSITIVE = 0x02000000;

// ---- The road ---------------------------------------------------------------------------

// Builds a TGS-REP or KRB-ERROR into *response (0); otherwise an error code and no reply.
// *chosen is the realm that served the request (null when none did).
riv5_error_code process_tgs_req(kdc_handle *handle, riv5_data *pkt, const riv5_fulladdr *from,
                                riv5_data **response, realm_data **chosen);

// ---- Header ticket and server keys ------------------------------------------------------

bool is_cross_tgs_principal(riv5_const_principal princ);
// The source bytes, the ticket and the checksum are all read-only here, and there is no output
// parameter. A caller learns the outcome from the returned code alone, so that code must not be
// ignored.
riv5_error_code comp_cksum(riv5_context ctx, const riv5_data *source, const riv5_ticket *ticket,
                           const riv5_checksum *cksum);
// One call yields five results through the pointer-to-pointer parameters: the ticket, a database
// entry, two keys and the pa-data element. The S4U declarations below also take a session key and
// a subkey as separate arguments, so the two must not be swapped or merged on the way.
riv5_error_code kdc_process_tgs_req(realm_data *realm, riv5_kdc_req *request,
                                    const riv5_fulladdr *from, riv5_data *pkt,
                                    riv5_ticket **ticket_out, riv5_db_entry **krbtgt_out,
                                    riv5_keyblock **tgskey, riv5_keyblock **subkey,
                                    riv5_pa_data **pa_tgs_req);
// Starts from a ticket and hands back the database entry, the key and its version together,
// whereas find_server_key below needs an entry the caller already holds.
riv5_error_code kdc_get_server_key(realm_data *realm, riv5_ticket *ticket, unsigned int flags,
                                   bool match_enctype, riv5_db_entry **server_out,
                                   riv5_keyblock **key_out, riv5_kvno *kvno_out);
// Enctype and kvno are inputs that select a key of the given entry. The version comes back
// separately through kvno_out, so a caller should read it there and not assume it equals the kvno
// passed in.
riv5_error_code find_server_key(realm_data *realm, riv5_db_entry *server, riv5_enctype enctype,
                                riv5_kvno kvno, riv5_keyblock **key_out, riv5_kvno *kvno_out);

// ---- Server search and referrals --------------------------------------------------------

riv5_error_code search_sprinc(realm_data *realm, riv5_kdc_req *req, unsigned int flags,
                              riv5_db_entry **server, const char **status);
// The answer is a plain bool, so there is no way to report an error from here. The realm argument
// is the record that carries realm_hostbased and realm_no_referral.
bool is_referral_req(realm_data *realm, riv5_kdc_req *request);
// Gives back a principal and not a database entry, so a caller that needs the entry still has to
// look it up.
riv5_error_code find_referral_tgs(realm_data *realm, riv5_kdc_req *request,
                                  riv5_principal *krbtgt_princ);

// ---- TGS policy -------------------------------------------------------------------------

int validate_tgs_request(realm_data *realm, riv5_kdc_req *request, riv5_db_entry server,
                         riv5_ticket *ticket, riv5_timestamp kdc_time, const char **status,
                         riv5_pa_data ***e_data);

// ---- S4U call points --------------------------------------------------------------------

riv5_error_code kdc_process_s4u2self_req(realm_data *realm, riv5_kdc_req *request,
                                         riv5_const_principal client, riv5_db_entry *server,
                                         riv5_keyblock *tgs_subkey, riv5_keyblock *tgs_session,
                                         riv5_timestamp kdc_time,
                                         riv5_pa_s4u_x509_user **s4u_x509_user,
                                         riv5_db_entry **princ_ptr, const char **status);
// Works on the riv5_pa_s4u_x509_user that kdc_process_s4u2self_req hands out, so that call comes
// first. It takes the same subkey and session key pair, and both the reply and its encrypted part
// are writable.
riv5_error_code kdc_make_s4u2self_rep(riv5_context ctx, riv5_keyblock *tgs_subkey,
                                      riv5_keyblock *tgs_session,
                                      riv5_pa_s4u_x509_user *req_s4u_user, riv5_kdc_rep *reply,
                                      riv5_enc_kdc_rep_part *reply_encpart);
// Checks an S4U2Proxy request: the evidence ticket (decrypted), its server's entry, the header
// ticket's client and the requested server.
riv5_error_code kdc_process_s4u2proxy_req(realm_data *realm, riv5_kdc_req *request,
                                          const riv5_enc_tkt_part *t2enc,
                                          const riv5_db_entry *server,
                                          riv5_const_principal server_princ,
                                          riv5_const_principal proxy_princ,
                                          riv5_timestamp kdc_time, const char **status);

// ---- Transited realms -------------------------------------------------------------------

char *data2string(const riv5_data *d);
// Takes C strings, while the other functions of this group pass realm names as counted riv5_data
// or inside principals.
int subrealm(const char *r1, const char *r2);
// The list from the ticket is read-only and the new one goes to a separate riv5_data, so the old
// encoding stays intact whatever the result.
riv5_error_code add_to_transited(const riv5_data *tgt_trans, riv5_data *new_trans,
                                 riv5_const_principal tgs, riv5_const_principal client,
                                 riv5_const_principal server);
// Takes the two realms as bare names, so a caller holding principals passes their realm parts. It
// also gets the whole realm record, not just a context.
riv5_error_code kdc_check_transited_list(realm_data *realm, const riv5_data *trans,
                                         const riv5_data *realm1, const riv5_data *realm2);
// Receives no transited list, only the client principal and the two database entries. Entries are
// where attributes such as KDC_ATTR_NON_TRANSITIVE live, so this complements
// kdc_check_transited_list and does not replace it.
riv5_error_code validate_transit_path(riv5_context ctx, riv5_const_principal cprinc,
                                      riv5_db_entry *server, riv5_db_entry *krbtgt);

#endif
