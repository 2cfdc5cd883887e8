// Realm paths ([capaths] or hierarchical) and the check of transited-realm encodings
// (DOMAIN-X500-COMPRESS).
#include <algorithm>
#include <string>
#include <vector>

#include "core_int.h"
#include "realmpath.h"

using namespace riv5core;

namespace {

// Limits for decode_transited: the longest name in bytes, checked before and after expansion, and
// the most names, checked for the fields and again for the decoded result.
constexpr size_t kMaxTransitedName = 1023;
constexpr size_t kMaxTransitedNames = 256;

// Splits at each sep and keeps empty labels: "A.B" gives "A" and "B", "A." gives "A" and an empty
// label, and an empty string gives one empty label. The result therefore has at least one element.
std::vector<std::string> labels(const std::string &r, char sep)
{
    std::vector<std::string> v;
    size_t pos = 0;
    for (;;) {
        size_t d = r.find(sep, pos);
        v.push_back(r.substr(pos, d == std::string::npos ? std::string::npos : d - pos));
        if (d == std::string::npos)
            break;
        pos = d + 1;
    }
    return v;
}

// Rebuilds a name from label number from onwards, which yields an ancestor realm: the labels of
// "A.B.COM" from 1 give "B.COM".
std::string join(const std::vector<std::string> &l, size_t from, char sep)
{
    std::string s;
    for (size_t i = from; i < l.size(); i++) {
        if (i > from)
            s += sep;
        s += l[i];
    }
    return s;
}

}  // namespace

namespace riv5core {

// Climbs from c to the nearest common ancestor, then descends to s. From "A.B.COM" to "C.B.COM"
// two trailing labels match, so k = 2 and the path is "A.B.COM", "B.COM", "C.B.COM".
std::vector<std::string> hierarchical_path(const std::string &c, const std::string &s, char sep)
{
    if (c == s)
        return {c};
    std::vector<std::string> lc = labels(c, sep), ls = labels(s, sep);
    size_t k = 0;
    // Counts equal labels from the right end, with k bounded by the shorter name.
    while (k < lc.size() && k < ls.size() && lc[lc.size() - 1 - k] == ls[ls.size() - 1 - k])
        k++;
    std::vector<std::string> path{c};
    // Without a common suffix there is no ancestor to pass through, so the path is direct.
    if (k == 0) {
        path.push_back(s);
        return path;
    }
    // Drops one leading label at a time until just the k shared labels are left. If c is itself
    // the ancestor, the loop doesn't run and c isn't listed twice.
    for (size_t j = 1; j + k <= lc.size(); j++)
        path.push_back(join(lc, j, sep));
    // Adds labels back on the server side, from just below the ancestor down to all of s. If s is
    // the ancestor, the climb has already added it and nothing runs here. The decrement inside the
    // test lets the unsigned index reach 0.
    for (size_t j = ls.size() - k; j-- > 0;)
        path.push_back(join(ls, j, sep));
    return path;
}

// The configured values are the intermediate realms, in the order the profile returns them. Any
// failed lookup falls back to the hierarchical rule with "." as separator.
std::vector<std::string> realm_path(riv5_context ctx, const std::string &c, const std::string &s)
{
    if (ctx != nullptr && ctx->profile != nullptr) {
        const char *names[] = {"capaths", c.c_str(), s.c_str(), nullptr};
        char **values = nullptr;
        if (profile_get_values(ctx->profile, names, &values) == 0) {
            std::vector<std::string> path{c};
            // A "." value names no intermediate realm, so an entry holding just "." produces the
            // direct path from c to s.
            for (char **v = values; *v != nullptr; v++)
                if (strcmp(*v, ".") != 0)
                    path.emplace_back(*v);
            profile_free_list(values);
            // The server may be listed as the last value, and it must not appear twice.
            if (path.back() != s)
                path.push_back(s);
            return path;
        }
    }
    return hierarchical_path(c, s, '.');
}

}  // namespace riv5core

extern "C" {

// Turns the realm path into a null-terminated list of ticket-granting principals, which
// riv5_free_realm_tree releases. On failure *tgs stays null.
riv5_error_code riv5_walk_realm_tree(riv5_context ctx, const riv5_data *client,
                                     const riv5_data *server, riv5_principal **tgs, int sep)
{
    if (client == nullptr || server == nullptr || tgs == nullptr)
        return EINVAL;
    *tgs = nullptr;
    if (sep != '.')
        return EINVAL;
    return guard([&]() -> riv5_error_code {
        std::vector<std::string> path = realm_path(ctx, std::string(view(*client)), std::string(view(*server)));
        // The extra zeroed slot ends the list. As unfilled slots are null too, a list abandoned
        // halfway can go to riv5_free_realm_tree.
        auto *list = static_cast<riv5_principal *>(calloc(path.size() + 1, sizeof(riv5_principal)));
        if (list == nullptr)
            return ENOMEM;
        for (size_t i = 0; i < path.size(); i++) {
            // Each principal names realm i and belongs to the realm before it. For the path A, B
            // the list is A's own principal in A, then B's in A.
            const std::string &issuer = i == 0 ? path[0] : path[i - 1];
            std::string_view comps[2] = {RIV5_TGS_NAME, path[i]};
            riv5_error_code ret = make_principal(issuer, comps, 2, RIV5_NT_SRV_INST, &list[i]);
            if (ret != 0) {
                riv5_free_realm_tree(ctx, list);
                return ret;
            }
        }
        *tgs = list;
        return 0;
    });
}

void riv5_free_realm_tree(riv5_context ctx, riv5_principal *list)
{
    if (list == nullptr)
        return;
    for (riv5_principal *p = list; *p != nullptr; p++)
        riv5_free_principal(ctx, *p);
    free(list);
}

// Accepts the list when each decoded realm lies somewhere on the path from client to server. Order
// and repetition are not examined.
riv5_error_code riv5_check_transited_list(riv5_context ctx, const riv5_data *trans,
                                          const riv5_data *client_realm,
                                          const riv5_data *server_realm)
{
    if (trans == nullptr || client_realm == nullptr || server_realm == nullptr)
        return EINVAL;
    // An empty encoding means no realm was crossed. The decoder would instead treat it as one null
    // field and fill in the whole path.
    if (trans->length == 0)
        return 0;
    return guard([&]() -> riv5_error_code {
        std::string c(view(*client_realm)), s(view(*server_realm));
        std::vector<std::string> realms;
        riv5_error_code ret = decode_transited(view(*trans), c, s, &realms);
        if (ret != 0)
            return ret;
        std::vector<std::string> path = realm_path(ctx, c, s);
        for (const std::string &r : realms)
            if (std::find(path.begin(), path.end(), r) == path.end())
                return RIV5KRB_AP_ERR_ILL_CR_TKT;
        return 0;
    });
}

}  // extern "C"

namespace riv5core {

// Works in three passes: split into fields, expand abbreviated names against the previous one,
// then replace null fields with hierarchical realms. Filling comes last because a null field needs
// the full names on both sides.
riv5_error_code decode_transited(std::string_view contents, const std::string &client,
                                 const std::string &server, std::vector<std::string> *out)
{
    // Split at unescaped commas; a backslash makes the next character literal.
    struct Field {
        std::string text;
        bool leading_blank = false;
        bool trailing_dot = false;  // unescaped "."
        bool leading_slash = false;
    };
    std::vector<Field> fields(1);
    bool at_start = true;
    for (size_t i = 0; i < contents.size(); i++) {
        char ch = contents[i];
        Field &f = fields.back();
        if (ch == ',') {
            // Tested before the field is added, so the list never exceeds kMaxTransitedNames.
            if (fields.size() >= kMaxTransitedNames)
                return RIV5_TRANS_BADFORMAT;
            fields.emplace_back();
            at_start = true;
            continue;
        }
        bool escaped = false;
        if (ch == '\\') {
            // A backslash as the last byte has nothing to make literal.
            if (i + 1 >= contents.size())
                return RIV5_TRANS_BADFORMAT;
            ch = contents[++i];
            escaped = true;
        }
        // An unescaped leading blank marks the name as complete, so no prefix or suffix is joined
        // to it. The blank itself is dropped; a second one would be kept as text.
        if (at_start && !escaped && ch == ' ') {
            f.leading_blank = true;
            at_start = false;
            continue;
        }
        if (at_start && !escaped && ch == '/')
            f.leading_slash = true;
        at_start = false;
        f.text += ch;
        // Overwritten at each character, so in the end it describes the last one only. An escaped
        // final dot is part of the name and asks for no expansion.
        f.trailing_dot = !escaped && ch == '.';
        if (f.text.size() > kMaxTransitedName)
            return RIV5_TRANS_BADFORMAT;
    }

    // Expand the compressed names; null fields are filled in afterwards.
    std::vector<std::string> expanded(fields.size());
    std::vector<bool> null_field(fields.size(), false);
    std::string prev;
    bool have_prev = false;
    for (size_t i = 0; i < fields.size(); i++) {
        const Field &f = fields[i];
        // A field holding only a blank is not null: it stands for an empty name.
        if (f.text.empty() && !f.leading_blank) {
            null_field[i] = true;
            continue;
        }
        std::string name;
        // The order of the tests decides mixed cases: a leading blank rules out both kinds of
        // joining, and a trailing dot wins over a leading slash.
        if (f.leading_blank) {
            name = f.text;
        } else if (f.trailing_dot) {
            if (!have_prev)
                return RIV5_TRANS_BADFORMAT;
            // The text keeps its dot, so "COM,B.,A." expands to "COM", then "B." + "COM" =
            // "B.COM", then "A." + "B.COM" = "A.B.COM".
            name = f.text + prev;
        } else if (f.leading_slash) {
            // Slash names grow to the right: "/COM,/ACME" gives "/COM" and "/COM/ACME". If the
            // previous name doesn't begin with a slash, the field stands as written.
            name = (have_prev && !prev.empty() && prev[0] == '/') ? prev + f.text : f.text;
        } else {
            name = f.text;
        }
        // Joining can push a name past the limit even though each field was within it.
        if (name.size() > kMaxTransitedName)
            return RIV5_TRANS_BADFORMAT;
        expanded[i] = name;
        // The expanded form becomes the base for the next field. Null fields leave it unchanged.
        prev = name;
        have_prev = true;
    }

    out->clear();
    for (size_t i = 0; i < fields.size(); i++) {
        if (!null_field[i]) {
            out->push_back(expanded[i]);
            continue;
        }
        // The realms strictly between the neighbours on the hierarchical path.
        std::string left = client, right = server;
        // Looks left for the nearest named field; the client realm stands in when there is none.
        // The loop after it does the same to the right with the server realm.
        for (size_t j = i; j-- > 0;)
            if (!null_field[j]) {
                left = expanded[j];
                break;
            }
        for (size_t j = i + 1; j < fields.size(); j++)
            if (!null_field[j]) {
                right = expanded[j];
                break;
            }
        std::vector<std::string> between = hierarchical_path(left, right, '.');
        // Both end points are skipped. Between "A.B.COM" and "C.COM" the path is "A.B.COM",
        // "B.COM", "COM", "C.COM", so "B.COM" and "COM" are added. Writing k + 1 avoids unsigned
        // wraparound.
        for (size_t k = 1; k + 1 < between.size(); k++)
            out->push_back(between[k]);
        // Checked after each filled field, so many null fields can't build up a huge list before
        // the final test.
        if (out->size() > kMaxTransitedNames)
            return RIV5_TRANS_BADFORMAT;
    }
    if (out->size() > kMaxTransitedNames)
        return RIV5_TRANS_BADFORMAT;
    return 0;
}

}  // namespace riv5core
