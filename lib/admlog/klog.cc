// The logging facility: one process-wide set of destinations read from [logging], lines
// written with one write(2) each on O_APPEND descriptors so that forked workers never
// interleave within a line.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "riv5.h"
#include "riv5/klog.h"
#include "riv5int/i18n.h"

extern "C" {
#include <et/com_err.h>
}

namespace {

constexpr size_t kMaxLine = 8192;

struct FileDest {
    std::string path;
    int fd = -1;
    bool failed = false;  // reopen failed: lines go to standard error until the next reopen
};
struct StderrDest {};
struct SyslogDest {
    int threshold = LOG_DEBUG;  // lines less severe than this are dropped
    int facility = LOG_AUTH;
};
using Dest = std::variant<FileDest, StderrDest, SyslogDest>;

struct Facility {
    bool open = false;
    std::string whoami;
    std::vector<Dest> dests;
    riv5_context ctx = nullptr;
    bool hooked = false;
    void (*old_hook)(const char *, long, const char *, va_list) = nullptr;
};

Facility &facility()
{
    static Facility f;
    return f;
}

const char *severity_word(int priority)
{
    static const char *const words[] = {"emerg", "alert", "crit", "error",
                                        "warning", "notice", "info", "debug"};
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
    if (value.rfind("FILE:", 0) == 0 || value.rfind("FILE=", 0) == 0) {
        FileDest f;
        f.path = value.substr(5);
        f.fd = open_append(f.path, value[4] == '=');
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
        f.fd = open(f.path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC);
        if (f.fd < 0) {
            report_unusable(value, strerror(errno));
            return std::nullopt;
        }
        return f;
    }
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

std::string line_prefix(const std::string &whoami, int priority)
{
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    char buf[512];
    snprintf(buf, sizeof(buf), "%s %02d %02d:%02d:%02d %s %s[%ld](%s): ", months[tm.tm_mon % 12],
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, host, whoami.c_str(),
             static_cast<long>(getpid()), severity_word(priority));
    return buf;
}

void write_all(int fd, const std::string &s)
{
    // One write per line; a short write on a regular file only happens on errors.
    ssize_t r;
    do {
        r = write(fd, s.data(), s.size());
    } while (r < 0 && errno == EINTR);
}

std::string default_whoami()
{
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "riv5";
}

void emit(int priority, const std::string &text)
{
    Facility &f = facility();
    std::string whoami = f.open ? f.whoami : default_whoami();
    std::string line;
    auto file_line = [&]() -> const std::string & {
        if (line.empty())
            line = line_prefix(whoami, priority) + text + "\n";
        return line;
    };
    if (!f.open) {
        write_all(STDERR_FILENO, file_line());
        return;
    }
    for (Dest &d : f.dests) {
        if (auto *fd = std::get_if<FileDest>(&d)) {
            write_all(fd->failed || fd->fd < 0 ? STDERR_FILENO : fd->fd, file_line());
        } else if (std::holds_alternative<StderrDest>(d)) {
            write_all(STDERR_FILENO, file_line());
        } else if (auto *s = std::get_if<SyslogDest>(&d)) {
            if ((priority & LOG_PRIMASK) <= s->threshold)
                syslog(priority | s->facility, "%s", text.c_str());
        }
    }
}

void vlog(int priority, const char *fmt, va_list ap)
{
    char buf[kMaxLine];
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0)
        return;
    size_t len = strnlen(buf, sizeof(buf));
    if (len > 0 && buf[len - 1] == '\n')
        len--;
    try {
        emit(priority, std::string(buf, len));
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
    if (code != 0) {
        const char *m = riv5_get_error_message(f.ctx, static_cast<riv5_error_code>(code));
        line += m;
        riv5_free_error_message(f.ctx, m);
        line += " ";
    }
    line += text;
    riv5_klog_syslog(LOG_ERR, "%s", line.c_str());
}

void close_dests(Facility &f)
{
    bool had_syslog = false;
    for (Dest &d : f.dests) {
        if (auto *fd = std::get_if<FileDest>(&d)) {
            if (fd->fd >= 0)
                close(fd->fd);
        } else if (std::holds_alternative<SyslogDest>(d)) {
            had_syslog = true;
        }
    }
    if (had_syslog)
        closelog();
    f.dests.clear();
}

}  // namespace

extern "C" {

riv5_error_code riv5_klog_init(riv5_context ctx, const char *fac, const char *whoami,
                               riv5_boolean do_com_err)
{
    try {
        Facility &f = facility();
        if (f.open)
            riv5_klog_close(ctx);
        std::vector<std::string> values;
        profile_t prof = nullptr;
        if (ctx != nullptr && riv5_get_profile(ctx, &prof) == 0) {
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
        bool syslog_opened = false;
        for (const std::string &v : values) {
            std::optional<Dest> d = make_dest(v);
            if (!d)
                continue;
            if (std::holds_alternative<SyslogDest>(*d) && !syslog_opened) {
                openlog(f.whoami.c_str(), LOG_PID | LOG_NDELAY, std::get<SyslogDest>(*d).facility);
                syslog_opened = true;
            }
            f.dests.push_back(std::move(*d));
        }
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
    for (Dest &d : f.dests) {
        auto *fd = std::get_if<FileDest>(&d);
        if (fd == nullptr)
            continue;
        if (fd->fd >= 0)
            close(fd->fd);
        fd->fd = open_append(fd->path, false);
        fd->failed = fd->fd < 0;
        if (fd->failed)
            fprintf(stderr, _("Cannot reopen log file %s: %s\n"), fd->path.c_str(), strerror(errno));
    }
}

void riv5_klog_close(riv5_context)
{
    Facility &f = facility();
    if (f.hooked) {
        if (f.old_hook != nullptr)
            set_com_err_hook(f.old_hook);
        else
            reset_com_err_hook();
        f.hooked = false;
        f.old_hook = nullptr;
    }
    close_dests(f);
    f.open = false;
    f.ctx = nullptr;
    f.whoami.clear();
}

}  // extern "C"
