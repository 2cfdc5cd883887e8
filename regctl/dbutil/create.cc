// "create": a new realm database with its master key, the master-key principal, the
// ticket-granting principal, the stashed master key and the administration principals.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <riv5/kdb_err.h>
#include <riv5/kdb_log.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "dbutil_misc.h"
#include "storetool.h"

namespace {

// Size of the whole buffer. The prompt is given one byte less, and wiping covers all of it.
constexpr unsigned int kPasswordSize = 1024;

// The realm defaults for the principals made at creation.
struct realm_info {
    riv5_deltat max_life;
    riv5_deltat max_rlife;
    riv5_timestamp expiration;
    riv5_flags flags;
    // Points at master_keyblock once that key has been derived, and is null before then and after
    // the key is freed.
    riv5_keyblock *key;
    riv5_int32 nkslist;
    riv5_key_salt_tuple *kslist;
};

// Filled by zov5_create from the global parameters, then read by add_principal for both entries.
realm_info rblock;

// Recorded by add_principal as the one who last modified each entry.
riv5_principal db_create_princ = nullptr;
riv5_principal tgt_princ = nullptr;

// The password the master key came from, for seeding the generator per ticket-granting key.
const char *seed_password = nullptr;

// Selects how add_principal makes the keys. NULL_KEY is refused, and a value other than MASTER_KEY
// takes the ticket-granting path.
enum { NULL_KEY = 0, MASTER_KEY = 1, TGT_KEY = 2 };

// Carries what the callback needs through the single opaque pointer of the key-salt iteration.
struct iterate_args {
    riv5_context ctx;
    realm_info *rblock;
    riv5_db_entry *dbentp;
};

// Runs for a key-salt pair of the realm's list and adds one random key of that encryption type to
// the entry. The key is stored encrypted under the master key. An error is returned to the
// iteration, and add_principal then gives up before saving.
riv5_error_code tgt_keysalt_iterate(riv5_key_salt_tuple *ksent, riv5_pointer ptr)
{
    auto *iargs = static_cast<iterate_args *>(ptr);
    riv5_context ctx = iargs->ctx;
    riv5_db_entry *entry = iargs->dbentp;

    riv5_data pwd = {};
    pwd.data = const_cast<char *>(seed_password != nullptr ? seed_password : "");
    pwd.length = static_cast<unsigned int>(strlen(pwd.data));
    riv5_error_code code = riv5_c_random_seed(ctx, &pwd);
    if (code != 0)
        return code;

    code = riv5_dbe_create_key_data(ctx, entry);
    if (code != 0)
        return code;
    // The slot just added is the last one: after a second key n_key_data is 2 and ind is 1.
    int ind = entry->n_key_data - 1;

    riv5_keyblock key = {};
    code = riv5_c_make_random_key(ctx, ksent->ks_enctype, &key);
    if (code != 0)
        return code;
    // The new key gets version 1 and no salt, as it does not come from a password.
    code = riv5_dbe_encrypt_key_data(ctx, iargs->rblock->key, &key, nullptr, 1,
                                     &entry->key_data[ind]);
    // The plain key is released whether or not the encryption succeeded.
    riv5_free_keyblock_contents(ctx, &key);
    return code;
}

// Builds a database entry from the realm defaults, gives it keys according to op and saves it.
// Nothing reaches the database before the final put, so an early return adds no entry.
riv5_error_code add_principal(riv5_context ctx, riv5_principal princ, int op,
                              realm_info *pblock)
{
    if (op == NULL_KEY)
        return EOPNOTSUPP;

    // Zeroed memory lets the hold free the entry at any stage, since fields not yet filled are
    // null.
    auto *entry = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
    if (entry == nullptr)
        return ENOMEM;
    struct Hold {
        riv5_context c;
        riv5_db_entry *e;
        ~Hold() { riv5_db_free_principal(c, e); }
    } hold{ctx, entry};

    entry->len = RIV5_KDB_V1_BASE_LENGTH;
    entry->attributes = pblock->flags;
    entry->max_life = pblock->max_life;
    entry->max_renewable_life = pblock->max_rlife;
    entry->expiration = pblock->expiration;

    riv5_error_code code = riv5_copy_principal(ctx, princ, &entry->princ);
    if (code != 0)
        return code;

    riv5_timestamp now = 0;
    code = riv5_timeofday(ctx, &now);
    if (code != 0)
        return code;
    code = riv5_dbe_update_mod_princ_data(ctx, entry, now, db_create_princ);
    if (code != 0)
        return code;

    if (op == MASTER_KEY) {
        entry->key_data = static_cast<riv5_key_data *>(calloc(1, sizeof(riv5_key_data)));
        if (entry->key_data == nullptr)
            return ENOMEM;
        entry->n_key_data = 1;
        // This entry exists to hold the master key, so no tickets may be issued for it.
        entry->attributes |= RIV5_KDB_DISALLOW_ALL_TIX;
        // The configured version counts only when its mask bit is set, otherwise it is 1.
        // zov5_create applies the same rule to the stash, and the two must agree.
        riv5_kvno mkey_kvno =
            (global_params.mask & KADM5_CONFIG_KVNO) ? global_params.kvno : 1;
        // pblock->key points at master_keyblock here, so the master key is stored encrypted under
        // itself. Someone who has the right key can therefore check it against this entry.
        code = riv5_dbe_encrypt_key_data(ctx, pblock->key, &master_keyblock, nullptr,
                                         static_cast<int>(mkey_kvno), entry->key_data);
        if (code != 0)
            return code;
        // Time 0 makes this version active from the epoch on, so there is no moment at which no
        // master key is active.
        riv5_actkvno_node actkvno = {};
        actkvno.act_kvno = mkey_kvno;
        actkvno.act_time = 0;
        code = riv5_dbe_update_actkvno(ctx, entry, &actkvno);
        if (code != 0)
            return code;
        code = riv5_dbe_update_mkvno(ctx, entry, mkey_kvno);
        if (code != 0)
            return code;
    } else {
        iterate_args iargs = {ctx, pblock, entry};
        code = riv5_keysalt_iterate(pblock->kslist, pblock->nkslist, TRUE, tgt_keysalt_iterate,
                                    &iargs);
        if (code != 0)
            return code;
    }

    // Names the fields that were filled in. KADM5_TL_DATA stands for the modifier record and, on
    // the master entry, the key version records.
    entry->mask = KADM5_PRINCIPAL | KADM5_PRINC_EXPIRE_TIME | KADM5_ATTRIBUTES | KADM5_MAX_LIFE |
                  KADM5_MAX_RLIFE | KADM5_KEY_DATA | KADM5_TL_DATA;
    return riv5_db_put_principal(ctx, entry);
}

// Removes a database that was created by this run but could not be completed, so that a
// failed creation leaves nothing behind.
void undo_creation(void)
{
    // The database is closed before it is destroyed. If destroying it fails, the update log is
    // left in place as well.
    riv5_db_fini(util_context);
    if (riv5_db_destroy(util_context, db5util_db_args) != 0)
        return;
    if (global_params.iprop_enabled && global_params.iprop_logfile != nullptr)
        unlink(global_params.iprop_logfile);
}

// Password buffer that zeroes itself.
struct password_buffer {
    char *buf = nullptr;
    unsigned int len = 0;
    // Wipes the full kPasswordSize whatever len says, so buf must come from an allocation of
    // exactly that size.
    ~password_buffer()
    {
        if (buf != nullptr) {
            riv5int_zap(buf, kPasswordSize);
            free(buf);
        }
    }
};

}  // namespace

// Derives the master key from a typed or preset password, creates the database, adds the two
// principals, stashes the key and finally has the administration principals made. Failures before
// riv5_db_create need no cleanup on disk, while a failed log or principal step after it calls
// undo_creation.
void zov5_create(int argc, char **argv)
{
    int do_stash = 0;
    int strong = 1;

    // getopt keeps its position in a global, so it is reset in case an earlier parse has moved it.
    optind = 1;
    int optchar;
    while ((optchar = getopt(argc, argv, "sW")) != -1) {
        switch (optchar) {
        case 's':
            do_stash++;
            break;
        case 'W':
            strong = 0;
            break;
        default:
            usage();
        }
    }

    rblock.max_life = global_params.max_life;
    rblock.max_rlife = global_params.max_rlife;
    rblock.expiration = global_params.expiration;
    rblock.flags = global_params.flags;
    rblock.nkslist = global_params.num_keysalts;
    rblock.kslist = global_params.keysalts;
    rblock.key = nullptr;

    printf(_("Loading random data\n"));
    fflush(stdout);
    int success = 0;
    riv5_error_code retval = riv5_c_random_os_entropy(util_context, strong, &success);
    if (retval != 0) {
        com_err(progname, retval, _("Loading random data"));
        exit_status++;
        return;
    }

    char *mkey_fullname = nullptr;
    retval = riv5_db_setup_mkey_name(util_context, global_params.mkey_name, global_params.realm,
                                     &mkey_fullname, &master_princ);
    if (retval != 0) {
        com_err(progname, retval, _("while setting up master key name"));
        exit_status++;
        return;
    }
    struct NameHold {
        char *n;
        ~NameHold() { free(n); }
    } name_hold{mkey_fullname};

    const char *realm = global_params.realm;
    unsigned int rlen = static_cast<unsigned int>(strlen(realm));
    retval = riv5_build_principal(util_context, &db_create_princ, rlen, realm, "db_creation",
                                  (char *)nullptr);
    if (retval == 0)
        retval = riv5_build_principal(util_context, &tgt_princ, rlen, realm, "krbtgt", realm,
                                      (char *)nullptr);
    if (retval != 0) {
        com_err(progname, retval, _("while setting up the realm's principal names"));
        exit_status++;
        return;
    }
    // Also clears the pointers, because they have file scope and would otherwise dangle after the
    // return.
    struct PrincHold {
        ~PrincHold()
        {
            riv5_free_principal(util_context, db_create_princ);
            riv5_free_principal(util_context, tgt_princ);
            db_create_princ = tgt_princ = nullptr;
        }
    } princ_hold;

    printf(_("Initializing database '%s' for realm '%s',\nmaster key name '%s'\n"),
           global_params.dbname, global_params.realm, mkey_fullname);

    // pwd and seed_password may point into this buffer, so it has to outlive the principal
    // creation and the stash.
    password_buffer typed;
    riv5_data pwd = {};
    if (mkey_password == nullptr) {
        printf(_("You will be prompted for the database Master Password.\n"));
        printf(_("It is important that you NOT FORGET this password.\n"));
        fflush(stdout);

        typed.buf = static_cast<char *>(calloc(1, kPasswordSize));
        if (typed.buf == nullptr) {
            com_err(progname, ENOMEM, _("while creating new master key"));
            exit_status++;
            return;
        }
        // Goes in as the space available and comes back as the length typed. The byte held back
        // stays zero from calloc, so the text is terminated and strlen works on it later.
        unsigned int size = kPasswordSize - 1;
        retval = riv5_read_password(util_context, _("Enter KDC database master key"),
                                    _("Re-enter KDC database master key to verify"), typed.buf,
                                    &size);
        if (retval != 0) {
            com_err(progname, retval, _("while reading master key from keyboard"));
            exit_status++;
            return;
        }
        typed.len = size;
        pwd.data = typed.buf;
        pwd.length = size;
    } else {
        pwd.data = mkey_password;
        pwd.length = static_cast<unsigned int>(strlen(mkey_password));
    }
    // Borrowed, not copied. It is set to null again once the keys have been made.
    seed_password = pwd.data;

    // The salt comes from the master principal's name, realm included, so the same password gives
    // different keys in different realms.
    riv5_data master_salt = {};
    retval = riv5_principal2salt(util_context, master_princ, &master_salt);
    if (retval != 0) {
        com_err(progname, retval, _("while calculating master key salt"));
        exit_status++;
        return;
    }
    struct SaltHold {
        riv5_data *s;
        ~SaltHold()
        {
            if (s->data != nullptr)
                riv5int_zap(s->data, s->length);
            riv5_free_data_contents(util_context, s);
        }
    } salt_hold{&master_salt};

    // The same password, salt and encryption type give the same key again, which is why the prompt
    // warns against forgetting the password.
    retval = riv5_c_string_to_key(util_context, master_keyblock.enctype, &pwd, &master_salt,
                                  &master_keyblock);
    if (retval != 0) {
        com_err(progname, retval, _("while transforming master key from password"));
        exit_status++;
        return;
    }
    rblock.key = &master_keyblock;

    // Refers to the key's own bytes, so there is nothing separate to free.
    riv5_data seed = {};
    seed.length = master_keyblock.length;
    seed.data = reinterpret_cast<char *>(master_keyblock.contents);
    retval = riv5_c_random_seed(util_context, &seed);
    if (retval != 0) {
        com_err(progname, retval, _("while initializing random key generator"));
        exit_status++;
        return;
    }

    retval = riv5_db_create(util_context, db5util_db_args);
    if (retval != 0) {
        com_err(progname, retval, _("while creating database '%s'"), global_params.dbname);
        exit_status++;
        return;
    }

    kdb_log_context *log_ctx = ulog_get_context(util_context);
    if (log_ctx != nullptr && log_ctx->role != IPROP_NULL_ROLE) {
        retval = ulog_map(util_context, global_params.iprop_logfile,
                          global_params.iprop_ulogsize, FKCOMMAND, db5util_db_args);
        // The context is fetched again after mapping, and a success that left no header is turned
        // into an error, since the header is used just below.
        if (retval == 0 && (log_ctx = ulog_get_context(util_context)) != nullptr &&
            log_ctx->header == nullptr)
            retval = RIV5_LOG_NOTMAPPED;
        if (retval != 0) {
            com_err(argv[0], retval, _("while creating update log"));
            exit_status++;
            undo_creation();
            return;
        }
        // A new log: reset its header and leave the creation itself out of it.
        zov5_reset_ulog_header(log_ctx->header);
        ulog_sync_header(log_ctx->header);
        ulog_set_role(util_context, IPROP_NULL_ROLE);
    }

    // The second call is skipped if the first fails, and retval keeps the code of the one that
    // failed.
    if ((retval = add_principal(util_context, master_princ, MASTER_KEY, &rblock)) != 0 ||
        (retval = add_principal(util_context, tgt_princ, TGT_KEY, &rblock)) != 0) {
        com_err(progname, retval, _("while adding entries to the database"));
        exit_status++;
        undo_creation();
        return;
    }

    riv5_kvno stash_kvno = (global_params.mask & KADM5_CONFIG_KVNO) ? global_params.kvno : 1;
    retval = riv5_db_store_master_key(util_context, global_params.stash_file, master_princ,
                                      stash_kvno, &master_keyblock, pwd.data);
    // Not fatal: the warning is printed, exit_status stays as it is and the creation goes on.
    if (retval != 0) {
        com_err(progname, retval, _("while storing key"));
        printf(_("Warning: couldn't stash master key.\n"));
    }

    // Closed here because the next stage gets nothing but global_params. The key and the pointers
    // to it and to the password are cleared at the same time.
    riv5_db_fini(util_context);
    riv5_free_keyblock_contents(util_context, &master_keyblock);
    rblock.key = nullptr;
    seed_password = nullptr;
    // Wiped now so the password does not stay in memory during kadm5_create. The destructor wipes
    // it again at the end, which does no harm.
    if (typed.buf != nullptr)
        riv5int_zap(typed.buf, kPasswordSize);
    // Overwrites the caller's preset password in place, so mkey_password is of no use after this.
    if (mkey_password != nullptr)
        riv5int_zap(mkey_password, strlen(mkey_password));

    // A failure here raises exit_status but does not undo the database, which already holds its
    // two principals.
    if (kadm5_create(&global_params) != 0)
        exit_status++;
    // The stash is written in every run and stays until kadm5_create has finished. Without -s it
    // is then removed.
    if (!do_stash && global_params.stash_file != nullptr)
        unlink(global_params.stash_file);
}
