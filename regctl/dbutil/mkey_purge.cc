// "update_princ_encryption" and "purge_mkeys": re-encrypting every principal's keys under the
// newest master key, and removing the master keys no principal uses any more.
#include <errno.h>
#include <getopt.h>
#include <regex.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <riv5/kdb_err.h>
#include <riv5int/i18n.h>

#include "mkey_cmds.h"
#include "mkey_common.h"
#include "mkey_purge.h"
#include "storetool.h"

namespace {

void fail(riv5_error_code code, const char *fmt, const char *arg = nullptr)
{
    com_err(progname, code, fmt, arg);
    exit_status++;
}

struct UpdateState {
    const char *master_name;
    regex_t re;
    unsigned int re_match_count = 0;
    unsigned int already_current = 0;
    unsigned int updated = 0;
    bool dry_run = false;
    bool verbose = false;
    riv5_keyblock *new_mkey = nullptr;
    riv5_kvno new_mkvno = 0;
};

riv5_error_code update_princ_encryption_1(riv5_pointer ptr, riv5_db_entry *ent)
{
    auto *p = static_cast<UpdateState *>(ptr);
    char *pname = nullptr;
    riv5_error_code ret = riv5_unparse_name(util_context, ent->princ, &pname);
    if (ret != 0) {
        fail(ret, _("getting string representation of principal name"));
        return 1;
    }
    struct NameFree {
        char *n;
        ~NameFree() { free(n); }
    } name_hold{pname};

    if (riv5_principal_compare(util_context, ent->princ, master_princ))
        return 0;
    if (regexec(&p->re, pname, 0, nullptr, 0) != 0)
        return 0;
    p->re_match_count++;
    riv5_kvno old_mkvno = 0;
    ret = riv5_dbe_get_mkvno(util_context, ent, &old_mkvno);
    if (ret != 0) {
        fail(ret, _("determining master key used for principal '%s'"), pname);
        return 1;
    }
    if (old_mkvno == p->new_mkvno) {
        if (p->verbose)
            printf(p->dry_run ? _("would skip:   %s\n") : _("skipping: %s\n"), pname);
        p->already_current++;
        return 0;
    }
    if (p->dry_run) {
        if (p->verbose)
            printf(_("would update: %s\n"), pname);
        p->updated++;
        return 0;
    }
    if (p->verbose)
        printf(_("updating: %s\n"), pname);
    ret = reencrypt_keys(util_context, ent, p->new_mkey, p->new_mkvno);
    if (ret != 0) {
        fail(ret, _("error re-encrypting key for principal '%s'"), pname);
        return 1;
    }
    riv5_timestamp now = 0;
    if ((ret = riv5_timeofday(util_context, &now)) != 0) {
        fail(ret, _("while getting current time"));
        return 1;
    }
    ret = riv5_dbe_update_mod_princ_data(util_context, ent, now, master_princ);
    if (ret != 0) {
        fail(ret, _("while updating principal '%s' modification time"), pname);
        return 1;
    }
    ent->mask |= KADM5_KEY_DATA;
    ret = riv5_db_put_principal(util_context, ent);
    if (ret != 0) {
        fail(ret, _("while updating principal '%s' key data in the database"), pname);
        return 1;
    }
    p->updated++;
    return 0;
}

struct KvnoUse {
    riv5_kvno kvno;
    unsigned int use_count;
};

struct PurgeState {
    std::vector<KvnoUse> kvnos;
};

riv5_error_code find_mkvnos_in_use(riv5_pointer ptr, riv5_db_entry *entry)
{
    auto *args = static_cast<PurgeState *>(ptr);
    riv5_kvno mkvno = 0;
    riv5_error_code ret = riv5_dbe_get_mkvno(util_context, entry, &mkvno);
    if (ret != 0)
        return ret;
    for (KvnoUse &k : args->kvnos)
        if (k.kvno == mkvno) {
            k.use_count++;
            break;
        }
    return 0;
}

// Asks a yes-or-no question on standard output, reading a line of at most max characters.
bool confirm(size_t max)
{
    fflush(stdout);
    char buf[100];
    if (fgets(buf, static_cast<int>(max + 1), stdin) == nullptr)
        return false;
    return strcmp(buf, "yes\n") == 0;
}

}  // namespace

int glob_to_regexp(const char *glob, const char *realm, char **regexp)
{
    *regexp = nullptr;
    std::string out = "^";
    for (const char *p = glob; *p != '\0'; p++) {
        switch (*p) {
        case '*':
            out += ".*";
            break;
        case '?':
            out += '.';
            break;
        case '\\':
            p++;
            if (*p == '\0')
                return EINVAL;
            // A literal character: only the characters special in a basic regular expression
            // get a backslash (a backslash before another one may start an operator).
            if (strchr(".[]*^$\\", *p) != nullptr)
                out += '\\';
            out += *p;
            break;
        case '.':
        case '^':
        case '$':
            out += '\\';
            out += *p;
            break;
        default:
            out += *p;
        }
    }
    if (realm != nullptr && strchr(glob, '@') == nullptr)
        out += "@.*";
    out += '$';
    *regexp = strdup(out.c_str());
    return *regexp != nullptr ? 0 : ENOMEM;
}

bool are_you_sure(const char *format, ...)
{
    va_list va;
    va_start(va, format);
    vprintf(format, va);
    va_end(va);
    printf(_("\n(type 'yes' to confirm)? "));
    return confirm(99);
}

void zov5_update_princ_encryption(int argc, char **argv)
{
    UpdateState data;
    bool force = false;
    optind = 1;
    int op;
    while ((op = getopt(argc, argv, "fnv")) != -1) {
        switch (op) {
        case 'f':
            force = true;
            break;
        case 'n':
            data.dry_run = true;
            break;
        case 'v':
            data.verbose = true;
            break;
        default:
            usage();
        }
    }
    if (argc - optind > 1)
        usage();
    const char *name_pattern = optind < argc ? argv[optind] : "*";

    char *mkey_fullname = nullptr;
    riv5_error_code ret = riv5_unparse_name(util_context, master_princ, &mkey_fullname);
    if (ret != 0) {
        fail(ret, _("while formatting master principal name"));
        return;
    }
    struct NameFree {
        char *n;
        ~NameFree() { free(n); }
    } name_hold{mkey_fullname};
    const riv5_keylist_node *list = nullptr;
    if (riv5_db_get_mkey_list(util_context, &list) != 0 || list == nullptr) {
        com_err(progname, 0, _("master keylist not initialized"));
        exit_status++;
        return;
    }

    char *regexp = nullptr;
    if (glob_to_regexp(name_pattern, global_params.realm, &regexp) != 0) {
        com_err(progname, ENOMEM, _("converting glob pattern '%s' to regular expression"),
                name_pattern);
        exit_status++;
        return;
    }
    struct RegexpFree {
        char *r;
        ~RegexpFree() { free(r); }
    } regexp_hold{regexp};
    if (regcomp(&data.re, regexp, REG_NOSUB) != 0) {
        com_err(progname, 0, _("error compiling converted regexp '%s'"), regexp);
        exit_status++;
        return;
    }
    struct RegFree {
        regex_t *re;
        ~RegFree() { regfree(re); }
    } re_hold{&data.re};

    riv5_db_entry *master_entry_now = nullptr;
    ret = riv5_db_get_principal(util_context, master_princ, 0, &master_entry_now);
    if (ret != 0) {
        fail(ret, _("while getting master key principal %s"), mkey_fullname);
        return;
    }
    struct EntryFree {
        riv5_db_entry *e;
        ~EntryFree() { riv5_db_free_principal(util_context, e); }
    } entry_hold{master_entry_now};
    riv5_actkvno_node *act = nullptr;
    ret = riv5_dbe_lookup_actkvno(util_context, master_entry_now, &act);
    if (ret != 0) {
        fail(ret, _("while looking up active kvno list"));
        return;
    }
    riv5_dbe_free_actkvno_list(util_context, act);

    data.new_mkvno = riv5_db_get_key_data_kvno(util_context, master_entry_now->n_key_data,
                                               master_entry_now->key_data);
    ret = riv5_dbe_find_mkey(util_context, master_entry_now, &data.new_mkey);
    if (ret != 0) {
        fail(ret, _("retrieving the most recent master key"));
        return;
    }

    if (!force && !data.dry_run &&
        !are_you_sure(_("Re-encrypt all keys not using master key vno %u?"), data.new_mkvno)) {
        printf(_("OK, doing nothing.\n"));
        exit_status++;
        return;
    }
    if (data.verbose) {
        if (data.dry_run)
            printf(_("Principals whose keys WOULD BE re-encrypted to master key vno %u:\n"),
                   data.new_mkvno);
        else
            printf(_("Principals whose keys are being re-encrypted to master key vno %u if "
                     "necessary:\n"),
                   data.new_mkvno);
    }

    // The pattern is applied by the callback, as a regular expression over the whole name.
    int errors_before = exit_status;
    ret = riv5_db_iterate(util_context, nullptr, update_princ_encryption_1, &data, 0);
    if (ret != 0 && exit_status == errors_before)
        fail(ret, _("trying to process principal database"));
    close_db();
    if (data.dry_run)
        printf(_("%u principals processed: %u would be updated, %u already current\n"),
               data.re_match_count, data.updated, data.already_current);
    else
        printf(_("%u principals processed: %u updated, %u already current\n"),
               data.re_match_count, data.updated, data.already_current);
}

void zov5_purge_mkeys(int argc, char **argv)
{
    const riv5_keylist_node *list = nullptr;
    if (riv5_db_get_mkey_list(util_context, &list) != 0 || list == nullptr) {
        com_err(progname, RIV5_KDB_DBNOTINITED, _("master keylist not initialized"));
        exit_status++;
        return;
    }
    bool force = false, dry_run = false, verbose = false;
    optind = 1;
    int op;
    while ((op = getopt(argc, argv, "fnv")) != -1) {
        switch (op) {
        case 'f':
            force = true;
            break;
        case 'n':
            dry_run = true;
            force = true;
            break;
        case 'v':
            verbose = true;
            break;
        default:
            usage();
        }
    }

    MasterEntry master;
    if (!master.read()) {
        close_db();
        return;
    }
    if (!force) {
        printf(_("Will purge all unused master keys stored in the '%s' principal, are you "
                 "sure?\n"),
               master.name);
        printf(_("(type 'yes' to confirm)? "));
        if (!confirm(4)) {
            exit_status++;
            close_db();
            return;
        }
        printf(_("OK, purging unused master keys from '%s'...\n"), master.name);
    }
    riv5_db_entry *e = master.entry;
    if (e->n_key_data == 1) {
        if (verbose)
            printf(_("There is only one master key which can not be purged.\n"));
        close_db();
        return;
    }

    PurgeState args;
    for (int i = 0; i < e->n_key_data; i++)
        args.kvnos.push_back({e->key_data[i].key_data_kvno, 0});
    riv5_error_code ret = riv5_db_iterate(util_context, nullptr, find_mkvnos_in_use, &args, 0);
    if (ret != 0) {
        fail(ret, _("while finding master keys in use"));
        close_db();
        return;
    }

    printf(dry_run ? _("Would purge the follwing master key(s) from %s:\n")
                   : _("Purging the follwing master key(s) from %s:\n"),
           master.name);
    int in_use = 0, to_purge = 0;
    for (const KvnoUse &k : args.kvnos) {
        if (k.use_count > 0) {
            in_use++;
        } else if (k.kvno == master_kvno) {
            com_err(progname, RIV5_KDB_STORED_MKEY_NOTCURRENT,
                    _("master key stash file needs updating, command aborting"));
            exit_status++;
            close_db();
            return;
        } else {
            printf(_("KVNO: %d\n"), static_cast<int>(k.kvno));
            to_purge++;
        }
    }
    if (to_purge == 0) {
        printf(_("All keys in use, nothing purged.\n"));
        close_db();
        return;
    }
    if (dry_run) {
        printf(_("%d key(s) would be purged.\n"), to_purge);
        close_db();
        return;
    }

    riv5_actkvno_node *act = nullptr;
    ret = riv5_dbe_lookup_actkvno(util_context, e, &act);
    if (ret != 0) {
        fail(ret, _("while looking up active kvno list"));
        close_db();
        return;
    }
    riv5_mkey_aux_node *aux = nullptr;
    ret = riv5_dbe_lookup_mkey_aux(util_context, e, &aux);
    if (ret != 0) {
        riv5_dbe_free_actkvno_list(util_context, act);
        fail(ret, _("while looking up mkey aux data list"));
        close_db();
        return;
    }
    struct Lists {
        riv5_actkvno_node **act;
        riv5_mkey_aux_node **aux;
        ~Lists()
        {
            riv5_dbe_free_actkvno_list(util_context, *act);
            riv5_dbe_free_mkey_aux_list(util_context, *aux);
        }
    } lists{&act, &aux};

    auto *kept = static_cast<riv5_key_data *>(calloc(size_t(in_use) + 1, sizeof(riv5_key_data)));
    if (kept == nullptr) {
        fail(ENOMEM, _("while allocating key_data"));
        close_db();
        return;
    }
    int nkept = 0;
    for (size_t i = 0; i < args.kvnos.size(); i++) {
        if (args.kvnos[i].use_count > 0) {
            if (nkept < in_use)
                kept[nkept] = e->key_data[i];
            nkept++;
            continue;
        }
        riv5_kvno gone = args.kvnos[i].kvno;
        for (riv5_actkvno_node **a = &act; *a != nullptr; a = &(*a)->next)
            if ((*a)->act_kvno == gone) {
                riv5_actkvno_node *dead = *a;
                *a = dead->next;
                free(dead);
                break;
            }
        for (riv5_mkey_aux_node **x = &aux; *x != nullptr; x = &(*x)->next)
            if ((*x)->mkey_kvno == gone) {
                riv5_mkey_aux_node *dead = *x;
                *x = dead->next;
                dead->next = nullptr;
                riv5_dbe_free_mkey_aux_list(util_context, dead);
                break;
            }
    }
    // The keys kept must be exactly the versions in use; nothing is stored otherwise.
    riv5_error_code code = nkept == in_use ? 0 : EINVAL;
    const char *what = _("while allocating key_data");
    if (code == 0 && (code = riv5_dbe_update_actkvno(util_context, e, act)) != 0)
        what = _("while updating actkvno data for master principal entry");
    if (code == 0 && (code = riv5_dbe_update_mkey_aux(util_context, e, aux)) != 0)
        what = _("while updating mkey_aux data for master principal entry");
    if (code != 0) {
        free(kept);
        fail(code, what);
        close_db();
        return;
    }
    // The purged keys are zeroed; the kept ones move to the new array.
    for (size_t i = 0; i < args.kvnos.size(); i++)
        if (args.kvnos[i].use_count == 0)
            riv5_dbe_free_key_data_contents(util_context, &e->key_data[i]);
    free(e->key_data);
    e->key_data = kept;
    e->n_key_data = static_cast<riv5_int16>(nkept);
    e->mask |= KADM5_KEY_DATA;
    if (master.store())
        printf(_("%d key(s) purged.\n"), to_purge);
    close_db();
}
