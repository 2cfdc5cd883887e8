// Internals of the server-side administration library shared by its source files.
#ifndef KADM5_SERVER_INT_H
#define KADM5_SERVER_INT_H

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "riv5/kadm5_rpc.h"
#include "riv5/kadm5_srv.h"
#include "riv5/kdb_err.h"
#include "riv5/riv5_err.h"
#include "riv5int/barrier.h"

struct kadm5_server_private {
    riv5_principal master_princ = nullptr;
    riv5_keyblock master_key{};
    std::vector<std::string> dictionary;  // lower-cased, sorted
    bool lock_held = false;
    bool ktkdb_set = false;
    // The context the handle was made from: the detailed message of a failure (the database's
    // file name, an unsupported argument) is copied there, where the caller reports it.
    riv5_context caller = nullptr;
};

namespace kadm5srv {

// The handle behind a void pointer, or an error code (0 when it is usable).
kadm5_ret_t check_handle(void *h, kadm5_server_handle_t *out);

// The server library's error barrier: an allocation failure is ENOMEM, anything else
// KADM5_FAILURE.
template <typename F>
kadm5_ret_t guard(F f) noexcept {
    return riv5int::barrier<kadm5_ret_t>(KADM5_FAILURE, std::move(f));
}

// Runs f as guard does; a failure's detailed message reaches the caller's context.
template <typename F>
kadm5_ret_t run(kadm5_server_handle_t h, F f) {
    kadm5_ret_t ret = guard(f);
    if (ret != 0 && h->priv->caller != nullptr) riv5_copy_error_message(h->priv->caller, h->context);
    return ret;
}

// Runs f as run does, holding the database's exclusive lock from before f reads until after
// it writes, so that another administration process cannot slip a change in between and have
// it overwritten, nor create the same name at the same time.
template <typename F>
kadm5_ret_t locked(kadm5_server_handle_t h, F f) {
    kadm5_ret_t ret = riv5_db_lock(h->context, RIV5_DB_LOCKMODE_EXCLUSIVE);
    if (ret == 0) {
        ret = guard(f);
        (void)riv5_db_unlock(h->context);
    }
    if (ret != 0 && h->priv->caller != nullptr) riv5_copy_error_message(h->priv->caller, h->context);
    return ret;
}

// An entry read from the database, released on scope exit.
class Entry {
  public:
    Entry() = default;
    ~Entry() { reset(); }
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;
    riv5_db_entry **out() {
        reset();
        return &e_;
    }
    riv5_db_entry *get() const { return e_; }
    riv5_db_entry *operator->() const { return e_; }
    void reset(riv5_db_entry *n = nullptr) {
        if (e_ != nullptr) riv5_db_free_principal(ctx_, e_);
        e_ = n;
    }
    void set_context(riv5_context c) { ctx_ = c; }

  private:
    riv5_context ctx_ = nullptr;
    riv5_db_entry *e_ = nullptr;
};

// A looked-up policy, released on scope exit.
struct Policy {
    riv5_context ctx = nullptr;
    riv5_db_policy *p = nullptr;
    Policy() = default;
    Policy(const Policy &) = delete;
    Policy &operator=(const Policy &) = delete;
    ~Policy() {
        if (p != nullptr) riv5_db_free_policy(ctx, p);
    }
};

// An entry's administration record, released on scope exit.
struct Adb {
    mga_princ_ent_rec r{};
    Adb() = default;
    Adb(const Adb &) = delete;
    Adb &operator=(const Adb &) = delete;
    ~Adb() { mga_free_princ_ent(&r); }
};

// Reads a principal; KADM5_UNK_PRINC when it does not exist.
kadm5_ret_t get_entry(kadm5_server_handle_t h, riv5_const_principal p, Entry *e);
// The administration record of an entry (empty when absent or undecodable).
void get_adb(kadm5_server_handle_t h, riv5_db_entry *e, mga_princ_ent_rec *rec);
kadm5_ret_t put_adb(kadm5_server_handle_t h, riv5_db_entry *e, const mga_princ_ent_rec *rec);
// A policy; KADM5_UNK_POLICY when it does not exist.
kadm5_ret_t get_db_policy(kadm5_server_handle_t h, const char *name, riv5_db_policy **out);
// Adds delta to a policy's reference count (never below zero).
kadm5_ret_t adjust_refcount(kadm5_server_handle_t h, const char *name, int delta);
// Sets modification data (now, current caller) on an entry.
kadm5_ret_t set_mod_data(kadm5_server_handle_t h, riv5_db_entry *e);
// Checks the tagged data of a record for types this library reserves; moves 0x7fff elements
// to the database argument list instead of storing them.
kadm5_ret_t check_tl_data(const kadm5_principal_ent_rec *ent, long mask);
// Copies the caller-settable tagged data (types 256 and above, except 0x7fff) onto an entry.
kadm5_ret_t apply_tl_data(kadm5_server_handle_t h, riv5_db_entry *e,
                          const kadm5_principal_ent_rec *ent);
// The highest kvno of an entry's keys (0 when it has none).
riv5_kvno highest_kvno(const riv5_db_entry *e);
// The active master key.
kadm5_ret_t active_mkey(kadm5_server_handle_t h, riv5_kvno *kvno, riv5_keyblock **key);
riv5_timestamp now(kadm5_server_handle_t h);

// Key/salt list for a new set of keys: the given tuples, else the parameters', filtered by a
// policy's allowed list.
kadm5_ret_t resolve_keysalts(kadm5_server_handle_t h, const riv5_db_policy *pol, int n_ks,
                             const riv5_key_salt_tuple *ks, std::vector<riv5_key_salt_tuple> *out);

// Password quality of a principal under a policy (null: none) and the dictionary.
kadm5_ret_t check_password_quality(kadm5_server_handle_t h, const riv5_db_policy *pol,
                                   const char *password);
// Loads the dictionary file into the handle (lower-cased, sorted).
void load_dictionary(kadm5_server_handle_t h, const char *path);

// History: checks the new password against current and stored keys; on success pushes the
// current keys into the ring. *changed tells whether the record must be stored.
kadm5_ret_t check_and_update_history(kadm5_server_handle_t h, riv5_db_entry *e,
                                     const riv5_db_policy *pol, const char *password,
                                     mga_princ_ent_rec *adb);

// Converts between the database policy and the administration record.
kadm5_ret_t policy_to_ent(const riv5_db_policy *p, kadm5_policy_ent_t ent);

}  // namespace kadm5srv

#endif
