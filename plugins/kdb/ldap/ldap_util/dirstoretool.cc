// dirstoretool: the command frame. Global options from anywhere on the line, the command table,
// the directory connection parameters, the error hook and the exit status.
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <riv5/profile.h>
#include <riv5/riv5_err.h>
#include <riv5int/i18n.h>
#include <riv5int/kdb_module.h>
#include <riv5int/support.h>

#include "dbutil_misc.h"
#include "dirstoretool.h"

char *progname = nullptr;
riv5_context util_context = nullptr;
kadm5_config_params global_params;
char *mkey_password = nullptr;
int exit_status = 0;

namespace {

constexpr size_t kBindPasswordSize = 1024;
constexpr size_t kPromptSize = 276;

const command_entry cmd_table[] = {
    {"create", zov5_ldap_create, 1},
    {"modify", zov5_ldap_modify, 1},
    {"view", zov5_ldap_view, 1},
    {"destroy", zov5_ldap_destroy, 1},
    {"list", zov5_ldap_list, 1},
    {"stashsrvpw", zov5_ldap_stash_service_password, 0},
    {"create_policy", zov5_ldap_create_policy, 1},
    {"modify_policy", zov5_ldap_modify_policy, 1},
    {"view_policy", zov5_ldap_view_policy, 1},
    {"destroy_policy", zov5_ldap_destroy_policy, 1},
    {"list_policy", zov5_ldap_list_policies, 1},
    {nullptr, nullptr, 0},
};

void zap_free(char *&s)
{
    if (s != nullptr) {
        riv5int_zap(s, strlen(s));
        free(s);
    }
    s = nullptr;
}

// The module section of the default realm: [realms] R database_module, [dbdefaults]
// database_module, else the realm name.
char *module_section(const char *realm)
{
    profile_t prof = nullptr;
    char *value = nullptr;
    if (riv5_get_profile(util_context, &prof) == 0 && prof != nullptr) {
        if (realm != nullptr)
            profile_get_string(prof, "realms", realm, "database_module", nullptr, &value);
        if (value == nullptr)
            profile_get_string(prof, "dbdefaults", "database_module", nullptr, nullptr, &value);
        profile_release(prof);
    }
    if (value != nullptr) {
        char *copy = strdup(value);
        profile_release_string(value);
        return copy;
    }
    return realm != nullptr ? strdup(realm) : nullptr;
}

}  // namespace

void usage(void)
{
    fputs(_("Usage: dirstoretool [-D user_dn [-w passwd]] [-H ldapuri]\n"
            "\tcmd [cmd_options]\n"
            "create          [-subtrees subtree_dn_list] [-sscope search_scope] "
            "[-containerref container_reference_dn]\n"
            "\t\t[-m|-P password|-sf stashfilename] [-k mkeytype] [-kv mkeyVNO] [-s]\n"
            "\t\t[-maxtktlife max_ticket_life] [-maxrenewlife max_renewable_ticket_life]\n"
            "\t\t[ticket_flags] [-r realm]\n"
            "modify          [-subtrees subtree_dn_list] [-sscope search_scope] "
            "[-containerref container_reference_dn]\n"
            "\t\t[-maxtktlife max_ticket_life] [-maxrenewlife max_renewable_ticket_life]\n"
            "\t\t[ticket_flags] [-r realm]\n"
            "view            [-r realm]\n"
            "destroy                [-f] [-r realm]\n"
            "list\n"
            "stashsrvpw      [-f filename] service_dn\n"
            "create_policy   [-r realm] [-maxtktlife max_ticket_life]\n"
            "\t\t[-maxrenewlife max_renewable_ticket_life] [ticket_flags] policy\n"
            "modify_policy   [-r realm] [-maxtktlife max_ticket_life]\n"
            "\t\t[-maxrenewlife max_renewable_ticket_life] [ticket_flags] policy\n"
            "view_policy     [-r realm] policy\n"
            "destroy_policy  [-r realm] [-force] policy\n"
            "list_policy     [-r realm]\n"),
          stderr);
}

void db_usage(int)
{
    usage();
}

const command_entry *cmd_lookup(const char *name)
{
    for (const command_entry *c = cmd_table; c->name != nullptr; c++)
        if (strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}

riv5_ldap_context *ldap_context(void)
{
    return static_cast<riv5_ldap_context *>(riv5int_kdb_module_context(util_context));
}

namespace {

// What the frame holds for the whole run; released (and zeroed) when the run ends.
struct Frame {
    char **cmd_argv = nullptr;
    char *passwd = nullptr, *conf_section = nullptr, *prompt = nullptr;
    riv5_ldap_context *ldap_ctx = nullptr;
    bool handed_over = false, params_read = false;

    ~Frame()
    {
        zap_free(passwd);
        zap_free(mkey_password);
        if (ldap_ctx != nullptr && !handed_over)
            riv5_ldap_free_server_context_params(ldap_ctx);
        if (util_context != nullptr) {
            if (params_read)
                kadm5_free_config_params(util_context, &global_params);
            riv5_ldap_close(util_context);
            riv5_free_context(util_context);
            util_context = nullptr;
        }
        free(cmd_argv);
        free(prompt);
        free(conf_section);
    }

    void run(int argc, char *argv[]);
};

void Frame::run(int argc, char *argv[])
{
    char *bind_dn = nullptr, *ldap_server = nullptr;
    const command_entry *cmd = nullptr;
    int cmd_argc = 1;
    bool help = false, stop = false;
    riv5_error_code retval;

    retval = kadm5_init_riv5_context(&util_context);
    set_com_err_hook(extended_com_err_fn);
    if (retval != 0) {
        com_err(progname, retval, _("while initializing Kerberos code"));
        exit_status++;
        return;
    }
    extended_com_err_set_context(util_context);

    cmd_argv = static_cast<char **>(calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
    if (cmd_argv == nullptr) {
        com_err(progname, ENOMEM, _("while creating sub-command arguments"));
        exit_status++;
        return;
    }
    memset(&global_params, 0, sizeof(global_params));

    for (int i = 1; i < argc && !stop; i++) {
        char *a = argv[i];
        bool has_value = i + 1 < argc;
        auto value_option = [&](const char *name) { return strcmp(a, name) == 0; };
        if (strcmp(a, "--help") == 0)
            help = true;
        if ((value_option("-P") || value_option("-r") || value_option("-k") ||
             value_option("-kv") || value_option("-M") || value_option("-sf") ||
             value_option("-D") || value_option("-w") || value_option("-H")) &&
            !has_value) {
            usage();
            cmd_argv[cmd_argc++] = a;
            continue;
        }
        if (value_option("-P")) {
            zap_free(mkey_password);
            mkey_password = zov5_take_arg_secret(argv[++i]);
            if (mkey_password == nullptr) {
                com_err(progname, ENOMEM, _("while reading ldap parameters"));
                exit_status++;
                return;
            }
        } else if (value_option("-r")) {
            global_params.realm = argv[++i];
            global_params.mask |= KADM5_CONFIG_REALM;
            if ((retval = riv5_set_default_realm(util_context, global_params.realm)) != 0) {
                com_err(progname, retval, _("while setting default realm name"));
                exit_status++;
                return;
            }
        } else if (value_option("-k")) {
            const char *name = argv[++i];
            if (riv5_string_to_enctype(name, &global_params.enctype) != 0) {
                com_err(progname, EINVAL, _(": %s is an invalid enctype"), name);
                exit_status++;
                return;
            }
            global_params.mask |= KADM5_CONFIG_ENCTYPE;
        } else if (value_option("-kv")) {
            const char *text = argv[++i];
            long v = strtol(text, nullptr, 10);
            if (v <= 0 || v > 0xffff) {
                com_err(progname, EINVAL, _(": %s is an invalid mkeyVNO"), text);
                exit_status++;
                return;
            }
            global_params.kvno = static_cast<riv5_kvno>(v);
            global_params.mask |= KADM5_CONFIG_KVNO;
        } else if (value_option("-M")) {
            global_params.mkey_name = argv[++i];
            global_params.mask |= KADM5_CONFIG_MKEY_NAME;
        } else if (value_option("-sf")) {
            global_params.stash_file = argv[++i];
            global_params.mask |= KADM5_CONFIG_STASH_FILE;
        } else if (value_option("-m")) {
            global_params.mkey_from_kbd = 1;
            global_params.mask |= KADM5_CONFIG_MKEY_FROM_KBD;
        } else if (value_option("-D")) {
            bind_dn = argv[++i];
        } else if (value_option("-w")) {
            zap_free(passwd);
            passwd = zov5_take_arg_secret(argv[++i]);
            if (passwd == nullptr) {
                com_err(progname, ENOMEM, _("while reading ldap parameters"));
                exit_status++;
                return;
            }
        } else if (value_option("-H")) {
            ldap_server = argv[++i];
        } else if (cmd_lookup(a) != nullptr) {
            if (cmd_argv[0] == nullptr) {
                cmd_argv[0] = a;
                cmd = cmd_lookup(a);
            } else {
                usage();
                stop = true;
            }
        } else {
            cmd_argv[cmd_argc++] = a;
        }
    }
    if (stop)
        return;
    if (cmd_argv[0] == nullptr || help) {
        usage();
        return;
    }

    {
        bool need_realm = strcmp(cmd_argv[0], "list") != 0 && strcmp(cmd_argv[0], "stashsrvpw") != 0;
        char *realm = nullptr;
        if (global_params.mask & KADM5_CONFIG_REALM) {
            need_realm = true;
        } else {
            retval = riv5_get_default_realm(util_context, &realm);
            if (retval == 0) {
                retval = riv5_set_default_realm(util_context, realm);
                riv5_free_default_realm(util_context, realm);
            }
            if (retval != 0 && need_realm) {
                com_err(progname, retval, _("while getting default realm"));
                exit_status++;
                return;
            }
        }
        realm = nullptr;
        bool have_realm = riv5_get_default_realm(util_context, &realm) == 0;
        conf_section = module_section(have_realm ? realm : nullptr);
        if (have_realm)
            riv5_free_default_realm(util_context, realm);

        if (need_realm) {
            retval = kadm5_get_config_params(util_context, 1, &global_params, &global_params);
            if (retval != 0) {
                com_err(progname, retval, _("while retreiving configuration parameters"));
                exit_status++;
                return;
            }
            params_read = true;
        }

        if ((retval = riv5_ldap_lib_init()) != 0) {
            com_err(progname, retval, _("while initializing error handling"));
            exit_status++;
            return;
        }
        ldap_ctx = static_cast<riv5_ldap_context *>(calloc(1, sizeof(riv5_ldap_context)));
        if (ldap_ctx == nullptr) {
            com_err(progname, ENOMEM, _("while initializing ldap handle"));
            exit_status++;
            return;
        }
        ldap_ctx->kcontext = util_context;

        if (bind_dn != nullptr && passwd == nullptr) {
            prompt = static_cast<char *>(malloc(kPromptSize));
            passwd = static_cast<char *>(calloc(1, kBindPasswordSize));
            unsigned int size = kBindPasswordSize - 1;
            if (prompt == nullptr || passwd == nullptr) {
                com_err(progname, ENOMEM, _("while retrieving ldap configuration"));
                exit_status++;
                return;
            }
            snprintf(prompt, kPromptSize, _("Password for \"%s\""), bind_dn);
            retval = riv5_read_password(util_context, prompt, nullptr, passwd, &size);
            if (retval != 0 || size == 0) {
                com_err(progname, ENOMEM, _("while retrieving ldap configuration"));
                exit_status++;
                return;
            }
        }
        if (bind_dn != nullptr) {
            ldap_ctx->bind_pwd = passwd;
            passwd = nullptr;
        }
        if (ldap_server != nullptr) {
            ldap_ctx->server_info_list = static_cast<riv5_ldap_server_info **>(
                calloc(2, sizeof(riv5_ldap_server_info *)));
            if (ldap_ctx->server_info_list != nullptr)
                ldap_ctx->server_info_list[0] = static_cast<riv5_ldap_server_info *>(
                    calloc(1, sizeof(riv5_ldap_server_info)));
            if (ldap_ctx->server_info_list == nullptr || ldap_ctx->server_info_list[0] == nullptr ||
                (ldap_ctx->server_info_list[0]->server_name = strdup(ldap_server)) == nullptr) {
                com_err(progname, ENOMEM, _("while initializing server list"));
                exit_status++;
                return;
            }
            ldap_ctx->server_info_list[0]->server_status = RIV5_LDAP_SERVER_NOTSET;
        }
        if (bind_dn != nullptr && (ldap_ctx->bind_dn = strdup(bind_dn)) == nullptr) {
            com_err(progname, ENOMEM, _("while retrieving ldap configuration"));
            exit_status++;
            return;
        }
        ldap_ctx->service_kind = 1;

        if (need_realm && global_params.enctype != ENCTYPE_UNKNOWN &&
            !riv5_c_valid_enctype(global_params.enctype))
            com_err(progname, RIV5_PROG_KEYTYPE_NOSUPP, _("while setting up enctype %d"),
                    global_params.enctype);

        if ((retval = riv5_db_setup_lib_handle(util_context)) != 0) {
            com_err(progname, retval, _("while setting up lib handle"));
            exit_status++;
            return;
        }
        riv5_db_set_context(util_context, ldap_ctx);
        handed_over = true;

        retval = riv5_ldap_read_server_params(util_context, conf_section, RIV5_KDB_SRV_TYPE_OTHER);
        if (retval != 0) {
            com_err(progname, retval, _("while reading ldap configuration"));
            exit_status++;
            return;
        }
        if (cmd->opendb) {
            retval = riv5_ldap_db_init(util_context, ldap_ctx);
            if (retval != 0) {
                com_err(progname, retval, _("while initializing database"));
                exit_status++;
                return;
            }
        }
        cmd->func(cmd_argc, cmd_argv);
    }

}

}  // namespace

int main(int argc, char *argv[])
{
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    progname = argv[0] != nullptr ? strrchr(argv[0], '/') : nullptr;
    progname = progname != nullptr ? progname + 1 : (argv[0] != nullptr ? argv[0] : (char *)"dirstoretool");
    {
        Frame frame;
        frame.run(argc, argv);
    }
    return exit_status;
}
