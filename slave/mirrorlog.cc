// mirrorlog: prints the header and entries of the local update log, or resets its header.
#include <locale.h>
#include <libintl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <span>
#include <string>

#include <riv5.h>
#include <riv5/kadm5_admin.h>
#include <riv5/kdb_log.h>
#include <riv5/rpc.h>
#include <riv5int/xdr.h>

// mirrorlog's texts come from its own default message domain.
#define T(s) gettext(s)

namespace {

const char *progname;

[[noreturn]] void usage()
{
    fprintf(stderr, T("\nUsage: %s [-h] [-v] [-v] [-e num]\n\t%s -R\n\n"), progname, progname);
    exit(1);
}

const char *ctime_uint32(uint32_t t)
{
    time_t tt = t;
    return ctime(&tt);
}

const char *const flag_names[] = {
    "DISALLOW_POSTDATED", "DISALLOW_FORWARDABLE", "DISALLOW_TGT_BASED", "DISALLOW_RENEWABLE",
    "DISALLOW_PROXIABLE", "DISALLOW_DUP_SKEY", "DISALLOW_ALL_TIX", "REQUIRES_PRE_AUTH",
    "REQUIRES_HW_AUTH", "REQUIRES_PWCHANGE", "UNKNOWN_0x00000400", "UNKNOWN_0x00000800",
    "DISALLOW_SVR", "PWCHANGE_SERVICE", "SUPPORT_DESMD5", "NEW_PRINC", "UNKNOWN_0x00010000",
    "UNKNOWN_0x00020000", "UNKNOWN_0x00040000", "UNKNOWN_0x00080000", "OK_AS_DELEGATE",
    "OK_TO_AUTH_AS_DELEGATE", "NO_AUTH_DATA_REQUIRED",
};

void print_flags(uint32_t flags)
{
    for (unsigned i = 0; i < sizeof(flag_names) / sizeof(flag_names[0]); i++) {
        if (flags & (1u << i))
            printf("\t\t\t%s\n", flag_names[i]);
    }
}

void print_time(uint32_t t)
{
    if (t == 0)
        printf("\t\t\tNone\n");
    else
        printf("\t\t\t%s", ctime_uint32(t));
}

void print_deltat(int32_t d)
{
    char buf[30];
    if (riv5_deltat_to_string(d, buf, sizeof(buf)) == 0)
        printf("\t\t\t%s\n", buf);
    else
        printf("\t\t\t(error)\n");
}

void print_str(const char *name, const kdbe_str_t &s)
{
    std::string copy;
    try {
        copy.assign(s.val != nullptr ? s.val : "", s.len);
    } catch (...) {
        fprintf(stderr, "%s", T("\nCouldn't allocate memory"));
        exit(1);
    }
    // A NUL inside the counted string ends the text, as a C string would.
    printf("\t\t\t%s(%d): %s\n", name, static_cast<int>(s.len), copy.c_str());
}

void print_hex(const char *name, const kdbe_str_t &s)
{
    printf("\t\t\t%s(%d): 0x", name, static_cast<int>(s.len));
    for (uint32_t i = 0; i < s.len; i++)
        printf("%02x", static_cast<unsigned char>(s.val[i]));
    printf("\n");
}

void print_princ(const kdbe_princ_t &p)
{
    print_str("realm", p.realm);
    for (uint32_t i = 0; i < p.components.len; i++) {
        printf("\t\t\tmagic: 0x%x\n", p.components.val[i].magic);
        print_str("princ", p.components.val[i].data);
    }
}

void print_key(const kdbe_key_t &k)
{
    printf("\t\t\tver: %d\n", k.ver);
    printf("\t\t\tkvno: %d\n", k.kvno);
    for (uint32_t i = 0; i < k.enctypes.len; i++)
        printf("\t\t\tenc type: 0x%x\n", static_cast<unsigned>(k.enctypes.val[i]));
    for (uint32_t i = 0; i < k.contents.len; i++)
        print_hex("key", k.contents.val[i]);
}

void print_keydata(const kdbe_key_t *keys, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        print_key(keys[i]);
}

void print_tl(const kdbe_tl_t &tl)
{
    printf("\t\t\ttype: 0x%x\n", static_cast<unsigned>(tl.type));
    printf("\t\t\tvalue(%d): 0x", static_cast<int>(tl.data.len));
    for (uint32_t i = 0; i < tl.data.len; i++)
        printf("%02x", static_cast<unsigned char>(tl.data.val[i]));
    printf("\n");
}

void print_tldata(const kdbe_tl_t *tls, uint32_t n)
{
    printf("\t\t\titems: %d\n", static_cast<int>(n));
    for (uint32_t i = 0; i < n; i++)
        print_tl(tls[i]);
}

void print_attr(const kdbe_val_t &val, bool vverbose)
{
    static const char *const labels[] = {
        "\t\tAttribute flags\n", "\t\tMaximum ticket life\n", "\t\tMaximum renewable life\n",
        "\t\tPrincipal expiration\n", "\t\tPassword expiration\n", "\t\tLast successful auth\n",
        "\t\tLast failed auth\n", "\t\tFailed passwd attempt\n", "\t\tPrincipal\n",
        "\t\tKey data\n", "\t\tTL data\n", "\t\tLength\n", "\t\tModifying principal\n",
        "\t\tModification time\n", "\t\tModified where\n", "\t\tPassword last changed\n",
        "\t\tPassword policy\n", "\t\tPassword policy switch\n", "\t\tPassword history KVNO\n",
        "\t\tPassword history\n",
    };
    if (val.type < 0 || val.type > KDBE_PW_HIST)
        return;
    printf("%s", T(labels[val.type]));
    if (!vverbose)
        return;
    const auto &u = val.u;
    switch (val.type) {
    case KDBE_ATTR_FLAGS: print_flags(u.flags); break;
    case KDBE_MAX_LIFE: print_deltat(u.max_life); break;
    case KDBE_MAX_RENEW_LIFE: print_deltat(u.max_renew_life); break;
    case KDBE_PRINC_EXPIRE: print_time(u.princ_expire); break;
    case KDBE_PW_EXPIRE: print_time(u.pw_expire); break;
    case KDBE_LAST_SUCCESS: print_time(u.last_success); break;
    case KDBE_LAST_FAILED: print_time(u.last_failed); break;
    case KDBE_FAIL_AUTH_COUNT: printf("\t\t\t%d\n", static_cast<int>(u.fail_auth_count)); break;
    case KDBE_PRINC: print_princ(u.princ); break;
    case KDBE_KEYDATA: print_keydata(u.keydata.val, u.keydata.len); break;
    case KDBE_TL_DATA: print_tldata(u.tldata.val, u.tldata.len); break;
    case KDBE_LEN: printf("\t\t\t%d\n", u.base_len); break;
    case KDBE_MOD_PRINC: print_princ(u.mod_princ); break;
    case KDBE_MOD_TIME: print_time(u.mod_time); break;
    case KDBE_MOD_WHERE: print_str("where", u.mod_where); break;
    case KDBE_PW_LAST_CHANGE: print_time(u.pw_last_change); break;
    case KDBE_PW_POLICY: print_str("policy", u.pw_policy); break;
    case KDBE_PW_POLICY_SWITCH: printf("\t\t\t%d\n", u.pw_policy_switch); break;
    case KDBE_PW_HIST_KVNO: printf("\t\t\t%d\n", static_cast<int>(u.pw_hist_kvno)); break;
    case KDBE_PW_HIST: printf("\t\t\tPW history elided\n"); break;
    }
}

[[noreturn]] void corrupt_entry()
{
    fprintf(stderr, "%s", T("Corrupt update entry\n\n"));
    exit(1);
}

// Walks the entries; the mapped file is the header followed by capacity slots.
void print_update(const kdb_log_context &log, uint32_t entry, bool verbose, bool vverbose)
{
    const ulog_header &ulog = *log.header;
    const uint32_t block = ulog.block_size != 0 ? ulog.block_size : ULOG_BLOCK;
    const uint32_t capacity = log.capacity;
    if (capacity == 0)
        return;
    std::span<const unsigned char> map(reinterpret_cast<const unsigned char *>(log.header),
                                       ULOG_HEADER_SIZE + size_t{capacity} * block);

    uint32_t start;
    if (entry != 0 && entry < ulog.entry_count)
        start = ulog.last_serial - entry;
    else
        start = ulog.first_serial - 1;

    for (uint32_t i = start; i < ulog.last_serial; i++) {
        auto slot = map.subspan(ULOG_HEADER_SIZE + size_t{i % capacity} * block, block);
        ulog_entry_header indx;
        memcpy(&indx, slot.data(), sizeof(indx));
        if (indx.magic != KDB_ULOG_MAGIC)
            corrupt_entry();
        if (indx.size > block - ULOG_ENTRY_HEADER_SIZE)
            corrupt_entry();
        auto body = slot.subspan(ULOG_ENTRY_HEADER_SIZE, indx.size);

        kdb_incr_update_t upd{};
        RPC_XDR xdrs;
        rpc_xdrmem_create(&xdrs, const_cast<char *>(reinterpret_cast<const char *>(body.data())),
                          indx.size, RPC_XDR_DECODE);
        if (!xdr_kdb_incr_update_t(&xdrs, &upd)) {
            printf("%s", T("Entry data decode failure\n\n"));
            exit(1);
        }

        printf("---\n");
        printf("%s", T("Update Entry\n"));
        printf(T("\tUpdate serial # : %u\n"), indx.serial);
        printf("%s", T("\tUpdate operation : "));
        printf("%s", upd.deleted ? T("Delete\n") : T("Add\n"));

        std::string dbprinc;
        try {
            dbprinc.assign(upd.princ_name.val != nullptr ? upd.princ_name.val : "",
                           upd.princ_name.len);
        } catch (...) {
            printf("%s", T("Could not allocate principal name\n\n"));
            exit(1);
        }
        printf(T("\tUpdate principal : %s\n"), dbprinc.c_str());
        printf(T("\tUpdate size : %u\n"), indx.size);
        printf(T("\tUpdate committed : %s\n"), indx.committed ? "True" : "False");
        if (indx.time.seconds == 0)
            printf("%s", T("\tUpdate time stamp : None\n"));
        else
            printf(T("\tUpdate time stamp : %s"), ctime_uint32(indx.time.seconds));
        printf(T("\tAttributes changed : %d\n"), static_cast<int>(upd.update.len));
        if (verbose) {
            for (uint32_t j = 0; j < upd.update.len; j++)
                print_attr(upd.update.val[j], vverbose);
        }
        rpc_xdr_free(riv5int::xdr_proc<xdr_kdb_incr_update_t>, &upd);
    }
}

void print_header(const ulog_header &ulog)
{
    printf("%s", T("Update log dump :\n"));
    printf(T("\tLog version # : %u\n"), ulog.version);
    printf("%s", T("\tLog state : "));
    switch (ulog.state) {
    case KDB_STABLE: printf("%s", T("Stable\n")); break;
    case KDB_UNSTABLE: printf("%s", T("Unstable\n")); break;
    case KDB_CORRUPT: printf("%s", T("Corrupt\n")); break;
    default: printf(T("Unknown state: %d\n"), ulog.state); break;
    }
    printf(T("\tEntry block size : %u\n"), ulog.block_size);
    printf(T("\tNumber of entries : %u\n"), ulog.entry_count);

    if (ulog.last_serial == 0) {
        printf("%s", T("\tLast serial # : None\n"));
    } else {
        if (ulog.first_serial == 0) {
            printf("%s", T("\tFirst serial # : None\n"));
        } else {
            printf("%s", T("\tFirst serial # : "));
            printf("%u\n", ulog.first_serial);
        }
        printf("%s", T("\tLast serial # : "));
        printf("%u\n", ulog.last_serial);
    }

    if (ulog.last_time.seconds == 0) {
        printf("%s", T("\tLast time stamp : None\n"));
    } else {
        if (ulog.first_time.seconds == 0)
            printf("%s", T("\tFirst time stamp : None\n"));
        else
            printf(T("\tFirst time stamp : %s"), ctime_uint32(ulog.first_time.seconds));
        printf(T("\tLast time stamp : %s\n"), ctime_uint32(ulog.last_time.seconds));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    setlocale(LC_ALL, "");
    textdomain("DUZ_EDUV");
    progname = argv[0];

    bool verbose = false, vverbose = false, headeronly = false, reset = false;
    uint32_t entry = 0;
    int c;
    while ((c = getopt(argc, argv, "Rvhe:")) != -1) {
        switch (c) {
        case 'h': headeronly = true; break;
        case 'e': entry = static_cast<uint32_t>(atoi(optarg)); break;
        case 'R': reset = true; break;
        case 'v':
            if (verbose)
                vverbose = true;
            verbose = true;
            break;
        default: usage();
        }
    }

    riv5_context context = nullptr;
    if (riv5_init_context(&context) != 0) {
        fprintf(stderr, "%s", T("Unable to initialize Kerberos\n\n"));
        exit(1);
    }
    kadm5_config_params params{};
    if (kadm5_get_config_params(context, 1, &params, &params) != 0) {
        fprintf(stderr, "%s", T("Couldn't read database_name\n\n"));
        exit(1);
    }
    printf(T("\nKerberos update log (%s)\n"), params.iprop_logfile);

    if (ulog_map(context, params.iprop_logfile, 0, reset ? FKADMINSRV : FKLOGVIEW, nullptr) != 0 ||
        ulog_get_context(context) == nullptr || ulog_get_context(context)->header == nullptr) {
        fprintf(stderr, T("Unable to map log file %s\n\n"), params.iprop_logfile);
        exit(1);
    }
    kdb_log_context *log = ulog_get_context(context);
    ulog_header *ulog = log->header;
    if (ulog->magic != KDB_ULOG_HDR_MAGIC) {
        fprintf(stderr, "%s", T("Corrupt header log, exiting\n\n"));
        exit(1);
    }

    if (reset) {
        // The entry count stays as it is; storetool's header resets clear it with the rest.
        ulog->magic = KDB_ULOG_HDR_MAGIC;
        ulog->version = KDB_VERSION;
        ulog->state = KDB_STABLE;
        ulog->block_size = ULOG_BLOCK;
        ulog->first_serial = 0;
        ulog->last_serial = 0;
        ulog->first_time = kdbe_time_t{};
        ulog->last_time = kdbe_time_t{};
        ulog_sync_header(ulog);
        printf("%s", T("Reinitialized the ulog.\n"));
        exit(0);
    }

    print_header(*ulog);
    if (!headeronly && ulog->entry_count != 0)
        print_update(*log, entry, verbose, vverbose);
    printf("\n");
    exit(0);
}
