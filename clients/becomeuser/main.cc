// becomeuser: become another local user (by default root) and run that user's shell or a
// command, after the principal chosen for the invoking user has been authenticated against the
// local host's key and found in the target user's authorization files. The program is
// installed set-user-id root; root and a user becoming himself skip authentication.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <list>
#include <new>
#include <string_view>

#include <riv5int/i18n.h>

#include "becomeuser.h"
#include "cmdline.h"

namespace becomeuser {

namespace {

constexpr size_t kMaxProgName = 50;
constexpr size_t kMaxCacheName = 79;
constexpr size_t kMaxTtySuffix = 1029;
// What a command allowed by a ".k5users" command list gets as its search path.
constexpr const char *kRestrictedPath = "/bin:/local/bin";

struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string dir;
    std::string shell;
};

User copy_pw(const struct passwd *pw)
{
    User u;
    u.name = pw->pw_name;
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    u.dir = pw->pw_dir != nullptr ? pw->pw_dir : "";
    u.shell = pw->pw_shell != nullptr ? pw->pw_shell : "";
    return u;
}

void print_status(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_status(const char *fmt, ...)
{
    if (quiet)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// The target cache: destroyed on every failing exit once it was created.
Cache target_cc;

void sweep_up()
{
    if (!target_cc)
        return;
    (void)seteuid(0);
    if (seteuid(target_uid) != 0) {
        com_err(prog_name, errno, "%s", _("while changing to target uid for destroying ccache"));
        exit(1);
    }
    std::string path = cache_file_path(riv5_cc_get_name(ctx, target_cc.get()));
    if (file_exists(path)) {
        riv5_error_code ret = riv5_cc_destroy(ctx, target_cc.release());
        if (ret)
            com_err(prog_name, ret, "%s", _("while destroying cache"));
    }
    target_cc.reset();
}

[[noreturn]] void clean_exit()
{
    sweep_up();
    exit(1);
}

// Descriptors 0, 1 and 2 are open before anything else is, so that no file opened later can
// take their place.
void ensure_std_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int n = open("/dev/null", O_RDWR);
        if (n != fd)
            _exit(1);
    }
}

std::string ontty()
{
    const char *tty = ttyname(STDERR_FILENO);
    if (tty == nullptr)
        return "";
    std::string s = xasprintf(" on %s", tty);
    if (s.size() >= kMaxTtySuffix) {
        fprintf(stderr, _("terminal name %s too long\n"), tty);
        exit(1);
    }
    return s;
}

void set_env_var(const char *name, const std::string &value, const char *failure)
{
    // putenv keeps the text itself: it lives for the rest of the process.
    static std::list<std::string> texts;
    std::string &text = texts.emplace_back(xasprintf("%s=%s", name, value.c_str()));
    if (putenv(text.data()) != 0) {
        fprintf(stderr, failure, name);
        clean_exit();
    }
}

// A command allowed only through a ".k5users" command list runs without what steers the
// dynamic loader or the shell, and with the fixed search path.
void restrict_environment()
{
    std::vector<std::string> drop;
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        std::string_view v(*e);
        std::string_view name = v.substr(0, v.find('='));
        if (name.substr(0, 3) == "LD_" || name == "ENV" || name == "BASH_ENV" || name == "IFS")
            drop.emplace_back(name);
    }
    for (const auto &n : drop)
        unsetenv(n.c_str());
    if (setenv("PATH", kRestrictedPath, 1) != 0) {
        fprintf(stderr, _("becomeuser: couldn't set environment variable %s\n"), "PATH");
        clean_exit();
    }
}

std::string gen_cache_name()
{
    for (int n = 1;; n++) {
        std::string name = xasprintf("FILE:/tmp/riv5cc_%ld.%d", static_cast<long>(target_uid), n);
        if (name.size() > kMaxCacheName)
            name.resize(kMaxCacheName);
        // Any entry, a link included, takes the name.
        struct stat st;
        if (lstat(cache_file_path(name).c_str(), &st) != 0 && errno == ENOENT)
            return name;
    }
}

User invoking_user()
{
    uid_t ruid = getuid();
    const char *login = getlogin();
    struct passwd *pw = login != nullptr ? getpwnam(login) : nullptr;
    if (pw == nullptr || pw->pw_uid != ruid)
        pw = getpwuid(ruid);
    if (pw == nullptr) {
        fprintf(stderr, "%s", _("becomeuser: who are you?\n"));
        exit(1);
    }
    if (pw->pw_uid != ruid) {
        fprintf(stderr, "%s", _("Your uid doesn't match your passwd entry?!\n"));
        exit(1);
    }
    return copy_pw(pw);
}

bool standard_shell(const std::string &sh)
{
    setusershell();
    bool found = false;
    for (char *s = getusershell(); s != nullptr && !found; s = getusershell())
        found = sh == s;
    endusershell();
    return found;
}

[[noreturn]] void run_program(const std::vector<std::string> &params, bool keep)
{
    std::vector<char *> argv;
    for (const auto &p : params)
        argv.push_back(const_cast<char *>(p.c_str()));
    argv.push_back(nullptr);

    if (keep) {
        execv(argv[0], argv.data());
        com_err(prog_name, errno, _("while trying to execv %s"), argv[0]);
        clean_exit();
    }

    pid_t child = fork();
    if (child < 0) {
        com_err(prog_name, errno, "%s", _("while trying to fork."));
        clean_exit();
    }
    if (child == 0) {
        execv(argv[0], argv.data());
        com_err(prog_name, errno, _("while trying to execv %s"), argv[0]);
        exit(1);
    }

    int status = 0;
    bool got_status = false;
    for (;;) {
        pid_t r = waitpid(child, &status, WUNTRACED);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            com_err(prog_name, errno, "%s", _("while calling waitpid"));
            break;
        }
        got_status = true;
        if (!WIFSTOPPED(status))
            break;
        // Stop with the child, and give the terminal back when continued.
        pid_t pgrp = tcgetpgrp(STDOUT_FILENO);
        kill(getpid(), SIGSTOP);
        if (pgrp > 0)
            tcsetpgrp(STDOUT_FILENO, pgrp);
        kill(child, SIGCONT);
    }
    sweep_up();
    if (!got_status)
        exit(1);
    exit(WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
}

int run(int argc, char **argv)
{
    // Step 1: the library ignores the environment from the start.
    unsetenv("RIV5_CONFIG");
    riv5_error_code ret = riv5_init_secure_context(&ctx);
    if (ret) {
        com_err(argv[0], ret, "%s", _("while initializing riv5"));
        exit(1);
    }

    // Step 2.
    const char *slash = argc > 0 ? strrchr(argv[0], '/') : nullptr;
    const char *name = argc > 0 ? (slash != nullptr ? slash + 1 : argv[0]) : "becomeuser";
    if (strlen(name) > kMaxProgName) {
        com_err(name, 0, "%s",
                _("program name too long - quitting to avoid triggering system logging bugs"));
        exit(1);
    }
    prog_name = name;
    openlog(prog_name, LOG_PID | LOG_NDELAY, LOG_AUTH);

    // Steps 3 to 5.
    if (seteuid(getuid()) != 0) {
        com_err(prog_name, errno, "%s", _("while setting euid to source user"));
        exit(1);
    }
    Cmdline cl;
    parse_cmdline(argc, argv, cl);
    const char *cmd = cl.cmd ? cl.cmd->c_str() : nullptr;

    // Step 6.
    User source = invoking_user();
    source_uid = source.uid;

    // Step 7.
    if (cl.target == ".")
        cl.target = source.name;
    struct passwd *tpw = getpwnam(cl.target.c_str());
    if (tpw == nullptr) {
        fprintf(stderr, _("becomeuser: unknown login %s\n"), cl.target.c_str());
        exit(1);
    }
    User target = copy_pw(tpw);
    target_uid = target.uid;
    init_auth_names(target.dir);

    // Step 8: the source cache stays open, so later reads need no access to its file.
    const char *cc_source_name = cl.cc_source ? cl.cc_source->c_str() : riv5_cc_default_name(ctx);
    SourceCache src;
    ret = cc_source_name != nullptr ? riv5_cc_resolve(ctx, cc_source_name, &src.cc) : ENOMEM;
    if (ret) {
        com_err(prog_name, ret, "%s", _("while getting source cache"));
        exit(1);
    }
    Cache source_cc(src.cc);
    ret = riv5_cc_set_flags(ctx, src.cc, 0);
    if (ret == 0)
        src.present = true;
    else if (ret != RIV5_FCC_NOFILE) {
        com_err(prog_name, ret, "%s", _("while opening ccache"));
        exit(1);
    }

    // Step 9.
    Principal client = std::move(cl.client);
    bool not_authorized = false;
    ret = get_best_princ_for_target(source_uid, target_uid, source.name, target.name, src, cl.opts,
                                    cmd, nullptr, client, not_authorized);
    if (ret) {
        com_err(prog_name, ret, "%s", _("while selecting the best principal"));
        exit(1);
    }
    if (geteuid() != source_uid && (seteuid(0) != 0 || seteuid(source_uid) != 0)) {
        com_err(prog_name, errno, "%s",
                _("while returning to source uid after finding best principal"));
        exit(1);
    }
    if (not_authorized) {
        if (!gb_err.empty())
            fputs(gb_err.c_str(), stderr);
        fprintf(stderr, _("account %s: authorization failed\n"), target.name.c_str());
        exit(1);
    }

    // Step 10.
    std::string cc_target_name = gen_cache_name();
    std::string cc_path = cache_file_path(cc_target_name);
    size_t last = cc_path.rfind('/');
    std::string dir = last == std::string::npos ? "." : cc_path.substr(0, last == 0 ? 1 : last);
    if (access(dir.c_str(), R_OK | W_OK) != 0) {
        fprintf(stderr, _("%s does not have correct permissions for %s\n"), source.name.c_str(),
                cc_target_name.c_str());
        exit(1);
    }

    // Step 11.
    bool restricted = source_uid == 0 && target_uid != 0;
    bool stored = false;
    ret = ccache_copy(src, cc_target_name, client.get(), restricted, target_cc, stored);
    if (ret) {
        com_err(prog_name, ret, _("while copying cache %s to %s"), riv5_cc_get_name(ctx, src.cc),
                cc_target_name.c_str());
        clean_exit();
    }
    if (seteuid(0) != 0) {
        com_err(prog_name, errno, "%s", _("while reclaiming root uid"));
        clean_exit();
    }

    // Step 12: root or the user himself naming a principal without its tickets.
    bool self_or_root = source_uid == 0 || source_uid == target_uid;
    if (self_or_root && !cl.erase_z && cl.opts.princ_given && !stored) {
        Principal tgt;
        ret = becomeuser_tgtname(client->realm, client->realm, tgt);
        if (ret) {
            com_err(prog_name, ret, "%s", _("while creating tgt for local realm"));
            clean_exit();
        }
        fprintf(stderr, "%s", _("WARNING: Your password may be exposed if you enter it here and are logged\n"));
        fprintf(stderr, "%s", _("         in remotely using an unsecure (non-encrypted) channel.\n"));
        bool zero = false;
        if (!get_tkt_via_passwd(target_cc.get(), client.get(), tgt.get(), cl.opts, zero)) {
            if (zero) {
                char *n = nullptr;
                if (riv5_unparse_name(ctx, client.get(), &n) == 0) {
                    fprintf(stderr, _("Could not get a tgt for "));
                    fprintf(stderr, "%s \n", n);
                    riv5_free_unparsed_name(ctx, n);
                }
            } else {
                fprintf(stderr, "%s", _("Goodbye\n"));
                clean_exit();
            }
        }
    }

    // Step 13: everybody else authenticates and must be authorized.
    Authz authz;
    if (!self_or_root) {
        std::string tty = ontty();
        bool path_passwd = false;
        if (!auth_check(client.get(), nullptr, cl.opts, target.name, target_cc.get(), path_passwd,
                        target_uid)) {
            fprintf(stderr, "%s", _("Authentication failed.\n"));
            syslog(LOG_WARNING, "'%s %s' authentication failed for %s%s", prog_name,
                   target.name.c_str(), source.name.c_str(), tty.c_str());
            clean_exit();
        }
        char *pn = nullptr;
        ret = riv5_unparse_name(ctx, client.get(), &pn);
        if (ret) {
            com_err(prog_name, ret, "%s", _("When unparsing name"));
            clean_exit();
        }
        Unparsed princname(pn);
        print_status(_("Authenticated %s\n"), pn);
        syslog(LOG_NOTICE, "'%s %s' authenticated %s for %s%s", prog_name, target.name.c_str(), pn,
               source.name.c_str(), tty.c_str());

        if (seteuid(target_uid) != 0) {
            com_err(prog_name, errno, "%s", _("while switching to target for authorization check"));
            clean_exit();
        }
        ret = authorization(client.get(), target.name, cmd, authz);
        if (ret) {
            com_err(prog_name, ret, "%s", _("while checking authorization"));
            (void)seteuid(0);
            clean_exit();
        }
        if (seteuid(0) != 0) {
            com_err(prog_name, errno, "%s",
                    _("while switching back from target after authorization check"));
            clean_exit();
        }
        if (authz.ok && cmd != nullptr) {
            const char *res = authz.resolved ? authz.resolved->c_str() : "";
            print_status(_("Account %s: authorization for %s for execution of\n"), target.name.c_str(),
                         pn);
            print_status(_("               %s successful\n"), res);
            syslog(LOG_NOTICE, "Account %s: authorization for %s for execution of %s successful",
                   target.name.c_str(), pn, res);
        } else if (authz.ok) {
            print_status(_("Account %s: authorization for %s successful\n"), target.name.c_str(), pn);
            syslog(LOG_NOTICE, "Account %s: authorization for %s successful", target.name.c_str(), pn);
        } else if (cmd != nullptr) {
            if (authz.error) {
                fputs(authz.error->c_str(), stderr);
                syslog(LOG_WARNING, "%s", authz.error->c_str());
            }
            fprintf(stderr, _("Account %s: authorization for %s for execution of %s failed\n"),
                    target.name.c_str(), pn, cmd);
            syslog(LOG_WARNING, "Account %s: authorization for %s for execution of %s failed",
                   target.name.c_str(), pn, cmd);
            clean_exit();
        } else {
            fprintf(stderr, _("Account %s: authorization of %s failed\n"), target.name.c_str(), pn);
            syslog(LOG_WARNING, "Account %s: authorization of %s failed", target.name.c_str(), pn);
            clean_exit();
        }
    }

    // Step 14.
    if (cl.filter_z) {
        ret = ccache_filter(target_cc.get(), client.get());
        if (ret) {
            com_err(prog_name, ret, "%s", _("while calling cc_filter"));
            clean_exit();
        }
    }
    if (cl.erase_z) {
        ret = riv5_cc_initialize(ctx, target_cc.get(), client.get());
        if (ret) {
            com_err(prog_name, ret, "%s", _("while erasing target cache"));
            clean_exit();
        }
    }

    // Step 15.
    tpw = getpwnam(target.name.c_str());
    if (tpw == nullptr) {
        fprintf(stderr, _("becomeuser: unknown login %s\n"), target.name.c_str());
        clean_exit();
    }
    target = copy_pw(tpw);
    std::string shell = target.shell.empty() ? "/bin/csh" : target.shell;
    if (!standard_shell(shell) && source_uid != 0) {
        fprintf(stderr, "%s", _("becomeuser: permission denied (shell).\n"));
        clean_exit();
    }

    // Step 16.
    if (target_uid != 0)
        set_env_var("USER", target.name, _("becomeuser: couldn't set environment variable USER\n"));
    set_env_var("HOME", target.dir, _("becomeuser: couldn't set environment variable %s\n"));
    set_env_var("SHELL", shell, _("becomeuser: couldn't set environment variable SHELL\n"));
    set_env_var("RIV5CCNAME", cc_target_name, _("becomeuser: couldn't set environment variable %s\n"));
    if (source_uid != 0 && authz.by_command_list)
        restrict_environment();

    // Step 17.
    if (setgid(target.gid) != 0) {
        perror("becomeuser: setgid");
        clean_exit();
    }
    if (initgroups(target.name.c_str(), target.gid) != 0) {
        fprintf(stderr, "%s", _("becomeuser: initgroups failed.\n"));
        clean_exit();
    }

    // Step 18.
    if (target.name == source.name)
        print_status(_("Leaving uid as %s (%ld)\n"), target.name.c_str(), static_cast<long>(target_uid));
    else
        print_status(_("Changing uid to %s (%ld)\n"), target.name.c_str(), static_cast<long>(target_uid));
    if (setresuid(target_uid, target_uid, target_uid) != 0) {
        perror("becomeuser: setuid");
        clean_exit();
    }

    // Step 19.
    if (access(cc_path.c_str(), R_OK | W_OK) != 0) {
        com_err(prog_name, errno, _("%s does not have correct permissions for %s, %s aborted"),
                target.name.c_str(), cc_path.c_str(), prog_name);
        clean_exit();
    }
    source_cc.reset();
    src.cc = nullptr;

    // Step 20.
    if (cmd != nullptr) {
        if (self_or_root) {
            cl.params[0] = cmd;
        } else if (authz.resolved) {
            cl.params[0] = *authz.resolved;
        } else {
            fprintf(stderr, _("Internal error: command %s did not get resolved\n"), cmd);
            clean_exit();
        }
    } else {
        cl.params[0] = shell;
    }

    // Steps 21 and 22. With -k the cache outlives the program.
    if (cl.keep)
        run_program(cl.params, true);
    run_program(cl.params, false);
}

}  // namespace

}  // namespace becomeuser

int main(int argc, char **argv)
{
    becomeuser::ensure_std_descriptors();
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    try {
        return becomeuser::run(argc, argv);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        perror(becomeuser::prog_name);
        becomeuser::clean_exit();
    }
}
