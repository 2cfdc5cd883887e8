// "add_mkey", "use_mkey" and "list_mkeys": adding a master key version to the master-key
// principal, scheduling when a version becomes active, and listing the versions.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <riv5/kdb_err.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "getdate.h"
#include "mkey_common.h"
#include "mkey_cmds.h"
#include "storetool.h"

namespace {

constexpr unsigned int kPasswordSize = 1024;

// Reports a failure with the program name and counts it.
void fail(riv5_error_code code, const char *fmt, const char *arg = nullptr)
{
    com_err(progname, code, fmt, arg);
    exit_status++;
}

}  // namespace

MasterEntry::~MasterEntry()
{
    riv5_db_free_principal(util_context, entry);
    riv5_free_principal(util_context, princ);
    free(name);
}

bool MasterEntry::read()
{
    riv5_error_code ret = riv5_db_setup_mkey_name(util_context, global_params.mkey_name,
                                                  global_params.realm, &name, &princ);
    if (ret != 0) {
        fail(ret, _("while setting up master key name"));
        return false;
    }
    ret = riv5_db_get_principal(util_context, princ, 0, &entry);
    if (ret != 0) {
        fail(ret, _("while getting master key principal %s"), name);
        return false;
    }
    return true;
}

bool MasterEntry::store()
{
    riv5_timestamp now = 0;
    riv5_error_code ret = riv5_timeofday(util_context, &now);
    if (ret != 0) {
        fail(ret, _("while getting current time"));
        return false;
    }
    ret = riv5_dbe_update_mod_princ_data(util_context, entry, now, princ);
    if (ret != 0) {
        fail(ret, _("while updating the master key principal modification time"));
        return false;
    }
    ret = riv5_db_put_principal(util_context, entry);
    if (ret != 0) {
        close_db();
        fail(ret, _("while adding master key entry to the database"));
        return false;
    }
    return true;
}

void close_db()
{
    if (dbactive) {
        riv5_db_fini(util_context);
        dbactive = 0;
    }
}

void zov5_add_mkey(int argc, char **argv)
{
    riv5_enctype new_enctype = global_params.enctype;
    bool do_stash = false;
    optind = 1;
    int op;
    while ((op = getopt(argc, argv, "e:s")) != -1) {
        switch (op) {
        case 'e':
            if (riv5_string_to_enctype(optarg, &new_enctype) != 0) {
                com_err(progname, EINVAL, _("%s is an invalid enctype"), optarg);
                exit_status++;
                return;
            }
            break;
        case 's':
            do_stash = true;
            break;
        default:
            usage();
        }
    }
    if (new_enctype == ENCTYPE_UNKNOWN)
        new_enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;

    MasterEntry master;
    if (!master.read()) {
        close_db();
        return;
    }
    printf(_("Creating new master key for master key principal '%s'\n"), master.name);
    printf(_("You will be prompted for a new database Master Password.\n"));
    printf(_("It is important that you NOT FORGET this password.\n"));
    fflush(stdout);

    struct Secrets {
        char pw[kPasswordSize];
        riv5_keyblock key = {};
        riv5_data salt = {};
        ~Secrets()
        {
            riv5int_zap(pw, sizeof(pw));
            riv5_free_keyblock_contents(util_context, &key);
            riv5_free_data_contents(util_context, &salt);
        }
    } s;
    unsigned int pw_size = sizeof(s.pw);
    riv5_error_code ret =
        riv5_read_password(util_context, _("Enter KDC database master key"),
                           _("Re-enter KDC database master key to verify"), s.pw, &pw_size);
    if (ret != 0) {
        fail(ret, _("while reading new master key from keyboard"));
        close_db();
        return;
    }
    ret = riv5_principal2salt(util_context, master.princ, &s.salt);
    if (ret != 0) {
        fail(ret, _("while calculating master key salt"));
        close_db();
        return;
    }
    riv5_data pwd = {};
    pwd.data = s.pw;
    pwd.length = pw_size;
    ret = riv5_c_string_to_key(util_context, new_enctype, &pwd, &s.salt, &s.key);
    if (ret != 0) {
        fail(ret, _("while transforming master key from password"));
        close_db();
        return;
    }
    riv5_kvno new_kvno = get_next_kvno(util_context, master.entry);
    ret = add_new_mkey(util_context, master.entry, &s.key, new_kvno);
    if (ret != 0) {
        fail(ret, _("adding new master key to master principal"));
        close_db();
        return;
    }
    if (!master.store()) {
        close_db();
        return;
    }
    if (do_stash) {
        ret = riv5_db_store_master_key(util_context, global_params.stash_file, master.princ,
                                       new_kvno, &s.key, nullptr);
        if (ret != 0) {
            com_err(progname, errno, _("while storing key"));
            printf(_("Warning: couldn't stash master key.\n"));
            exit_status++;
        }
    }
    close_db();
    riv5_free_keyblock_contents(util_context, &master_keyblock);
}

void zov5_use_mkey(int argc, char **argv)
{
    if (argc < 2 || argc > 3)
        usage();
    long v = strtol(argv[1], nullptr, 10);
    if (v == 0) {
        com_err(progname, EINVAL, _("0 is an invalid KVNO value"));
        exit_status++;
        return;
    }
    riv5_kvno use_kvno = static_cast<riv5_kvno>(v);
    const riv5_keylist_node *list = nullptr;
    bool known = false;
    if (riv5_db_get_mkey_list(util_context, &list) == 0)
        for (const riv5_keylist_node *n = list; n != nullptr; n = n->next)
            known = known || n->kvno == use_kvno;
    if (!known) {
        com_err(progname, EINVAL, _("%d is an invalid KVNO value"), static_cast<int>(use_kvno));
        exit_status++;
        return;
    }

    riv5_timestamp now = 0;
    riv5_error_code ret = riv5_timeofday(util_context, &now);
    if (ret != 0) {
        fail(ret, _("while getting current time"));
        return;
    }
    riv5_timestamp start_time = now;
    if (argc == 3) {
        int64_t t = get_date(argv[2]);
        if (t == -1) {
            com_err(progname, 0, _("could not parse date-time string '%s'"), argv[2]);
            exit_status++;
            return;
        }
        start_time = static_cast<riv5_timestamp>(t);
    }

    MasterEntry master;
    if (!master.read()) {
        close_db();
        return;
    }
    riv5_actkvno_node *head = nullptr;
    ret = riv5_dbe_lookup_actkvno(util_context, master.entry, &head);
    if (ret != 0) {
        fail(ret, _("while looking up active version of master key"));
        close_db();
        return;
    }
    struct ListFree {
        riv5_actkvno_node **h;
        ~ListFree() { riv5_dbe_free_actkvno_list(util_context, *h); }
    } list_hold{&head};

    // Where the version stands in the list now: an element other than the head gives way to
    // the new one; the only element just gets the new time.
    riv5_actkvno_node *prev = nullptr, *cur = head;
    while (cur != nullptr && cur->act_kvno != use_kvno) {
        prev = cur;
        cur = cur->next;
    }
    bool insert = true;
    if (cur != nullptr) {
        if (prev != nullptr) {
            prev->next = cur->next;
            free(cur);
        } else if (cur->next != nullptr) {
            head = cur->next;
            free(cur);
        } else {
            cur->act_time = start_time;
            insert = false;
        }
    }
    if (insert) {
        auto *node = static_cast<riv5_actkvno_node *>(calloc(1, sizeof(riv5_actkvno_node)));
        if (node == nullptr) {
            fail(ENOMEM, _("while looking up active version of master key"));
            close_db();
            return;
        }
        node->act_kvno = use_kvno;
        node->act_time = start_time;
        riv5_actkvno_node **at = &head;
        while (*at != nullptr && (*at)->act_time <= start_time)
            at = &(*at)->next;
        node->next = *at;
        *at = node;
    }
    if (head == nullptr || now < head->act_time) {
        com_err(progname, EINVAL, _("there must be one master key currently active"));
        exit_status++;
        close_db();
        return;
    }
    ret = riv5_dbe_update_actkvno(util_context, master.entry, head);
    if (ret != 0) {
        fail(ret, _("while updating actkvno data for master principal entry"));
        close_db();
        return;
    }
    master.store();
    close_db();
}

void zov5_list_mkeys(int, char **)
{
    const riv5_keylist_node *list = nullptr;
    if (riv5_db_get_mkey_list(util_context, &list) != 0 || list == nullptr) {
        com_err(progname, 0, _("master keylist not initialized"));
        exit_status++;
        return;
    }
    MasterEntry master;
    if (!master.read())
        return;
    riv5_actkvno_node *act = nullptr;
    riv5_error_code ret = riv5_dbe_lookup_actkvno(util_context, master.entry, &act);
    if (ret != 0) {
        fail(ret, _("while looking up active kvno list"));
        return;
    }
    struct ListFree {
        riv5_actkvno_node *h;
        ~ListFree() { riv5_dbe_free_actkvno_list(util_context, h); }
    } list_hold{act};

    riv5_kvno act_kvno = 0;
    bool have_active = true;
    if (act != nullptr) {
        ret = riv5_dbe_find_act_mkey(util_context, act, &act_kvno, nullptr);
        if (ret == RIV5_KDB_NOACTMASTERKEY) {
            com_err(progname, ret, "%s", "");
            have_active = false;
        } else if (ret != 0) {
            fail(ret, _("while looking up active master key"));
            return;
        }
    } else {
        act_kvno = master.entry->n_key_data > 0 ? master.entry->key_data[0].key_data_kvno : 0;
    }
    riv5_timestamp now = 0;
    riv5_timeofday(util_context, &now);

    printf(_("Master keys for Principal: %s\n"), master.name);
    for (const riv5_keylist_node *n = list; n != nullptr; n = n->next) {
        char enctype[1024];
        ret = riv5_enctype_to_name(n->keyblock.enctype, FALSE, enctype, sizeof(enctype));
        if (ret != 0) {
            fail(ret, _("while getting enctype description"));
            return;
        }
        riv5_timestamp act_time = -1;
        if (act != nullptr) {
            for (const riv5_actkvno_node *a = act; a != nullptr; a = a->next)
                if (a->act_kvno == n->kvno) {
                    act_time = a->act_time;
                    break;
                }
        } else {
            act_time = now;
        }
        if (have_active && n->kvno == act_kvno)
            printf(_("KNVO: %d, Enctype: %s, Active on: %s *\n"), static_cast<int>(n->kvno),
                   enctype, strdate(act_time));
        else if (act_time == -1)
            printf(_("KNVO: %d, Enctype: %s, No activate time set\n"),
                   static_cast<int>(n->kvno), enctype);
        else
            printf(_("KNVO: %d, Enctype: %s, Active on: %s\n"), static_cast<int>(n->kvno),
                   enctype, strdate(act_time));
    }
}
