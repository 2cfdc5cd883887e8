// The pre-authentication framework: the table of systems, module loading, the callbacks that
// modules use, verification of the client's pa-data, the hint list of a PREAUTH_REQUIRED or
// PREAUTH_FAILED error and the reply pa-data.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>
#include <vector>

#include <riv5/klog.h>
#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>
#if __has_include(<riv5/kdb_err.h>)
#include <riv5/kdb_err.h>
#endif

#include "kdc_preauth.h"

namespace {

// One row of the table that drives everything here: a single pa-data type with the handlers that
// serve it. A module that lists several types gets one row per type, all sharing the same moddata.
// A null handler means the row takes no part in that phase, and the loops below test for that
// before calling.
struct preauth_system {
    const char *name;
    int type;
    int flags;
    riv5_kdcpreauth_moddata moddata;
    riv5_kdcpreauth_init_fn init;
    riv5_kdcpreauth_fini_fn fini;
    riv5_kdcpreauth_edata_fn get_edata;
    riv5_kdcpreauth_verify_fn verify_padata;
    riv5_kdcpreauth_return_fn return_padata;
    riv5_kdcpreauth_free_modreq_fn free_modreq;
    riv5_kdcpreauth_loop_fn loop;
};

// These handlers are declared ahead of their bodies because the static table below stores their
// addresses.
void get_etype_info(riv5_context, riv5_kdc_req *, riv5_kdcpreauth_callbacks,
                    riv5_kdcpreauth_rock, riv5_kdcpreauth_moddata, riv5_preauthtype,
                    riv5_kdcpreauth_edata_respond_fn, void *);
void get_etype_info2(riv5_context, riv5_kdc_req *, riv5_kdcpreauth_callbacks,
                     riv5_kdcpreauth_rock, riv5_kdcpreauth_moddata, riv5_preauthtype,
                     riv5_kdcpreauth_edata_respond_fn, void *);
riv5_error_code return_etype_info(riv5_context, riv5_pa_data *, riv5_data *, riv5_kdc_req *,
                                  riv5_kdc_rep *, riv5_keyblock *, riv5_pa_data **,
                                  riv5_kdcpreauth_callbacks, riv5_kdcpreauth_rock,
                                  riv5_kdcpreauth_moddata, riv5_kdcpreauth_modreq);
riv5_error_code return_etype_info2(riv5_context, riv5_pa_data *, riv5_data *, riv5_kdc_req *,
                                   riv5_kdc_rep *, riv5_keyblock *, riv5_pa_data **,
                                   riv5_kdcpreauth_callbacks, riv5_kdcpreauth_rock,
                                   riv5_kdcpreauth_moddata, riv5_kdcpreauth_modreq);
riv5_error_code return_pw_salt(riv5_context, riv5_pa_data *, riv5_data *, riv5_kdc_req *,
                               riv5_kdc_rep *, riv5_keyblock *, riv5_pa_data **,
                               riv5_kdcpreauth_callbacks, riv5_kdcpreauth_rock,
                               riv5_kdcpreauth_moddata, riv5_kdcpreauth_modreq);

// The built-in rows, filled by position, so the values must stay in the field order of
// preauth_system. FAST has no handlers, so its only output is an empty element in the hint list.
// pw-salt and pac-request are never hinted; pw-salt only adds to replies, and pac-request is read
// directly by include_pac_p.
const preauth_system static_preauth_systems[] = {
    {"FAST", RIV5_PADATA_FX_FAST, PREAUTH_FLAG_OFFER_TO_HW, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {"etype-info", RIV5_PADATA_ETYPE_INFO, 0, nullptr, nullptr, nullptr, get_etype_info, nullptr,
     return_etype_info, nullptr, nullptr},
    {"etype-info2", RIV5_PADATA_ETYPE_INFO2, 0, nullptr, nullptr, nullptr, get_etype_info2,
     nullptr, return_etype_info2, nullptr, nullptr},
    {"pw-salt", RIV5_PADATA_PW_SALT, PREAUTH_FLAG_NOT_OFFERED, nullptr, nullptr, nullptr, nullptr,
     nullptr, return_pw_salt, nullptr, nullptr},
    {"pac-request", RIV5_PADATA_PAC_REQUEST, PREAUTH_FLAG_NOT_OFFERED, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr},
};
constexpr int NUM_STATIC_PREAUTH_SYSTEMS =
    sizeof(static_preauth_systems) / sizeof(static_preauth_systems[0]);

// The live table, built by load_preauth_plugins and null until then. Each padata_context keeps
// pointers into this array, so it must not be freed or moved while a context is still in use.
// n_preauth_systems leaves out the closing "[end]" row.
preauth_system *preauth_systems = nullptr;
int n_preauth_systems = 0;
// Copies of the realm names handed to module init; they live until unload.
std::vector<std::string> module_realm_names;

}  // namespace

// Per-request storage with one slot per table row, holding what that row's verify step hands to
// its return step. The array is declared with one element but allocated longer by
// make_padata_context, so n_contexts is the real bound.
struct padata_context {
    int n_contexts;
    struct {
        preauth_system *pa_system;
        riv5_kdcpreauth_modreq modreq;
    } contexts[1];
};

namespace {

// ---- Callbacks --------------------------------------------------------------------------

riv5_deltat max_time_skew(riv5_context ctx, riv5_kdcpreauth_rock)
{
    return riv5int_get_clockskew(ctx);
}

// Releases a list made by client_keys. The walk stops at the first entry with enctype 0, so the
// list must keep its zeroed terminator.
void free_keys(riv5_context ctx, riv5_kdcpreauth_rock, riv5_keyblock *keys)
{
    if (keys == nullptr)
        return;
    for (riv5_keyblock *k = keys; k->enctype != 0; k++)
        riv5_free_keyblock_contents(ctx, k);
    std::free(keys);
}

riv5_error_code client_keys(riv5_context ctx, riv5_kdcpreauth_rock rock,
                            riv5_keyblock **keys_out)
{
    *keys_out = nullptr;
    riv5_kdc_req *request = rock->request;
    auto *keys = static_cast<riv5_keyblock *>(
        std::calloc(size_t(request->nktypes) + 1, sizeof(riv5_keyblock)));
    if (keys == nullptr)
        return ENOMEM;
    int n = 0;
    for (int i = 0; i < request->nktypes; i++) {
        riv5_key_data *kd = nullptr;
        if (riv5_dbe_find_enctype(ctx, rock->client, request->ktype[i], -1, 0, &kd) != 0)
            continue;
        if (kdc_decrypt_key(ctx, kd, &keys[n]) != 0)
            continue;
        keys[n].enctype = request->ktype[i];
        n++;
    }
    if (n == 0) {
        std::free(keys);
        return ENOENT;
    }
    *keys_out = keys;
    return 0;
}

riv5_data *request_body(riv5_context, riv5_kdcpreauth_rock rock) { return rock->inner_body; }

// Gives null both when there is no request state and when the state holds no armor key, so a
// module sees the two cases alike.
riv5_keyblock *fast_armor(riv5_context, riv5_kdcpreauth_rock rock)
{
    return rock->rstate != nullptr ? rock->rstate->armor_key : nullptr;
}

riv5_error_code get_string(riv5_context ctx, riv5_kdcpreauth_rock rock, const char *key,
                           char **value_out)
{
    return riv5_dbe_get_string(ctx, rock->client, key, value_out);
}

void free_string(riv5_context ctx, riv5_kdcpreauth_rock, char *string)
{
    riv5_dbe_free_string(ctx, string);
}

void *client_entry(riv5_context, riv5_kdcpreauth_rock rock) { return rock->client; }

verto_ctx *event_context(riv5_context, riv5_kdcpreauth_rock rock) { return rock->vctx; }

// The single callback table handed to every module handler. It is filled by position, so a new
// callback has to go in at the place where the structure declares it.
const riv5_kdcpreauth_callbacks_st callbacks = {
    1,           max_time_skew, client_keys,  free_keys,     request_body,
    fast_armor,  get_string,    free_string,  client_entry,  event_context,
};

// ---- Module loading ---------------------------------------------------------------------

int count_pa_types(const riv5_preauthtype *list)
{
    int n = 0;
    if (list == nullptr)
        return 0;
    while (list[n] > 0)
        n++;
    return n;
}

// Registers the known modules, loads them all and collects their vtables, adding up in n_systems
// how many table rows they need. If loading fails, the result is empty and the caller carries on
// with the built-in rows alone.
std::vector<riv5_kdcpreauth_vtable_st> get_plugin_vtables(riv5_context ctx, int *n_systems)
{
    std::vector<riv5_kdcpreauth_vtable_st> tables;
    *n_systems = 0;
    k5_plugin_register_dyn(ctx, RIV5INT_PLUGIN_INTERFACE_KDCPREAUTH, "pkinit", "preauth");
    k5_plugin_register(ctx, RIV5INT_PLUGIN_INTERFACE_KDCPREAUTH, "encrypted_challenge",
                       kdcpreauth_encrypted_challenge_initvt);
    k5_plugin_register(ctx, RIV5INT_PLUGIN_INTERFACE_KDCPREAUTH, "encrypted_timestamp",
                       kdcpreauth_encrypted_timestamp_initvt);
    riv5_plugin_initvt_fn *modules = nullptr;
    if (k5_plugin_load_all(ctx, RIV5INT_PLUGIN_INTERFACE_KDCPREAUTH, &modules) != 0)
        return tables;
    for (riv5_plugin_initvt_fn *m = modules; m != nullptr && *m != nullptr; m++) {
        // Starting from zeroes leaves every handler the module does not set as null, and the later
        // null tests depend on that.
        riv5_kdcpreauth_vtable_st vt{};
        if ((*m)(ctx, 1, 2, reinterpret_cast<riv5_plugin_vtable>(&vt)) != 0)
            continue;
        *n_systems += count_pa_types(vt.pa_type_list);
        tables.push_back(vt);
    }
    k5_plugin_free_modules(ctx, modules);
    return tables;
}

// Returns the first row for a type. Built-in rows come first in the table, so a module that lists
// a type already present there does not replace the built-in row in this lookup. The type -1 marks
// the end row and never matches.
preauth_system *find_pa_system(int type)
{
    for (int i = 0; preauth_systems != nullptr && i < n_preauth_systems; i++) {
        if (type != -1 && preauth_systems[i].type == type)
            return &preauth_systems[i];
    }
    return nullptr;
}

// Finds a row's slot in the request's context by comparing row addresses, not types, so two rows
// with the same type still have separate slots. Null means there is no context or the row is not
// in it.
riv5_kdcpreauth_modreq *find_modreq(preauth_system *ap, padata_context *context)
{
    if (context == nullptr)
        return nullptr;
    for (int i = 0; i < context->n_contexts; i++) {
        if (context->contexts[i].pa_system == ap)
            return &context->contexts[i].modreq;
    }
    return nullptr;
}

}  // namespace

// Builds the table in two passes: it first gathers vtables and counts rows, then allocates once
// and fills in the rows. Nothing is returned; when memory runs out, the table stays null, which
// the caller can detect with preauth_table_loaded.
void load_preauth_plugins(kdc_handle *handle, riv5_context ctx, verto_ctx *vctx)
{
    int n_systems = 0;
    std::vector<riv5_kdcpreauth_vtable_st> vtables;
    try {
        vtables = get_plugin_vtables(ctx, &n_systems);
        module_realm_names.clear();
        for (int i = 0; i < handle->kdc_numrealms; i++)
            module_realm_names.push_back(handle->kdc_realmlist[i]->realm_name);
    } catch (const std::bad_alloc &) {
        return;
    }
    // The pointers are taken only after module_realm_names has stopped growing, because growth can
    // move the strings and invalidate their c_str pointers. The list itself is local and ends with
    // a null; the strings it points to live until unload.
    std::vector<const char *> realm_names;
    try {
        for (const std::string &n : module_realm_names)
            realm_names.push_back(n.c_str());
        realm_names.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        return;
    }

    // The size covers every type that any loaded module listed, plus the built-in rows and the end
    // row. With five built-in rows and modules listing four types, that is ten rows. Modules that
    // fail to start leave spare rows behind the end row, which is harmless because the loops use
    // n_preauth_systems.
    preauth_systems = static_cast<preauth_system *>(
        std::calloc(size_t(n_systems) + NUM_STATIC_PREAUTH_SYSTEMS + 1, sizeof(preauth_system)));
    if (preauth_systems == nullptr)
        return;
    int n = 0;
    for (const preauth_system &s : static_preauth_systems)
        preauth_systems[n++] = s;

    for (riv5_kdcpreauth_vtable_st &vt : vtables) {
        riv5_kdcpreauth_moddata moddata = nullptr;
        if (vt.init != nullptr) {
            riv5_error_code ret = vt.init(ctx, &moddata, realm_names.data());
            // A module that fails to initialize is logged and left out, and the others still load.
            // Its fini is not called, since its init did not succeed.
            if (ret != 0) {
                const char *emsg = riv5_get_error_message(ctx, ret);
                riv5_klog_syslog(LOG_ERR, _("preauth %s failed to initialize: %s"), vt.name,
                                 emsg);
                riv5_free_error_message(ctx, emsg);
                continue;
            }
        }
        if (vt.loop != nullptr) {
            riv5_error_code ret = vt.loop(ctx, moddata, vctx);
            if (ret != 0) {
                const char *emsg = riv5_get_error_message(ctx, ret);
                riv5_klog_syslog(LOG_ERR, _("preauth %s failed to setup loop: %s"), vt.name,
                                 emsg);
                riv5_free_error_message(ctx, emsg);
                // Here init has already succeeded or was not needed, so the module is shut down
                // before it is dropped. It has no rows yet, and unload would therefore never reach
                // it.
                if (vt.fini != nullptr)
                    vt.fini(ctx, moddata);
                continue;
            }
        }
        int count = count_pa_types(vt.pa_type_list);
        for (int j = 0; j < count; j++) {
            preauth_system &row = preauth_systems[n++];
            row.name = vt.name;
            row.type = vt.pa_type_list[j];
            row.flags = vt.flags != nullptr ? vt.flags(ctx, row.type) : 0;
            row.moddata = moddata;
            row.init = vt.init;
            // Only the module's first row carries fini. Its rows share one moddata, so storing
            // fini in each of them would make unload shut the same data down several times.
            row.fini = j == 0 ? vt.fini : nullptr;
            row.get_edata = vt.edata;
            row.verify_padata = vt.verify;
            row.return_padata = vt.return_padata;
            row.free_modreq = vt.free_modreq;
            row.loop = vt.loop;
        }
    }
    // The end row lies outside the count stored below. The count is set last, so until all rows
    // are filled the loops that use it see an empty table.
    preauth_systems[n].name = "[end]";
    preauth_systems[n].type = -1;
    n_preauth_systems = n;
}

bool preauth_table_loaded() { return preauth_systems != nullptr; }

// Shuts the modules down, then frees the table and resets the globals. The realm names are cleared
// only after the fini calls, because modules may still hold the pointers they got at init.
// Contexts have to be freed first, as they point into the table.
void unload_preauth_plugins(riv5_context ctx)
{
    for (int i = 0; preauth_systems != nullptr && i < n_preauth_systems; i++) {
        if (preauth_systems[i].fini != nullptr)
            preauth_systems[i].fini(ctx, preauth_systems[i].moddata);
    }
    std::free(preauth_systems);
    preauth_systems = nullptr;
    n_preauth_systems = 0;
    module_realm_names.clear();
}

// Allocates a context with one empty slot for each table row. The structure already contains one
// slot and n more are added, so the block is larger than needed; an empty table still gives a
// valid context with n_contexts 0.
riv5_error_code make_padata_context(riv5_context, padata_context **out)
{
    *out = nullptr;
    size_t n = n_preauth_systems > 0 ? size_t(n_preauth_systems) : 1;
    auto *c = static_cast<padata_context *>(
        std::calloc(1, sizeof(padata_context) + n * sizeof(padata_context::contexts[0])));
    if (c == nullptr)
        return ENOMEM;
    c->n_contexts = n_preauth_systems;
    for (int i = 0; i < n_preauth_systems; i++)
        c->contexts[i].pa_system = &preauth_systems[i];
    *out = c;
    return 0;
}

// Gives each module request data still held back to the row that produced it, then frees the
// context. Null is accepted. The preauth table must still be loaded, because the rows supply the
// free function and the moddata.
void free_padata_context(riv5_context ctx, padata_context *context)
{
    if (context == nullptr)
        return;
    for (int i = 0; i < context->n_contexts; i++) {
        preauth_system *sys = context->contexts[i].pa_system;
        if (sys->free_modreq != nullptr && context->contexts[i].modreq != nullptr) {
            sys->free_modreq(ctx, sys->moddata, context->contexts[i].modreq);
            context->contexts[i].modreq = nullptr;
        }
    }
    std::free(context);
}

// ---- Verification -----------------------------------------------------------------------

namespace {

// Carries one verification run across the module callbacks, which may answer at once or later from
// the event loop. The pointers belong to the caller and must stay valid until respond is called.
// pa_e_data is owned by the state until finish_check_padata frees it or passes it on.
struct padata_check_state {
    kdc_preauth_respond_fn respond;
    void *arg;
    riv5_context context;
    preauth_rock *rock;
    riv5_data *req_pkt;
    riv5_kdc_req *request;
    riv5_enc_tkt_part *enc_tkt_reply;
    padata_context **padata_context_slot;
    riv5_pa_data ***e_data_out;
    riv5_boolean *typed_e_data_out;
    riv5_pa_data **padata;
    preauth_system *pa_sys;
    riv5_kdcpreauth_modreq *modreq_ptr;
    // Counts elements that were handed to a verify handler, not elements received. Zero at the end
    // means nothing was tried, which is different from everything having failed.
    int pa_found;
    bool pa_ok;
    riv5_pa_data **pa_e_data;
    riv5_boolean typed_e_data_flag;
    riv5_error_code saved_code;
};

// Decides which error codes may reach the client unchanged. The numbers are offsets from
// ERROR_TABLE_BASE_riv5; any other code is turned into RIV5KDC_ERR_PREAUTH_FAILED by
// finish_check_padata, so internal errors such as ENOMEM are not reported as such.
bool is_pass_through(riv5_error_code code)
{
    if (code == 0 || code == kdc_discard_code)
        return true;
    static const int numbers[] = {14, 25, 31, 37, 62, 63, 64, 65, 66, 70, 71, 72,
                                  73, 74, 75, 77, 78, 79, 80, 81, 82};
    for (int n : numbers) {
        if (code == ERROR_TABLE_BASE_riv5 + n)
            return true;
    }
    return false;
}

void next_padata(padata_check_state *state);

// Ends the run: passes on or frees the e-data, frees the state and answers the caller exactly
// once. The callback and its argument are copied out first because the state is gone by the time
// respond runs. No caller may touch the state after this returns.
void finish_check_padata(padata_check_state *state, riv5_error_code code)
{
    kdc_preauth_respond_fn respond = state->respond;
    void *arg = state->arg;
    if (state->pa_ok) {
        riv5_free_pa_data(state->context, state->pa_e_data);
    } else {
        *state->e_data_out = state->pa_e_data;
        *state->typed_e_data_out = state->typed_e_data_flag;
    }
    // If no element had a verify handler, the run still succeeds, but nothing here marks the
    // ticket as pre-authenticated. Whether that is enough for this client is decided by
    // missing_required_preauth from the ticket flags.
    bool ok = state->pa_ok || state->pa_found == 0;
    std::free(state);
    if (ok) {
        (*respond)(arg, 0);
        return;
    }
    (*respond)(arg, is_pass_through(code) ? code : RIV5KDC_ERR_PREAUTH_FAILED);
}

// Receives one module's verdict, stores its request data and either ends the run or moves to the
// next element. It takes over modreq, e_data and authz_data, so each path below has to keep or
// free them.
void finish_verify_padata(void *arg, riv5_error_code code, riv5_kdcpreauth_modreq modreq,
                          riv5_pa_data **e_data, riv5_authdata **authz_data)
{
    auto *state = static_cast<padata_check_state *>(arg);
    riv5_context ctx = state->context;

    // A module request data already in the slot (a second element of the same type) is
    // released before it is replaced.
    if (*state->modreq_ptr != nullptr && *state->modreq_ptr != modreq &&
        state->pa_sys->free_modreq != nullptr)
        state->pa_sys->free_modreq(ctx, state->pa_sys->moddata, *state->modreq_ptr);
    *state->modreq_ptr = modreq;

    if (code != 0) {
        const char *emsg = riv5_get_error_message(ctx, code);
        riv5_klog_syslog(LOG_INFO, "preauth (%s) verify failure: %s", state->pa_sys->name, emsg);
        riv5_free_error_message(ctx, emsg);
        riv5_free_authdata(ctx, authz_data);
        // A fail-final row overrides everything before it: earlier e-data is discarded, an earlier
        // success is cancelled, and this module's code and e-data become the result.
        if (state->pa_sys->flags & PREAUTH_FLAG_FAIL_FINAL) {
            riv5_free_pa_data(ctx, state->pa_e_data);
            state->pa_e_data = e_data;
            state->typed_e_data_flag = (state->pa_sys->flags & PREAUTH_FLAG_TYPED_EDATA) != 0;
            state->pa_ok = false;
            finish_check_padata(state, code);
            return;
        }
        // The first failure that brings e-data fixes both the data and the code. Until then each
        // failure overwrites saved_code. If A fails without e-data, B with it and C with it too,
        // the client gets B's code and B's e-data, and C's is freed, so code and data come from
        // the same module.
        if (state->pa_e_data == nullptr) {
            state->pa_e_data = e_data;
            state->typed_e_data_flag = (state->pa_sys->flags & PREAUTH_FLAG_TYPED_EDATA) != 0;
            state->saved_code = code;
        } else {
            riv5_free_pa_data(ctx, e_data);
        }
        state->padata++;
        next_padata(state);
        return;
    }

    riv5_free_pa_data(ctx, e_data);
    if (authz_data != nullptr) {
        // On success the elements have moved into the ticket, so only the outer array is freed. On
        // failure nothing has moved and the whole list is released; the authentication still
        // counts as passed.
        if (add_authorization_data(state->enc_tkt_reply, authz_data) == 0)
            std::free(authz_data);
        else
            riv5_free_authdata(ctx, authz_data);
    }
    // One success is enough: later ordinary failures do not clear this flag, only a fail-final row
    // does.
    state->pa_ok = true;
    if (state->pa_sys->flags & PREAUTH_FLAG_PASS_FINAL) {
        finish_check_padata(state, state->saved_code);
        return;
    }
    state->padata++;
    next_padata(state);
}

// Starts verification of the next element that some row can check, or ends the run when the list
// is exhausted. Elements of unknown type and types without a verify handler are skipped without
// being counted in pa_found.
void next_padata(padata_check_state *state)
{
    for (; *state->padata != nullptr; state->padata++) {
        preauth_system *sys = find_pa_system((*state->padata)->pa_type);
        if (sys == nullptr)
            continue;
        riv5_kdcpreauth_modreq *slot = find_modreq(sys, *state->padata_context_slot);
        if (slot == nullptr || sys->verify_padata == nullptr)
            continue;
        state->pa_sys = sys;
        state->modreq_ptr = slot;
        state->pa_found++;
        // The handler may call finish_verify_padata before it returns, and that can free the
        // state. For this reason the code returns right after the call without reading state
        // again.
        sys->verify_padata(state->context, state->req_pkt, state->request, state->enc_tkt_reply,
                           *state->padata, &callbacks, state->rock, sys->moddata,
                           finish_verify_padata, state);
        return;
    }
    finish_check_padata(state, state->saved_code);
}

}  // namespace

// Entry point of verification. It creates the request's context, sets up the state and walks the
// pa-data in the order the client sent it. The answer comes through respond, possibly before this
// function returns. The context stays in the caller's slot so that return_padata can later use
// what the modules stored.
void check_padata(riv5_context ctx, preauth_rock *rock, riv5_data *req_pkt,
                  riv5_kdc_req *request, riv5_enc_tkt_part *enc_tkt_reply,
                  padata_context **padata_context_slot, riv5_pa_data ***e_data,
                  riv5_boolean *typed_e_data, kdc_preauth_respond_fn respond, void *arg)
{
    // A request without pa-data is answered with success and gets no context; return_padata makes
    // one itself when it finds the slot empty.
    if (request->padata == nullptr || request->padata[0] == nullptr) {
        (*respond)(arg, 0);
        return;
    }
    if (make_padata_context(ctx, padata_context_slot) != 0) {
        (*respond)(arg, RIV5KRB_ERR_GENERIC);
        return;
    }
    auto *state = static_cast<padata_check_state *>(std::calloc(1, sizeof(padata_check_state)));
    if (state == nullptr) {
        (*respond)(arg, ENOMEM);
        return;
    }
    state->respond = respond;
    state->arg = arg;
    state->context = ctx;
    state->rock = rock;
    state->req_pkt = req_pkt;
    state->request = request;
    state->enc_tkt_reply = enc_tkt_reply;
    state->padata_context_slot = padata_context_slot;
    state->e_data_out = e_data;
    state->typed_e_data_out = typed_e_data;
    state->padata = request->padata;
    next_padata(state);
}

// Compares what the client entry demands with what the ticket flags show was achieved, and returns
// a status string for the first unmet demand or null. Plain pre-authentication is tested first, so
// a client that needs both and has neither gets NEEDED_PREAUTH. It is meaningful only after
// check_padata has answered.
const char *missing_required_preauth(riv5_db_entry *client, riv5_db_entry *,
                                     riv5_enc_tkt_part *enc_tkt_reply)
{
    if ((client->attributes & RIV5_KDB_REQUIRES_PRE_AUTH) &&
        !(enc_tkt_reply->flags & TKT_FLG_PRE_AUTH))
        return "NEEDED_PREAUTH";
    if ((client->attributes & RIV5_KDB_REQUIRES_HW_AUTH) &&
        !(enc_tkt_reply->flags & TKT_FLG_HW_AUTH))
        return "NEEDED_HW_PREAUTH";
    return nullptr;
}

// Appends the elements of ad to the ticket part's list by moving pointers. After success the
// caller must free only the outer ad array; after an error it still owns everything. An empty ad
// succeeds without changing the ticket part.
riv5_error_code add_authorization_data(riv5_enc_tkt_part *enc_tkt_part, riv5_authdata **ad)
{
    if (enc_tkt_part == nullptr || ad == nullptr)
        return EINVAL;
    size_t oldones = 0, newones = 0;
    for (riv5_authdata **p = enc_tkt_part->authorization_data; p != nullptr && *p != nullptr; p++)
        oldones++;
    for (riv5_authdata **p = ad; *p != nullptr; p++)
        newones++;
    if (newones == 0)
        return 0;
    auto *list = static_cast<riv5_authdata **>(
        std::calloc(oldones + newones + 1, sizeof(riv5_authdata *)));
    if (list == nullptr)
        return ENOMEM;
    for (size_t i = 0; i < oldones; i++)
        list[i] = enc_tkt_part->authorization_data[i];
    for (size_t i = 0; i < newones; i++)
        list[oldones + i] = ad[i];
    // Only the old array is freed; its elements now belong to the new list. Both arrays end with a
    // null pointer, which here comes from the spare zeroed element.
    std::free(enc_tkt_part->authorization_data);
    enc_tkt_part->authorization_data = list;
    return 0;
}

// ---- Hint list --------------------------------------------------------------------------

namespace {

// Carries the building of one hint list across the get_edata callbacks. ap is the row being asked,
// and pa_cur is both the number of elements stored and the next free index in pa_data.
struct hint_list_state {
    kdc_hint_respond_fn respond;
    void *arg;
    riv5_kdc_req *request;
    preauth_rock *rock;
    realm_data *realm;
    riv5_pa_data ***e_data_out;
    bool hw_only;
    int ap;  // index of the current row
    riv5_preauthtype pa_type;
    riv5_pa_data **pa_data;
    int pa_cur;
};

void hint_list_next(hint_list_state *state);

// Takes one row's answer and goes on to the next row. Success without an element means the type is
// still advertised, so an empty element of that type is made. An error only leaves the type out of
// the list and does not stop the others.
void finish_get_edata(void *arg, riv5_error_code code, riv5_pa_data *pa)
{
    auto *state = static_cast<hint_list_state *>(arg);
    if (code == 0) {
        if (pa == nullptr) {
            pa = static_cast<riv5_pa_data *>(std::calloc(1, sizeof(riv5_pa_data)));
            if (pa != nullptr)
                pa->pa_type = state->pa_type;
        }
        if (pa != nullptr)
            state->pa_data[state->pa_cur++] = pa;
    } else if (pa != nullptr) {
        std::free(pa->contents);
        std::free(pa);
    }
    // The row index moves on before the walk resumes, otherwise the same row would be asked again
    // without end.
    state->ap++;
    hint_list_next(state);
}

// Adds the cookie when one is available, hands the list to the caller and frees the state before
// answering. The empty-list warning comes before the cookie is added, so a list holding nothing
// but a cookie is still reported as empty.
void finish_get_hint_list(hint_list_state *state)
{
    kdc_hint_respond_fn respond = state->respond;
    void *arg = state->arg;
    if (state->pa_cur == 0) {
        riv5_klog_syslog(LOG_INFO, _("%spreauth required but hint list is empty"),
                         state->hw_only ? "hw" : "");
    }
    riv5_pa_data *cookie = nullptr;
    if (kdc_preauth_get_cookie(state->rock->rstate, &cookie) == 0)
        state->pa_data[state->pa_cur++] = cookie;
    *state->e_data_out = state->pa_data;
    std::free(state);
    (*respond)(arg);
}

// Asks the next eligible row for its hint. For clients that need hardware authentication, only
// rows flagged PREAUTH_FLAG_OFFER_TO_HW qualify; rows marked as not offered are left out in both
// cases. Rows that answer at once make this function and finish_get_edata call each other, so
// stack depth grows with the table.
void hint_list_next(hint_list_state *state)
{
    for (; state->ap < n_preauth_systems; state->ap++) {
        preauth_system *ap = &preauth_systems[state->ap];
        if (state->hw_only && !(ap->flags & PREAUTH_FLAG_OFFER_TO_HW))
            continue;
        if (ap->flags & PREAUTH_FLAG_NOT_OFFERED)
            continue;
        state->pa_type = ap->type;
        if (ap->get_edata != nullptr) {
            ap->get_edata(state->realm->realm_context, state->request, &callbacks, state->rock,
                          ap->moddata, ap->type, finish_get_edata, state);
        } else {
            finish_get_edata(state, 0, nullptr);
        }
        return;
    }
    finish_get_hint_list(state);
}

}  // namespace

// Starts the hint list for an error reply. The rock must have a client entry and a request state
// with its realm, as both are read here. If memory runs out, respond is still called and the
// output stays null, so the caller has to accept an error without hints.
void get_preauth_hint_list(riv5_kdc_req *request, preauth_rock *rock, riv5_pa_data ***e_data_out,
                           kdc_hint_respond_fn respond, void *arg)
{
    *e_data_out = nullptr;
    auto *state = static_cast<hint_list_state *>(std::calloc(1, sizeof(hint_list_state)));
    if (state == nullptr) {
        (*respond)(arg);
        return;
    }
    // Every row can add at most one element; the other two places are for the cookie and the
    // closing null. A table of eight rows thus gets ten pointers.
    state->pa_data = static_cast<riv5_pa_data **>(
        std::calloc(size_t(n_preauth_systems) + 2, sizeof(riv5_pa_data *)));
    if (state->pa_data == nullptr) {
        std::free(state);
        (*respond)(arg);
        return;
    }
    state->respond = respond;
    state->arg = arg;
    state->request = request;
    state->rock = rock;
    state->realm = rock->rstate->realm;
    state->e_data_out = e_data_out;
    state->hw_only = (rock->client->attributes & RIV5_KDB_REQUIRES_HW_AUTH) != 0;
    state->ap = 0;
    hint_list_next(state);
}

// ---- Reply pa-data ----------------------------------------------------------------------

namespace {

bool pa_list_includes(riv5_pa_data **list, riv5_preauthtype type)
{
    for (riv5_pa_data **p = list; p != nullptr && *p != nullptr; p++) {
        if ((*p)->pa_type == type)
            return true;
    }
    return false;
}

// Sets the order in which return_padata visits the rows: those that set the reply key first, and
// among them the ones the client used in front. This matters because once a row has changed the
// key, later key-setting rows are skipped. The list ends with -1.
void sort_pa_order(riv5_kdc_req *request, std::vector<int> &order)
{
    order.clear();
    for (int i = 0; i < n_preauth_systems; i++) {
        if (preauth_systems[i].return_padata != nullptr)
            order.push_back(i);
    }
    const int n = int(order.size());
    auto sets_key = [](int idx) {
        return (preauth_systems[idx].flags & PREAUTH_FLAG_SETS_REPLY_KEY) != 0;
    };
    // Each row that does not set the key is swapped with the next one that does. If rows 1, 2 and
    // 3 do not set it and 5 and 6 do, the order 1,2,3,5,6 becomes 5,2,3,1,6 and then 5,6,3,1,2.
    // The others may therefore change their relative order.
    for (int i = 0; i < n; i++) {
        if (sets_key(order[size_t(i)]))
            continue;
        for (int j = i + 1; j < n; j++) {
            if (sets_key(order[size_t(j)])) {
                std::swap(order[size_t(i)], order[size_t(j)]);
                break;
            }
        }
    }
    // The same swapping is applied to the leading k key-setting rows only, now by whether the
    // client sent the type. In the example above k is 2; if only row 6's type was sent, the front
    // changes from 5,6 to 6,5.
    if (request->padata != nullptr) {
        int k = 0;
        while (k < n && sets_key(order[size_t(k)]))
            k++;
        auto requested = [&](int idx) {
            return pa_list_includes(request->padata, preauth_systems[idx].type);
        };
        for (int i = 0; i < k; i++) {
            if (requested(order[size_t(i)]))
                continue;
            for (int j = i + 1; j < k; j++) {
                if (requested(order[size_t(j)])) {
                    std::swap(order[size_t(i)], order[size_t(j)]);
                    break;
                }
            }
        }
    }
    order.push_back(-1);
}

// Compares type, length and bytes. The length test avoids calling memcmp for empty keys, whose
// contents pointer may be null.
bool same_key(const riv5_keyblock &a, const riv5_keyblock &b)
{
    return a.enctype == b.enctype && a.length == b.length &&
           (a.length == 0 || std::memcmp(a.contents, b.contents, a.length) == 0);
}

// One enctype of this kind anywhere in the request is enough. The handlers for etype-info and
// pw-salt then produce nothing, and the salt is given through etype-info2 only.
bool requires_info2(const riv5_kdc_req *request)
{
    for (int i = 0; i < request->nktypes; i++) {
        if (enctype_requires_etype_info_2(request->ktype[i]))
            return true;
    }
    return false;
}

bool request_contains_enctype(const riv5_kdc_req *request, riv5_enctype enctype)
{
    for (int i = 0; i < request->nktypes; i++) {
        if (request->ktype[i] == enctype)
            return true;
    }
    return false;
}

// Builds one entry that tells the client which salt goes with an enctype. The enctype is a
// parameter, separate from the stored key, because the callers also describe one key under another
// type. On error the output stays null and nothing is left allocated.
riv5_error_code make_etype_info_entry(riv5_context ctx, riv5_const_principal client_princ,
                                      riv5_key_data *client_key, riv5_enctype etype,
                                      riv5_etype_info_entry **entry_out, bool etype_info2)
{
    *entry_out = nullptr;
    auto *entry = static_cast<riv5_etype_info_entry *>(
        std::calloc(1, sizeof(riv5_etype_info_entry)));
    if (entry == nullptr)
        return ENOMEM;
    entry->etype = etype;
    entry->length = RIV5_ETYPE_NO_SALT;
    riv5_int16 salttype = 0;
    riv5_data *salt = nullptr;
    riv5_error_code ret = riv5_dbe_compute_salt(ctx, client_key, client_princ, &salttype, &salt);
    if (ret != 0) {
        std::free(entry);
        return ret;
    }
    // For an AFS3 salt with a single-DES enctype, the newer format also carries a one-byte
    // parameter with value 1. The older format gets no such parameter.
    if (etype_info2 && salttype == RIV5_KDB_SALTTYPE_AFS3 &&
        (etype == ENCTYPE_DES_CBC_CRC || etype == ENCTYPE_DES_CBC_MD4 ||
         etype == ENCTYPE_DES_CBC_MD5)) {
        entry->s2kparams.data = static_cast<char *>(std::malloc(1));
        if (entry->s2kparams.data == nullptr) {
            riv5_free_data(ctx, salt);
            std::free(entry);
            return ENOMEM;
        }
        entry->s2kparams.data[0] = 1;
        entry->s2kparams.length = 1;
    }
    entry->length = salt->length;
    // The salt bytes move into the entry instead of being copied. The pointer is cleared so that
    // freeing the wrapper does not free bytes the entry now owns.
    entry->salt = reinterpret_cast<riv5_octet *>(salt->data);
    salt->data = nullptr;
    salt->length = 0;
    riv5_free_data(ctx, salt);
    *entry_out = entry;
    return 0;
}

// Wraps an encoding as a new pa-data element of the given type.
riv5_error_code make_pa(riv5_data *der, riv5_preauthtype type, riv5_pa_data **out)
{
    *out = static_cast<riv5_pa_data *>(std::calloc(1, sizeof(riv5_pa_data)));
    if (*out == nullptr)
        return ENOMEM;
    (*out)->pa_type = type;
    (*out)->length = der->length;
    (*out)->contents = reinterpret_cast<riv5_octet *>(der->data);
    // The encoding now belongs to the new element. The caller still frees der, and clearing it
    // keeps that call from releasing the same bytes.
    der->data = nullptr;
    der->length = 0;
    return 0;
}

// Makes the hint element that lists enctypes and salts for the client's stored keys, limited to
// enctypes the request contains. If none match, an empty list is encoded. An error partway through
// frees the entries made so far and gives no element.
riv5_error_code etype_info_helper(riv5_context ctx, riv5_kdc_req *request,
                                  riv5_db_entry *client, riv5_pa_data **pa_out,
                                  bool etype_info2)
{
    *pa_out = nullptr;
    // Room for two entries per key, its own and a possible DES companion, plus the closing null
    // that the encoder and the free call need. Three keys give seven places.
    auto *entries = static_cast<riv5_etype_info_entry **>(std::calloc(
        size_t(client->n_key_data) * 2 + 1, sizeof(riv5_etype_info_entry *)));
    if (entries == nullptr)
        return ENOMEM;
    int count = 0;
    bool seen_des = false;
    riv5_error_code ret = 0;
    // The search keeps its position in start, so each pass of the loop returns the next stored key
    // until RIV5_KDB_NO_MATCHING_KEY ends it. That code is the normal end and is therefore turned
    // back into success.
    riv5_int32 start = 0;
    for (;;) {
        riv5_key_data *kd = nullptr;
        ret = riv5_dbe_search_enctype(ctx, client, &start, -1, -1, 0, &kd);
        if (ret == RIV5_KDB_NO_MATCHING_KEY) {
            ret = 0;
            break;
        }
        if (ret != 0)
            break;
        riv5_enctype db_etype = kd->key_data_type[0];
        if (db_etype == ENCTYPE_DES_CBC_MD4)
            db_etype = ENCTYPE_DES_CBC_MD5;
        if (request_contains_enctype(request, db_etype)) {
            ret = make_etype_info_entry(ctx, client->princ, kd, db_etype, &entries[count],
                                        etype_info2);
            if (ret != 0)
                break;
            count++;
        }
        // A DES-CBC-CRC key can also serve DES-CBC-MD5 and the reverse, so the first such key is
        // listed under its partner too, if that is permitted and requested. A client with one CRC
        // key that asks for both gets two entries with the same salt. seen_des keeps this to one
        // extra entry.
        if (!seen_des && (db_etype == ENCTYPE_DES_CBC_MD5 || db_etype == ENCTYPE_DES_CBC_CRC)) {
            seen_des = true;
            riv5_enctype companion =
                db_etype == ENCTYPE_DES_CBC_CRC ? ENCTYPE_DES_CBC_MD5 : ENCTYPE_DES_CBC_CRC;
            if (riv5_is_permitted_enctype(ctx, companion) &&
                request_contains_enctype(request, companion)) {
                ret = make_etype_info_entry(ctx, client->princ, kd, companion, &entries[count],
                                            etype_info2);
                if (ret != 0)
                    break;
                count++;
            }
        }
    }
    riv5_data *der = nullptr;
    if (ret == 0)
        ret = etype_info2 ? encode_riv5_etype_info2(entries, &der)
                          : encode_riv5_etype_info(entries, &der);
    riv5_free_etype_info(ctx, entries);
    if (ret != 0)
        return ret;
    ret = make_pa(der, etype_info2 ? RIV5_PADATA_ETYPE_INFO2 : RIV5_PADATA_ETYPE_INFO, pa_out);
    riv5_free_data(ctx, der);
    return ret;
}

void get_etype_info(riv5_context ctx, riv5_kdc_req *request, riv5_kdcpreauth_callbacks,
                    riv5_kdcpreauth_rock rock, riv5_kdcpreauth_moddata, riv5_preauthtype,
                    riv5_kdcpreauth_edata_respond_fn respond, void *arg)
{
    // Reporting an error here makes finish_get_edata leave etype-info out of the hints, while
    // etype-info2 is still offered.
    if (requires_info2(request)) {
        (*respond)(arg, RIV5KDC_ERR_PADATA_TYPE_NOSUPP, nullptr);
        return;
    }
    riv5_pa_data *pa = nullptr;
    riv5_error_code ret = etype_info_helper(ctx, request, rock->client, &pa, false);
    (*respond)(arg, ret, pa);
}

void get_etype_info2(riv5_context ctx, riv5_kdc_req *request, riv5_kdcpreauth_callbacks,
                     riv5_kdcpreauth_rock rock, riv5_kdcpreauth_moddata, riv5_preauthtype,
                     riv5_kdcpreauth_edata_respond_fn respond, void *arg)
{
    riv5_pa_data *pa = nullptr;
    riv5_error_code ret = etype_info_helper(ctx, request, rock->client, &pa, true);
    (*respond)(arg, ret, pa);
}

// Makes the reply version of etype-info, with a single entry for the client key in use. Without a
// client key there is nothing to describe, so it succeeds and sends nothing.
riv5_error_code etype_info_as_rep_helper(riv5_context ctx, riv5_kdcpreauth_rock rock,
                                         riv5_keyblock *encrypting_key, riv5_pa_data **send_pa,
                                         bool etype_info2)
{
    *send_pa = nullptr;
    if (rock->client_key == nullptr)
        return 0;
    riv5_etype_info_entry *entry[2] = {nullptr, nullptr};
    // The entry names the enctype of the key that encrypts the reply, while the salt comes from
    // the stored client key.
    riv5_error_code ret = make_etype_info_entry(ctx, rock->client->princ, rock->client_key,
                                                encrypting_key->enctype, &entry[0], etype_info2);
    if (ret != 0)
        return ret;
    riv5_data *der = nullptr;
    ret = etype_info2 ? encode_riv5_etype_info2(entry, &der) : encode_riv5_etype_info(entry, &der);
    // The entry is freed by hand because the list is a local array; only the entry and its two
    // buffers came from the heap.
    std::free(entry[0]->salt);
    std::free(entry[0]->s2kparams.data);
    std::free(entry[0]);
    if (ret != 0)
        return ret;
    ret = make_pa(der, etype_info2 ? RIV5_PADATA_ETYPE_INFO2 : RIV5_PADATA_ETYPE_INFO, send_pa);
    riv5_free_data(ctx, der);
    return ret;
}

riv5_error_code return_etype_info(riv5_context ctx, riv5_pa_data *, riv5_data *,
                                  riv5_kdc_req *request, riv5_kdc_rep *,
                                  riv5_keyblock *encrypting_key, riv5_pa_data **send_pa,
                                  riv5_kdcpreauth_callbacks, riv5_kdcpreauth_rock rock,
                                  riv5_kdcpreauth_moddata, riv5_kdcpreauth_modreq)
{
    *send_pa = nullptr;
    if (requires_info2(request))
        return 0;
    return etype_info_as_rep_helper(ctx, rock, encrypting_key, send_pa, false);
}

riv5_error_code return_etype_info2(riv5_context ctx, riv5_pa_data *, riv5_data *,
                                   riv5_kdc_req *, riv5_kdc_rep *, riv5_keyblock *encrypting_key,
                                   riv5_pa_data **send_pa, riv5_kdcpreauth_callbacks,
                                   riv5_kdcpreauth_rock rock, riv5_kdcpreauth_moddata,
                                   riv5_kdcpreauth_modreq)
{
    return etype_info_as_rep_helper(ctx, rock, encrypting_key, send_pa, true);
}

// Sends the bare salt for clients that need no etype-info2. A salt that can't be computed is not
// treated as an error: the reply goes out without this element. Running out of memory does fail
// the reply.
riv5_error_code return_pw_salt(riv5_context ctx, riv5_pa_data *, riv5_data *,
                               riv5_kdc_req *request, riv5_kdc_rep *, riv5_keyblock *,
                               riv5_pa_data **send_pa, riv5_kdcpreauth_callbacks,
                               riv5_kdcpreauth_rock rock, riv5_kdcpreauth_moddata,
                               riv5_kdcpreauth_modreq)
{
    *send_pa = nullptr;
    if (requires_info2(request) || rock->client_key == nullptr)
        return 0;
    riv5_int16 salttype = 0;
    riv5_data *salt = nullptr;
    if (riv5_dbe_compute_salt(ctx, rock->client_key, request->client, &salttype, &salt) != 0)
        return 0;
    auto *pa = static_cast<riv5_pa_data *>(std::calloc(1, sizeof(riv5_pa_data)));
    if (pa == nullptr) {
        riv5_free_data(ctx, salt);
        return ENOMEM;
    }
    const bool afs3 = salttype == RIV5_KDB_SALTTYPE_AFS3;
    pa->pa_type = afs3 ? RIV5_PADATA_AFS3_SALT : RIV5_PADATA_PW_SALT;
    // An AFS3 salt is sent with a closing zero byte that counts in the length: a salt of 11 bytes
    // gives an element of 12. An ordinary salt keeps its length, and if that is zero, one byte is
    // still allocated so that a null pointer can only mean failure.
    pa->length = salt->length + (afs3 ? 1 : 0);
    pa->contents = static_cast<riv5_octet *>(std::malloc(pa->length > 0 ? pa->length : 1));
    if (pa->contents == nullptr) {
        std::free(pa);
        riv5_free_data(ctx, salt);
        return ENOMEM;
    }
    if (salt->length > 0)
        std::memcpy(pa->contents, salt->data, salt->length);
    if (afs3)
        pa->contents[salt->length] = 0;
    riv5_free_data(ctx, salt);
    *send_pa = pa;
    return 0;
}

}  // namespace

// Lets each row with a return handler add one element to the reply and, where its flags say so,
// replace the reply key through encrypting_key. The first handler error stops the run and frees
// what was gathered, leaving reply->padata as it was. The key may already have been changed by
// then.
riv5_error_code return_padata(riv5_context ctx, preauth_rock *rock, riv5_data *req_pkt,
                              riv5_kdc_req *request, riv5_kdc_rep *reply,
                              riv5_keyblock *encrypting_key,
                              padata_context **padata_context_slot)
{
    if (*padata_context_slot == nullptr &&
        make_padata_context(ctx, padata_context_slot) != 0)
        return RIV5KRB_ERR_GENERIC;

    std::vector<int> order;
    int n_repliers = 0;
    for (int i = 0; i < n_preauth_systems; i++) {
        if (preauth_systems[i].return_padata != nullptr)
            n_repliers++;
    }
    auto *send_pa_list = static_cast<riv5_pa_data **>(
        std::calloc(size_t(n_repliers) + 1, sizeof(riv5_pa_data *)));
    if (send_pa_list == nullptr)
        return ENOMEM;
    try {
        sort_pa_order(request, order);
    } catch (const std::bad_alloc &) {
        std::free(send_pa_list);
        return ENOMEM;
    }
    // A copy of the key as it was at the start, since handlers change encrypting_key in place and
    // there would otherwise be nothing to compare with.
    riv5_keyblock original_key{};
    riv5_error_code ret = riv5_copy_keyblock_contents(ctx, encrypting_key, &original_key);
    if (ret != 0) {
        std::free(send_pa_list);
        return ret;
    }

    bool key_modified = false;
    int n_sent = 0;
    for (int idx : order) {
        if (idx < 0)
            break;
        preauth_system *ap = &preauth_systems[idx];
        // The test runs before each row, so it notices a change made by the row before. Once set,
        // the flag stays set, and the remaining key-setting rows are skipped so that they can't
        // overwrite the new key. Other rows still run and see the changed key.
        if (!key_modified && !same_key(original_key, *encrypting_key))
            key_modified = true;
        if (key_modified && (ap->flags & PREAUTH_FLAG_SETS_REPLY_KEY))
            continue;
        if (ap->return_padata == nullptr)
            continue;
        riv5_kdcpreauth_modreq *modreq_ptr = find_modreq(ap, *padata_context_slot);
        if (modreq_ptr == nullptr)
            continue;
        // Handlers are given an element even if the client sent none of this type: an empty one
        // that carries just the type. If the client sent several, the first is used.
        riv5_pa_data null_item{};
        null_item.pa_type = ap->type;
        riv5_pa_data *pa = &null_item;
        for (riv5_pa_data **p = request->padata; p != nullptr && *p != nullptr; p++) {
            if ((*p)->pa_type == ap->type) {
                pa = *p;
                break;
            }
        }
        riv5_pa_data *send = nullptr;
        ret = ap->return_padata(ctx, pa, req_pkt, request, reply, encrypting_key, &send,
                                &callbacks, rock, ap->moddata, *modreq_ptr);
        if (ret != 0) {
            riv5_free_pa_data(ctx, send_pa_list);
            riv5_free_keyblock_contents(ctx, &original_key);
            return ret;
        }
        if (send != nullptr)
            send_pa_list[n_sent++] = send;
    }
    riv5_free_keyblock_contents(ctx, &original_key);
    // The old reply list is replaced only when there is something to send; otherwise it is kept
    // and the unused array is freed.
    if (n_sent > 0) {
        riv5_free_pa_data(ctx, reply->padata);
        reply->padata = send_pa_list;
    } else {
        std::free(send_pa_list);
    }
    return 0;
}

// Tells whether the client wants a PAC in its ticket. The first pac-request element decides and
// later ones are ignored. A missing element or one that fails to decode counts as yes, so only a
// readable request with include_pac 0 turns it off.
bool include_pac_p(riv5_context ctx, riv5_kdc_req *request)
{
    for (riv5_pa_data **p = request->padata; p != nullptr && *p != nullptr; p++) {
        if ((*p)->pa_type != RIV5_PADATA_PAC_REQUEST)
            continue;
        riv5_data d{};
        d.length = (*p)->length;
        d.data = reinterpret_cast<char *>((*p)->contents);
        riv5_pa_pac_req *req = nullptr;
        if (decode_riv5_pa_pac_req(&d, &req) != 0)
            return true;
        bool include = req->include_pac != 0;
        std::free(req);
        (void)ctx;
        return include;
    }
    return true;
}

// Fills the pa-data that travels in the encrypted part of the reply. For a referral, the server
// entry's referral data is added first if it exists and is not empty; a failed lookup is ignored.
// The protected negotiation step runs for referrals and ordinary replies alike, and its result is
// returned.
riv5_error_code return_enc_padata(riv5_context ctx, riv5_data *req_pkt, riv5_kdc_req *request,
                                  riv5_keyblock *reply_key, riv5_db_entry *server,
                                  riv5_enc_kdc_rep_part *reply_encpart, bool is_referral)
{
    if (is_referral) {
        riv5_tl_data tl{};
        tl.tl_data_type = RIV5_TL_SVR_REFERRAL_DATA;
        if (riv5_dbe_lookup_tl_data(ctx, server, &tl) == 0 && tl.tl_data_length > 0) {
            riv5_pa_data pa{};
            pa.pa_type = RIV5_PADATA_SVR_REFERRAL_INFO;
            pa.length = tl.tl_data_length;
            pa.contents = tl.tl_data_contents;
            riv5_error_code ret = add_pa_data_element(ctx, &pa, &reply_encpart->enc_padata, TRUE);
            if (ret != 0)
                return ret;
        }
    }
    return kdc_handle_protected_negotiation(ctx, req_pkt, request, reply_key,
                                            &reply_encpart->enc_padata);
}

// Stores a decrypted client key in the rock together with the key data it came from, so that a
// later step can take it without decrypting again. Ownership moves: the caller's keyblock is
// emptied and must not be used as a key afterwards. A key kept earlier is released first.
void preauth_keep_client_key(riv5_context ctx, preauth_rock *rock, const riv5_key_data *kd,
                             riv5_keyblock *key)
{
    preauth_drop_client_key(ctx, rock);
    rock->verified_key_data = kd;
    rock->verified_key = *key;
    *key = riv5_keyblock{};
}

// Hands over the kept key if it came from exactly this key data, compared by address and not by
// content. The key moves to the caller, who must free it, and the rock is emptied, so a second
// call returns false. On false, out is left untouched.
bool preauth_take_client_key(preauth_rock *rock, const riv5_key_data *kd, riv5_keyblock *out)
{
    if (kd == nullptr || rock->verified_key_data != kd || rock->verified_key.contents == nullptr)
        return false;
    *out = rock->verified_key;
    rock->verified_key = riv5_keyblock{};
    rock->verified_key_data = nullptr;
    return true;
}

// Releases a kept key that nobody took and forgets where it came from. preauth_keep_client_key
// relies on this to avoid leaking the previous key.
void preauth_drop_client_key(riv5_context ctx, preauth_rock *rock)
{
    riv5_free_keyblock_contents(ctx, &rock->verified_key);
    rock->verified_key_data = nullptr;
}
