// Attribute values of the schema: decimal integers, GeneralizedTime, and the binary values of
// key data, tagged data and the entry's extra data. Values read from the directory are
// untrusted: they are read only through the bounded cursor below.
#include <time.h>

#include <algorithm>

#include "ldap_int.h"
#include "riv5int/tldata.h"

namespace kdbldap {

namespace {

// Bounded big-endian reader: every read checks what remains.
class Cursor {
public:
    explicit Cursor(std::span<const uint8_t> s) : s_(s) {}
    bool be16(uint16_t &v)
    {
        if (s_.size() < 2)
            return false;
        v = static_cast<uint16_t>((s_[0] << 8) | s_[1]);
        s_ = s_.subspan(2);
        return true;
    }
    bool bytes(size_t n, std::span<const uint8_t> &out)
    {
        if (s_.size() < n)
            return false;
        out = s_.first(n);
        s_ = s_.subspan(n);
        return true;
    }
    bool empty() const { return s_.empty(); }
    std::span<const uint8_t> rest() const { return s_; }

private:
    std::span<const uint8_t> s_;
};

void put16(std::string &out, uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

void put_bytes(std::string &out, const void *p, size_t n)
{
    if (n > 0)
        out.append(static_cast<const char *>(p), n);
}

riv5_octet *copy_out(std::span<const uint8_t> b)
{
    if (b.empty())
        return nullptr;
    auto *p = static_cast<riv5_octet *>(malloc(b.size()));
    if (p != nullptr)
        memcpy(p, b.data(), b.size());
    return p;
}

bool digits(std::string_view s, size_t at, size_t n, int &out)
{
    out = 0;
    for (size_t i = at; i < at + n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::string int_value(int32_t v)
{
    return std::to_string(v);
}

bool parse_int(std::string_view s, int32_t &out)
{
    if (s.empty() || s.size() > 11)
        return false;
    size_t i = 0;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        i = 1;
        if (s.size() == 1)
            return false;
    }
    int64_t v = 0;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + (s[i] - '0');
    }
    if (neg)
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    out = static_cast<int32_t>(v);
    return true;
}

std::string time_value(uint32_t t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

bool parse_time(std::string_view s, uint32_t &out)
{
    if (s.size() != 15 || s[14] != 'Z')
        return false;
    int y, mo, d, h, mi, se;
    if (!digits(s, 0, 4, y) || !digits(s, 4, 2, mo) || !digits(s, 6, 2, d) ||
        !digits(s, 8, 2, h) || !digits(s, 10, 2, mi) || !digits(s, 12, 2, se))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
        return false;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    time_t t = timegm(&tm);
    if (t < 0 || t > static_cast<time_t>(UINT32_MAX))
        return false;
    out = static_cast<uint32_t>(t);
    return true;
}

std::string key_data_value(uint16_t position, const riv5_key_data &k)
{
    std::string out;
    put16(out, position);
    put16(out, static_cast<uint16_t>(k.key_data_ver));
    put16(out, k.key_data_kvno);
    for (int i = 0; i < k.key_data_ver && i < 2; i++) {
        put16(out, static_cast<uint16_t>(k.key_data_type[i]));
        put16(out, k.key_data_length[i]);
        put_bytes(out, k.key_data_contents[i], k.key_data_length[i]);
    }
    return out;
}

riv5_error_code parse_key_data(std::span<const uint8_t> v, uint16_t &position, riv5_key_data &out)
{
    memset(&out, 0, sizeof out);
    Cursor c(v);
    uint16_t ver, kvno;
    if (!c.be16(position) || !c.be16(ver) || !c.be16(kvno) || ver < 1 || ver > 2)
        return RIV5_LDAP_BAD_ATTRIBUTE;
    out.key_data_ver = static_cast<riv5_int16>(ver);
    out.key_data_kvno = kvno;
    for (int i = 0; i < ver; i++) {
        uint16_t type, len;
        std::span<const uint8_t> b;
        if (!c.be16(type) || !c.be16(len) || !c.bytes(len, b)) {
            riv5_dbe_free_key_data_contents(nullptr, &out);
            return RIV5_LDAP_BAD_ATTRIBUTE;
        }
        out.key_data_type[i] = static_cast<riv5_int16>(type);
        out.key_data_length[i] = len;
        if (len > 0 && (out.key_data_contents[i] = copy_out(b)) == nullptr) {
            riv5_dbe_free_key_data_contents(nullptr, &out);
            return ENOMEM;
        }
    }
    if (!c.empty()) {
        riv5_dbe_free_key_data_contents(nullptr, &out);
        return RIV5_LDAP_BAD_ATTRIBUTE;
    }
    return 0;
}

std::string tl_data_value(uint16_t position, const riv5_tl_data &t)
{
    std::string out;
    put16(out, position);
    put16(out, static_cast<uint16_t>(t.tl_data_type));
    put_bytes(out, t.tl_data_contents, t.tl_data_length);
    return out;
}

riv5_error_code parse_tl_data(std::span<const uint8_t> v, TlValue &out)
{
    Cursor c(v);
    uint16_t type;
    if (!c.be16(out.position) || !c.be16(type) || c.rest().size() > 0xffff)
        return RIV5_LDAP_BAD_ATTRIBUTE;
    out.type = static_cast<riv5_int16>(type);
    out.contents = c.rest();
    return 0;
}

riv5_error_code read_tl_list(const std::vector<std::string> &values, riv5_tl_data **head,
                             riv5_int16 &count)
{
    std::vector<TlValue> tls;
    tls.reserve(values.size());
    for (const std::string &v : values) {
        TlValue one{};
        riv5_error_code code = parse_tl_data(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(v.data()), v.size()), one);
        if (code != 0)
            return code;
        tls.push_back(one);
    }
    std::stable_sort(tls.begin(), tls.end(),
                     [](const TlValue &a, const TlValue &b) { return a.position < b.position; });
    riv5int::TlListBuilder list(head);
    for (const TlValue &t : tls) {
        if (!list.append(t.type, t.contents.data(), t.contents.size()))
            return ENOMEM;
        count++;
    }
    return 0;
}

std::string e_data_value(const riv5_db_entry &e)
{
    std::string out;
    put16(out, e.len);
    put16(out, e.e_length);
    put_bytes(out, e.e_data, e.e_length);
    return out;
}

riv5_error_code parse_e_data(std::span<const uint8_t> v, riv5_db_entry &e)
{
    Cursor c(v);
    uint16_t len, elen;
    std::span<const uint8_t> b;
    if (!c.be16(len) || !c.be16(elen) || !c.bytes(elen, b) || !c.empty())
        return RIV5_LDAP_BAD_ATTRIBUTE;
    e.len = len;
    e.e_length = elen;
    if (elen > 0 && (e.e_data = copy_out(b)) == nullptr)
        return ENOMEM;
    return 0;
}

// ---- Mods -----------------------------------------------------------------------------------

void Mods::add(int op, const char *type, std::vector<std::string> values)
{
    mods_.push_back(One{op, type, std::move(values)});
}

LDAPMod **Mods::get()
{
    ldm_.assign(mods_.size(), LDAPMod{});
    bvs_.assign(mods_.size(), {});
    bvptrs_.assign(mods_.size(), {});
    ptrs_.clear();
    for (size_t i = 0; i < mods_.size(); i++) {
        One &o = mods_[i];
        for (std::string &v : o.values)
            bvs_[i].push_back(berval{static_cast<ber_len_t>(v.size()), v.data()});
        for (berval &b : bvs_[i])
            bvptrs_[i].push_back(&b);
        bvptrs_[i].push_back(nullptr);
        ldm_[i].mod_op = o.op | LDAP_MOD_BVALUES;
        ldm_[i].mod_type = o.type.data();
        ldm_[i].mod_bvalues = o.values.empty() && o.op != LDAP_MOD_ADD ? nullptr
                                                                         : bvptrs_[i].data();
        ptrs_.push_back(&ldm_[i]);
    }
    ptrs_.push_back(nullptr);
    return ptrs_.data();
}

Mods::~Mods()
{
    for (One &o : mods_)
        for (std::string &v : o.values)
            riv5int_zap(v.data(), v.size());
}

// ---- reading entries -------------------------------------------------------------------------

std::vector<std::string> values_of(LDAP *ld, LDAPMessage *entry, const char *type)
{
    std::vector<std::string> out;
    berval **vals = ldap_get_values_len(ld, entry, type);
    if (vals == nullptr)
        return out;
    for (berval **v = vals; *v != nullptr; v++)
        out.emplace_back((*v)->bv_val != nullptr ? std::string((*v)->bv_val, (*v)->bv_len)
                                                 : std::string());
    ldap_value_free_len(vals);
    return out;
}

bool first_value(LDAP *ld, LDAPMessage *entry, const char *type, std::string &out)
{
    std::vector<std::string> v = values_of(ld, entry, type);
    if (v.empty())
        return false;
    out = std::move(v[0]);
    return true;
}

bool has_class(LDAP *ld, LDAPMessage *entry, const char *cls)
{
    for (const std::string &v : values_of(ld, entry, "objectClass"))
        if (strcasecmp(v.c_str(), cls) == 0)
            return true;
    return false;
}

std::string dn_of(LDAP *ld, LDAPMessage *entry)
{
    char *dn = ldap_get_dn(ld, entry);
    std::string out = dn != nullptr ? dn : "";
    if (dn != nullptr)
        ldap_memfree(dn);
    return out;
}

}  // namespace kdbldap
