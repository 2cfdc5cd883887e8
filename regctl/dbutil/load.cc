// "load": reads a dump file into the realm database. A full load fills a temporary database
// beside the live one and makes it live only when every step succeeded; "-update" writes the
// records into the existing database under its permanent lock.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <riv5/kdb_log.h>
#include <riv5int/i18n.h>

#include "dbutil_misc.h"
#include "dump_format.h"
#include "storetool.h"

namespace {

// The module arguments of the load: the frame's, plus what the load adds.
class LoadArgs {
public:
    LoadArgs()
    {
        for (char **p = db5util_db_args; p != nullptr && *p != nullptr; p++)
            v_.push_back(*p);
        v_.push_back(nullptr);
    }
    void add(const char *a)
    {
        v_.back() = const_cast<char *>(a);
        v_.push_back(nullptr);
    }
    char **get() { return v_.data(); }

private:
    std::vector<char *> v_;
};

struct Context {
    riv5_context c = nullptr;
    ~Context()
    {
        if (c != nullptr) {
            riv5_db_fini(c);
            riv5_free_context(c);
        }
    }
};

struct File {
    FILE *f = nullptr;
    ~File()
    {
        if (f != nullptr)
            fclose(f);
    }
};

bool has_history(const ulog_header *h)
{
    return h->first_time.seconds != 0 && (h->first_serial != 0 || h->last_serial != 0);
}

}  // namespace

void load_db(int argc, char **argv)
{
    exit_status = 0;
    const dump_format *fmt = nullptr;
    int flags = 0;
    int caller = FKCOMMAND;
    bool add_update = true;
    bool hash = false;

    int aindex = 1;
    for (; aindex < argc; aindex++) {
        const char *a = argv[aindex];
        if (const dump_format *v = version_option(a)) {
            fmt = v;
        } else if (strcmp(a, "-i") == 0) {
            kdb_log_context *log = ulog_get_context(util_context);
            if (log == nullptr || log->role == IPROP_NULL_ROLE) {
                fprintf(stderr, _("Iprop not enabled\n"));
                exit_status++;
                return;
            }
            fmt = &iprop_version;
            caller = FKLOAD;
            add_update = false;
        } else if (strcmp(a, "-verbose") == 0) {
            flags |= FLAG_VERBOSE;
        } else if (strcmp(a, "-update") == 0) {
            flags |= FLAG_UPDATE;
        } else if (strcmp(a, "-hash") == 0) {
            hash = true;
        } else {
            break;
        }
    }
    if (argc - aindex != 1)
        usage();
    const char *dumpfile = argv[aindex];
    bool update = (flags & FLAG_UPDATE) != 0;

    LoadArgs dbargs;
    if (hash)
        dbargs.add("hash=true");

    Context kctx;
    if (kadm5_init_riv5_context(&kctx.c) != 0) {
        fprintf(stderr, _("%s: cannot initialize Kerberos context\n"), progname);
        exit_status++;
        return;
    }
    char *realm = nullptr;
    riv5_error_code ret = riv5_get_default_realm(util_context, &realm);
    if (ret == 0) {
        ret = riv5_set_default_realm(kctx.c, realm);
        riv5_free_default_realm(util_context, realm);
    }
    if (ret != 0) {
        fprintf(stderr, _("%s: Unable to set the default realm\n"), progname);
        exit_status++;
        return;
    }
    kdb_log_context *frame_log = ulog_get_context(util_context);
    bool log_in_use = frame_log != nullptr && frame_log->role != IPROP_NULL_ROLE;
    if (log_in_use)
        ulog_share_context(kctx.c, util_context);

    File in;
    in.f = fopen(dumpfile, "r");
    if (in.f == nullptr) {
        int e = errno;
        fprintf(stderr, _("%s: cannot open %s (%s)\n"), progname, dumpfile, strerror(e));
        exit_status++;
        return;
    }
    DumpIn lex(in.f);
    std::string header;
    if (!lex.line(header, 1023)) {
        exit_status++;
        return;
    }

    if (fmt != nullptr) {
        if (strncmp(header.c_str(), fmt->header, strlen(fmt->header)) != 0) {
            fprintf(stderr, _("%s: dump header bad in %s\n"), progname, dumpfile);
            exit_status++;
            return;
        }
    } else {
        for (const dump_format *v : detectable_versions) {
            if (header == v->header) {
                fmt = v;
                break;
            }
        }
        if (fmt == nullptr && header.starts_with(mw_version.header))
            fmt = &mw_version;
        if (fmt == nullptr) {
            fprintf(stderr, _("%s: dump header bad in %s\n"), progname, dumpfile);
            exit_status++;
            return;
        }
    }

    kdb_log_context *log = nullptr;
    if (global_params.iprop_enabled) {
        if (ulog_map(kctx.c, global_params.iprop_logfile, global_params.iprop_ulogsize, caller,
                     dbargs.get()) != 0) {
            fprintf(stderr, _("Could not open iprop ulog\n"));
            exit_status++;
            return;
        }
        log = ulog_get_context(kctx.c);
        if (!fmt->iprop && log != nullptr && log->header != nullptr &&
            has_history(log->header)) {
            fprintf(stderr, _("%s: Loads disallowed when iprop is enabled and a ulog is present\n"),
                    progname);
            exit_status++;
            return;
        }
    }

    if (fmt->updateonly && !update) {
        fprintf(stderr, _("%s: dump version %s can only be loaded with the -update flag\n"),
                progname, fmt->name);
        exit_status++;
        return;
    }

    bool perm_locked = false;
    bool temp_created = false;
    // Reads the records; the step numbers of a failure are those of a load that stops early.
    auto body = [&]() {
        if (update) {
            ret = riv5_db_open(kctx.c, dbargs.get(), RIV5_KDB_OPEN_RW | RIV5_KDB_SRV_TYPE_ADMIN);
            if (ret != 0) {
                fprintf(stderr, "%s: %s\n", progname, error_text(kctx.c, ret).c_str());
                exit_status++;
                return;
            }
            ret = riv5_db_lock(kctx.c, RIV5_DB_LOCKMODE_PERMANENT);
            if (ret == 0) {
                perm_locked = true;
            } else if (ret != RIV5_PLUGIN_OP_NOTSUPP) {
                fprintf(stderr, _("%s: %s while permanently locking database\n"), progname,
                        error_text(kctx.c, ret).c_str());
                exit_status++;
                return;
            }
        } else {
            dbargs.add("temporary");
            if (!add_update)
                dbargs.add("merge_nra");
            ret = riv5_db_create(kctx.c, dbargs.get());
            if (ret != 0) {
                fprintf(stderr, "%s: %s\n", progname, error_text(kctx.c, ret).c_str());
                exit_status++;
                return;
            }
            temp_created = true;
        }

        // Whether the header position of an iprop dump is taken comes from the dump itself,
        // in both modes; only a full load copies it into the local log.
        uint32_t serial = 0, sec = 0, usec = 0;
        if (fmt->iprop) {
            if (!parse_iprop_header(progname, header.c_str(), &fmt, &serial, &sec, &usec)) {
                exit_status++;
                return;
            }
        }
        // A load received by incremental propagation is not recorded in the update log.
        if (!add_update && update)
            ulog_set_role(kctx.c, IPROP_NULL_ROLE);
        if (!update && log_in_use && log != nullptr && log->header != nullptr) {
            zov5_reset_ulog_header(log->header);
            ulog_set_role(kctx.c, IPROP_NULL_ROLE);
            if (fmt->iprop) {
                log->header->last_serial = serial;
                log->header->last_time.seconds = sec;
                log->header->last_time.useconds = usec;
            }
            ulog_sync_header(log->header);
        }

        load_io io = {};
        io.programname = progname;
        io.fname = dumpfile;
        io.ctx = kctx.c;
        io.in = &lex;
        io.flags = flags;
        io.store = &db_load_store;
        if (restore_dump(&io, fmt) != 0 || lex.error()) {
            fprintf(stderr, _("%s: %s restore failed\n"), progname, fmt->name);
            exit_status++;
        }
        // Records that were read but not stored make the load incomplete.
        exit_status += io.store_errors;

        if (!update && fmt->create_kadm5) {
            // The administration interface opens the database with the module arguments: the
            // load's, so that the principals go into the temporary database.
            char **saved = db5util_db_args;
            db5util_db_args = dbargs.get();
            if (kadm5_create_magic_princs(&global_params, kctx.c) != 0)
                exit_status++;
            db5util_db_args = saved;
        }
    };
    body();

    if (perm_locked) {
        ret = riv5_db_unlock(kctx.c);
        if (ret != 0) {
            fprintf(stderr, _("%s: cannot unlock database %s (%s)\n"), progname,
                    global_params.dbname, error_text(kctx.c, ret).c_str());
            exit_status++;
        }
    }

    if (!update && temp_created && exit_status == 0) {
        ret = riv5_db_promote(kctx.c, dbargs.get());
        if (ret != 0 && ret != RIV5_PLUGIN_OP_NOTSUPP) {
            fprintf(stderr, _("%s: cannot make newly loaded database live (%s)\n"), progname,
                    error_text(kctx.c, ret).c_str());
            exit_status++;
        }
    }

    if (!update && exit_status != 0) {
        if (log_in_use && log != nullptr && log->header != nullptr) {
            log->header->first_serial = 0;
            log->header->last_serial = 0;
            log->header->first_time.seconds = 0;
            log->header->first_time.useconds = 0;
            log->header->last_time.seconds = 0;
            log->header->last_time.useconds = 0;
            ulog_sync_header(log->header);
        }
        if (temp_created) {
            riv5_db_fini(kctx.c);
            ret = riv5_db_destroy(kctx.c, dbargs.get());
            if (ret != 0 && ret != RIV5_PLUGIN_OP_NOTSUPP) {
                fprintf(stderr, _("%s: cannot delete bad database %s (%s)\n"), progname,
                        global_params.dbname, error_text(kctx.c, ret).c_str());
                exit_status++;
            }
        }
    }
}
