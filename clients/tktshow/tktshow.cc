// tktshow: lists the credentials of a cache, the caches of the collection, or a keytab.
#include <arpa/inet.h>
#include <getopt.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <string>

#include <riv5.h>
#include <riv5int/i18n.h>

#include "riv5_inline.h"

namespace {

// Option switches that are zero until the getopt loop in main sets them. status_only is also set
// by list_ccache, to silence do_ccache.
int show_flags, show_time, status_only, show_keys, show_etype, show_addresses, no_resolve,
    print_version, show_adtype, show_all, list_all, use_client_keytab, show_config;
// Read once in main, so that all tickets of a run are judged against the same moment.
riv5_timestamp now;
// Width of a printed time, measured in main. printtime and the column headings both depend on it,
// so it must be set before any listing starts.
unsigned int timestamp_width;
// Default principal of the cache being listed. do_ccache sets it before the scan, and
// show_credential compares each client with it.
std::string defname;
riv5_context kcontext;
const char *progname;

// DEFAULT means that neither -c nor -k was given. It behaves like CCACHE but lets main detect a
// second mode option.
constexpr int DEFAULT = 0, CCACHE = 1, KEYTAB = 2;

[[noreturn]] void usage() {
    fprintf(stderr,
            _("Usage: %s [-e] [-V] [[-c] [-l] [-A] [-d] [-f] [-s] [-a [-n]]] [-k [-t] [-K]] [name]\n"),
            progname);
    fprintf(stderr, "%s", _("\t-c specifies credentials cache\n"));
    fprintf(stderr, "%s", _("\t-k specifies keytab\n"));
    fprintf(stderr, "%s", _("\t   (Default is credentials cache)\n"));
    fprintf(stderr, "%s", _("\t-i uses default client keytab if no name given\n"));
    fprintf(stderr, "%s", _("\t-l lists credential caches in collection\n"));
    fprintf(stderr, "%s", _("\t-A shows content of all credential caches\n"));
    fprintf(stderr, "%s", _("\t-e shows the encryption type\n"));
    fprintf(stderr, "%s", _("\t-V shows the Kerberos version and exits\n"));
    fprintf(stderr, "%s", _("\toptions for credential caches:\n"));
    fprintf(stderr, "%s", _("\t\t-d shows the submitted authorization data types\n"));
    fprintf(stderr, "%s", _("\t\t-f shows credentials flags\n"));
    fprintf(stderr, "%s", _("\t\t-s sets exit status based on valid tgt existence\n"));
    fprintf(stderr, "%s", _("\t\t-a displays the address list\n"));
    fprintf(stderr, "%s", _("\t\t\t-n do not reverse-resolve\n"));
    fprintf(stderr, "%s", _("\toptions for keytabs:\n"));
    fprintf(stderr, "%s", _("\t\t-t shows keytab entry timestamps\n"));
    fprintf(stderr, "%s", _("\t\t-K shows keytab entry keys\n"));
    exit(1);
}

void printtime(riv5_timestamp t) {
    char buf[1024];
    char fill = ' ';
    // The limit is one more than the column width to leave room for the terminating null. If the
    // conversion fails nothing is printed, not even padding.
    if (riv5_timestamp_to_sfstring(t, buf, timestamp_width + 1, &fill) == 0)
        printf("%s", buf);
}

const char *etype_string(riv5_enctype enctype) {
    // The result points into this one static buffer and is overwritten by the next call, so two
    // names must not be used in the same printf.
    static char buf[100];
    if (riv5_enctype_to_name(enctype, FALSE, buf, sizeof(buf)) != 0)
        snprintf(buf, sizeof(buf), "etype %d", enctype);
    return buf;
}

void print_spaces(unsigned int n) {
    for (unsigned int i = 0; i < n; i++)
        putchar(' ');
}

// ---- Keytabs ----

// Lists an open keytab; the caller closes it.
int list_keytab(riv5_keytab kt) {
    char buf[1024];
    riv5_error_code ret = riv5_kt_get_name(kcontext, kt, buf, sizeof(buf));
    if (ret) {
        com_err(progname, ret, "%s", _("while getting keytab name"));
        return 1;
    }
    printf(_("Keytab name: %s\n"), buf);

    riv5_kt_cursor cursor = nullptr;
    ret = riv5_kt_start_seq_get(kcontext, kt, &cursor);
    if (ret) {
        com_err(progname, ret, "%s", _("while starting keytab scan"));
        return 1;
    }
    if (show_time) {
        printf(_("KVNO Timestamp"));
        print_spaces(timestamp_width > 8 ? timestamp_width - 8 : 0);
        printf(_("Principal\n"));
        printf("---- ");
        for (unsigned int i = 0; i < timestamp_width; i++)
            putchar('-');
        putchar(' ');
        for (unsigned int i = 0; i < 73 - timestamp_width && timestamp_width < 73; i++)
            putchar('-');
        putchar('\n');
    } else {
        printf(_("KVNO Principal\n"));
        printf("---- --------------------------------------------------------------------------\n");
    }

    riv5_keytab_entry entry;
    while ((ret = riv5_kt_next_entry(kcontext, kt, &entry, &cursor)) == 0) {
        char *pname = nullptr;
        ret = riv5_unparse_name(kcontext, entry.principal, &pname);
        if (ret) {
            com_err(progname, ret, "%s", _("while unparsing principal name"));
            riv5_kt_free_entry(kcontext, &entry);
            riv5_kt_end_seq_get(kcontext, kt, &cursor);
            return 1;
        }
        printf("%4d ", static_cast<int>(entry.vno));
        if (show_time) {
            printtime(entry.timestamp);
            printf(" ");
        }
        printf("%s", pname);
        if (show_etype)
            printf(" (%s) ", etype_string(entry.key.enctype));
        if (show_keys) {
            printf(" (0x");
            for (unsigned int i = 0; i < entry.key.length; i++)
                printf("%02x", entry.key.contents[i]);
            printf(")");
        }
        printf("\n");
        riv5_free_unparsed_name(kcontext, pname);
        riv5_kt_free_entry(kcontext, &entry);
    }
    if (ret && ret != RIV5_KT_END) {
        com_err(progname, ret, "%s", _("while scanning keytab"));
        riv5_kt_end_seq_get(kcontext, kt, &cursor);
        return 1;
    }
    ret = riv5_kt_end_seq_get(kcontext, kt, &cursor);
    if (ret) {
        com_err(progname, ret, "%s", _("while ending keytab scan"));
        return 1;
    }
    return 0;
}

int do_keytab(const char *name) {
    riv5_keytab kt = nullptr;
    riv5_error_code ret;
    if (name != nullptr) {
        ret = riv5_kt_resolve(kcontext, name, &kt);
        if (ret) {
            com_err(progname, ret, _("while resolving keytab %s"), name);
            return 1;
        }
    } else if (use_client_keytab) {
        ret = riv5_kt_client_default(kcontext, &kt);
        if (ret) {
            com_err(progname, ret, "%s", _("while getting default client keytab"));
            return 1;
        }
    } else {
        ret = riv5_kt_default(kcontext, &kt);
        if (ret) {
            com_err(progname, ret, "%s", _("while getting default keytab"));
            return 1;
        }
    }
    int status = list_keytab(kt);
    riv5_kt_close(kcontext, kt);
    return status;
}

// ---- Credentials ----

void one_addr(const riv5_address *a) {
    struct sockaddr_storage ss;
    // Clearing the storage leaves the port and the other unset fields at zero for getnameinfo.
    memset(&ss, 0, sizeof(ss));
    if (a->addrtype == ADDRTYPE_INET) {
        // The length is checked before the fixed-size memcpy, which would otherwise read past a
        // shorter address.
        if (a->length != 4) {
            printf(_("broken address (type %d length %d)"), a->addrtype, a->length);
            return;
        }
        struct sockaddr_in *sin = ss2sin(&ss);
        sin->sin_family = AF_INET;
        memcpy(&sin->sin_addr, a->contents, 4);
    } else if (a->addrtype == ADDRTYPE_INET6) {
        if (a->length != 16) {
            printf(_("broken address (type %d length %d)"), a->addrtype, a->length);
            return;
        }
        struct sockaddr_in6 *sin6 = ss2sin6(&ss);
        sin6->sin6_family = AF_INET6;
        memcpy(&sin6->sin6_addr, a->contents, 16);
    } else {
        printf(_("unknown addrtype %d"), a->addrtype);
        return;
    }
    char name[1025];
    // getnameinfo needs the size of the actual address structure, not that of sockaddr_storage, so
    // it is chosen by the family set above.
    socklen_t len = ss.ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    // -n asks for the numeric form, which avoids a name lookup for each address.
    int err = getnameinfo(ss2sa(&ss), len, name, sizeof(name), nullptr, 0, no_resolve ? NI_NUMERICHOST : 0);
    if (err) {
        printf(_("unprintable address (type %d, error %d %s)"), a->addrtype, err, gai_strerror(err));
        return;
    }
    printf("%s", name);
}

// Prints the value of a configuration entry from column col on.
void print_config_data(int col, const riv5_data *data) {
    for (unsigned int i = 0; i < data->length; i++) {
        // Indents a continuation line to column 8. It stands inside the byte loop so that a wrap
        // after the last byte leaves no line of bare spaces.
        for (; col < 8; col++)
            putchar(' ');
        // Without the cast, a byte above 127 could be negative and print as a long octal number;
        // with it, 0xff becomes \377.
        unsigned char c = static_cast<unsigned char>(data->data[i]);
        // Blanks are escaped as well, since a space is 32: it comes out as \040 and takes four
        // columns.
        if (c < 33 || c >= 127) {
            printf("\\%03o", c);
            col += 4;
        } else {
            putchar(c);
            col++;
        }
        // Checked after each byte, so an escape that starts at column 72 still fits and ends at
        // 76.
        if (col > 72) {
            putchar('\n');
            col = 0;
        }
    }
    // Column 0 means that the wrap has just ended the line, so a second newline would leave a
    // blank one. An empty value still gets its newline if text came before it.
    if (col > 0)
        putchar('\n');
}

std::string flags_string(riv5_flags flags) {
    // The output follows the order of this table, not that of the bits: a forwardable, renewable,
    // initial ticket gives "FRI".
    static const struct {
        char letter;
        riv5_flags bit;
    } letters[] = {
        {'F', TKT_FLG_FORWARDABLE}, {'f', TKT_FLG_FORWARDED},     {'P', TKT_FLG_PROXIABLE},
        {'p', TKT_FLG_PROXY},       {'D', TKT_FLG_MAY_POSTDATE},  {'d', TKT_FLG_POSTDATED},
        {'i', TKT_FLG_INVALID},     {'R', TKT_FLG_RENEWABLE},     {'I', TKT_FLG_INITIAL},
        {'H', TKT_FLG_HW_AUTH},     {'A', TKT_FLG_PRE_AUTH},      {'T', TKT_FLG_TRANSIT_POLICY_CHECKED},
        {'O', TKT_FLG_OK_AS_DELEGATE}, {'a', TKT_FLG_ANONYMOUS},
    };
    std::string s;
    for (const auto &l : letters)
        if (flags & l.bit)
            s += l.letter;
    return s;
}

// Prints one entry, with its optional details gathered on tab-indented lines. It may change cred,
// which stays owned by the caller.
void show_credential(riv5_creds *cred) {
    char *name = nullptr, *sname = nullptr;
    riv5_error_code ret = riv5_unparse_name(kcontext, cred->client, &name);
    if (ret) {
        com_err(progname, ret, "%s", _("while unparsing client name"));
        return;
    }
    ret = riv5_unparse_name(kcontext, cred->server, &sname);
    if (ret) {
        com_err(progname, ret, "%s", _("while unparsing server name"));
        riv5_free_unparsed_name(kcontext, name);
        return;
    }
    // A zero start time is replaced by the authentication time, so that the first column does not
    // show the epoch.
    if (cred->times.starttime == 0)
        cred->times.starttime = cred->times.authtime;

    bool is_config = riv5_is_config_principal(kcontext, cred->server);
    int col = 0;
    if (is_config) {
        printf("config: ");
        col = 8;
        // Starts at 1 because the first component only marks the entry as configuration. The next
        // one is printed plain and later ones in parentheses.
        for (int i = 1; i < cred->server->length; i++) {
            const riv5_data &c = cred->server->data[i];
            // printf returns the number of characters written, which keeps col exact for
            // print_config_data. With components of 4 and 6 characters, col goes from 8 to 12 to
            // 20, and " = " makes it 23.
            col += printf(i == 1 ? "%.*s" : "(%.*s)", static_cast<int>(c.length), c.data);
        }
        col += printf(" = ");
    } else {
        printtime(cred->times.starttime);
        printf("  ");
        printtime(cred->times.endtime);
        printf("  ");
        printf("%s\n", sname);
    }

    int extra = 0;
    // Writes the separator before a detail: a tab for the first one on a line, a comma for later
    // ones. Resetting extra to 0 after a newline is what makes the next detail start with a tab
    // again.
    auto field = [&]() {
        if (extra++ == 0)
            fputs("\t", stdout);
        else
            fputs(", ", stdout);
    };
    if (defname != name) {
        field();
        printf(_("for client %s"), name);
    }
    // This ends the line itself and does not touch extra, so no further newline is due unless more
    // details follow.
    if (is_config)
        print_config_data(col, &cred->ticket);
    if (cred->times.renew_till) {
        field();
        fputs(_("renew until "), stdout);
        printtime(cred->times.renew_till);
        extra += 1;  // a renewal time takes the room of two fields
    }
    if (extra > 3) {
        fputs("\n", stdout);
        extra = 0;
    }
    if (show_flags) {
        std::string letters = flags_string(cred->ticket_flags);
        if (!letters.empty()) {
            field();
            printf(_("Flags: %s"), letters.c_str());
        }
    }
    // A renewal time (2) plus flags (1) gives 3 and moves the encryption types to a new line,
    // while a client plus flags gives 2 and stays.
    if (extra > 2) {
        fputs("\n", stdout);
        extra = 0;
    }
    if (show_etype) {
        riv5_ticket *tkt = nullptr;
        // A ticket that cannot be decoded just goes without this detail; the rest of the entry is
        // still shown.
        if (riv5_decode_ticket(&cred->ticket, &tkt) == 0) {
            field();
            // The two names need separate printf calls because etype_string reuses its buffer; in
            // one call both would show the same text.
            printf(_("Etype (skey, tkt): %s, "), etype_string(cred->keyblock.enctype));
            printf("%s ", etype_string(tkt->enc_part.enctype));
            riv5_free_ticket(kcontext, tkt);
        }
    }
    if (show_adtype && cred->authdata != nullptr && cred->authdata[0] != nullptr) {
        field();
        printf("%s", _("AD types: "));
        for (int i = 0; cred->authdata[i] != nullptr; i++)
            printf(i ? ", %d" : "%d", cred->authdata[i]->ad_type);
    }
    // Skipped when no detail is pending, as the line above has already been ended.
    if (extra)
        fputs("\n", stdout);

    if (show_addresses) {
        // A missing list and a list holding only its null terminator are both shown as "(none)".
        if (cred->addresses == nullptr || cred->addresses[0] == nullptr) {
            printf("%s", _("\tAddresses: (none)\n"));
        } else {
            printf("%s", _("\tAddresses: "));
            for (int i = 0; cred->addresses[i] != nullptr; i++) {
                if (i)
                    printf(", ");
                one_addr(cred->addresses[i]);
            }
            printf("\n");
        }
    }
    riv5_free_unparsed_name(kcontext, name);
    riv5_free_unparsed_name(kcontext, sname);
}

// A valid ticket-granting ticket for the default principal's own realm?
bool is_local_tgt(riv5_principal princ, riv5_creds *cred) {
    riv5_principal s = cred->server;
    // The length test comes first because data[0] and data[1] are read next. Both the server's
    // realm and its second component must equal the principal's realm, so tickets for reaching
    // other realms do not count.
    if (s->length != 2 || !data_eq(s->realm, princ->realm))
        return false;
    if (!data_eq_string(s->data[0], RIV5_TGS_NAME) || !data_eq(s->data[1], princ->realm))
        return false;
    // A ticket that ends exactly now is already expired. The start time plays no part.
    return cred->times.endtime > now;
}

// Returns 0 after a complete listing. In status_only mode it prints nothing and returns 0 only if
// a valid local ticket-granting ticket was found. The cache stays open for the caller to close.
int do_ccache(riv5_ccache cache) {
    riv5_error_code ret = riv5_cc_set_flags(kcontext, cache, 0);
    if (ret) {
        if (!status_only) {
            if (ret == RIV5_FCC_NOFILE)
                com_err(progname, ret, _("(ticket cache %s:%s)"), riv5_cc_get_type(kcontext, cache),
                        riv5_cc_get_name(kcontext, cache));
            else
                com_err(progname, ret, _("while setting cache flags (ticket cache %s:%s)"),
                        riv5_cc_get_type(kcontext, cache), riv5_cc_get_name(kcontext, cache));
        }
        return 1;
    }
    riv5_principal princ = nullptr;
    const char *what = nullptr;
    riv5_cc_cursor cur = nullptr;
    // Left without an initial value because the gotos below jump over the place where it is set,
    // which C++ would refuse for an initialised variable.
    int status;
    char *pname = nullptr;
    ret = riv5_cc_get_principal(kcontext, cache, &princ);
    if (ret) {
        what = _("while retrieving principal name");
        goto fail;
    }
    ret = riv5_unparse_name(kcontext, princ, &pname);
    if (ret) {
        what = _("while unparsing principal name");
        goto fail;
    }
    // Copies the text, so pname can be freed right away while show_credential goes on using
    // defname.
    defname = pname;
    riv5_free_unparsed_name(kcontext, pname);

    if (!status_only) {
        printf(_("Ticket cache: %s:%s\nDefault principal: %s\n\n"), riv5_cc_get_type(kcontext, cache),
               riv5_cc_get_name(kcontext, cache), defname.c_str());
        fputs(_("Valid starting"), stdout);
        print_spaces(timestamp_width > 12 ? timestamp_width - 12 : 0);
        fputs(_("Expires"), stdout);
        print_spaces(timestamp_width > 5 ? timestamp_width - 5 : 0);
        fputs(_("Service principal\n"), stdout);
    }
    ret = riv5_cc_start_seq_get(kcontext, cache, &cur);
    if (ret) {
        what = _("while starting to retrieve tickets");
        goto fail;
    }
    // In status mode the answer is failure until a ticket proves otherwise, so an empty cache
    // gives 1.
    status = status_only ? 1 : 0;
    riv5_creds creds;
    while ((ret = riv5_cc_next_cred(kcontext, cache, &cur, &creds)) == 0) {
        // Configuration entries are kept in the cache alongside tickets and are hidden unless -C
        // was given.
        if (show_config || !riv5_is_config_principal(kcontext, creds.server)) {
            if (status_only) {
                // Once a match is found the test is skipped, but the scan still runs to its end,
                // so a later read error can still turn the result into 1.
                if (status == 1 && is_local_tgt(princ, &creds))
                    status = 0;
            } else {
                show_credential(&creds);
            }
        }
        riv5_free_cred_contents(kcontext, &creds);
    }
    if (ret != RIV5_CC_END) {
        what = _("while retrieving a ticket");
        goto fail;
    }
    ret = riv5_cc_end_seq_get(kcontext, cache, &cur);
    if (ret) {
        what = _("while finishing ticket retrieval");
        goto fail;
    }
    // Puts back the open/close flag that was cleared at the top, once the cursor has been ended.
    ret = riv5_cc_set_flags(kcontext, cache, RIV5_TC_OPENCLOSE);
    if (ret) {
        what = _("while closing ccache");
        goto fail;
    }
    riv5_free_principal(kcontext, princ);
    return status;

fail:
    // Each jump to this label must have set both ret and what, as the message is built from them.
    if (!status_only)
        com_err(progname, ret, "%s", what);
    riv5_free_principal(kcontext, princ);
    return 1;
}

int do_ccache_name(const char *name) {
    riv5_ccache cache = nullptr;
    riv5_error_code ret;
    if (name != nullptr) {
        ret = riv5_cc_resolve(kcontext, name, &cache);
        if (ret) {
            if (!status_only)
                com_err(progname, ret, _("while resolving ccache %s"), name);
            return 1;
        }
    } else {
        ret = riv5_cc_default(kcontext, &cache);
        if (ret) {
            if (!status_only)
                com_err(progname, ret, "%s", _("while getting default ccache"));
            return 1;
        }
    }
    // The cache is closed here whatever the status, because do_ccache leaves that to its callers.
    int status = do_ccache(cache);
    riv5_cc_close(kcontext, cache);
    return status;
}

// One line of the collection listing; false when the cache was skipped.
bool list_ccache(riv5_ccache cache) {
    riv5_principal princ = nullptr;
    char *pname = nullptr, *fullname = nullptr;
    bool printed = false;
    // The chain stops at the first failure and leaves the later pointers null. A cache whose
    // principal or name cannot be read is skipped without a message.
    if (riv5_cc_get_principal(kcontext, cache, &princ) == 0 &&
        riv5_unparse_name(kcontext, princ, &pname) == 0 &&
        riv5_cc_get_full_name(kcontext, cache, &fullname) == 0) {
        // Turns do_ccache into a silent check. The switch stays on afterwards, which takes nothing
        // from the user because main refuses -s together with -l.
        status_only = 1;
        int status = do_ccache(cache);
        // Pads and also cuts the principal to 30 characters to keep the columns straight: a name
        // of 34 loses its last 4.
        printf("%-30.30s %s", pname, fullname);
        // A nonzero status stands for more than expiry: a cache without a local ticket-granting
        // ticket is marked the same way.
        if (status != 0)
            printf(" %s", _("(Expired)"));
        printf("\n");
        printed = true;
    }
    riv5_free_string(kcontext, fullname);
    riv5_free_unparsed_name(kcontext, pname);
    riv5_free_principal(kcontext, princ);
    return printed;
}

int list_all_ccaches() {
    riv5_cccol_cursor cursor = nullptr;
    riv5_error_code ret = riv5_cccol_cursor_new(kcontext, &cursor);
    if (ret) {
        if (!status_only)
            com_err(progname, ret, "%s", _("while listing ccache collection"));
        return 1;
    }
    printf("%-30s %s\n", _("Principal name"), _("Cache name"));
    printf("%-30s %s\n", "--------------", "----------");
    bool any = false;
    riv5_ccache cache = nullptr;
    while (riv5_cccol_cursor_next(kcontext, cursor, &cache) == 0 && cache != nullptr) {
        if (list_ccache(cache))
            any = true;
        riv5_cc_close(kcontext, cache);
    }
    riv5_cccol_cursor_free(kcontext, &cursor);
    // Success means that at least one line was listed; expired caches count too.
    return any ? 0 : 1;
}

int show_all_ccaches() {
    riv5_cccol_cursor cursor = nullptr;
    riv5_error_code ret = riv5_cccol_cursor_new(kcontext, &cursor);
    if (ret) {
        if (!status_only)
            com_err(progname, ret, "%s", _("while listing ccache collection"));
        return 1;
    }
    bool first = true, any_ok = false;
    riv5_ccache cache = nullptr;
    while (riv5_cccol_cursor_next(kcontext, cursor, &cache) == 0 && cache != nullptr) {
        // The blank line goes between caches only, and not at all in status mode, where no output
        // is wanted.
        if (!first && !status_only)
            printf("\n");
        first = false;
        if (do_ccache(cache) == 0)
            any_ok = true;
        riv5_cc_close(kcontext, cache);
    }
    riv5_cccol_cursor_free(kcontext, &cursor);
    // One good cache is enough: with -A -s, the exit status is 0 if some cache holds a valid local
    // ticket-granting ticket.
    return any_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char *argv[]) {
    setlocale(LC_ALL, "");
    riv5int_i18n_init();
    progname = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];

    int mode = DEFAULT;
    int c;
    while ((c = getopt(argc, argv, "dfetKsnacki45lAVC")) != -1) {
        switch (c) {
        case 'd': show_adtype = 1; break;
        case 'f': show_flags = 1; break;
        case 'e': show_etype = 1; break;
        case 't': show_time = 1; break;
        case 'K': show_keys = 1; break;
        case 's': status_only = 1; break;
        case 'n': no_resolve = 1; break;
        case 'a': show_addresses = 1; break;
        case 'c':
            // A mode can be set only once, so -c with -k is refused, and so is either one given
            // twice.
            if (mode != DEFAULT)
                usage();
            mode = CCACHE;
            break;
        case 'k':
            if (mode != DEFAULT)
                usage();
            mode = KEYTAB;
            break;
        case 'i': use_client_keytab = 1; break;
        case '4':
            fprintf(stderr, "%s", _("Kerberos 4 is no longer supported\n"));
            exit(3);
        case '5': break;
        case 'l': list_all = 1; break;
        case 'A': show_all = 1; break;
        case 'V': print_version = 1; break;
        case 'C': show_config = 1; break;
        default: usage();
        }
    }
    if (no_resolve && !show_addresses)
        usage();
    // The combinations are checked after the loop, so the order of the options does not matter.
    // Timestamps and keys belong to keytabs; the remaining display options belong to caches.
    if (mode == DEFAULT || mode == CCACHE) {
        if (show_time || show_keys)
            usage();
        if ((show_all && list_all) || (status_only && list_all))
            usage();
    } else {
        if (show_flags || status_only || show_addresses || show_all || list_all)
            usage();
    }
    const char *name = nullptr;
    if (argc - optind > 1) {
        fprintf(stderr, _("Extra arguments (starting with \"%s\").\n"), argv[optind + 1]);
        usage();
    }
    if (argc - optind == 1)
        name = argv[optind];
    // Comes after the usage checks, so -V with a bad combination still fails, but before the
    // library context is created.
    if (print_version) {
        printf(_("%s version %s\n"), RIV5_PRODUCT_NAME, RIV5_RELEASE);
        exit(0);
    }

    now = static_cast<riv5_timestamp>(time(nullptr));
    {
        char buf[1024];
        // Tries a 20-byte limit first and the whole buffer only if that fails, so a short form is
        // preferred. Whichever call succeeds leaves its text in buf, and its length becomes the
        // column width.
        if (riv5_timestamp_to_sfstring(now, buf, 20, nullptr) == 0 ||
            riv5_timestamp_to_sfstring(now, buf, sizeof(buf), nullptr) == 0)
            timestamp_width = static_cast<unsigned int>(strlen(buf));
        else
            timestamp_width = 15;
    }

    riv5_error_code ret = riv5_init_context(&kcontext);
    if (ret) {
        com_err(progname, ret, "%s", _("while initializing riv5"));
        exit(1);
    }
    int status;
    // -l and -A are tested before the mode, which cannot hide a keytab request because the checks
    // above refuse both of them with -k.
    if (list_all)
        status = list_all_ccaches();
    else if (show_all)
        status = show_all_ccaches();
    else if (mode == KEYTAB)
        status = do_keytab(name);
    else
        status = do_ccache_name(name);
    riv5_free_context(kcontext);
    return status;
}
