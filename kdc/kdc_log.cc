// The request summary lines of the log.
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <cstring>
#include <string>
#include <syslog.h>

#include <riv5/klog.h>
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
    return inet_ntop(af, addr->contents, buf, static_cast<socklen_t>(len)) != nullptr;
}

void rep_etypes2str(char *buf, size_t len, const riv5_kdc_rep *rep)
{
    if (len > 0)
        buf[0] = '\0';
    if (len < 60 || rep == nullptr)
        return;
    int n = std::snprintf(buf, len, "etypes {rep=%ld", long(rep->enc_part.enctype));
    auto append = [&](const char *fmt, long v) {
        if (n >= 0 && size_t(n) < len)
            n += std::snprintf(buf + n, len - size_t(n), fmt, v);
    };
    if (rep->ticket != nullptr) {
        append(" tkt=%ld", long(rep->ticket->enc_part.enctype));
        if (rep->ticket->enc_part2 != nullptr && rep->ticket->enc_part2->session != nullptr)
            append(" ses=%ld", long(rep->ticket->enc_part2->session->enctype));
    }
    if (n >= 0 && size_t(n) + 1 < len) {
        buf[n] = '}';
        buf[n + 1] = '\0';
    }
}

void log_as_req(riv5_context ctx, const riv5_fulladdr *from, riv5_kdc_req *request,
                riv5_kdc_rep *reply, riv5_db_entry *client, const char *cname,
                riv5_db_entry *server, const char *sname, riv5_timestamp authtime,
                const char *status, riv5_error_code errcode, const char *emsg)
{
    char fromstring[70];
    if (!kdc_addr_text(from != nullptr ? from->address : nullptr, fromstring,
                       sizeof(fromstring)))
        std::strcpy(fromstring, "<unknown>");
    char ktypestr[128];
    ktypes2str(ktypestr, sizeof(ktypestr), request->nktypes, request->ktype);
    const char *cname2 = cname != nullptr ? cname : "<unknown client>";
    const char *sname2 = sname != nullptr ? sname : "<unknown server>";

    if (status == nullptr) {
        char rep_etypestr[128];
        rep_etypes2str(rep_etypestr, sizeof(rep_etypestr), reply);
        riv5_klog_syslog(LOG_INFO, _("AS_REQ (%s) %s: ISSUE: authtime %d, %s, %s for %s"),
                         ktypestr, fromstring, static_cast<int>(authtime), rep_etypestr, cname2,
                         sname2);
    } else {
        riv5_klog_syslog(LOG_INFO, _("AS_REQ (%s) %s: %s: %s for %s%s%s"), ktypestr, fromstring,
                         status, cname2, sname2, emsg != nullptr ? ", " : "",
                         emsg != nullptr ? emsg : "");
    }
    riv5_db_audit_as_req(ctx, request, client, server, authtime, errcode);
}
