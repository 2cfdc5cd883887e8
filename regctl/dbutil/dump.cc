// "dump": writes the realm database in one of the dump versions to a file or to standard
// output. A dump into a named file goes to a temporary file that is renamed into place only
// when every record was written; a ".dump_ok" marker, locked meanwhile, is touched after it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <riv5/kdb_log.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "dump_format.h"
#include "mkey_common.h"
#include "storetool.h"

namespace {

int mkey_convert = 0;
riv5_keyblock new_master_keyblock;
riv5_kvno new_mkvno = 0;

// The ".dump_ok" marker of a dump file: opened, truncated and locked before the dump.
class DumpMarker {
public:
    ~DumpMarker()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // Counts and reports its own failures; false when the dump must not go on.
    bool prepare(const char *ofile)
    {
        name_ = std::string(ofile) + ".dump_ok";
        fd_ = open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            com_err(progname, errno, _("while creating 'ok' file, '%s'"), name_.c_str());
            exit_status++;
            return false;
        }
        riv5_error_code ret =
            riv5_lock_file(util_context, fd_, RIV5_LOCKMODE_EXCLUSIVE | RIV5_LOCKMODE_DONTBLOCK);
        if (ret != 0) {
            com_err(progname, ret, _("while locking 'ok' file, '%s'"), name_.c_str());
            exit_status++;
            return false;
        }
        return true;
    }
    // After the rename: one zero byte, which also moves the marker's time past the dump's.
    void finish()
    {
        char zero = 0;
        if (write(fd_, &zero, 1) != 1) {
            com_err(progname, errno, _("while updating 'ok' file, '%s'"), name_.c_str());
            exit_status++;
        }
        riv5_lock_file(util_context, fd_, RIV5_LOCKMODE_UNLOCK);
        close(fd_);
        fd_ = -1;
    }

private:
    std::string name_;
    int fd_ = -1;
};

// Whether an existing dump still covers the update log: its iprop header's position is not
// older than the first update the log holds.
bool current_dump_sno_in_ulog(const char *ifile, const ulog_header *hdr)
{
    if (hdr == nullptr || hdr->last_serial == 0)
        return false;
    FILE *f = fopen(ifile, "r");
    if (f == nullptr)
        return false;
    char buf[1024];
    bool got = fgets(buf, sizeof(buf), f) != nullptr;
    // A read error counts as "not current": the dump is then written anew.
    bool read_error = ferror(f) != 0;
    fclose(f);
    if (!got || read_error)
        return false;
    const dump_format *fmt = nullptr;
    uint32_t sno = 0, sec = 0, usec = 0;
    if (!parse_iprop_header(progname, buf, &fmt, &sno, &sec, &usec))
        return false;
    if (sno < hdr->first_serial)
        return false;
    if (sec != hdr->first_time.seconds)
        return sec > hdr->first_time.seconds;
    return usec >= hdr->first_time.useconds;
}

riv5_error_code convert_entry(riv5_context ctx, riv5_db_entry *entry)
{
    return master_key_convert(ctx, entry, &new_master_keyblock, new_mkvno);
}

// One dump in progress: the writers' arguments and the version.
struct DumpRun {
    dump_args args;
    const dump_format *fmt;
};

riv5_error_code dump_one_princ(riv5_pointer ptr, riv5_db_entry *entry)
{
    auto *run = static_cast<DumpRun *>(ptr);
    return run->fmt->dump_princ(&run->args, entry);
}

riv5_error_code dump_one_policy(riv5_pointer ptr, riv5_db_policy *policy)
{
    auto *run = static_cast<DumpRun *>(ptr);
    run->fmt->dump_policy(&run->args, policy);
    return 0;
}

// Reads the master key for a conversion when the frame did not get it; ends the process on
// failure.
void need_master_key()
{
    if (valid_master_key)
        return;
    riv5_error_code ret =
        riv5_db_fetch_mkey(util_context, master_princ, master_keyblock.enctype, TRUE, FALSE,
                           nullptr, &master_kvno, nullptr, &master_keyblock);
    if (ret != 0) {
        com_err(progname, ret, _("while reading master key"));
        exit(1);
    }
    ret = riv5_db_fetch_mkey_list(util_context, master_princ, &master_keyblock);
    if (ret != 0) {
        com_err(progname, ret, _("while verifying master key"));
        exit(1);
    }
}

void read_new_master_key(const char *new_mkey_file)
{
    new_master_keyblock.enctype = global_params.enctype;
    if (new_master_keyblock.enctype == ENCTYPE_UNKNOWN)
        new_master_keyblock.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
    riv5_kvno kvno = (global_params.mask & KADM5_CONFIG_KVNO) ? global_params.kvno : 0;
    riv5_error_code ret;
    if (new_mkey_file != nullptr) {
        ret = riv5_db_fetch_mkey(util_context, master_princ, new_master_keyblock.enctype, FALSE,
                                 FALSE, const_cast<char *>(new_mkey_file), &kvno, nullptr,
                                 &new_master_keyblock);
    } else {
        printf(_("Please enter new master key....\n"));
        fflush(stdout);
        ret = riv5_db_fetch_mkey(util_context, master_princ, new_master_keyblock.enctype, TRUE,
                                 TRUE, nullptr, &kvno, nullptr, &new_master_keyblock);
    }
    if (ret != 0) {
        com_err(progname, ret, _("while reading new master key"));
        exit(1);
    }
}

// Writes the header line: the version's text, and for the iprop versions the update-log
// position.
void write_header(FILE *f, const dump_format *fmt)
{
    fputs(fmt->header, f);
    if (fmt->iprop) {
        kdb_log_context *log = ulog_get_context(util_context);
        const ulog_header *h = log != nullptr ? log->header : nullptr;
        if (fmt->ipropx)
            fprintf(f, " %u", 1u);
        fprintf(f, " %u", h != nullptr ? h->last_serial : 0u);
        fprintf(f, " %u", h != nullptr ? h->last_time.seconds : 0u);
        fprintf(f, " %u", h != nullptr ? h->last_time.useconds : 0u);
    }
    size_t n = strlen(fmt->header);
    if (n == 0 || fmt->header[n - 1] != '\n')
        fputc('\n', f);
}

}  // namespace

void dump_db(int argc, char **argv)
{
    mkey_convert = 0;
    new_mkvno = 0;
    const dump_format *fmt = &r1_11_version;
    bool conditional = false;
    const char *new_mkey_file = nullptr;
    int flags = 0;
    std::string tmpname;
    bool locked = false;
    FILE *f = nullptr;
    DumpMarker marker;

    auto fail = [&]() {
        if (locked)
            riv5_db_unlock(util_context);
        if (f != nullptr && f != stdout)
            fclose(f);
        if (!tmpname.empty())
            unlink(tmpname.c_str());
        exit_status++;
    };

    int aindex = 1;
    for (; aindex < argc; aindex++) {
        const char *a = argv[aindex];
        if (const dump_format *v = version_option(a)) {
            fmt = v;
        } else if (strncmp(a, "-i", 2) == 0) {
            kdb_log_context *log = ulog_get_context(util_context);
            if (log == nullptr || log->role == IPROP_NULL_ROLE) {
                fprintf(stderr, _("Iprop not enabled\n"));
                fail();
                return;
            }
            long x = strtol(a + 2, nullptr, 10);
            fmt = x != 0 ? &ipropx_1_version : &iprop_version;
            flags |= FLAG_OMIT_NRA;
        } else if (strcmp(a, "-c") == 0) {
            conditional = true;
        } else if (strcmp(a, "-verbose") == 0) {
            flags |= FLAG_VERBOSE;
        } else if (strcmp(a, "-mkey_convert") == 0) {
            mkey_convert = 1;
        } else if (strcmp(a, "-new_mkey_file") == 0) {
            if (aindex + 1 >= argc)
                usage();
            new_mkey_file = argv[++aindex];
            mkey_convert = 1;
        } else if (strcmp(a, "-rev") == 0 || strcmp(a, "-recurse") == 0) {
            // accepted for compatibility
        } else {
            break;
        }
    }

    const char *ofile = nullptr;
    char **names = nullptr;
    int nnames = 0;
    if (aindex < argc) {
        ofile = argv[aindex];
        if (strcmp(ofile, "-") == 0)
            ofile = nullptr;
        else if (ofile[0] == '-')
            usage();
        names = &argv[aindex + 1];
        nnames = argc - aindex - 1;
    }

    if (ofile != nullptr && conditional) {
        if (!fmt->iprop) {
            com_err(progname, 0,
                    _("Conditional dump is an undocumented option for use only for iprop "
                      "dumps"));
            fail();
            return;
        }
        kdb_log_context *log = ulog_get_context(util_context);
        if (current_dump_sno_in_ulog(ofile, log != nullptr ? log->header : nullptr))
            return;
    }

    if (!dbactive) {
        com_err(progname, 0, _("Database not currently opened!"));
        fail();
        return;
    }

    if (mkey_convert) {
        need_master_key();
        read_new_master_key(new_mkey_file);
        new_mkvno = get_next_kvno(util_context, master_entry);
    }
    struct NewKeyZap {
        ~NewKeyZap() { riv5_free_keyblock_contents(util_context, &new_master_keyblock); }
    } new_key_zap;

    if (ofile != nullptr) {
        if (!marker.prepare(ofile))
            return;
        tmpname = std::string(ofile) + "-XXXXXX";
        int fd = mkstemp(tmpname.data());
        if (fd < 0) {
            com_err(progname, errno, _("while allocating temporary filename dump"));
            exit(1);
        }
        f = fdopen(fd, "w+");
        if (f == nullptr) {
            com_err(progname, errno, _("while allocating temporary filename dump"));
            close(fd);
            unlink(tmpname.c_str());
            exit(1);
        }
    } else {
        f = stdout;
    }

    // The update-log position in an iprop header is read under the lock that keeps writers
    // out while the records are read.
    riv5_error_code ret = riv5_db_lock(util_context, RIV5_DB_LOCKMODE_SHARED);
    if (ret != 0 && ret != RIV5_PLUGIN_OP_NOTSUPP) {
        fprintf(stderr, _("%s: Couldn't grab lock\n"), progname);
        fail();
        return;
    }
    locked = ret == 0;
    write_header(f, fmt);

    DumpRun run = {};
    run.fmt = fmt;
    run.args.programname = progname;
    run.args.ofile = f;
    run.args.kcontext = util_context;
    run.args.names = names;
    run.args.nnames = nnames;
    run.args.flags = flags;
    run.args.convert = mkey_convert ? convert_entry : nullptr;

    ret = riv5_db_iterate(util_context, nullptr, dump_one_princ, &run, 0);
    if (ret == 0 && fmt->dump_policy != nullptr)
        ret = riv5_db_iter_policy(util_context, "*", dump_one_policy, &run);
    if (ret != 0) {
        fprintf(stderr, _("%s: error performing %s dump (%s)\n"), progname, fmt->name,
                error_text(util_context, ret).c_str());
        fail();
        return;
    }

    // Nothing incomplete is ever renamed into place: every write, the flush and the close
    // must have succeeded.
    if (f == stdout) {
        if (fflush(stdout) != 0 || ferror(stdout)) {
            com_err(progname, errno, _("while writing dump file"));
            f = nullptr;
            fail();
        }
        return;
    }
    bool ok = fflush(f) == 0 && !ferror(f) && fsync(fileno(f)) == 0;
    int saved = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    f = nullptr;
    if (!ok) {
        com_err(progname, saved, _("while writing dump file"));
        fail();
        return;
    }
    if (rename(tmpname.c_str(), ofile) != 0) {
        com_err(progname, errno, _("while renaming dump file into place"));
        unlink(tmpname.c_str());
        exit(1);
    }
    tmpname.clear();
    marker.finish();
}
