// Record readers of the dump versions: the dispatchers of each family, the principal readers
// of the oldest record and of versions 3 to 7, and the three policy readers.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <riv5/kadm5_rpc.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>
#include <riv5int/tldata.h>

#include "dump_format.h"

namespace {

// Limits of the entry's fields: counts are 16-bit signed, lengths 16-bit unsigned.
constexpr int64_t kMaxCount = 32767;
constexpr int64_t kMaxLength = 65535;
constexpr int64_t kMaxNameLength = 65535;

const char kNegative[] = "dump entry (unexpected negative numeric field)";
const char kTooLarge[] = "dump entry (unexpected large numeric field)";

struct EntryFree {
    void operator()(riv5_db_entry *e) const { riv5_db_free_principal(nullptr, e); }
};
using EntryPtr = std::unique_ptr<riv5_db_entry, EntryFree>;

struct PolicyFree {
    void operator()(riv5_db_policy *p) const { riv5_db_free_policy(nullptr, p); }
};
using PolicyPtr = std::unique_ptr<riv5_db_policy, PolicyFree>;

// Bytes read into a fresh malloc'd buffer (null for none).
riv5_octet *copy_octets(const std::vector<uint8_t> &v)
{
    if (v.empty())
        return nullptr;
    auto *p = static_cast<riv5_octet *>(malloc(v.size()));
    if (p != nullptr)
        memcpy(p, v.data(), v.size());
    return p;
}

void riv5int_zap_vector(std::vector<uint8_t> &v)
{
    if (!v.empty())
        riv5int_zap(v.data(), v.size());
}

enum class Got { kOk, kBad, kNoMemory };

// A counted byte field: the bytes, or a number (written as -1) when the length is 0.
Got read_octets(DumpIn &in, int64_t len, riv5_octet **out)
{
    *out = nullptr;
    if (len == 0) {
        int64_t dummy;
        return in.number(dummy) == DumpIn::kGot ? Got::kOk : Got::kBad;
    }
    std::vector<uint8_t> bytes;
    bool ok = in.hex_bytes(static_cast<size_t>(len), bytes);
    if (!ok) {
        riv5int_zap_vector(bytes);
        return Got::kBad;
    }
    *out = copy_octets(bytes);
    riv5int_zap_vector(bytes);
    return *out != nullptr ? Got::kOk : Got::kNoMemory;
}

// Reads n numbers; returns how many were read before the first failure, -1 when the input
// ended before the first.
int read_numbers(DumpIn &in, int64_t *v, int n)
{
    for (int i = 0; i < n; i++) {
        DumpIn::Scan s = in.number(v[i]);
        if (s == DumpIn::kEnd && i == 0)
            return -1;
        if (s != DumpIn::kGot)
            return i;
    }
    return n;
}

int32_t as32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

bool fits32(const int64_t *v, int n)
{
    for (int i = 0; i < n; i++)
        if (v[i] < INT32_MIN || v[i] > int64_t(UINT32_MAX))
            return false;
    return true;
}

// The ";" and newline that end a record; anything else is echoed and skipped to the end of
// the line.
void check_record_end(load_io *io)
{
    int c = io->in->get();
    if (c == ';') {
        int d = io->in->get();
        if (d == '\n')
            return;
        fprintf(stderr, _("%s(%d): ignoring trash at end of line: "), io->fname, io->linenum);
        c = d;
    } else {
        fprintf(stderr, _("%s(%d): ignoring trash at end of line: "), io->fname, io->linenum);
    }
    while (c != EOF) {
        fputc(c, stderr);
        if (c == '\n')
            return;
        c = io->in->get();
    }
}

// A type and a length (of tagged data or a key component) with their limits.
bool read_type_length(DumpIn &in, int64_t tl[2], const char *label, const char **what)
{
    if (read_numbers(in, tl, 2) != 2) {
        *what = label;
        return false;
    }
    if (tl[1] < 0) {
        *what = kNegative;
        return false;
    }
    if (tl[1] > kMaxLength || tl[0] < INT16_MIN || tl[0] > UINT16_MAX) {
        *what = kTooLarge;
        return false;
    }
    return true;
}

// Tagged data elements (type, length, contents) of a principal or a policy, appended in
// order. Sets *what on a read failure.
Got read_tl_list(DumpIn &in, int count, riv5_tl_data **head, const char **what)
{
    riv5int::TlListBuilder list(head);
    for (int i = 0; i < count; i++) {
        int64_t tl[2];
        if (!read_type_length(in, tl, "tagged data type and length", what))
            return Got::kBad;
        riv5_octet *contents = nullptr;
        Got g = read_octets(in, tl[1], &contents);
        if (g != Got::kOk) {
            *what = "tagged data contents";
            return g;
        }
        if (!list.adopt(static_cast<riv5_int16>(static_cast<uint16_t>(tl[0])), contents,
                        static_cast<size_t>(tl[1]))) {
            if (contents != nullptr)
                riv5int_zap(contents, static_cast<size_t>(tl[1]));
            free(contents);
            return Got::kNoMemory;
        }
    }
    return Got::kOk;
}

// The keys of a principal record.
Got read_keys(DumpIn &in, riv5_db_entry *e, const char **what)
{
    for (int i = 0; i < e->n_key_data; i++) {
        riv5_key_data &k = e->key_data[i];
        int64_t vk[2];
        if (read_numbers(in, vk, 2) != 2) {
            *what = "key data contents";
            return Got::kBad;
        }
        if (vk[0] < 0 || vk[1] < 0) {
            *what = kNegative;
            return Got::kBad;
        }
        // A key record has two component slots.
        if (vk[0] < 1 || vk[0] > 2) {
            *what = "key data contents";
            return Got::kBad;
        }
        if (vk[1] > kMaxLength) {
            *what = kTooLarge;
            return Got::kBad;
        }
        k.key_data_ver = static_cast<riv5_int16>(vk[0]);
        k.key_data_kvno = static_cast<riv5_ui_2>(vk[1]);
        for (int j = 0; j < k.key_data_ver; j++) {
            int64_t tl[2];
            if (!read_type_length(in, tl, "key data type and length", what))
                return Got::kBad;
            k.key_data_type[j] = static_cast<riv5_int16>(static_cast<uint16_t>(tl[0]));
            k.key_data_length[j] = static_cast<riv5_ui_2>(tl[1]);
            Got g = read_octets(in, tl[1], &k.key_data_contents[j]);
            if (g != Got::kOk) {
                *what = "key data contents";
                return g;
            }
        }
    }
    return Got::kOk;
}

// The administration data names a policy that is in force.
bool kadm_names_policy(riv5_context ctx, riv5_db_entry *e)
{
    mga_princ_ent_rec rec;
    if (riv5_dbe_lookup_kadm_data(ctx, e, &rec) != 0)
        return false;
    bool yes = (rec.aux_attributes & KADM5_POLICY) && rec.policy != nullptr;
    mga_free_princ_ent(&rec);
    return yes;
}

// Parses a principal name read from a dump; reports a failure.
riv5_error_code parse_dump_name(load_io *io, const std::string &name, riv5_principal *out)
{
    riv5_error_code ret;
    if (name.find('\0') != std::string::npos)
        ret = RIV5_PARSE_MALFORMED;
    else
        ret = riv5_parse_name(io->ctx, name.c_str(), out);
    if (ret != 0)
        fprintf(stderr, _("%s(%d): cannot parse %s (%s)\n"), io->fname, io->linenum,
                name.c_str(), error_text(io->ctx, ret).c_str());
    return ret;
}

// Stores an entry; reports and counts a failure.
int store_entry(load_io *io, riv5_db_entry *e, const std::string &name)
{
    riv5_error_code ret = io->store->put_principal(io->ctx, e);
    if (ret != 0) {
        fprintf(stderr, _("%s(%d): cannot store %s(%s)\n"), io->fname, io->linenum,
                name.c_str(), error_text(io->ctx, ret).c_str());
        io->store_errors++;
        return 1;
    }
    if (io->flags & FLAG_VERBOSE)
        fprintf(stderr, "%s\n", name.c_str());
    return 0;
}

// The principal record of versions 3 to 7 and the iprop forms.
int process_k5beta7_princ(load_io *io)
{
    DumpIn &in = *io->in;
    EntryPtr e(static_cast<riv5_db_entry *>(riv5_db_alloc(io->ctx, nullptr, sizeof(riv5_db_entry))));
    if (!e)
        return 1;
    io->linenum++;
    const char *what = "dump entry header";
    std::string name;

    auto fail = [&]() {
        fprintf(stderr, _("%s(%d): cannot read %s\n"), io->fname, io->linenum, what);
        return 1;
    };
    auto no_memory = [&]() {
        fprintf(stderr, _("%s(%d): no memory for buffers\n"), io->fname, io->linenum);
        return 1;
    };

    int64_t h[5];
    int n = read_numbers(in, h, 5);
    if (n < 0)
        return -1;
    if (n < 5)
        return fail();
    for (int64_t v : h) {
        if (v < 0) {
            what = kNegative;
            return fail();
        }
    }
    if (h[0] > kMaxLength || h[1] > kMaxNameLength || h[2] > kMaxCount || h[3] > kMaxCount ||
        h[4] > kMaxLength) {
        what = kTooLarge;
        return fail();
    }
    e->len = static_cast<riv5_ui_2>(h[0]);
    if (h[3] > 0) {
        e->key_data = static_cast<riv5_key_data *>(calloc(size_t(h[3]), sizeof(riv5_key_data)));
        if (e->key_data == nullptr)
            return no_memory();
    }
    e->n_key_data = static_cast<riv5_int16>(h[3]);
    e->e_length = static_cast<riv5_ui_2>(h[4]);

    // One separator, then the name by its length: a name may hold any character.
    int sep = in.get();
    what = "name string";
    if (sep == EOF || !in.exact(size_t(h[1]), name))
        return fail();
    for (char c : name)
        if (c == '\n')
            io->linenum++;
    // A name that cannot be parsed: the rest of the record is still read, so that the load
    // goes on with the next record; the record itself is not stored.
    bool bad_name = parse_dump_name(io, name, &e->princ) != 0;

    int64_t a[8];
    if (read_numbers(in, a, 8) != 8 || !fits32(a, 8)) {
        what = "principal static attributes";
        return fail();
    }
    e->attributes = as32(a[0]);
    e->max_life = as32(a[1]);
    e->max_renewable_life = as32(a[2]);
    e->expiration = as32(a[3]);
    e->pw_expiration = as32(a[4]);
    e->last_success = as32(a[5]);
    e->last_failed = as32(a[6]);
    e->fail_auth_count = static_cast<riv5_kvno>(as32(a[7]));
    e->mask = KADM5_LOAD | KADM5_PRINCIPAL | KADM5_PRINC_EXPIRE_TIME | KADM5_ATTRIBUTES |
              KADM5_MAX_LIFE | KADM5_MAX_RLIFE | KADM5_LAST_SUCCESS | KADM5_LAST_FAILED |
              KADM5_FAIL_AUTH_COUNT;

    if (h[2] > 0) {
        Got g = read_tl_list(in, int(h[2]), &e->tl_data, &what);
        // The count follows the list as far as it was built, so the entry frees cleanly.
        int built = 0;
        for (riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next)
            built++;
        e->n_tl_data = static_cast<riv5_int16>(built);
        if (g == Got::kNoMemory)
            return no_memory();
        if (g != Got::kOk)
            return fail();
        for (riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next) {
            if (t->tl_data_type != RIV5_TL_KADM_DATA)
                continue;
            e->mask |= KADM5_AUX_ATTRIBUTES;
            if (kadm_names_policy(io->ctx, e.get()))
                e->mask |= KADM5_POLICY;
        }
        e->mask |= KADM5_TL_DATA;
    }

    Got g = read_keys(in, e.get(), &what);
    if (g == Got::kNoMemory)
        return no_memory();
    if (g != Got::kOk)
        return fail();
    if (e->n_key_data > 0)
        e->mask |= KADM5_KEY_DATA;

    g = read_octets(in, h[4], &e->e_data);
    if (g == Got::kNoMemory)
        return no_memory();
    if (g != Got::kOk) {
        what = "extra data contents";
        return fail();
    }
    check_record_end(io);
    if (bad_name) {
        what = "name string";
        return fail();
    }
    return store_entry(io, e.get(), name);
}

// Rewrites a key in the older form (a 4-byte big-endian length in front) to the current one
// (a 2-byte little-endian length in front).
void convert_old_key(riv5_octet *&p, riv5_ui_2 &len)
{
    if (len <= 4 || p[0] != 0 || p[1] != 0)
        return;
    riv5_octet lo = p[3], hi = p[2];
    memmove(p + 2, p + 4, len - 4);
    p[0] = lo;
    p[1] = hi;
    len = static_cast<riv5_ui_2>(len - 2);
}

// The principal record of the oldest version (no type word).
int process_k5beta_princ(load_io *io)
{
    DumpIn &in = *io->in;
    io->linenum++;
    int64_t lens[6];
    int n = read_numbers(in, lens, 6);
    if (n < 0)
        return -1;
    if (n < 6) {
        fprintf(stderr, _("%s(%d): cannot match size tokens\n"), io->fname, io->linenum);
        return 1;
    }
    const char *what = nullptr;
    for (int64_t v : lens)
        if (v < 0)
            what = kNegative;
    if (what == nullptr && (lens[0] > kMaxNameLength || lens[1] > kMaxNameLength))
        what = kTooLarge;
    for (int i = 2; i < 6 && what == nullptr; i++)
        if (lens[i] > kMaxLength)
            what = kTooLarge;
    auto fail = [&]() {
        fprintf(stderr, _("%s(%d): cannot read %s\n"), io->fname, io->linenum, what);
        return 1;
    };
    if (what != nullptr)
        return fail();

    std::string name, modname;
    std::vector<uint8_t> key, salt, akey, asalt;
    struct Zap {
        std::vector<uint8_t> *v[4];
        ~Zap()
        {
            for (auto *x : v)
                riv5int_zap_vector(*x);
        }
    } zap{{&key, &salt, &akey, &asalt}};
    int64_t ktype = 0, akeytype = 0, asalttype = 0, attrs1[10], attrs2[3], expansion[8];
    bool ok = true;
    auto step = [&](const char *label, bool got) {
        if (ok && !got) {
            ok = false;
            what = label;
        }
        return ok;
    };
    int sep = 0;
    step("name string", (sep = in.get()) != EOF && in.exact(size_t(lens[0]), name)) &&
        step("key type", read_numbers(in, &ktype, 1) == 1) &&
        step("key data", in.hex_bytes(size_t(lens[2]), key)) &&
        step("first set of principal attributes",
             read_numbers(in, attrs1, 10) == 10 && fits32(attrs1, 10)) &&
        step("modifier name", (sep = in.get()) != EOF && in.exact(size_t(lens[1]), modname)) &&
        step("second set of principal attributes",
             read_numbers(in, attrs2, 3) == 3 && fits32(attrs2, 3)) &&
        step("salt data", in.hex_bytes(size_t(lens[4]), salt)) &&
        step("alternate key type", read_numbers(in, &akeytype, 1) == 1) &&
        step("alternate key data", in.hex_bytes(size_t(lens[3]), akey)) &&
        step("alternate salt type", read_numbers(in, &asalttype, 1) == 1) &&
        step("alternate salt data", in.hex_bytes(size_t(lens[5]), asalt)) &&
        step("expansion data", read_numbers(in, expansion, 8) == 8);
    if (!ok)
        return fail();
    for (char c : name)
        if (c == '\n')
            io->linenum++;
    check_record_end(io);

    EntryPtr e(static_cast<riv5_db_entry *>(riv5_db_alloc(io->ctx, nullptr, sizeof(riv5_db_entry))));
    if (!e)
        return 1;
    riv5_principal mod = nullptr;
    if (parse_dump_name(io, name, &e->princ) != 0 || parse_dump_name(io, modname, &mod) != 0)
        return 1;
    riv5_error_code ret =
        riv5_dbe_update_mod_princ_data(io->ctx, e.get(), as32(attrs2[0]), mod);
    riv5_free_principal(io->ctx, mod);
    if (ret == 0)
        ret = riv5_dbe_update_last_pwd_change(io->ctx, e.get(), as32(attrs1[6]));
    if (ret != 0) {
        fprintf(stderr, _("%s(%d): no memory for buffers\n"), io->fname, io->linenum);
        return 1;
    }

    e->len = RIV5_KDB_V1_BASE_LENGTH;
    e->max_life = as32(attrs1[1]);
    e->max_renewable_life = as32(attrs1[2]);
    e->expiration = as32(attrs1[4]);
    e->pw_expiration = as32(attrs1[5]);
    e->last_success = as32(attrs1[7]);
    e->last_failed = as32(attrs1[8]);
    e->fail_auth_count = static_cast<riv5_kvno>(as32(attrs1[9]));
    e->attributes = as32(attrs2[1]);
    int64_t salttype = attrs2[2];

    bool keep_alt = !(akeytype == ktype && asalttype == salttype) &&
                    !(akeytype == 0 && akey.empty() && asalttype == 0 && asalt.empty());
    e->key_data = static_cast<riv5_key_data *>(calloc(2, sizeof(riv5_key_data)));
    if (e->key_data == nullptr)
        return 1;
    e->n_key_data = keep_alt ? 2 : 1;
    struct KeySrc {
        int64_t type, stype;
        std::vector<uint8_t> *key, *salt;
    } src[2] = {{ktype, salttype, &key, &salt}, {akeytype, asalttype, &akey, &asalt}};
    for (int i = 0; i < e->n_key_data; i++) {
        riv5_key_data &k = e->key_data[i];
        k.key_data_kvno = static_cast<riv5_ui_2>(attrs1[0]);
        k.key_data_ver = (src[i].stype != 0 || !src[i].salt->empty()) ? 2 : 1;
        k.key_data_type[0] = static_cast<riv5_int16>(src[i].type);
        k.key_data_type[1] = static_cast<riv5_int16>(src[i].stype);
        k.key_data_length[0] = static_cast<riv5_ui_2>(src[i].key->size());
        k.key_data_contents[0] = copy_octets(*src[i].key);
        k.key_data_length[1] = static_cast<riv5_ui_2>(src[i].salt->size());
        k.key_data_contents[1] = copy_octets(*src[i].salt);
        if ((k.key_data_length[0] > 0 && k.key_data_contents[0] == nullptr) ||
            (k.key_data_length[1] > 0 && k.key_data_contents[1] == nullptr)) {
            fprintf(stderr, _("%s(%d): no memory for buffers\n"), io->fname, io->linenum);
            return 1;
        }
        if (k.key_data_contents[0] != nullptr)
            convert_old_key(k.key_data_contents[0], k.key_data_length[0]);
    }
    e->mask = KADM5_LOAD | KADM5_PRINCIPAL | KADM5_PRINC_EXPIRE_TIME | KADM5_ATTRIBUTES |
              KADM5_MAX_LIFE | KADM5_MAX_RLIFE | KADM5_LAST_SUCCESS | KADM5_LAST_FAILED |
              KADM5_FAIL_AUTH_COUNT | KADM5_KEY_DATA;
    return store_entry(io, e.get(), name);
}

// Creates a policy, or replaces one of the same name.
int store_policy(load_io *io, riv5_db_policy *p)
{
    riv5_error_code ret = io->store->create_policy(io->ctx, p);
    if (ret != 0)
        ret = io->store->put_policy(io->ctx, p);
    if (ret != 0) {
        fprintf(stderr, _("cannot create policy on line %d: %s\n"), io->linenum,
                error_text(io->ctx, ret).c_str());
        io->store_errors++;
        return 1;
    }
    if (io->flags & FLAG_VERBOSE)
        fprintf(stderr, _("created policy %s\n"), p->name);
    return 0;
}

// Reads the name and count numbers of a policy line. Returns the items read (name included)
// or -1 at the end of the input.
int read_policy_items(DumpIn &in, std::string &name, int64_t *v, int count)
{
    DumpIn::Scan s = in.word(name, 1023);
    if (s == DumpIn::kEnd)
        return -1;
    if (s != DumpIn::kGot)
        return 0;
    int n = read_numbers(in, v, count);
    return 1 + (n < 0 ? 0 : n);
}

PolicyPtr new_policy(const std::string &name, const int64_t *v)
{
    PolicyPtr p(static_cast<riv5_db_policy *>(calloc(1, sizeof(riv5_db_policy))));
    if (!p)
        return p;
    p->name = strdup(name.c_str());
    if (p->name == nullptr)
        return PolicyPtr();
    p->pw_min_life = static_cast<riv5_ui_4>(as32(v[0]));
    p->pw_max_life = static_cast<riv5_ui_4>(as32(v[1]));
    p->pw_min_length = static_cast<riv5_ui_4>(as32(v[2]));
    p->pw_min_classes = static_cast<riv5_ui_4>(as32(v[3]));
    p->pw_history_num = static_cast<riv5_ui_4>(as32(v[4]));
    p->policy_refcnt = static_cast<riv5_ui_4>(as32(v[5]));
    return p;
}

// Policy lines with 6 or 9 numbers.
int process_policy_n(load_io *io, int count)
{
    io->linenum++;
    std::string name;
    int64_t v[9];
    int got = read_policy_items(*io->in, name, v, count);
    if (got < 0)
        return -1;
    if (got < count + 1 || !fits32(v, count)) {
        fprintf(stderr, _("cannot parse policy on line %d (%d read)\n"), io->linenum, got);
        return 1;
    }
    PolicyPtr p = new_policy(name, v);
    if (!p)
        return 1;
    if (count == 9) {
        p->pw_max_fail = static_cast<riv5_ui_4>(as32(v[6]));
        p->pw_failcnt_interval = as32(v[7]);
        p->pw_lockout_duration = as32(v[8]);
    }
    return store_policy(io, p.get());
}

int process_policy_9(load_io *io) { return process_policy_n(io, 9); }

// Version-7 policy lines: twelve numbers, the allowed key/salt list and tagged data.
int process_policy_7(load_io *io)
{
    io->linenum++;
    DumpIn &in = *io->in;
    std::string name, keysalts;
    int64_t v[13];
    int got = read_policy_items(in, name, v, 12);
    if (got < 0)
        return -1;
    if (got == 13) {
        if (in.word(keysalts, 512) == DumpIn::kGot) {
            got++;
            if (in.number(v[12]) == DumpIn::kGot)
                got++;
        }
    }
    if (got < 15 || !fits32(v, 12) || v[12] < INT16_MIN || v[12] > INT16_MAX) {
        fprintf(stderr, _("cannot parse policy on line %d (%d read)\n"), io->linenum, got);
        return 1;
    }
    PolicyPtr p = new_policy(name, v);
    if (!p)
        return 1;
    p->pw_max_fail = static_cast<riv5_ui_4>(as32(v[6]));
    p->pw_failcnt_interval = as32(v[7]);
    p->pw_lockout_duration = as32(v[8]);
    p->attributes = static_cast<riv5_ui_4>(as32(v[9]));
    p->max_life = as32(v[10]);
    p->max_renewable_life = as32(v[11]);
    if (keysalts != "-") {
        p->allowed_keysalts = strdup(keysalts.c_str());
        if (p->allowed_keysalts == nullptr) {
            fprintf(stderr, _("%s(%d): no memory for buffers\n"), io->fname, io->linenum);
            return 1;
        }
    }
    if (v[12] < 0) {
        fprintf(stderr, _("%s(%d): cannot read %s\n"), io->fname, io->linenum, kNegative);
        return 1;
    }
    const char *what = nullptr;
    Got g = read_tl_list(in, int(v[12]), &p->tl_data, &what);
    int built = 0;
    for (riv5_tl_data *t = p->tl_data; t != nullptr; t = t->tl_data_next)
        built++;
    p->n_tl_data = static_cast<riv5_int16>(built);
    if (g == Got::kNoMemory) {
        fprintf(stderr, _("%s(%d): no memory for buffers\n"), io->fname, io->linenum);
        return 1;
    }
    if (g != Got::kOk) {
        fprintf(stderr, _("%s(%d): cannot read %s\n"), io->fname, io->linenum, what);
        return 1;
    }
    return store_policy(io, p.get());
}

// The dispatcher of the versions with a record type word.
int process_typed_record(load_io *io, int (*policy)(load_io *))
{
    std::string word;
    int r = read_record_word(io, word);
    if (r != 0)
        return r;
    if (word == "princ")
        process_k5beta7_princ(io);
    else if (word == "policy")
        policy(io);
    else {
        fprintf(stderr, _("unknown record type \"%s\" on line %d\n"), word.c_str(), io->linenum);
        return 1;
    }
    return 0;
}

riv5_error_code db_put_principal(riv5_context ctx, riv5_db_entry *e)
{
    return riv5_db_put_principal(ctx, e);
}

riv5_error_code db_get_principal(riv5_context ctx, riv5_const_principal p, riv5_db_entry **e)
{
    return riv5_db_get_principal(ctx, p, 0, e);
}

}  // namespace

const load_store db_load_store = {db_put_principal, db_get_principal, riv5_db_create_policy,
                                  riv5_db_put_policy};

int read_record_word(load_io *io, std::string &word)
{
    DumpIn::Scan s = io->in->word(word, 99);
    if (s == DumpIn::kEnd)
        return -1;
    return s == DumpIn::kGot ? 0 : 1;
}

int process_policy_6(load_io *io) { return process_policy_n(io, 6); }

int process_k5beta_record(load_io *io) { return process_k5beta_princ(io); }

int process_k5beta6_record(load_io *io) { return process_k5beta7_princ(io); }

int process_k5beta7_record(load_io *io) { return process_typed_record(io, process_policy_6); }

int process_r1_8_record(load_io *io) { return process_typed_record(io, process_policy_9); }

int process_r1_11_record(load_io *io) { return process_typed_record(io, process_policy_7); }

int restore_dump(load_io *io, const dump_format *fmt)
{
    io->linenum = 1;
    int r;
    while ((r = fmt->load_record(io)) == 0)
        ;
    if (r == -1)
        return 0;
    fprintf(stderr, _("%s: error processing line %d of %s\n"), io->programname, io->linenum,
            io->fname);
    return 1;
}

int parse_iprop_header(const char *programname, const char *line, const dump_format **fmt,
                       uint32_t *serial, uint32_t *sec, uint32_t *usec)
{
    FILE *f = fmemopen(const_cast<char *>(line), strlen(line), "r");
    if (f == nullptr)
        return 0;
    struct Close {
        FILE *f;
        ~Close() { fclose(f); }
    } close_f{f};
    DumpIn in(f);
    std::string word;
    if (in.word(word, 127) != DumpIn::kGot)
        return 0;
    uint32_t u[4];
    int items = 1;
    for (int i = 0; i < 4; i++) {
        int64_t v = 0;
        if (in.number(v) != DumpIn::kGot)
            break;
        u[i] = static_cast<uint32_t>(v);
        items++;
    }
    const uint32_t *pos;
    if (word == "ipropx") {
        if (items != 5)
            return 0;
        if (u[0] == 0) {
            *fmt = &iprop_version;
        } else if (u[0] == 1) {
            *fmt = &ipropx_1_version;
        } else {
            fprintf(stderr, _("%s: Unknown iprop dump version %d\n"), programname,
                    static_cast<int>(u[0]));
            return 0;
        }
        pos = u + 1;
    } else if (word == "iprop") {
        if (items != 4)
            return 0;
        *fmt = &iprop_version;
        pos = u;
    } else {
        fprintf(stderr, _("Invalid iprop header\n"));
        return 0;
    }
    *serial = pos[0];
    *sec = pos[1];
    *usec = pos[2];
    return 1;
}
