// The legacy administration records ("-mw"): one line per principal with its policy name,
// auxiliary attributes and old-password history, written from and read back into the
// administration data of existing principals.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include <riv5/kadm5_admin.h>
#include <riv5/kadm5_rpc.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "dump_format.h"
#include "import_err.h"

namespace {

// Splits a line at any of the delimiter characters, empty fields included.
class FieldSplitter {
public:
    FieldSplitter(std::string_view text, const char *delims) : rest_(text), delims_(delims) {}
    // The next field; false after the last.
    bool next(std::string &field)
    {
        if (done_)
            return false;
        size_t at = rest_.find_first_of(delims_);
        if (at == std::string_view::npos) {
            field.assign(rest_);
            done_ = true;
        } else {
            field.assign(rest_.substr(0, at));
            rest_.remove_prefix(at + 1);
        }
        return true;
    }

private:
    std::string_view rest_;
    const char *delims_;
    bool done_ = false;
};

struct KadmRec {
    mga_princ_ent_rec r;
    KadmRec() { memset(&r, 0, sizeof(r)); }
    ~KadmRec() { mga_free_princ_ent(&r); }
};

bool parse_long(const std::string &s, int base, long &out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    out = strtol(s.c_str(), &end, base);
    return errno == 0 && end != nullptr && *end == '\0';
}

// One old-password entry: key type, length, then the bytes as "xx " pairs in one field.
riv5_error_code parse_pw_hist_ent(FieldSplitter &fields, mga_pw_hist_ent *ent)
{
    std::string ktype, klen, bytes;
    long type = 0, len = 0;
    if (!fields.next(ktype) || !parse_long(ktype, 10, type) || !fields.next(klen) ||
        !parse_long(klen, 10, len) || len < 0 || len > 65535 || !fields.next(bytes))
        return IMPORT_BAD_RECORD;
    ent->key_data = static_cast<riv5_key_data *>(calloc(1, sizeof(riv5_key_data)));
    if (ent->key_data == nullptr)
        return ENOMEM;
    ent->n_key_data = 1;
    riv5_key_data &k = ent->key_data[0];
    k.key_data_ver = 1;
    k.key_data_type[0] = static_cast<riv5_int16>(type);
    k.key_data_length[0] = static_cast<riv5_ui_2>(len);
    if (len == 0)
        return 0;
    k.key_data_contents[0] = static_cast<riv5_octet *>(malloc(size_t(len)));
    if (k.key_data_contents[0] == nullptr)
        return ENOMEM;
    std::string_view b(bytes);
    for (long i = 0; i < len; i++) {
        if (b.size() < 2)
            return IMPORT_BAD_RECORD;
        unsigned v = 0;
        for (int d = 0; d < 2; d++) {
            char c = b[size_t(d)];
            int x = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (x < 0)
                return IMPORT_BAD_RECORD;
            v = v * 16 + unsigned(x);
        }
        k.key_data_contents[0][i] = static_cast<riv5_octet>(v);
        b.remove_prefix(2);
        if (!b.empty() && b[0] == ' ')
            b.remove_prefix(1);
    }
    return 0;
}

// Reads the fields of a legacy line into the record; IMPORT_BAD_RECORD when one is missing.
riv5_error_code parse_mw_fields(FieldSplitter &fields, mga_princ_ent_rec *rec)
{
    std::string f;
    long aux = 0, n = 0, next = 0, hkvno = 0;
    if (!fields.next(f))
        return IMPORT_BAD_RECORD;
    if (!f.empty()) {
        rec->policy = strdup(f.c_str());
        if (rec->policy == nullptr)
            return ENOMEM;
    }
    if (!fields.next(f) || !parse_long(f, 16, aux) || !fields.next(f) ||
        !parse_long(f, 10, n) || n < 0 || n > 32767 || !fields.next(f) ||
        !parse_long(f, 10, next) || !fields.next(f) || !parse_long(f, 10, hkvno))
        return IMPORT_BAD_RECORD;
    rec->version = MGA_PRINC_VERSION_1;
    rec->aux_attributes = aux;
    rec->old_key_next = static_cast<unsigned int>(next);
    rec->admin_history_kvno = static_cast<riv5_kvno>(hkvno);
    if (n > 0) {
        rec->old_keys = static_cast<mga_pw_hist_ent *>(calloc(size_t(n), sizeof(mga_pw_hist_ent)));
        if (rec->old_keys == nullptr)
            return ENOMEM;
    }
    for (long i = 0; i < n; i++) {
        // The count covers the entries read so far, so the record frees cleanly.
        rec->old_key_len = static_cast<unsigned int>(i + 1);
        riv5_error_code ret = parse_pw_hist_ent(fields, &rec->old_keys[i]);
        if (ret != 0)
            return ret;
    }
    rec->old_key_len = static_cast<unsigned int>(n);
    return 0;
}

int process_mw_principal(load_io *io)
{
    std::string line;
    if (!io->in->line(line, 32767))
        return IMPORT_NO_ERR;
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    FieldSplitter fields(line, "\t");
    std::string name;
    // The tab after the type word leaves an empty first field.
    if (!fields.next(name) || (name.empty() && !fields.next(name)) || name.empty())
        return IMPORT_NO_ERR;
    riv5_principal princ = nullptr;
    riv5_error_code ret = riv5_parse_name(io->ctx, name.c_str(), &princ);
    if (ret != 0)
        return static_cast<int>(ret);
    struct PrincFree {
        riv5_context c;
        riv5_principal p;
        ~PrincFree() { riv5_free_principal(c, p); }
    } princ_hold{io->ctx, princ};

    KadmRec rec;
    ret = parse_mw_fields(fields, &rec.r);
    if (ret == IMPORT_BAD_RECORD) {
        com_err(nullptr, IMPORT_BAD_RECORD, "%s", name.c_str());
        return IMPORT_FAILED;
    }
    if (ret != 0)
        return static_cast<int>(ret);

    riv5_db_entry *entry = nullptr;
    ret = io->store->get_principal(io->ctx, princ, &entry);
    if (ret != 0)
        return static_cast<int>(ret);  // a principal the database does not hold: skipped
    struct EntryFree {
        riv5_db_entry *e;
        ~EntryFree() { riv5_db_free_principal(nullptr, e); }
    } entry_hold{entry};
    ret = riv5_dbe_update_kadm_data(io->ctx, entry, &rec.r);
    if (ret != 0)
        return KADM5_XDR_FAILURE;
    ret = io->store->put_principal(io->ctx, entry);
    if (ret != 0) {
        com_err(nullptr, ret, _("while storing %s"), name.c_str());
        io->store_errors++;
        return static_cast<int>(ret);
    }
    io->linenum++;
    return 0;
}

}  // namespace

riv5_error_code dump_mw_princ(dump_args *arg, riv5_db_entry *entry)
{
    const riv5_tl_data *t = entry->tl_data;
    while (t != nullptr && t->tl_data_type != RIV5_TL_KADM_DATA)
        t = t->tl_data_next;
    if (t == nullptr || t->tl_data_length == 0)
        return 0;
    KadmRec rec;
    if (riv5_dbe_lookup_kadm_data(arg->kcontext, entry, &rec.r) != 0)
        return KADM5_XDR_FAILURE;
    char *name = nullptr;
    riv5_error_code ret = riv5_unparse_name(arg->kcontext, entry->princ, &name);
    if (ret != 0) {
        fprintf(stderr, _("%s: cannot unparse principal name (%s)\n"), arg->programname,
                error_text(arg->kcontext, ret).c_str());
        return ret;
    }
    struct NameFree {
        char *n;
        ~NameFree() { free(n); }
    } name_hold{name};

    // The DES-CBC-CRC key of each old-password entry; entries without one are left out and
    // not counted.
    std::vector<const riv5_key_data *> keys;
    for (unsigned int i = 0; i < rec.r.old_key_len; i++) {
        const mga_pw_hist_ent &h = rec.r.old_keys[i];
        const riv5_key_data *found = nullptr;
        for (int j = 0; j < h.n_key_data; j++) {
            if (h.key_data[j].key_data_type[0] != ENCTYPE_DES_CBC_CRC)
                continue;
            if (found == nullptr)
                found = &h.key_data[j];
            else
                fprintf(stderr,
                        _("Warning!  Multiple DES-CBC-CRC keys for principal %s; skipping "
                          "duplicates.\n"),
                        name);
        }
        if (found == nullptr)
            fprintf(stderr,
                    _("Warning!  No DES-CBC-CRC key for principal %s, cannot generate "
                      "MW-compatible record; skipping\n"),
                    name);
        else
            keys.push_back(found);
    }

    FILE *f = arg->ofile;
    fprintf(f, "princ\t%s\t", name);
    if (rec.r.policy != nullptr)
        fprintf(f, "%s\t", rec.r.policy);
    else
        fputc('\t', f);
    // The next slot must lie among the entries written for the line to read back.
    unsigned int next = rec.r.old_key_next < keys.size() ? rec.r.old_key_next : 0;
    fprintf(f, "%lx\t%d\t%d\t%d", rec.r.aux_attributes, static_cast<int>(keys.size()),
            static_cast<int>(next), static_cast<int>(rec.r.admin_history_kvno));
    for (const riv5_key_data *k : keys) {
        fprintf(f, "\t%d\t%d\t", k->key_data_type[0], k->key_data_length[0]);
        for (int b = 0; b < k->key_data_length[0]; b++)
            fprintf(f, "%02x ", k->key_data_contents[0][b]);
    }
    fputc('\n', f);
    return 0;
}

int process_mw_record(load_io *io)
{
    std::string word;
    int r = read_record_word(io, word);
    if (r != 0)
        return r;
    if (word == "princ")
        process_mw_principal(io);
    else if (word == "policy")
        process_policy_6(io);
    else if (word == "End")
        return -1;
    else {
        fprintf(stderr, _("unknown record type \"%s\" on line %d\n"), word.c_str(), io->linenum);
        return 1;
    }
    return 0;
}
