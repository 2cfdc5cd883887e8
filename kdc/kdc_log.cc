// The request summary lines of the log.
#include <arpa/inet.h>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <string_view>
#include <new>
#include <vector>
#include <netinet/in.h>
#include <cstring>
#include <string>
#include <syslog.h>

#include <riv5/klog.h>
#include <riv5/riv5_err.h>
#include <riv5int/i18n.h>

#include "kdc_util.h"
#include "logfmt.h"

bool kdc_addr_text(const riv5_address *addr, char *buf, size_t len)
{
    int af;
    if (addr == nullptr)
        return false;
    if (addr->addrtype == ADDRTYPE_INET6 && addr->length == 16)
        af = AF_INET6;
    else if (addr->addrtype == ADDRTYPE_INET && addr->length == 4)
        af = AF_INET;
    else
        return false;
    if (af == AF_INET && len >= INET_ADDRSTRLEN) {
        // Dotted quad by hand: the C library formats it through printf, at ten times the cost.
        char *p = buf;
        for (int i = 0; i < 4; i++) {
            if (i > 0)
                *p++ = '.';
            p = std::to_chars(p, buf + len - 1, unsigned(addr->contents[i])).ptr;
        }
        *p = '\0';
        return true;
    }
    return inet_ntop(af, addr->contents, buf, static_cast<socklen_t>(len)) != nullptr;
}

// Builds text such as "etypes {rep=18 tkt=18 ses=18}", leaving out the ticket and session parts
// the reply does not have. A null reply or a buffer under 60 bytes gives an empty string.
void rep_etypes2str(char *buf, size_t len, const riv5_kdc_rep *rep)
{
    if (len > 0)
        buf[0] = '\0';
    if (len < 60 || rep == nullptr)
        return;
    // At most three numbers of eleven characters with their labels: always fits in 60 bytes.
    size_t n = 0;
    // Appends without checking for truncation and relies on the 60-byte minimum: labels take
    // 12+5+5 characters, three numbers at most 33, and the closing brace and terminator 2, which
    // makes 57. The len - 2 limit keeps those last two bytes free.
    auto append = [&](std::string_view label, long v) {
        std::memcpy(buf + n, label.data(), label.size());
        n += label.size();
        n = size_t(std::to_chars(buf + n, buf + len - 2, v).ptr - buf);
    };
    append("etypes {rep=", long(rep->enc_part.enctype));
    if (rep->ticket != nullptr) {
        append(" tkt=", long(rep->ticket->enc_part.enctype));
        // The session enctype is in the ticket's unencrypted part, which may not be attached, so
        // both pointers are checked.
        if (rep->ticket->enc_part2 != nullptr && rep->ticket->enc_part2->session != nullptr)
            append(" ses=", long(rep->ticket->enc_part2->session->enctype));
    }
    buf[n] = '}';
    buf[n + 1] = '\0';
}

namespace {

// Formats one line for the test sink.
void kdc_log_to_sink(int priority, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// One request line: to the test sink when there is one, else straight to the logging facility,
// which formats it once.
#define kdc_log(priority, ...)                                                                  \
    (kdc_log_sink != nullptr ? kdc_log_to_sink((priority), __VA_ARGS__)                        \
                             : riv5_klog_syslog((priority), __VA_ARGS__))

// Formats into a stack buffer first and allocates only for long lines. It calls the sink without a
// test, so it must be reached through kdc_log, which checks for null.
void kdc_log_to_sink(int priority, const char *fmt, ...)
{
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    const char *line = small;
    std::vector<char> big;
    // n excludes the terminator: 511 characters still fit, while 512 need the second pass with a
    // 513-byte buffer.
    if (size_t(n) >= sizeof(small)) {
        try {
            big.resize(size_t(n) + 1);
        } catch (const std::bad_alloc &) {
            // Out of memory drops this line rather than letting the exception reach request
            // handling.
            return;
        }
        // The first vsnprintf used up the argument list, so it has to be started again.
        va_start(ap, fmt);
        std::vsnprintf(big.data(), big.size(), fmt, ap);
        va_end(ap);
        line = big.data();
    }
    // The text lives in this function's buffers, so a sink that wants to keep it must copy it.
    kdc_log_sink(priority, line);
}

// Gives usable text in all cases: a null from, a null address and an unsupported type all become
// "<unknown>".
void address_text(const riv5_fulladdr *from, char *buf, size_t len)
{
    if (!kdc_addr_text(from != nullptr ? from->address : nullptr, buf, len))
        std::snprintf(buf, len, "%s", "<unknown>");
}

}  // namespace

// Null by default, which sends lines to the logging facility; setting it diverts them to the sink
// instead.
void (*kdc_log_sink)(int priority, const char *line) = nullptr;

// On success the caller owns *str, already passed through limit_string, and releases it with
// riv5_free_unparsed_name.
riv5_error_code unparse_and_limit(riv5_context ctx, riv5_const_principal princ, char **str)
{
    *str = nullptr;
    riv5_error_code ret = riv5_unparse_name(ctx, princ, str);
    if (ret != 0)
        return ret;
    limit_string(*str);
    return 0;
}

void log_as_req(riv5_context ctx, const riv5_fulladdr *from, riv5_kdc_req *request,
                riv5_kdc_rep *reply, riv5_db_entry *client, const char *cname,
                riv5_db_entry *server, const char *sname, riv5_timestamp authtime,
                const char *status, riv5_error_code errcode, const char *emsg)
{
    // Ample for the longest IPv6 text, which needs 46 bytes with its terminator.
    char fromstring[70];
    address_text(from, fromstring, sizeof(fromstring));
    char ktypestr[128];
    ktypes2str(ktypestr, sizeof(ktypestr), request->nktypes, request->ktype);
    // Printing a null pointer with %s is undefined, so missing names get a placeholder.
    const char *cname2 = cname != nullptr ? cname : "<unknown client>";
    const char *sname2 = sname != nullptr ? sname : "<unknown server>";

    // A null status is what marks an issued ticket here; errcode does not choose the line and goes
    // only to the audit call.
    if (status == nullptr) {
        char rep_etypestr[128];
        rep_etypes2str(rep_etypestr, sizeof(rep_etypestr), reply);
        kdc_log(LOG_INFO, _("AS_REQ (%s) %s: ISSUE: authtime %d, %s, %s for %s"), ktypestr,
                fromstring, static_cast<int>(authtime), rep_etypestr, cname2, sname2);
    } else {
        kdc_log(LOG_INFO, _("AS_REQ (%s) %s: %s: %s for %s%s%s"), ktypestr, fromstring, status,
                cname2, sname2, emsg != nullptr ? ", " : "", emsg != nullptr ? emsg : "");
    }
    // The audit follows both outcomes and is skipped when there is no context.
    if (ctx != nullptr)
        riv5_db_audit_as_req(ctx, request, client, server, authtime, errcode);
}

// Unlike log_as_req, this goes by errcode and takes principals, which it turns into text itself.
// status is printed on success as well as on failure, so it must be a real string.
void log_tgs_req(riv5_context ctx, const riv5_fulladdr *from, riv5_kdc_req *request,
                 riv5_kdc_rep *reply, riv5_const_principal cprinc, riv5_const_principal sprinc,
                 riv5_const_principal altcprinc, riv5_timestamp authtime, unsigned int c_flags,
                 const char *status, riv5_error_code errcode, const char *emsg)
{
    char fromstring[70];
    address_text(from, fromstring, sizeof(fromstring));
    char ktypestr[128];
    ktypes2str(ktypestr, sizeof(ktypestr), request->nktypes, request->ktype);
    char rep_etypestr[128];
    // Stays empty on errors, because the general format below prints it regardless.
    rep_etypestr[0] = '\0';
    if (errcode == 0)
        rep_etypes2str(rep_etypestr, sizeof(rep_etypestr), reply);

    char *cname = nullptr, *sname = nullptr, *altcname = nullptr;
    if (cprinc != nullptr)
        unparse_and_limit(ctx, cprinc, &cname);
    if (sprinc != nullptr)
        unparse_and_limit(ctx, sprinc, &sname);
    if (altcprinc != nullptr)
        unparse_and_limit(ctx, altcprinc, &altcname);
    const char *c = cname != nullptr ? cname : "<unknown client>";
    const char *s = sname != nullptr ? sname : "<unknown server>";
    const char *alt = altcname != nullptr ? altcname : "<unknown>";

    if (errcode == RIV5KDC_ERR_SERVER_NOMATCH) {
        kdc_log(LOG_INFO, _("TGS_REQ %s: %s: authtime %d, %s for %s, 2nd tkt client %s"),
                fromstring, status, static_cast<int>(authtime), c, s, alt);
    } else {
        // One format serves both outcomes. Success gives "authtime 100, etypes {rep=18}, c for s";
        // on failure the etypes and their comma vanish and ", " with the message follows the
        // server name.
        kdc_log(LOG_INFO, _("TGS_REQ (%s) %s: %s: authtime %d, %s%s %s for %s%s%s"), ktypestr,
                fromstring, status, static_cast<int>(authtime), rep_etypestr,
                errcode == 0 ? "," : "", c, s, errcode != 0 ? ", " : "",
                errcode != 0 && emsg != nullptr ? emsg : "");
        // Adds a second line naming the alternate client. Protocol transition takes precedence
        // when both flags are set.
        if (c_flags & RIV5_KDB_FLAG_PROTOCOL_TRANSITION)
            kdc_log(LOG_INFO, _("... PROTOCOL-TRANSITION s4u-client=%s"), alt);
        else if (c_flags & RIV5_KDB_FLAG_CONSTRAINED_DELEGATION)
            kdc_log(LOG_INFO, _("... CONSTRAINED-DELEGATION s4u-client=%s"), alt);
    }
    // c, s and alt may point into these strings, so they are released only after the last log
    // line.
    riv5_free_unparsed_name(ctx, cname);
    riv5_free_unparsed_name(ctx, sname);
    riv5_free_unparsed_name(ctx, altcname);
}

void log_tgs_badtrans(riv5_context ctx, riv5_const_principal cprinc,
                      riv5_const_principal sprinc, const riv5_data *trcont,
                      riv5_error_code errcode)
{
    const unsigned int tlen = trcont != nullptr ? trcont->length : 0;
    // Caps the transit data: 200 bytes are shown as the first 125 plus "...", while exactly 125
    // appear whole without dots.
    const int shown = tlen > 125 ? 125 : int(tlen);
    const char *dots = tlen > 125 ? "..." : "";
    // The data is counted, not necessarily terminated, so the formats print it with an explicit
    // precision. Null data becomes an empty string, which stops the output whatever the length
    // says.
    const char *tdata = trcont != nullptr && trcont->data != nullptr ? trcont->data : "";
    char *cname = nullptr, *sname = nullptr;
    riv5_unparse_name(ctx, cprinc, &cname);
    riv5_unparse_name(ctx, sprinc, &sname);
    const char *c = cname != nullptr ? cname : "<unknown client>";
    const char *s = sname != nullptr ? sname : "<unknown server>";
    // A rejected transit path is an expected outcome and logged as information; other codes are
    // logged as errors with their message text.
    if (errcode == RIV5KRB_AP_ERR_ILL_CR_TKT) {
        kdc_log(LOG_INFO, _("bad realm transit path from '%s' to '%s' via '%.*s%s'"), c, s,
                shown, tdata, dots);
    } else {
        const char *emsg = riv5_get_error_message(ctx, errcode);
        kdc_log(LOG_ERR, _("unexpected error checking transit from '%s' to '%s' via '%.*s%s': %s"),
                c, s, shown, tdata, dots, emsg);
        // The message must stay allocated until the line above has been written.
        riv5_free_error_message(ctx, emsg);
    }
    riv5_free_unparsed_name(ctx, cname);
    riv5_free_unparsed_name(ctx, sname);
}

void log_tgs_alt_tgt(riv5_context ctx, riv5_const_principal p)
{
    char *sname = nullptr;
    // A name that cannot be unparsed still leaves a trace in the log, through a fixed text, and
    // the function returns before using sname.
    if (unparse_and_limit(ctx, p, &sname) != 0) {
        kdc_log(LOG_INFO, _("TGS_REQ: issuing alternate <un-unparseable> TGT"));
        return;
    }
    kdc_log(LOG_INFO, _("TGS_REQ: issuing TGT %s"), sname);
    riv5_free_unparsed_name(ctx, sname);
}
