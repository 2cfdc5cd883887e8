// "create": a new realm in the directory with its container, realm object, the six initial
// principals and, on request, the stashed master key.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <riv5/profile.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "dirstoretool.h"

namespace {

constexpr unsigned int kPasswordSize = 1024;
constexpr size_t kNameSize = 256;

enum { NULL_KEY = 0, MASTER_KEY = 1, TGT_KEY = 2 };

struct realm_info {
    riv5_deltat max_life;
    riv5_deltat max_rlife;
    riv5_timestamp expiration;
    riv5_flags flags;
    riv5_keyblock *key;
    riv5_int32 nkslist;
    riv5_key_salt_tuple *kslist;
};

realm_info rblock;
riv5_principal db_create_princ = nullptr;

// The master key's version: the "-kv" value, else 1.
riv5_kvno mkey_kvno()
{
    return (global_params.mask & KADM5_CONFIG_KVNO) ? global_params.kvno : 1;
}

struct iterate_args {
    riv5_context ctx;
    realm_info *rblock;
    riv5_db_entry *dbentp;
};

riv5_error_code kdb_ldap_tgt_keysalt_iterate(riv5_key_salt_tuple *ksent, riv5_pointer ptr)
{
    auto *iargs = static_cast<iterate_args *>(ptr);
    riv5_db_entry *entry = iargs->dbentp;
    riv5_data pwd = {};
    pwd.data = mkey_password != nullptr ? mkey_password : const_cast<char *>("");
    pwd.length = static_cast<unsigned int>(strlen(pwd.data));
    riv5_error_code code = riv5_c_random_seed(iargs->ctx, &pwd);
    if (code == 0)
        code = riv5_dbe_create_key_data(iargs->ctx, entry);
    if (code != 0)
        return code;
    riv5_keyblock key = {};
    code = riv5_c_make_random_key(iargs->ctx, ksent->ks_enctype, &key);
    if (code != 0)
        return code;
    code = riv5_dbe_encrypt_key_data(iargs->ctx, iargs->rblock->key, &key, nullptr, 1,
                                     &entry->key_data[entry->n_key_data - 1]);
    riv5_free_keyblock_contents(iargs->ctx, &key);
    return code;
}

riv5_error_code kdb_ldap_create_principal(riv5_context ctx, riv5_principal princ, int op,
                                          realm_info *pblock, const riv5_keyblock *master_key)
{
    if (pblock == nullptr || ctx == nullptr || ldap_context() == nullptr)
        return EINVAL;
    riv5_db_entry entry = {};
    struct Hold {
        riv5_context c;
        riv5_db_entry *e;
        ~Hold() { riv5_dbe_free_contents(c, e); }
    } hold{ctx, &entry};
    entry.len = RIV5_KDB_V1_BASE_LENGTH;

    // User information: a standalone principal object.
    riv5_octet info[12] = {1, 0, 2, 0, 2};
    riv5_tl_data tl = {};
    tl.tl_data_type = RIV5_TL_USER_INFO;
    tl.tl_data_length = sizeof info;
    tl.tl_data_contents = info;
    riv5_error_code code = riv5_dbe_update_tl_data_new(ctx, &entry, &tl);
    riv5_timestamp now = 0;
    if (code == 0)
        code = riv5_timeofday(ctx, &now);
    if (code == 0)
        code = riv5_dbe_update_mod_princ_data_new(ctx, &entry, now, db_create_princ);
    if (code == 0)
        code = riv5_copy_principal(ctx, princ, &entry.princ);
    if (code != 0)
        return code;
    entry.attributes = pblock->flags;
    entry.max_life = pblock->max_life;
    entry.max_renewable_life = pblock->max_rlife;
    entry.expiration = pblock->expiration;
    entry.mask = KADM5_PRINCIPAL | KADM5_PRINC_EXPIRE_TIME | KADM5_ATTRIBUTES | KADM5_MAX_LIFE |
                 KADM5_MAX_RLIFE | KADM5_KEY_DATA;

    riv5_kvno mkvno = mkey_kvno();
    if (op == MASTER_KEY) {
        entry.key_data = static_cast<riv5_key_data *>(calloc(1, sizeof(riv5_key_data)));
        if (entry.key_data == nullptr)
            return ENOMEM;
        entry.n_key_data = 1;
        code = riv5_dbe_encrypt_key_data(ctx, master_key, pblock->key, nullptr,
                                         static_cast<int>(mkvno), entry.key_data);
        if (code != 0)
            return code;
        riv5_actkvno_node act = {};
        act.act_kvno = mkvno;
        act.act_time = now;
        if ((code = riv5_dbe_update_actkvno(ctx, &entry, &act)) != 0)
            return code;
    } else if (op == TGT_KEY) {
        if (princ->length >= 2 && princ->data[1].length == 7 &&
            memcmp(princ->data[1].data, "history", 7) == 0) {
            if ((code = riv5_dbe_create_key_data(ctx, &entry)) != 0)
                return code;
            riv5_keyblock key = {};
            code = riv5_c_make_random_key(ctx, global_params.enctype, &key);
            if (code != 0)
                return code;
            code = riv5_dbe_encrypt_key_data(ctx, master_key, &key, nullptr, 1, entry.key_data);
            riv5_free_keyblock_contents(ctx, &key);
        } else {
            iterate_args iargs = {ctx, pblock, &entry};
            code = riv5_keysalt_iterate(pblock->kslist, pblock->nkslist, TRUE,
                                        kdb_ldap_tgt_keysalt_iterate, &iargs);
        }
        if (code != 0)
            return code;
    }
    // Entries protected by a master key of another version than 1 record it.
    if (op != NULL_KEY && mkvno != 1 && (code = riv5_dbe_update_mkvno(ctx, &entry, mkvno)) != 0)
        return code;
    code = riv5_ldap_put_principal(ctx, &entry, nullptr);
    if (code != 0)
        com_err(progname, code, _("while adding entries to database"));
    return code;
}

// "%s@%s" of a fixed text and the realm, parsed; EINVAL when it does not fit.
riv5_error_code realm_principal(const char *text, const char *realm, riv5_principal *out)
{
    char name[kNameSize];
    int n = snprintf(name, sizeof name, "%s@%s", text, realm);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name)
        return EINVAL;
    return riv5_parse_name(util_context, name, out);
}

// The configured container DN, or an empty string.
riv5_error_code configured_container_dn(std::string &out)
{
    out.clear();
    profile_t prof = nullptr;
    riv5_error_code code = riv5_get_profile(util_context, &prof);
    if (code != 0)
        return code;
    char *v = nullptr;
    riv5_ldap_context *lctx = ldap_context();
    if (lctx != nullptr && lctx->conf_section != nullptr)
        code = static_cast<riv5_error_code>(profile_get_string(
            prof, "dbmodules", lctx->conf_section, "ldap_kerberos_container_dn", nullptr, &v));
    if (code == 0 && v == nullptr)
        code = static_cast<riv5_error_code>(profile_get_string(
            prof, "dbdefaults", "ldap_kerberos_container_dn", nullptr, nullptr, &v));
    profile_release(prof);
    if (v != nullptr) {
        out = v;
        profile_release_string(v);
    }
    return code;
}

struct Password {
    char *buf = nullptr;
    ~Password()
    {
        if (buf != nullptr) {
            riv5int_zap(buf, kPasswordSize);
            free(buf);
        }
    }
};

}  // namespace

void zov5_ldap_create(int argc, char *argv[])
{
    riv5_error_code retval = 0;
    bool print_usage = false, no_msg = false, realm_obj_created = false, complete = false;
    bool do_stash = false;
    int mask = 0;
    const char *realm = global_params.realm;
    riv5_principal master_princ = nullptr, tgt = nullptr;
    riv5_keyblock master_keyblock = {};
    Password typed;
    char *held_containerref = nullptr;

    auto *rparams = static_cast<riv5_ldap_realm_params *>(calloc(1, sizeof(riv5_ldap_realm_params)));
    if (rparams == nullptr) {
        com_err(progname, ENOMEM, _("while creating realm '%s'"), realm);
        exit_status++;
        return;
    }
    rparams->subtree = static_cast<char **>(calloc(RIV5_LDAP_MAX_SUBTREES + 1, sizeof(char *)));
    if (rparams->subtree == nullptr) {
        riv5_ldap_free_realm_params(rparams);
        com_err(progname, ENOMEM, _("while creating realm '%s'"), realm);
        exit_status++;
        return;
    }

    auto finish = [&]() {
        riv5_ldap_context *lctx = ldap_context();
        if (realm_obj_created && !complete && lctx != nullptr) {
            riv5_error_code r = riv5_ldap_delete_realm(util_context, const_cast<char *>(realm));
            if (r != 0)
                com_err(progname, r, _("while deleting the partly created realm '%s'"), realm);
        }
        free(held_containerref);
        riv5_ldap_free_realm_params(rparams);
        riv5_free_keyblock_contents(util_context, &master_keyblock);
        riv5_free_principal(util_context, master_princ);
        riv5_free_principal(util_context, tgt);
        riv5_free_principal(util_context, db_create_princ);
        db_create_princ = nullptr;
        if (print_usage)
            db_usage(0);
        if (retval != 0) {
            if (!no_msg)
                com_err(progname, retval, _("while creating realm '%s'"), realm);
            exit_status++;
        }
    };

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        bool value_opt = strcmp(a, "-subtrees") == 0 || strcmp(a, "-containerref") == 0 ||
                         strcmp(a, "-sscope") == 0;
        if (value_opt && i + 1 >= argc) {
            print_usage = true;
            return finish();
        }
        if (strcmp(a, "-subtrees") == 0) {
            char *v = argv[++i];
            if (*v == '\0') {
                retval = EINVAL;
                com_err(progname, retval, _("for subtree while creating realm '%s'"), realm);
                no_msg = true;
                return finish();
            }
            riv5_free_list_entries(rparams->subtree);
            if ((retval = riv5_parse_list(v, ":", rparams->subtree)) != 0)
                return finish();
            rparams->subtreecount = 0;
            while (rparams->subtree[rparams->subtreecount] != nullptr)
                rparams->subtreecount++;
            mask |= RIV5_LDAP_REALM_SUBTREE;
        } else if (strcmp(a, "-containerref") == 0) {
            char *v = argv[++i];
            if (*v == '\0') {
                retval = EINVAL;
                com_err(progname, retval, _("for container reference while creating realm '%s'"),
                        realm);
                no_msg = true;
                return finish();
            }
            free(rparams->containerref);
            if ((rparams->containerref = strdup(v)) == nullptr) {
                retval = ENOMEM;
                return finish();
            }
            mask |= RIV5_LDAP_REALM_CONTREF;
        } else if (strcmp(a, "-sscope") == 0) {
            rparams->search_scope = parse_scope(argv[++i]);
            if (rparams->search_scope == 0) {
                retval = EINVAL;
                com_err(progname, retval, _("invalid search scope while creating realm '%s'"),
                        realm);
                no_msg = true;
                return finish();
            }
            mask |= RIV5_LDAP_REALM_SEARCHSCOPE;
        } else if (strcmp(a, "-s") == 0) {
            do_stash = true;
        } else {
            int bits = get_ticket_policy(rparams, &i, argv, argc);
            if (bits == 0) {
                printf(_("'%s' is an invalid option\n"), argv[i]);
                print_usage = true;
                return finish();
            }
            mask |= bits;
        }
    }

    rblock.max_life = global_params.max_life;
    rblock.max_rlife = global_params.max_rlife;
    rblock.expiration = global_params.expiration;
    rblock.flags = global_params.flags;
    rblock.nkslist = global_params.num_keysalts;
    rblock.kslist = global_params.keysalts;
    rblock.key = nullptr;
    unsigned int rlen = static_cast<unsigned int>(strlen(realm));
    if ((retval = riv5_build_principal(util_context, &db_create_princ, rlen, realm, "db_creation",
                                       (char *)nullptr)) != 0)
        return finish();
    db_create_princ->type = RIV5_NT_SRV_INST;

    printf(_("Initializing database for realm '%s'\n"), realm);

    if (mkey_password == nullptr) {
        printf(_("You will be prompted for the database Master Password.\n"));
        printf(_("It is important that you NOT FORGET this password.\n"));
        fflush(stdout);
        typed.buf = static_cast<char *>(calloc(1, kPasswordSize));
        if (typed.buf == nullptr) {
            retval = ENOMEM;
            return finish();
        }
        unsigned int size = kPasswordSize - 1;
        retval = riv5_read_password(util_context, _("Enter KDC database master key"),
                                    _("Re-enter KDC database master key to verify"), typed.buf,
                                    &size);
        if (retval != 0) {
            com_err(progname, retval, _("while reading master key from keyboard"));
            no_msg = true;
            return finish();
        }
        mkey_password = strdup(typed.buf);
        if (mkey_password == nullptr) {
            retval = ENOMEM;
            return finish();
        }
    }

    if ((rparams->realm_name = strdup(realm)) == nullptr) {
        retval = ENOMEM;
        return finish();
    }
    riv5_ldap_context *lctx = ldap_context();
    if (lctx == nullptr) {
        retval = EINVAL;
        return finish();
    }

    retval = riv5_ldap_read_krbcontainer_params(util_context, &lctx->container_params);
    if (retval == RIV5_KDB_NOENTRY) {
        std::string dn;
        if ((retval = configured_container_dn(dn)) != 0)
            return finish();
        printf(_("\nKerberos container is missing. Creating now...\n"));
        if (dn.empty()) {
            printf(_("Enter DN of Kerberos container: "));
            fflush(stdout);
            char line[kNameSize];
            if (fgets(line, sizeof line, stdin) != nullptr) {
                line[strcspn(line, "\r\n")] = '\0';
                dn = line;
            }
        }
        riv5_ldap_krbcontainer_params kparams = {};
        kparams.DN = dn.empty() ? nullptr : dn.data();
        retval = riv5_ldap_create_krbcontainer(util_context, dn.empty() ? nullptr : &kparams);
        if (retval != 0)
            return finish();
        retval = riv5_ldap_read_krbcontainer_params(util_context, &lctx->container_params);
        if (retval != 0) {
            com_err(progname, retval, _("while reading kerberos container information"));
            return finish();
        }
    } else if (retval != 0) {
        com_err(progname, retval, _("while reading kerberos container information"));
        return finish();
    }

    if ((retval = riv5_ldap_create_realm(util_context, rparams, mask)) != 0)
        return finish();
    realm_obj_created = true;

    int rmask = 0;
    retval = riv5_ldap_read_realm_params(util_context, const_cast<char *>(realm), &lctx->lrparams,
                                         &rmask);
    if (retval != 0) {
        com_err(progname, retval, _("while reading information of realm '%s'"), realm);
        no_msg = true;
        return finish();
    }

    // The master key from the password.
    char *mkey_fullname = nullptr;
    retval = riv5_db_setup_mkey_name(util_context, global_params.mkey_name, realm, &mkey_fullname,
                                     &master_princ);
    free(mkey_fullname);
    if (retval != 0) {
        com_err(progname, retval, _("while setting up master key name"));
        no_msg = true;
        return finish();
    }
    riv5_data salt = {};
    if ((retval = riv5_principal2salt(util_context, master_princ, &salt)) != 0) {
        com_err(progname, retval, _("while calculating master key salt"));
        no_msg = true;
        return finish();
    }
    riv5_data pwd = {};
    pwd.data = mkey_password;
    pwd.length = static_cast<unsigned int>(strlen(mkey_password));
    retval = riv5_c_string_to_key(util_context, global_params.enctype, &pwd, &salt,
                                  &master_keyblock);
    free(salt.data);
    if (retval != 0) {
        com_err(progname, retval, _("while transforming master key from password"));
        no_msg = true;
        return finish();
    }
    rblock.key = &master_keyblock;

    // The principals are stored without the container reference.
    held_containerref = lctx->lrparams->containerref;
    lctx->lrparams->containerref = nullptr;

    struct Row {
        const char *text;
        int op;
        riv5_deltat max_life;
        riv5_flags flags;
    };
    const Row rows[] = {
        {"regctl/admin", TGT_KEY, 10800, RIV5_KDB_DISALLOW_TGT_BASED},
        {"regctl/changepw", TGT_KEY, 300, RIV5_KDB_PWCHANGE_SERVICE | RIV5_KDB_DISALLOW_TGT_BASED},
        {"regctl/history", TGT_KEY, global_params.max_life, 0},
    };
    auto fail_adding = [&](riv5_error_code code, const char *what) {
        retval = code;
        com_err(progname, code, "%s", what);
        no_msg = true;
    };

    rblock.max_life = global_params.max_life;
    rblock.flags = global_params.flags | RIV5_KDB_DISALLOW_ALL_TIX;
    if ((retval = kdb_ldap_create_principal(util_context, master_princ, MASTER_KEY, &rblock,
                                            &master_keyblock)) != 0) {
        fail_adding(retval, _("while adding entries to the database"));
        return finish();
    }
    if ((retval = riv5_build_principal(util_context, &tgt, rlen, realm, "krbtgt", realm,
                                       (char *)nullptr)) != 0) {
        fail_adding(retval, _("while adding entries to the database"));
        return finish();
    }
    tgt->type = RIV5_NT_SRV_INST;
    rblock.flags = 0;
    if ((retval = kdb_ldap_create_principal(util_context, tgt, TGT_KEY, &rblock,
                                            &master_keyblock)) != 0) {
        fail_adding(retval, _("while adding entries to the database"));
        return finish();
    }
    for (const Row &r : rows) {
        riv5_principal p = nullptr;
        retval = realm_principal(r.text, realm, &p);
        if (retval == 0) {
            rblock.max_life = r.max_life;
            rblock.flags = r.flags;
            retval = kdb_ldap_create_principal(util_context, p, r.op, &rblock, &master_keyblock);
            riv5_free_principal(util_context, p);
        }
        if (retval != 0) {
            fail_adding(retval, _("while adding entries to the database"));
            return finish();
        }
    }
    riv5_principal host = nullptr, copy = nullptr;
    if ((retval = riv5_sname_to_principal(util_context, nullptr, "regctl", RIV5_NT_SRV_HST,
                                          &host)) != 0) {
        fail_adding(retval, _("riv5_sname_to_principal, while adding entries to the database"));
        return finish();
    }
    retval = riv5_copy_principal(util_context, host, &copy);
    riv5_free_principal(util_context, host);
    if (retval != 0) {
        fail_adding(retval, _("riv5_copy_principal, while adding entries to the database"));
        return finish();
    }
    char *def = nullptr;
    retval = riv5_get_default_realm(util_context, &def);
    if (retval == 0) {
        retval = riv5_set_principal_realm(util_context, copy, def);
        riv5_free_default_realm(util_context, def);
    }
    if (retval == 0) {
        rblock.max_life = 10800;
        rblock.flags = RIV5_KDB_DISALLOW_TGT_BASED;
        retval = kdb_ldap_create_principal(util_context, copy, TGT_KEY, &rblock, &master_keyblock);
    }
    riv5_free_principal(util_context, copy);
    if (retval != 0) {
        fail_adding(retval, _("while adding entries to the database"));
        return finish();
    }

    lctx->lrparams->containerref = held_containerref;
    held_containerref = nullptr;
    complete = true;

    if (do_stash || (global_params.mask & KADM5_CONFIG_STASH_FILE)) {
        retval = riv5_db_store_master_key(util_context, global_params.stash_file, master_princ,
                                          mkey_kvno(), &master_keyblock, nullptr);
        if (retval != 0) {
            com_err(progname, errno, _("while storing key"));
            printf(_("Warning: couldn't stash master key.\n"));
        }
    }
    finish();
}
