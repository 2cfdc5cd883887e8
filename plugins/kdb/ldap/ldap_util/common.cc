// Pieces the dirstoretool commands share: ticket flag words, durations, the ":"-list splitter,
// the confirmation answer and the flag printout.
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <riv5int/i18n.h>

#include "dirstoretool.h"
#include "getdate.h"

namespace {

struct FlagWord {
    const char *name;
    riv5_flags bit;
    bool plus_sets;
};

const FlagWord kFlagWords[] = {
    {"allow_postdated", RIV5_KDB_DISALLOW_POSTDATED, false},
    {"allow_forwardable", RIV5_KDB_DISALLOW_FORWARDABLE, false},
    {"allow_renewable", RIV5_KDB_DISALLOW_RENEWABLE, false},
    {"allow_proxiable", RIV5_KDB_DISALLOW_PROXIABLE, false},
    {"allow_dup_skey", RIV5_KDB_DISALLOW_DUP_SKEY, false},
    {"requires_preauth", RIV5_KDB_REQUIRES_PRE_AUTH, true},
    {"requires_hwauth", RIV5_KDB_REQUIRES_HW_AUTH, true},
    {"allow_svr", RIV5_KDB_DISALLOW_SVR, false},
    {"allow_tgs_req", RIV5_KDB_DISALLOW_TGT_BASED, false},
    {"allow_tix", RIV5_KDB_DISALLOW_ALL_TIX, false},
    {"needchange", RIV5_KDB_REQUIRES_PWCHANGE, true},
    {"password_changing_service", RIV5_KDB_PWCHANGE_SERVICE, true},
};

struct FlagName {
    riv5_flags bit;
    const char *name;
};

const FlagName kFlagNames[] = {
    {RIV5_KDB_DISALLOW_POSTDATED, "DISALLOW_POSTDATED"},
    {RIV5_KDB_DISALLOW_FORWARDABLE, "DISALLOW_FORWARDABLE"},
    {RIV5_KDB_DISALLOW_RENEWABLE, "DISALLOW_RENEWABLE"},
    {RIV5_KDB_DISALLOW_PROXIABLE, "DISALLOW_PROXIABLE"},
    {RIV5_KDB_DISALLOW_DUP_SKEY, "DISALLOW_DUP_SKEY"},
    {RIV5_KDB_REQUIRES_PRE_AUTH, "REQUIRES_PRE_AUTH"},
    {RIV5_KDB_REQUIRES_HW_AUTH, "REQUIRES_HW_AUTH"},
    {RIV5_KDB_DISALLOW_SVR, "DISALLOW_SVR"},
    {RIV5_KDB_DISALLOW_TGT_BASED, "DISALLOW_TGT_BASED"},
    {RIV5_KDB_DISALLOW_ALL_TIX, "DISALLOW_ALL_TIX"},
    {RIV5_KDB_REQUIRES_PWCHANGE, "REQUIRES_PWCHANGE"},
    {RIV5_KDB_PWCHANGE_SERVICE, "PWCHANGE_SERVICE"},
};

}  // namespace

bool ticket_flag(const char *rest, riv5_flags *bit, bool *plus_sets)
{
    for (const FlagWord &f : kFlagWords)
        if (strcmp(rest, f.name) == 0) {
            *bit = f.bit;
            *plus_sets = f.plus_sets;
            return true;
        }
    return false;
}

bool duration_of(const char *text, int64_t now, int *out)
{
    int64_t date = get_date(text);
    if (date == -1)
        return false;
    int64_t d = date - now;
    // A time in the past (or "never") gives no sensible lifetime.
    if (d < 0 || d > INT32_MAX)
        return false;
    *out = static_cast<int>(d);
    return true;
}

int get_ticket_policy(riv5_ldap_realm_params *rparams, int *i, char *argv[], int argc)
{
    const char *word = argv[*i];
    int64_t now = time(nullptr);
    if (strcmp(word, "-maxtktlife") == 0 || strcmp(word, "-maxrenewlife") == 0) {
        if (*i + 1 >= argc)
            return 0;
        ++*i;
        int value;
        if (!duration_of(argv[*i], now, &value)) {
            com_err(progname, EINVAL, _("while providing time specification"));
            return 0;
        }
        if (word[4] == 't') {
            rparams->max_life = value;
            return RIV5_LDAP_REALM_MAXTICKETLIFE;
        }
        rparams->max_renewable_life = value;
        return RIV5_LDAP_REALM_MAXRENEWLIFE;
    }
    if (word[0] == '\0')
        return 0;
    riv5_flags bit;
    bool plus_sets;
    if (!ticket_flag(word + 1, &bit, &plus_sets) || (word[0] != '+' && word[0] != '-'))
        return 0;
    bool set = (word[0] == '+') == plus_sets;
    if (set)
        rparams->tktflags |= static_cast<int>(bit);
    else
        rparams->tktflags &= ~static_cast<int>(bit);
    return RIV5_LDAP_REALM_TICKETFLAGS;
}

int parse_scope(const char *text)
{
    if (strcasecmp(text, "one") == 0)
        return 1;
    if (strcasecmp(text, "sub") == 0)
        return 2;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || (v != 1 && v != 2))
        return 0;
    return static_cast<int>(v);
}

void riv5_free_list_entries(char **list)
{
    if (list == nullptr)
        return;
    for (char **p = list; *p != nullptr; p++) {
        free(*p);
        *p = nullptr;
    }
}

riv5_error_code riv5_parse_list(char *buffer, const char *delimiter, char **list)
{
    if (buffer == nullptr || delimiter == nullptr || list == nullptr)
        return EINVAL;
    char *copy = strdup(buffer);
    if (copy == nullptr)
        return ENOMEM;
    int n = 0;
    char *save = nullptr;
    for (char *t = strtok_r(copy, delimiter, &save); t != nullptr && n < RIV5_LDAP_MAX_SUBTREES;
         t = strtok_r(nullptr, delimiter, &save)) {
        if ((list[n] = strdup(t)) == nullptr) {
            riv5_free_list_entries(list);
            free(copy);
            return ENOMEM;
        }
        n++;
    }
    list[n] = nullptr;
    free(copy);
    return 0;
}

int read_confirmation(bool *eof)
{
    char buf[5] = {0};
    *eof = false;
    if (fgets(buf, sizeof buf, stdin) == nullptr) {
        *eof = true;
        return 0;
    }
    bool yes = strcmp(buf, "yes\n") == 0;
    // Drop the rest of a longer line.
    if (strchr(buf, '\n') == nullptr) {
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    return yes ? 1 : 0;
}

void print_flag_names(riv5_flags attrs)
{
    for (const FlagName &f : kFlagNames)
        if (attrs & f.bit)
            printf("%s ", f.name);
}
