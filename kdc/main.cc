// ticketsrvd: start-up, command line, the daemon's profile, the run and the shutdown.
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <et/com_err.h>
}

#include <riv5/kadm5_srv.h>
#include <riv5/klog.h>
#include <riv5/kdc5_err.h>
#include <riv5int/crypto.h>
#include <riv5int/i18n.h>

#include "kdc_preauth.h"
#include "kdc_util.h"
#include "lookaside.h"
#include "ports.h"

// The one handle of the process: the realm list is built in it, and main passes its address to the
// event loop's set-up calls.
kdc_handle shandle;
const char *kdc_progname = nullptr;
int time_offset = 0;
// Stands unless the profile supplies kdc_max_dgram_reply_size.
int max_dgram_reply_size = 65536;

namespace {

// Only tested for zero, so it does no harm that a worker's second pass over the command line
// increments it again.
int nofork = 0;
// Zero means that this process serves requests itself; "-w" accepts only positive counts.
int workers = 0;
const char *pid_file = nullptr;

[[noreturn]] void usage(const char *name)
{
    std::fprintf(stderr,
                 _("usage: %s [-x db_args]* [-d dbpathname] [-r dbrealmname]\n"
                   "\t\t[-R replaycachename] [-m] [-k masterenctype]\n"
                   "\t\t[-M masterkeyname] [-p port] [-P pid_file]\n"
                   "\t\t[-n] [-w numworkers] [/]\n\n"
                   "where,\n"
                   "\t[-x db_args]* - Any number of database specific arguments.\n"
                   "\t\t\tLook at each database module documentation for \t\t\tsupported "
                   "arguments\n"),
                 name);
    std::exit(1);
}

[[noreturn]] void out_of_memory(const char *prefix)
{
    std::fprintf(stderr, _("%s KDC cannot initialize. Not enough memory\n"), prefix);
    std::exit(1);
}

// The values pending while the command line is read.
struct PendingOptions {
    std::string mkey_name;
    // Tells "no -M given", which reaches init_realm as a null name, from a name that was given.
    bool have_mkey_name = false;
    riv5_enctype mkey_type = ENCTYPE_UNKNOWN;
    riv5_boolean from_keyboard = FALSE;
    std::string udp_ports = "88,750";
    std::string tcp_ports;
    riv5_boolean restrict_anon = FALSE;
    // This string and the next are owned C strings from the profile, released by the destructor;
    // null means the setting was not read.
    char *no_referral = nullptr;
    char *hostbased = nullptr;
    std::vector<std::string> db_args;

    ~PendingOptions()
    {
        std::free(no_referral);
        std::free(hostbased);
    }
};

// Builds the named realm unless it is already in the list; ends the process when it cannot.
void build_realm(riv5_context ctx, const char *name, PendingOptions &p)
{
    // A realm named twice is built once, with the options in force at its first "-r"; the later
    // one changes nothing in it.
    if (find_realm_data(&shandle, name, static_cast<unsigned int>(std::strlen(name))) != nullptr)
        return;
    auto *rdp = static_cast<realm_data *>(std::calloc(1, sizeof(realm_data)));
    if (rdp == nullptr) {
        std::fprintf(stderr, _("%s: cannot initialize realm %s. Not enough memory\n"),
                     kdc_progname, name);
        std::exit(1);
    }
    std::vector<char *> args;
    // The pointers borrow the strings' own storage, so db_args must not change until init_realm
    // has returned. The null added below ends the array.
    for (std::string &a : p.db_args)
        args.push_back(a.data());
    args.push_back(nullptr);

    realm_build_args b{};
    b.name = name;
    b.mkey_name = p.have_mkey_name ? p.mkey_name.c_str() : nullptr;
    b.mkey_type = p.mkey_type;
    b.default_udp_ports = p.udp_ports.c_str();
    b.default_tcp_ports = p.tcp_ports.c_str();
    b.from_keyboard = p.from_keyboard;
    b.default_restrict_anon = p.restrict_anon;
    b.db_args = args.data();
    b.no_referral = p.no_referral;
    b.hostbased = p.hostbased;
    riv5_error_code ret = init_realm(rdp, b);
    if (ret != 0) {
        std::fprintf(stderr, _("%s: cannot initialize realm %s - see log file for details\n"),
                     kdc_progname, name);
        std::exit(1);
    }
    if (add_realm_to_list(&shandle, rdp) != 0) {
        // The record never entered the list, so it is finished here directly.
        finish_realm(rdp);
        std::fprintf(stderr, _("%s: cannot initialize realm %s. Not enough memory\n"),
                     kdc_progname, name);
        std::exit(1);
    }
}

void read_kdc_profile(PendingOptions &p)
{
    riv5_pointer aprof = nullptr;
    // A profile that cannot be opened is not an error: the built-in defaults stay in force.
    if (riv5_aprof_init(RIV5_DEFAULT_KDC_PROFILE, "RIV5_KDC_PROFILE", &aprof) != 0)
        return;
    // Builds the null-terminated section and name path. The returned array is a temporary that
    // lives until the end of the full calling expression, so its data() pointer is valid during
    // the lookup but must not be kept.
    auto rel = [](const char *name) {
        return std::array<const char *, 3>{"kdcdefaults", name, nullptr};
    };
    char *s = nullptr;
    if (riv5_aprof_get_string(aprof, rel("kdc_ports").data(), FALSE, &s) == 0) {
        p.udp_ports = s;
        std::free(s);
    }
    if (riv5_aprof_get_string(aprof, rel("kdc_tcp_ports").data(), FALSE, &s) == 0) {
        p.tcp_ports = s;
        std::free(s);
    }
    riv5_int32 size;
    if (riv5_aprof_get_int32(aprof, rel("kdc_max_dgram_reply_size").data(), FALSE, &size) == 0)
        max_dgram_reply_size = size;
    riv5_boolean b;
    if (riv5_aprof_get_boolean(aprof, rel("restrict_anonymous_to_tgt").data(), FALSE, &b) == 0)
        p.restrict_anon = b;
    // Ownership of the string moves to p, unlike the port strings above, which are copied and
    // freed at once.
    if (riv5_aprof_get_string_all(aprof, "no_host_referral", &s) == 0)
        p.no_referral = s;
    // When the no-referral list matches "*", host_based_services is not read and hostbased stays
    // null.
    if (p.no_referral == nullptr || !riv5_match_config_pattern(p.no_referral, "*")) {
        if (riv5_aprof_get_string_all(aprof, "host_based_services", &s) == 0)
            p.hostbased = s;
    }
    riv5_aprof_finish(aprof);
}

// Reads the profile and the command line and builds every realm.
void initialize_realms(riv5_context ctx, int argc, char **argv)
{
    PendingOptions p;
    // Must come before the option loop, so that command line values overwrite those of the
    // profile.
    read_kdc_profile(p);

    // getopt keeps its position between calls, and a worker parses the same command line a second
    // time; without this reset that pass would find no options and build only the default realm.
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "x:r:d:mM:k:R:e:P:p:s:nw:4:T:X3")) != -1) {
        switch (c) {
        case 'x':
            try {
                p.db_args.emplace_back(optarg);
            } catch (const std::bad_alloc &) {
                std::fprintf(stderr, _("%s: KDC cannot initialize. Not enough memory\n"),
                             argv[0]);
                std::exit(1);
            }
            break;
        case 'r':
            // The realm is built at once from the values pending so far, so option order matters.
            // "-d a -r A -d b -r B" gives A "dbname=a" and B "dbname=b". Database arguments are
            // cleared after each "-r", while ports, master key settings and the rest carry over to
            // later realms.
            build_realm(ctx, optarg, p);
            p.db_args.clear();
            break;
        case 'd':
            try {
                // Each "-d" names the database of the realms built after it.
                std::string arg = std::string("dbname=") + optarg;
                bool replaced = false;
                for (std::string &a : p.db_args) {
                    // A prefix test: an earlier "dbname=" argument is overwritten, even one given
                    // with "-x", so "-d a -d b" leaves just "dbname=b".
                    if (a.rfind("dbname=", 0) == 0) {
                        a = arg;
                        replaced = true;
                    }
                }
                if (!replaced)
                    p.db_args.push_back(arg);
            } catch (const std::bad_alloc &) {
                std::fprintf(stderr, _("%s: KDC cannot initialize. Not enough memory\n"),
                             argv[0]);
                std::exit(1);
            }
            break;
        case 'm':
            p.from_keyboard = TRUE;
            // Fills in a type only when none is set, so a "-k" before "-m" is kept, and one after
            // it still replaces this default.
            if (p.mkey_type == ENCTYPE_UNKNOWN)
                p.mkey_type = ENCTYPE_DES_CBC_CRC;
            break;
        case 'M':
            p.mkey_name = optarg;
            p.have_mkey_name = true;
            break;
        case 'k': {
            riv5_enctype e;
            // An unknown name is reported but does not stop start-up; the previous type remains.
            if (riv5_string_to_enctype(optarg, &e) != 0)
                com_err(argv[0], 0, _("invalid enctype %s"), optarg);
            else
                p.mkey_type = e;
            break;
        }
        // Accepted without effect, so command lines that carry these options still start.
        case 'R':
        case '4':
        case 'X':
            break;
        case 'P':
            pid_file = optarg;
            break;
        case 'p':
            try {
                p.udp_ports = optarg;
            } catch (const std::bad_alloc &) {
                out_of_memory("");
            }
            break;
        case 'n':
            nofork++;
            break;
        case 'w':
            // atoi gives 0 for text that is not a number, so "-w abc" ends in the usage message
            // just as "-w 0" does.
            workers = std::atoi(optarg);
            if (workers <= 0)
                usage(argv[0]);
            break;
        case 'T':
            time_offset = std::atoi(optarg);
            break;
        default:
            usage(argv[0]);
        }
    }

    // Without any "-r" the default realm is built after the whole command line is read, so it gets
    // every pending option wherever it stood.
    if (shandle.kdc_numrealms == 0) {
        char *lrealm = nullptr;
        riv5_error_code ret = riv5_get_default_realm(ctx, &lrealm);
        if (ret != 0) {
            com_err(argv[0], ret, _("while attempting to retrieve default realm"));
            std::fprintf(stderr, _("%s: %s, attempting to retrieve default realm\n"), argv[0],
                         riv5_get_error_message(ctx, ret));
            std::exit(1);
        }
        build_realm(ctx, lrealm, p);
        riv5_free_default_realm(ctx, lrealm);
    }
}

// For start-up failures while the realms exist: it logs first, then releases them and exits with
// status 1.
[[noreturn]] void fail(riv5_error_code code, const char *what)
{
    kdc_err(nullptr, code, "%s", what);
    finish_realms();
    std::exit(1);
}

}  // namespace

void kdc_err(riv5_context call_context, riv5_error_code code, const char *fmt, ...)
{
    // Carries the caller's detailed error text over to the handle's context. A null on either side
    // skips the copy, and the code and formatted text are still reported.
    if (call_context != nullptr && shandle.kdc_err_context != nullptr)
        riv5_copy_error_message(shandle.kdc_err_context, call_context);
    va_list ap;
    va_start(ap, fmt);
    com_err_va(kdc_progname, code, fmt, ap);
    va_end(ap);
}


riv5_context get_context(loop_handle handle)
{
    // The cast holds only for a handle that points to a kdc_handle, which is what main gives the
    // loop.
    return static_cast<kdc_handle *>(handle)->kdc_err_context;
}

int main(int argc, char **argv)
{
    std::setlocale(LC_ALL, "");
    riv5int_i18n_init();

    const char *slash = std::strrchr(argv[0], '/');
    const char *progname = slash != nullptr ? slash + 1 : argv[0];
    argv[0] = const_cast<char *>(progname);

    shandle.kdc_realmlist =
        static_cast<realm_data **>(std::calloc(KDC_REALM_LIST_SLOTS, sizeof(realm_data *)));
    if (shandle.kdc_realmlist == nullptr) {
        std::fprintf(stderr, _("%s: cannot get memory for realm list\n"), progname);
        std::exit(1);
    }
    shandle.kdc_realm_slots = KDC_REALM_LIST_SLOTS;

    riv5_context ctx = nullptr;
    riv5_error_code ret = riv5int_init_context_kdc(&ctx);
    if (ret != 0) {
        com_err(progname, ret, _("while initializing riv5"));
        std::exit(1);
    }
    riv5_klog_init(ctx, "kdc", progname, TRUE);
    // The ticket-granting and master keys are used on every request, service and client keys
    // and the session keys of ticket-granting tickets over and over: keep their derived keys (a
    // bounded cache: about 300 bytes an entry, and 2 KiB more for each of the 512 at most that
    // hold cipher and MAC contexts too; some 6 MiB in all).
    (void)riv5int_c_set_derived_key_cache(16384);
    shandle.kdc_err_context = ctx;
    kdc_progname = progname;
    initialize_kdc5_error_table();

    initialize_realms(ctx, argc, argv);

    ret = kdc_init_lookaside(ctx);
    if (ret != 0)
        fail(ret, _("while initializing lookaside cache"));

    verto_ctx *vctx = loop_init(VERTO_EV_TYPE_NONE);
    if (vctx == nullptr)
        fail(ENOMEM, _("while creating main loop"));

    load_preauth_plugins(&shandle, ctx, vctx);
    if (!preauth_table_loaded())
        fail(ENOMEM, _("while loading pre-authentication modules"));
    ret = load_authdata_plugins(ctx);
    if (ret != 0)
        fail(ret, _("while loading authorization-data modules"));

    for (int i = 0; i < shandle.kdc_numrealms; i++) {
        realm_data *r = shandle.kdc_realmlist[i];
        ret = kdc_for_each_port(r->realm_ports, [](int port) { return loop_add_udp_port(port); });
        if (ret == 0) {
            ret = kdc_for_each_port(r->realm_tcp_ports,
                                    [](int port) { return loop_add_tcp_port(port); });
        }
        if (ret != 0)
            fail(ret, _("while initializing network"));
    }

    if (workers == 0) {
        ret = loop_setup_routing_socket(vctx, &shandle, progname);
        if (ret != 0)
            fail(ret, _("while initializing routing socket"));
        ret = loop_setup_signals(vctx, &shandle, reset_for_hangup);
        if (ret != 0)
            fail(ret, _("while initializing signal handlers"));
    }

    // Each worker gets UDP sockets of its own.
    if (workers > 1)
        (void)loop_set_udp_group_size(workers);

    ret = loop_setup_network(vctx, &shandle, progname);
    if (ret != 0)
        fail(ret, _("while initializing network"));

    if (!nofork && daemon(0, 0) != 0)
        fail(errno, _("while detaching from tty"));

    if (pid_file != nullptr) {
        ret = write_pid_file(pid_file);
        if (ret != 0)
            fail(ret, _("while creating PID file"));
    }

    if (workers > 0) {
        finish_realms();
        ret = create_workers(vctx, workers);
        if (ret != 0) {
            kdc_err(ctx, ret, _("creating worker processes"));
            std::exit(1);
        }
        // A worker: build its own realm records.
        initialize_realms(ctx, argc, argv);
    }

    loop_set_batch_hooks(begin_request_batch, end_request_batch);

    riv5_klog_syslog(LOG_INFO, _("commencing operation"));
    if (nofork)
        std::fprintf(stderr, _("%s: starting...\n"), progname);

    verto_run(vctx);

    loop_free(vctx);
    riv5_klog_syslog(LOG_INFO, _("shutting down"));
    unload_preauth_plugins(ctx);
    unload_authdata_plugins(ctx);
    riv5_klog_close(ctx);
    finish_realms();
    std::free(shandle.kdc_realmlist);
    kdc_free_lookaside(ctx);
    riv5_free_context(ctx);
    return 0;
}
