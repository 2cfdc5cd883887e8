// The transited field of cross-realm tickets (DOMAIN-X500-COMPRESS): adding the realm that
// issued the presented ticket, with names compressed against their neighbours, and the checks
// of a transited path.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <riv5/riv5_err.h>
#include <riv5/riv5pl_err.h>

#include "kdc_tgs.h"

namespace {

// Longest working name, in characters.
constexpr size_t MAX_REALM_LN = 499;

// One field of the old contents, with backslashes dropped.
std::string read_field(const std::string &text, size_t &pos, bool &separated)
{
    std::string out;
    // Tells the caller whether the field ended at a comma or at the end of the text, which the
    // field alone cannot show.
    separated = false;
    while (pos < text.size()) {
        char c = text[pos++];
        if (c == ',') {
            separated = true;
            break;
        }
        if (c == '\\') {
            if (pos >= text.size())
                break;
            c = text[pos++];
        }
        out.push_back(c);
    }
    return out;
}

// x compressed relative to y, given p = subrealm(y, x) != 0.
std::string compress(const std::string &x, int p)
{
    if (p > 0)
        return x.substr(0, size_t(p));
    return x.substr(x.size() - size_t(-p));
}

// Undoes the compression of one field, where prev is the preceding name in full. With prev "/X/Y",
// "/Z" becomes "/X/Y/Z"; with prev "B.C", "A." becomes "A.B.C". A leading space marks a name that
// stands alone, so it is tested first.
std::string expand(const std::string &current, const std::string &prev)
{
    if (!current.empty() && current[0] == ' ')
        return current.substr(1);
    if (!current.empty() && current[0] == '/' && !prev.empty() && prev[0] == '/')
        return prev + current;
    if (!current.empty() && current.back() == '.')
        return current + prev;
    return current;
}

bool is_compressed(const std::string &name)
{
    return (!name.empty() && name.back() == '.') || (!name.empty() && name[0] == '/');
}

riv5_error_code add_to_transited_text(const std::string &trans, const std::string &realm,
                                      bool added, std::string &out)
{
    // The 3 extra bytes cover a comma, a leading space and the terminator that come with adding
    // the realm.
    const size_t bufsize = std::min<size_t>(realm.size() + trans.size() + 3, MAX_REALM_LN + 1);
    // The fields of the old contents, empty ones included.
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < trans.size()) {
        bool separated = false;
        fields.push_back(read_field(trans, pos, separated));
        if (fields.back().size() > MAX_REALM_LN)
            return RIV5KRB_AP_ERR_ILL_CR_TKT;
        // A comma at the very end leaves one more empty field that the loop would not read: "A,"
        // gives "A" and "".
        if (pos == trans.size() && separated)
            fields.emplace_back();
    }

    out.clear();
    size_t written = 0;
    // Counts pieces, not characters, to decide on the comma, so an empty first field still gets
    // its separator: "" then "X" gives ",X". The final 1 in need is room for the terminator.
    auto append = [&](const std::string &piece) -> bool {
        const size_t need = out.size() + (written != 0 ? 1 : 0) + piece.size() + 1;
        if (need > bufsize)
            return false;
        if (written != 0)
            out.push_back(',');
        out += piece;
        written++;
        return true;
    };

    std::string prev;
    for (size_t i = 0; i < fields.size(); i++) {
        std::string current = fields[i];
        if (current.empty()) {
            // A null subfield is copied through as it stands.
            if (!append(current))
                return RIV5KRB_AP_ERR_ILL_CR_TKT;
            continue;
        }
        const std::string exp = expand(current, prev);
        if (exp.size() > MAX_REALM_LN)
            return RIV5KRB_AP_ERR_ILL_CR_TKT;
        const std::string next = i + 1 < fields.size() ? fields[i + 1] : std::string();
        if (exp == realm)
            added = true;
        int p;
        // The realm lies below this name, so it goes right after it: "B.C" with realm "A.B.C"
        // gives p = 2 and "B.C,A.". A compressed next field is expanded against this name, so
        // inserting the realm between them would change what that field means.
        if (!added && !is_compressed(next) &&
            (p = subrealm(exp.c_str(), realm.c_str())) != 0) {
            added = true;
            current += ",";
            current += compress(realm, p);
        } else if (!added && (p = subrealm(realm.c_str(), exp.c_str())) != 0) {
            added = true;
            // The realm lies above this name, so it goes in front: "A.B.C" with realm "B.C" and no
            // previous name becomes "B.C,A.". The realm is itself shortened against the previous
            // name if it can be. Otherwise an X.500 realm gets a leading space, without which it
            // would be read as a continuation of that name.
            const int q = subrealm(prev.c_str(), realm.c_str());
            if (q != 0)
                current = compress(realm, q);
            else if (realm[0] == '/' && !prev.empty())
                current = " " + realm;
            else
                current = realm;
            current += ",";
            current += compress(exp, p);
        }
        if (current.size() > MAX_REALM_LN)
            return RIV5KRB_AP_ERR_ILL_CR_TKT;
        if (!append(current))
            return RIV5KRB_AP_ERR_ILL_CR_TKT;
        // The full name is kept, not the written one, because the next field may be compressed
        // against it.
        prev = exp;
    }

    // No neighbour took the realm, so it goes at the end uncompressed, with the leading space if
    // an X.500 name follows other text.
    if (!added) {
        std::string piece = (realm[0] == '/' && !out.empty()) ? " " + realm : realm;
        if (!append(piece))
            return RIV5KRB_AP_ERR_ILL_CR_TKT;
    }
    return 0;
}

}  // namespace

// Makes a terminated copy that the caller must free, or returns null when memory runs out.
char *data2string(const riv5_data *d)
{
    auto *s = static_cast<char *>(std::malloc(d->length + 1));
    if (s == nullptr)
        return nullptr;
    if (d->length > 0)
        std::memcpy(s, d->data, d->length);
    s[d->length] = '\0';
    return s;
}

// Returns nonzero when r2 lies below r1, and the sign tells compress which end to keep. "B.C" and
// "A.B.C" give 2, the prefix "A."; "/X" and "/X/Y" give -2, the suffix "/Y". Equal names give 0.
int subrealm(const char *r1, const char *r2)
{
    const size_t l1 = std::strlen(r1), l2 = std::strlen(r2);
    if (l2 <= l1)
        return 0;
    if (r1[0] == '/' && r2[0] == '/') {
        // An X.500 name extends another only at a "/" boundary.
        if (std::strncmp(r1, r2, l1) == 0 && r2[l1] == '/')
            return int(l1) - int(l2);
        return 0;
    }
    if (r1[0] != '/' && r2[0] != '/') {
        // A domain name extends another only at a "." boundary.
        if (std::strcmp(r1, r2 + (l2 - l1)) == 0 && r2[l2 - l1 - 1] == '.')
            return int(l2) - int(l1);
    }
    return 0;
}

riv5_error_code add_to_transited(const riv5_data *tgt_trans, riv5_data *new_trans,
                                 riv5_const_principal tgs, riv5_const_principal client,
                                 riv5_const_principal server)
try {
    const std::string realm(tgs->realm.data != nullptr ? tgs->realm.data : "",
                            tgs->realm.length);
    const std::string trans(tgt_trans->data != nullptr ? tgt_trans->data : "",
                            tgt_trans->length);
    // The old text has already been copied into trans, so tgt_trans may share this buffer. The
    // buffer must come from malloc, and a failure after this point leaves data null.
    if (new_trans->data != nullptr) {
        std::free(new_trans->data);
        new_trans->data = nullptr;
        new_trans->length = 0;
    }
    auto same_realm = [&](riv5_const_principal p) {
        return p->realm.length == realm.size() &&
               std::memcmp(p->realm.data, realm.data(), realm.size()) == 0;
    };
    // The client's and server's own realms are not recorded as transited. Starting with added set
    // still rewrites the old contents but inserts nothing.
    const bool added = same_realm(client) || same_realm(server);
    std::string out;
    riv5_error_code ret = add_to_transited_text(trans, realm, added, out);
    if (ret != 0)
        return ret;
    auto *buf = static_cast<char *>(std::malloc(out.size() + 1));
    if (buf == nullptr)
        return ENOMEM;
    // The terminator is copied too, but length leaves it out.
    std::memcpy(buf, out.c_str(), out.size() + 1);
    new_trans->data = buf;
    new_trans->length = static_cast<unsigned int>(out.size());
    return 0;
} catch (const std::bad_alloc &) {
    return ENOMEM;
}

riv5_error_code kdc_check_transited_list(realm_data *realm, const riv5_data *trans,
                                         const riv5_data *realm1, const riv5_data *realm2)
{
    riv5_context ctx = realm->realm_context;
    riv5_error_code ret = riv5_check_transited_list(ctx, trans, realm1, realm2);
    if (ret != 0)
        return ret;
    // Both checks must accept the path. The database can only add a refusal, and one that does not
    // support the call leaves the first result standing.
    ret = riv5_db_check_transited_realms(ctx, trans, realm1, realm2);
    return ret == RIV5_PLUGIN_OP_NOTSUPP ? 0 : ret;
}

riv5_error_code validate_transit_path(riv5_context ctx, riv5_const_principal cprinc,
                                      riv5_db_entry *server, riv5_db_entry *krbtgt)
{
    if (server->attributes & KDC_ATTR_NON_TRANSITIVE)
        return RIV5KDC_ERR_PATH_NOT_ACCEPTED;
    // A non-transitive krbtgt entry is accepted only when it is itself the requested server and
    // the client is in that server's realm.
    if (krbtgt->attributes & KDC_ATTR_NON_TRANSITIVE) {
        if (!riv5_principal_compare(ctx, server->princ, krbtgt->princ) ||
            !riv5_realm_compare(ctx, server->princ, cprinc))
            return RIV5KDC_ERR_PATH_NOT_ACCEPTED;
    }
    return 0;
}
