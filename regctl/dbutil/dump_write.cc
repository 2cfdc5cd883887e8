// Record writers of the dump versions: the principal records with and without the type word,
// the oldest principal record, and the three policy records.
#include <errno.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <riv5int/i18n.h>

#include "dump_format.h"

namespace {

const char kMissingModifier[] = "zov5_dump@MISSING";

// Unparsed name of a principal, freed with the holder.
struct NameText {
    char *s = nullptr;
    ~NameText() { free(s); }
};

// Common start of every principal writer: the text name, the key conversion and the name
// patterns. Returns 0 with *skip set when the principal is not to be written.
riv5_error_code princ_prologue(dump_args *arg, riv5_db_entry *entry, NameText &name,
                               bool *skip)
{
    *skip = false;
    riv5_error_code ret = riv5_unparse_name(arg->kcontext, entry->princ, &name.s);
    if (ret != 0) {
        fprintf(stderr, _("%s: cannot unparse principal name (%s)\n"), arg->programname,
                error_text(arg->kcontext, ret).c_str());
        return ret;
    }
    if (arg->convert != nullptr) {
        ret = arg->convert(arg->kcontext, entry);
        if (ret != 0) {
            com_err(arg->programname, ret,
                    _("while re-encoding keys for principal %s with new master key"), name.s);
            return ret;
        }
    }
    if (!name_matches(arg->programname, name.s, arg->names, arg->nnames))
        *skip = true;
    return 0;
}

void verbose_name(const dump_args *arg, const char *name)
{
    if (arg->flags & FLAG_VERBOSE)
        fprintf(stderr, "%s\n", name);
}

// The principal record of versions 3 to 7 and the iprop forms.
riv5_error_code write_princ(dump_args *arg, riv5_db_entry *entry, bool type_word,
                            bool omit_kadm)
{
    NameText name;
    bool skip = false;
    riv5_error_code ret = princ_prologue(arg, entry, name, &skip);
    if (ret != 0 || skip)
        return ret;

    int counted = 0, skipped = 0;
    for (const riv5_tl_data *t = entry->tl_data; t != nullptr; t = t->tl_data_next) {
        if (omit_kadm && t->tl_data_type == RIV5_TL_KADM_DATA)
            skipped++;
        else
            counted++;
    }
    if (counted + skipped != entry->n_tl_data) {
        fprintf(stderr, _("%s: tagged data list inconsistency for %s (counted %d, stored %d)\n"),
                arg->programname, name.s, counted + skipped, entry->n_tl_data);
        return EINVAL;
    }

    FILE *f = arg->ofile;
    if (type_word)
        fputs("princ\t", f);
    fprintf(f, "%d\t%lu\t%d\t%d\t%d\t%s\t", entry->len,
            static_cast<unsigned long>(strlen(name.s)), counted, entry->n_key_data,
            entry->e_length, name.s);
    bool nra = (arg->flags & FLAG_OMIT_NRA) == 0;
    fprintf(f, "%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d", static_cast<int>(entry->attributes),
            entry->max_life, entry->max_renewable_life, entry->expiration,
            entry->pw_expiration, nra ? entry->last_success : 0, nra ? entry->last_failed : 0,
            nra ? static_cast<int>(entry->fail_auth_count) : 0);
    for (const riv5_tl_data *t = entry->tl_data; t != nullptr; t = t->tl_data_next) {
        if (omit_kadm && t->tl_data_type == RIV5_TL_KADM_DATA)
            continue;
        dump_tl_element(f, t);
    }
    fputc('\t', f);
    for (int i = 0; i < entry->n_key_data; i++) {
        const riv5_key_data &k = entry->key_data[i];
        fprintf(f, "%d\t%d\t", k.key_data_ver, k.key_data_kvno);
        for (int j = 0; j < k.key_data_ver && j < 2; j++) {
            fprintf(f, "%d\t%d\t", k.key_data_type[j], k.key_data_length[j]);
            dump_octets(f, k.key_data_contents[j], k.key_data_length[j]);
            fputc('\t', f);
        }
    }
    dump_octets(f, entry->e_data, entry->e_length);
    fputs(";\n", f);
    verbose_name(arg, name.s);
    return 0;
}

riv5_error_code dump_k5beta_princ(dump_args *arg, riv5_db_entry *entry)
{
    return write_princ(arg, entry, false, true);
}

riv5_error_code dump_k5beta6_princ_withpolicy(dump_args *arg, riv5_db_entry *entry)
{
    return write_princ(arg, entry, true, true);
}

riv5_error_code dump_k5beta7_princ(dump_args *arg, riv5_db_entry *entry)
{
    return write_princ(arg, entry, true, false);
}

// Key choice of the oldest record: the last key of the type with the salt type (any salt
// type when it is negative).
riv5_error_code find_enctype(riv5_db_entry *entry, riv5_enctype enctype, riv5_int32 salttype,
                             const riv5_key_data **out)
{
    const riv5_key_data *found = nullptr;
    for (int i = 0; i < entry->n_key_data; i++) {
        const riv5_key_data &k = entry->key_data[i];
        if (k.key_data_type[0] != enctype)
            continue;
        riv5_int32 st = k.key_data_ver > 1 ? k.key_data_type[1] : RIV5_KDB_SALTTYPE_NORMAL;
        if (salttype < 0 || st == salttype)
            found = &k;
    }
    if (found == nullptr)
        return ENOENT;
    *out = found;
    return 0;
}

riv5_error_code dump_k5beta_old_princ(dump_args *arg, riv5_db_entry *entry)
{
    NameText name;
    bool skip = false;
    riv5_error_code ret = princ_prologue(arg, entry, name, &skip);
    if (ret != 0 || skip)
        return ret;
    riv5_context ctx = arg->kcontext;

    riv5_timestamp mod_date = 0;
    riv5_principal mod_princ = nullptr;
    NameText mod_name;
    if (riv5_dbe_lookup_mod_princ_data(ctx, entry, &mod_date, &mod_princ) == 0 &&
        mod_princ != nullptr) {
        ret = riv5_unparse_name(ctx, mod_princ, &mod_name.s);
        if (ret != 0)
            fprintf(stderr, _("%s: cannot unparse modifier name (%s)\n"), arg->programname,
                    error_text(ctx, ret).c_str());
        riv5_free_principal(ctx, mod_princ);
    } else {
        mod_date = 0;
    }
    const char *modifier = mod_name.s != nullptr ? mod_name.s : kMissingModifier;

    riv5_timestamp last_pwd_change = 0;
    ret = riv5_dbe_lookup_last_pwd_change(ctx, entry, &last_pwd_change);
    const riv5_key_data *pkey = nullptr;
    if (ret == 0) {
        ret = find_enctype(entry, ENCTYPE_DES_CBC_CRC, RIV5_KDB_SALTTYPE_NORMAL, &pkey);
        if (ret != 0)
            ret = find_enctype(entry, ENCTYPE_DES_CBC_CRC, RIV5_KDB_SALTTYPE_V4, &pkey);
    }
    if (ret != 0) {
        fprintf(stderr, _("%s: cannot find any standard key for %s\n"), arg->programname,
                name.s);
        return ret;
    }

    FILE *f = arg->ofile;
    int salt_len = pkey->key_data_ver > 1 ? pkey->key_data_length[1] : 0;
    unsigned int salt_type = pkey->key_data_ver > 1 ? pkey->key_data_type[1] : 0;
    fprintf(f, "%lu\t%lu\t%d\t%d\t%d\t%d\t%s\t%d\t", static_cast<unsigned long>(strlen(name.s)),
            static_cast<unsigned long>(strlen(modifier)), pkey->key_data_length[0], 0, salt_len,
            0, name.s, pkey->key_data_type[0]);
    if (pkey->key_data_length[0] > 0)
        dump_octets(f, pkey->key_data_contents[0], pkey->key_data_length[0]);
    fprintf(f, "\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%s\t%u\t%u\t%u\t",
            pkey->key_data_kvno, static_cast<unsigned>(entry->max_life),
            static_cast<unsigned>(entry->max_renewable_life), 1u,
            static_cast<unsigned>(entry->expiration), static_cast<unsigned>(entry->pw_expiration),
            static_cast<unsigned>(last_pwd_change), static_cast<unsigned>(entry->last_success),
            static_cast<unsigned>(entry->last_failed), entry->fail_auth_count, modifier,
            static_cast<unsigned>(mod_date), static_cast<unsigned>(entry->attributes),
            salt_type);
    if (salt_len > 0)
        dump_octets(f, pkey->key_data_contents[1], static_cast<unsigned>(salt_len));
    fprintf(f, "\t%u\t", 0u);
    fprintf(f, "\t%u\t", 0u);
    for (int i = 0; i < 8; i++)
        fputs("\t0", f);
    fputs(";\n", f);
    verbose_name(arg, name.s);
    return 0;
}

void dump_policy_6(dump_args *arg, riv5_db_policy *p)
{
    fprintf(arg->ofile, "policy\t%s\t%d\t%d\t%d\t%d\t%d\t%d\n", p->name,
            static_cast<int>(p->pw_min_life), static_cast<int>(p->pw_max_life),
            static_cast<int>(p->pw_min_length), static_cast<int>(p->pw_min_classes),
            static_cast<int>(p->pw_history_num), static_cast<int>(p->policy_refcnt));
}

void dump_policy_9(dump_args *arg, riv5_db_policy *p)
{
    fprintf(arg->ofile, "policy\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", p->name,
            static_cast<int>(p->pw_min_life), static_cast<int>(p->pw_max_life),
            static_cast<int>(p->pw_min_length), static_cast<int>(p->pw_min_classes),
            static_cast<int>(p->pw_history_num), static_cast<int>(p->policy_refcnt),
            static_cast<int>(p->pw_max_fail), p->pw_failcnt_interval, p->pw_lockout_duration);
}

void dump_policy_7(dump_args *arg, riv5_db_policy *p)
{
    FILE *f = arg->ofile;
    fprintf(f, "policy\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%s\t%d", p->name,
            static_cast<int>(p->pw_min_life), static_cast<int>(p->pw_max_life),
            static_cast<int>(p->pw_min_length), static_cast<int>(p->pw_min_classes),
            static_cast<int>(p->pw_history_num), static_cast<int>(p->policy_refcnt),
            static_cast<int>(p->pw_max_fail), p->pw_failcnt_interval, p->pw_lockout_duration,
            static_cast<int>(p->attributes), p->max_life, p->max_renewable_life,
            p->allowed_keysalts != nullptr ? p->allowed_keysalts : "-", p->n_tl_data);
    for (const riv5_tl_data *t = p->tl_data; t != nullptr; t = t->tl_data_next)
        dump_tl_element(f, t);
    fputc('\n', f);
}

}  // namespace

std::string error_text(riv5_context ctx, riv5_error_code code)
{
    const char *m = riv5_get_error_message(ctx, code);
    std::string out = m != nullptr ? m : "";
    riv5_free_error_message(ctx, m);
    return out;
}

void dump_octets(FILE *f, const riv5_octet *p, unsigned int n)
{
    if (n == 0 || p == nullptr) {
        fputs("-1", f);
        return;
    }
    static const char hex[] = "0123456789abcdef";
    char buf[512];
    size_t used = 0;
    for (unsigned int i = 0; i < n; i++) {
        buf[used++] = hex[p[i] >> 4];
        buf[used++] = hex[p[i] & 0xf];
        if (used == sizeof(buf)) {
            fwrite(buf, 1, used, f);
            used = 0;
        }
    }
    fwrite(buf, 1, used, f);
}

void dump_tl_element(FILE *f, const riv5_tl_data *t)
{
    fprintf(f, "\t%d\t%d\t", t->tl_data_type, t->tl_data_length);
    dump_octets(f, t->tl_data_contents, t->tl_data_length);
}

bool name_matches(const char *programname, const char *name, char **names, int nnames)
{
    if (nnames <= 0)
        return true;
    size_t len = strlen(name);
    for (int i = 0; i < nnames; i++) {
        regex_t re;
        char errbuf[1024];
        int rc = regcomp(&re, names[i], REG_EXTENDED);
        if (rc != 0) {
            regerror(rc, &re, errbuf, sizeof(errbuf));
            fprintf(stderr, _("%s: regular expression error - %s\n"), programname, errbuf);
            return false;
        }
        regmatch_t m;
        rc = regexec(&re, name, 1, &m, 0);
        if (rc != 0 && rc != REG_NOMATCH) {
            regerror(rc, &re, errbuf, sizeof(errbuf));
            fprintf(stderr, _("%s: regular expression match error - %s\n"), programname,
                    errbuf);
            regfree(&re);
            return false;
        }
        regfree(&re);
        if (rc == 0 && m.rm_so == 0 && static_cast<size_t>(m.rm_eo) == len)
            return true;
    }
    return false;
}

// The version table. Readers are defined beside the record readers.
int process_k5beta_record(load_io *io);
int process_k5beta6_record(load_io *io);
int process_k5beta7_record(load_io *io);
int process_r1_8_record(load_io *io);
int process_r1_11_record(load_io *io);

const dump_format old_version = {
    "Kerberos version 5 old format", "ledgeredit load_dump version 2.0\n", 0, 1, 0, 0,
    dump_k5beta_old_princ, nullptr, process_k5beta_record};
const dump_format beta6_version = {
    "Kerberos version 5 beta 6 format", "ledgeredit load_dump version 3.0\n", 0, 1, 0, 0,
    dump_k5beta_princ, nullptr, process_k5beta6_record};
const dump_format beta7_version = {
    "Kerberos version 5", "storetool load_dump version 4\n", 0, 0, 0, 0,
    dump_k5beta6_princ_withpolicy, dump_policy_6, process_k5beta7_record};
const dump_format mw_version = {
    "Marrow*Guard V1.0", "Marrow*Guard V1.0\t", 1, 1, 0, 0, dump_mw_princ, dump_policy_6,
    process_mw_record};
const dump_format r1_3_version = {
    "Tessera 1.3", "storetool load_dump version 5\n", 0, 0, 0, 0, dump_k5beta7_princ,
    dump_policy_6, process_k5beta7_record};
const dump_format r1_8_version = {
    "Tessera 1.8", "storetool load_dump version 6\n", 0, 0, 0, 0, dump_k5beta7_princ,
    dump_policy_9, process_r1_8_record};
const dump_format r1_11_version = {
    "Tessera 1.11", "storetool load_dump version 7\n", 0, 0, 0, 0, dump_k5beta7_princ,
    dump_policy_7, process_r1_11_record};
const dump_format iprop_version = {
    "Kerberos iprop version", "iprop", 0, 0, 1, 0, dump_k5beta7_princ, dump_policy_6,
    process_k5beta7_record};
const dump_format ipropx_1_version = {
    "Kerberos iprop extensible version", "ipropx", 0, 0, 1, 1, dump_k5beta7_princ,
    dump_policy_7, process_r1_11_record};

const dump_format *const detectable_versions[6] = {&old_version,  &beta6_version,
                                                   &beta7_version, &r1_3_version,
                                                   &r1_8_version,  &r1_11_version};

const dump_format *version_option(const char *word)
{
    static const struct {
        const char *word;
        const dump_format *fmt;
    } options[] = {{"-old", &old_version}, {"-b6", &beta6_version}, {"-b7", &beta7_version},
                   {"-mw", &mw_version},   {"-r13", &r1_3_version}, {"-r18", &r1_8_version}};
    for (const auto &o : options)
        if (strcmp(word, o.word) == 0)
            return o.fmt;
    return nullptr;
}
