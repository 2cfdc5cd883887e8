// The logging facility: one process-wide set of destinations read from [logging], lines
// written on O_APPEND descriptors, whole lines per write(2), so that forked workers never
// interleave within a line.  Outside a batch of the service loop every line goes out with
// its own write; within one, lines for FILE destinations are gathered and written together
// (riv5int/klog_batch.h).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "riv5.h"
#include "riv5/klog.h"
#include "riv5int/i18n.h"
#include "riv5int/klog_batch.h"

extern "C" {
#include <et/com_err.h>
}

namespace {

// Longest message text (the terminating NUL included) and longest line prefix.
constexpr size_t kMaxLine = 8192;
constexpr size_t kMaxPrefix = 512;
// Lines gathered for one FILE destination before they are written regardless.
constexpr size_t kGatherSize = 65536;

// There is no destructor: the descriptor is closed only by close_dests and riv5_klog_reopen. That
// lets a FileDest pass through optional, variant and a growing vector without its fd being closed
// on the way. Code that drops an entry from dests must flush and close it first.
struct FileDest {
    std::string path;
    int fd = -1;
    bool failed = false;  // reopen failed: lines go to standard error until the next reopen
    bool gather = false;  // a FILE destination: lines may be gathered within a batch
    std::string pending;  // gathered lines not written yet
};
struct StderrDest {};
struct SyslogDest {
    int threshold = LOG_DEBUG;  // lines less severe than this are dropped
    int facility = LOG_AUTH;
};
using Dest = std::variant<FileDest, StderrDest, SyslogDest>;

// Helpers that take a Facility & expect the caller to hold lock already. The mutex is not
// recursive, so none of them may log through riv5_klog_syslog.
struct Facility {
    bool open = false;
    std::string whoami;
    std::vector<Dest> dests;
    // Borrowed from riv5_klog_init and used by the com_err hook to look up messages, so the
    // context must outlive the facility's open state.
    riv5_context ctx = nullptr;
    bool hooked = false;
    void (*old_hook)(const char *, long, const char *, va_list) = nullptr;

    // Serialises lines, the gathered text and the caches below.
    std::mutex lock;
    // Counts nested begin calls; lines are gathered only while it is above zero. Closing the
    // facility leaves it alone, so the end call that belongs to an earlier begin still balances.
    int batch_depth = 0;
    // "host whoami[pid](", rebuilt when stale: on init, close, reopen and in a fork child.
    std::string ident;
    bool ident_stale = true;
    // The time prefix ("Mon dd hh:mm:ss ") of the second stamp_sec.
    time_t stamp_sec = -1;
    char stamp[32] = "";
    size_t stamp_len = 0;
    // The line under construction.
    char line[kMaxPrefix + kMaxLine + 1];
};

Facility &facility()
{
    // Built on first use and destroyed at exit. Exit handlers registered after that first use run
    // before the destructor, which flush_at_exit depends on.
    static Facility f;
    return f;
}

const char *severity_word(int priority)
{
    static const char *const words[] = {"emerg", "alert", "crit", "error",
                                        "warning", "notice", "info", "debug"};
    // The mask strips facility bits, so LOG_DAEMON | LOG_ERR gives 3 and "error". The words are
    // indexed by syslog level, 0 to 7.
    int p = priority & LOG_PRIMASK;
    return p >= 0 && p <= 7 ? words[p] : "debug";
}

bool lookup_word(const char *word, const std::pair<const char *, int> *table, size_t n, int *out)
{
    for (size_t i = 0; i < n; i++)
        if (strcasecmp(table[i].first, word) == 0) {
            *out = table[i].second;
            return true;
        }
    return false;
}

bool parse_severity(const std::string &s, int *out)
{
    // These are the words accepted in the configuration, in either case; they differ from the
    // printed ones, such as "ERR" here and "error" in a line.
    static const std::pair<const char *, int> t[] = {
        {"EMERG", LOG_EMERG}, {"ALERT", LOG_ALERT},     {"CRIT", LOG_CRIT}, {"ERR", LOG_ERR},
        {"WARNING", LOG_WARNING}, {"NOTICE", LOG_NOTICE}, {"INFO", LOG_INFO}, {"DEBUG", LOG_DEBUG}};
    return lookup_word(s.c_str(), t, sizeof(t) / sizeof(t[0]), out);
}

bool parse_facility(const std::string &s, int *out)
{
    static const std::pair<const char *, int> t[] = {
        {"KERN", LOG_KERN},     {"USER", LOG_USER},     {"MAIL", LOG_MAIL},     {"DAEMON", LOG_DAEMON},
        {"AUTH", LOG_AUTH},     {"AUTHPRIV", LOG_AUTHPRIV}, {"LPR", LOG_LPR},   {"NEWS", LOG_NEWS},
        {"UUCP", LOG_UUCP},     {"CRON", LOG_CRON},     {"LOCAL0", LOG_LOCAL0}, {"LOCAL1", LOG_LOCAL1},
        {"LOCAL2", LOG_LOCAL2}, {"LOCAL3", LOG_LOCAL3}, {"LOCAL4", LOG_LOCAL4}, {"LOCAL5", LOG_LOCAL5},
        {"LOCAL6", LOG_LOCAL6}, {"LOCAL7", LOG_LOCAL7}};
    return lookup_word(s.c_str(), t, sizeof(t) / sizeof(t[0]), out);
}

int open_append(const std::string &path, bool truncate)
{
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
    if (truncate)
        flags |= O_TRUNC;
    return open(path.c_str(), flags, 0644);
}

void report_unusable(const std::string &value, const char *why)
{
    fprintf(stderr, _("Cannot use log destination %s: %s\n"), value.c_str(), why);
}

// One destination from a [logging] value; nullopt when it cannot be used (already reported).
std::optional<Dest> make_dest(const std::string &value)
{
    // Both prefixes are five characters long, so the path starts at offset 5 and value[4] tells
    // them apart: '=' empties an existing file, ':' appends to it.
    if (value.rfind("FILE:", 0) == 0 || value.rfind("FILE=", 0) == 0) {
        FileDest f;
        f.path = value.substr(5);
        f.fd = open_append(f.path, value[4] == '=');
        f.gather = true;
        if (f.fd < 0) {
            report_unusable(value, strerror(errno));
            return std::nullopt;
        }
        return f;
    }
    if (value == "STDERR")
        return StderrDest{};
    if (value == "CONSOLE" || value.rfind("DEVICE=", 0) == 0) {
        FileDest f;
        f.path = value == "CONSOLE" ? "/dev/console" : value.substr(7);
        // Without O_CREAT a missing device is an error rather than a new plain file. O_NOCTTY
        // keeps a terminal from becoming the controlling one. gather stays false, so device lines
        // are written at once even in a batch.
        f.fd = open(f.path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
        if (f.fd < 0) {
            report_unusable(value, strerror(errno));
            return std::nullopt;
        }
        return f;
    }
    // "SYSLOG:INFO:DAEMON" splits at the second colon into threshold LOG_INFO and facility
    // LOG_DAEMON. "SYSLOG" and "SYSLOG:" keep both defaults, "SYSLOG::LOCAL0" changes only the
    // facility, and "SYSLOGX" falls through to the unrecognised case.
    if (value.rfind("SYSLOG", 0) == 0 && (value.size() == 6 || value[6] == ':')) {
        SyslogDest s;
        std::string rest = value.size() > 7 ? value.substr(7) : std::string();
        if (!rest.empty()) {
            size_t colon = rest.find(':');
            std::string sev = rest.substr(0, colon);
            if (!sev.empty() && !parse_severity(sev, &s.threshold)) {
                report_unusable(value, _("unknown severity"));
                return std::nullopt;
            }
            if (colon != std::string::npos && !parse_facility(rest.substr(colon + 1), &s.facility)) {
                report_unusable(value, _("unknown facility"));
                return std::nullopt;
            }
        }
        return s;
    }
    report_unusable(value, _("unrecognised destination"));
    return std::nullopt;
}

void write_all(int fd, const char *p, size_t len)
{
    // Whole lines per write; a short write on a regular file only happens on errors, and
    // then the rest is tried once more before it is given up.
    while (len > 0) {
        ssize_t r = write(fd, p, len);
        // An interrupted write has written nothing, so the same bytes are tried again. After any
        // other error, or a zero return, the rest is dropped without telling the caller.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        p += r;
        len -= static_cast<size_t>(r);
    }
}

std::string default_whoami()
{
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "riv5";
}

void flush_pending(FileDest &d)
{
    if (d.pending.empty())
        return;
    // emit gathers only for a working descriptor and reopen flushes before replacing it, so text
    // found here belongs to the file that fd still refers to.
    if (d.fd >= 0 && !d.failed)
        write_all(d.fd, d.pending.data(), d.pending.size());
    d.pending.clear();
}

void flush_all(Facility &f)
{
    for (Dest &d : f.dests)
        if (auto *fd = std::get_if<FileDest>(&d))
            flush_pending(*fd);
}

// Before a fork the gathered lines go out, so that the child does not write them again.
void atfork_prepare()
{
    // The lock stays held across the fork and is released separately in parent and child. No other
    // thread can then be halfway through a line when the child's copy of the facility is made.
    Facility &f = facility();
    f.lock.lock();
    flush_all(f);
}

void atfork_parent()
{
    facility().lock.unlock();
}

void atfork_child()
{
    Facility &f = facility();
    f.ident_stale = true;  // a new pid
    f.lock.unlock();
}

void flush_at_exit()
{
    // Covers a process that calls exit() inside a batch, where no end call will come to write the
    // gathered lines.
    Facility &f = facility();
    std::lock_guard<std::mutex> g(f.lock);
    flush_all(f);
}

void install_fork_hooks()
{
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(atfork_prepare, atfork_parent, atfork_child); });
}

void install_exit_flush()
{
    static std::once_flag once;
    std::call_once(once, [] { atexit(flush_at_exit); });
}

const std::string &ident(Facility &f)
{
    if (f.ident_stale) {
        // Installed before the first pid is cached. A fork before that needs no hook, since ident
        // is still stale and nothing has been gathered.
        install_fork_hooks();
        char host[256] = "";
        // The buffer starts zeroed and its last byte is withheld from the call, so a host name
        // that is cut still ends in a NUL.
        gethostname(host, sizeof(host) - 1);
        f.ident = host;
        f.ident += ' ';
        f.ident += f.open ? f.whoami : default_whoami();
        f.ident += '[';
        f.ident += std::to_string(static_cast<long>(getpid()));
        f.ident += "](";
        // Cleared last: if building the string throws, the next line starts over instead of using
        // half an identity.
        f.ident_stale = false;
    }
    return f.ident;
}

// "Mon dd hh:mm:ss ", formatted once per second.
std::string_view stamp(Facility &f)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    // The view returned below points into f.stamp and holds only until the next call that sees a
    // new second, so it is used at once under the lock.
    if (now != f.stamp_sec) {
        struct tm tm;
        localtime_r(&now, &tm);
        int n = snprintf(f.stamp, sizeof(f.stamp), "%s %02d %02d:%02d:%02d ",
                         months[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        f.stamp_len = n > 0 ? std::min(static_cast<size_t>(n), sizeof(f.stamp) - 1) : 0;
        f.stamp_sec = now;
    }
    return std::string_view(f.stamp, f.stamp_len);
}

// Writes the prefix "Mon dd hh:mm:ss host whoami[pid](severity): " at the start of f.line,
// cut to kMaxPrefix - 1 bytes; returns its length.
size_t put_prefix(Facility &f, int priority)
{
    size_t n = 0;
    auto put = [&](std::string_view s) {
        // n never passes 511, so the subtraction cannot wrap. Once the prefix is full, later
        // pieces add zero bytes: an overlong whoami costs the severity word, not memory beyond the
        // prefix area.
        size_t k = std::min(s.size(), kMaxPrefix - 1 - n);
        memcpy(f.line + n, s.data(), k);
        n += k;
    };
    put(stamp(f));
    put(ident(f));
    put(severity_word(priority));
    put("): ");
    return n;
}

// Sends the line in f.line (prefix, text of text_len bytes at text_off, newline) to every
// destination.
void emit(Facility &f, int priority, size_t text_off, size_t text_len)
{
    const char *line = f.line;
    // The extra byte is the newline. At most this is 511 + 8191 + 1 = 8703 bytes, which fits both
    // f.line and an empty gather buffer.
    size_t len = text_off + text_len + 1;
    // Before init and after close there are no destinations, so lines go to standard error.
    if (!f.open) {
        write_all(STDERR_FILENO, line, len);
        return;
    }
    for (Dest &d : f.dests) {
        if (auto *fd = std::get_if<FileDest>(&d)) {
            if (fd->failed || fd->fd < 0) {
                write_all(STDERR_FILENO, line, len);
            } else if (fd->gather && f.batch_depth > 0) {
                // Flushing before the append keeps whole lines together and pending within 65536
                // bytes: with 65000 gathered, a 600-byte line first sends out the 65000.
                if (fd->pending.size() + len > kGatherSize)
                    flush_pending(*fd);
                if (fd->pending.capacity() < kGatherSize)
                    fd->pending.reserve(kGatherSize);
                fd->pending.append(line, len);
            } else {
                // Older gathered text must reach the file before this line, or the order would be
                // lost.
                flush_pending(*fd);
                write_all(fd->fd, line, len);
            }
        } else if (std::holds_alternative<StderrDest>(d)) {
            write_all(STDERR_FILENO, line, len);
        } else if (auto *s = std::get_if<SyslogDest>(&d)) {
            // Lower numbers are more severe: with threshold LOG_ERR (3), LOG_CRIT (2) passes and
            // LOG_INFO (6) is dropped. syslog gets only the text, without our prefix or newline;
            // the explicit precision is needed because the text is not NUL-terminated.
            if ((priority & LOG_PRIMASK) <= s->threshold)
                syslog(priority | s->facility, "%.*s", static_cast<int>(text_len),
                       line + text_off);
        }
    }
}

void vlog(int priority, const char *fmt, va_list ap)
{
    Facility &f = facility();
    // Held until the line is out, because f.line, the cached prefix parts and the gathered text
    // are shared by all threads.
    std::lock_guard<std::mutex> g(f.lock);
    try {
        size_t off = put_prefix(f, priority);
        char *text = f.line + off;
        size_t len;
        const char *arg = nullptr;
        // Skips vsnprintf and copies the argument directly. It is read through a copy of ap, so
        // that a null argument can still fall through to vsnprintf with ap untouched.
        if (strcmp(fmt, "%s") == 0) {
            // The common case: text formatted by the caller.
            va_list aq;
            va_copy(aq, ap);
            arg = va_arg(aq, const char *);
            va_end(aq);
        }
        if (arg != nullptr) {
            // The same limit as vsnprintf below, which keeps one of its 8192 bytes for the NUL.
            len = strnlen(arg, kMaxLine - 1);
            memcpy(text, arg, len);
        } else {
            int n = vsnprintf(text, kMaxLine, fmt, ap);
            if (n < 0)
                return;
            // n is the length the full text would have had, 10000 for a 10000-byte message, while
            // the buffer holds 8191. The length is therefore measured, not taken from n.
            len = strnlen(text, kMaxLine);
        }
        // One trailing newline from the caller is replaced by our own; a second one stays and
        // shows up as an empty line.
        if (len > 0 && text[len - 1] == '\n')
            len--;
        text[len] = '\n';
        emit(f, priority, off, len);
    } catch (...) {
    }
}

void klog_com_err_hook(const char *whoami, long code, const char *fmt, va_list ap)
{
    Facility &f = facility();
    char text[kMaxLine];
    text[0] = '\0';
    if (fmt != nullptr)
        vsnprintf(text, sizeof(text), fmt, ap);
    std::string line = std::string(whoami != nullptr ? whoami : f.whoami.c_str()) + ": ";
    // Code 0 means there is no error to describe, so only the caller's text follows the name.
    if (code != 0) {
        const char *m = riv5_get_error_message(f.ctx, static_cast<riv5_error_code>(code));
        line += m;
        riv5_free_error_message(f.ctx, m);
        line += " ";
    }
    line += text;
    // This call takes the facility lock, so the hook must not hold it. Passing the text through
    // "%s" keeps percent signs in it literal.
    riv5_klog_syslog(LOG_ERR, "%s", line.c_str());
}

void close_dests(Facility &f)
{
    bool had_syslog = false;
    for (Dest &d : f.dests) {
        if (auto *fd = std::get_if<FileDest>(&d)) {
            flush_pending(*fd);
            if (fd->fd >= 0)
                close(fd->fd);
        } else if (std::holds_alternative<SyslogDest>(d)) {
            had_syslog = true;
        }
    }
    // closelog acts on the whole process, so it is called only if a syslog destination was in use.
    if (had_syslog)
        closelog();
    f.dests.clear();
}

void close_facility(Facility &f)
{
    // The previous hook goes back before ctx is cleared, as klog_com_err_hook needs that context.
    if (f.hooked) {
        if (f.old_hook != nullptr)
            set_com_err_hook(f.old_hook);
        else
            reset_com_err_hook();
        f.hooked = false;
        f.old_hook = nullptr;
    }
    // Must come before whoami is cleared: openlog may keep the pointer it was given, and closelog
    // runs in here.
    close_dests(f);
    f.open = false;
    f.ctx = nullptr;
    f.whoami.clear();
    f.ident_stale = true;
}

}  // namespace

extern "C" {

riv5_error_code riv5_klog_init(riv5_context ctx, const char *fac, const char *whoami,
                               riv5_boolean do_com_err)
{
    try {
        Facility &f = facility();
        std::lock_guard<std::mutex> g(f.lock);
        if (f.open)
            close_facility(f);
        std::vector<std::string> values;
        profile_t prof = nullptr;
        if (ctx != nullptr && riv5_get_profile(ctx, &prof) == 0) {
            // The first name with any values wins and the lists are not merged: if "kdc" has
            // entries, "default" is not read.
            for (const char *name : {fac, "default"}) {
                if (name == nullptr)
                    continue;
                const char *path[] = {"logging", name, nullptr};
                char **v = nullptr;
                if (profile_get_values(prof, path, &v) == 0) {
                    for (char **p = v; *p != nullptr; p++)
                        values.emplace_back(*p);
                    profile_free_list(v);
                    break;
                }
            }
            profile_release(prof);
        }
        if (values.empty())
            values.emplace_back("SYSLOG");
        f.whoami = whoami != nullptr ? whoami : default_whoami();
        f.ctx = ctx;
        f.ident_stale = true;
        bool syslog_opened = false;
        for (const std::string &v : values) {
            std::optional<Dest> d = make_dest(v);
            if (!d)
                continue;
            // syslog has one connection per process, so only the first SYSLOG value opens it; the
            // threshold of each value still applies in emit.
            if (std::holds_alternative<SyslogDest>(*d) && !syslog_opened) {
                openlog(f.whoami.c_str(), LOG_PID | LOG_NDELAY, std::get<SyslogDest>(*d).facility);
                syslog_opened = true;
            }
            f.dests.push_back(std::move(*d));
        }
        // Reached when every configured value was rejected; init still succeeds and lines stay
        // visible.
        if (f.dests.empty())
            f.dests.emplace_back(StderrDest{});
        f.open = true;
        if (do_com_err) {
            f.old_hook = set_com_err_hook(klog_com_err_hook);
            f.hooked = true;
        }
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

void riv5_klog_syslog(int priority, const char *fmt, ...)
{
    if (fmt == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vlog(priority, fmt, ap);
    va_end(ap);
}

void riv5_klog_reopen(riv5_context)
{
    Facility &f = facility();
    std::lock_guard<std::mutex> g(f.lock);
    for (Dest &d : f.dests) {
        auto *fd = std::get_if<FileDest>(&d);
        if (fd == nullptr)
            continue;
        // What was gathered belongs to the file as it was before the reopen.
        flush_pending(*fd);
        if (fd->fd >= 0)
            close(fd->fd);
        // Never truncates, so a "FILE=" destination is emptied by init but keeps its contents
        // across a reopen.
        fd->fd = open_append(fd->path, false);
        fd->failed = fd->fd < 0;
        if (fd->failed)
            fprintf(stderr, _("Cannot reopen log file %s: %s\n"), fd->path.c_str(), strerror(errno));
    }
    f.ident_stale = true;
}

void riv5_klog_close(riv5_context)
{
    Facility &f = facility();
    std::lock_guard<std::mutex> g(f.lock);
    close_facility(f);
}

void riv5int_klog_begin_batch(void)
{
    // The facility must exist before the exit handler is registered. Handlers run in reverse
    // order, so the flush then comes before the facility is destroyed.
    Facility &f = facility();
    install_exit_flush();
    std::lock_guard<std::mutex> g(f.lock);
    f.batch_depth++;
}

void riv5int_klog_end_batch(void)
{
    Facility &f = facility();
    std::lock_guard<std::mutex> g(f.lock);
    // An end without a begin leaves the depth at 0; only the outermost end writes.
    if (f.batch_depth > 0 && --f.batch_depth == 0)
        flush_all(f);
}

}  // extern "C"
