// Enctype lists: the configuration list syntax, the library DEFAULT list and the context's
// permitted, ticket and TGS lists.
#include <algorithm>
#include <vector>

#include "core_int.h"
#include "names.h"

using namespace riv5core;


namespace {

// Turns a configuration string into a zero-terminated enctype array, and hands out copies of the
// lists held in the context. Parsing goes word by word: word_members expands a word into enctypes,
// the parser adds them to or removes them from an ordered list, and a last pass drops those the
// cryptography library lacks or, unless the context allows them, calls weak. Results leave through
// copy_list, so the caller owns each array and releases it with riv5_free_enctypes.
const riv5_enctype kDefault[] = {18, 17, 20, 19, 26, 25};

struct Family {
    const char *name;
    std::vector<riv5_enctype> members;
};

const Family kFamilies[] = {
    {"aes", {18, 17, 20, 19}}, {"aes-sha1", {18, 17}}, {"aes-sha2", {20, 19}},
    {"camellia", {26, 25}},    {"des3", {16}},         {"rc4", {23}},
    {"des", {3, 2, 1}},
};

bool word_sep(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r'; }

// The enctypes a word names, or false when it names none.
bool word_members(std::string_view w, const riv5_enctype *defaults, std::vector<riv5_enctype> *out)
{
    // The parser passes the same vector for each word, so members of the previous word must be
    // cleared first.
    out->clear();
    // The word is a view into a longer string with no terminator of its own, so its length is
    // checked first and bounds the comparison.
    if (w.size() == 7 && strncasecmp(w.data(), "DEFAULT", 7) == 0) {
        // A caller's own defaults must end in 0. If that array is empty, the word is still valid
        // but contributes nothing.
        if (defaults == nullptr)
            out->assign(std::begin(kDefault), std::end(kDefault));
        else
            for (const riv5_enctype *e = defaults; *e != 0; e++)
                out->push_back(*e);
        return true;
    }
    for (const Family &f : kFamilies)
        if (strlen(f.name) == w.size() && strncasecmp(f.name, w.data(), w.size()) == 0) {
            *out = f.members;
            return true;
        }
    if (const EnctypeName *n = find_enctype_name(w)) {
        out->push_back(n->number);
        return true;
    }
    // A lone "+" or "-" leaves an empty word, for which all_of would be true and stol would throw.
    // The limit of nine digits keeps the value at 999999999 or less, which fits in 32 bits.
    if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        w.size() <= 9) {
        out->push_back(static_cast<riv5_enctype>(std::stol(std::string(w))));
        return true;
    }
    return false;
}

riv5_error_code copy_list(const riv5_enctype *in, riv5_enctype **out)
{
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    // A null input counts as an empty list: the caller gets an allocated array holding just the
    // terminator, not null.
    size_t n = 0;
    if (in != nullptr)
        while (in[n] != 0)
            n++;
    // The extra slot is zeroed by calloc and serves as the terminator.
    auto *list = static_cast<riv5_enctype *>(calloc(n + 1, sizeof(riv5_enctype)));
    if (list == nullptr)
        return ENOMEM;
    for (size_t i = 0; i < n; i++)
        list[i] = in[i];
    *out = list;
    return 0;
}

}  // namespace

namespace riv5core {

// The cryptography library answers which enctypes it implements (arcfour only when its
// legacy algorithms could be loaded) and which are weak.
bool enctype_implemented(riv5_enctype e) { return riv5_c_valid_enctype(e) != 0; }

bool enctype_weak(riv5_enctype e) { return riv5_c_weak_enctype(e) != 0; }

}  // namespace riv5core

extern "C" {

riv5_error_code riv5int_parse_enctype_list(riv5_context ctx, const char *profkey, const char *value,
                                           const riv5_enctype *defaults, riv5_enctype **out)
{
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    return guard([&]() -> riv5_error_code {
        std::vector<riv5_enctype> list;
        std::vector<riv5_enctype> members;
        std::string_view s(value != nullptr ? value : "");
        size_t pos = 0;
        while (pos < s.size()) {
            while (pos < s.size() && word_sep(s[pos]))
                pos++;
            size_t end = pos;
            while (end < s.size() && !word_sep(s[end]))
                end++;
            std::string_view w = s.substr(pos, end - pos);
            pos = end;
            if (w.empty())
                continue;
            bool remove = false;
            if (w[0] == '+' || w[0] == '-') {
                remove = w[0] == '-';
                w.remove_prefix(1);
            }
            if (!word_members(w, defaults, &members))
                continue;  // unknown words are skipped
            // An enctype keeps the position of its first mention. "aes-sha2 aes" gives 20, 19, 18,
            // 17, since the second word adds just what is new; "DEFAULT -camellia rc4" with no
            // caller defaults gives 18, 17, 20, 19, 23 before filtering.
            for (riv5_enctype e : members) {
                auto it = std::find(list.begin(), list.end(), e);
                if (remove) {
                    if (it != list.end())
                        list.erase(it);
                } else if (it == list.end()) {
                    list.push_back(e);
                }
            }
        }
        // The context may be null here, in which case weak enctypes are dropped.
        bool weak_ok = ctx != nullptr && ctx->allow_weak_crypto;
        std::vector<riv5_enctype> result;
        for (riv5_enctype e : list)
            if (enctype_implemented(e) && (weak_ok || !enctype_weak(e)))
                result.push_back(e);
        // copy_list counts up to the first 0, so the vector must carry its own terminator.
        result.push_back(0);
        return copy_list(result.data(), out);
    });
}

riv5_boolean riv5_is_permitted_enctype(riv5_context ctx, riv5_enctype e)
{
    // Since 0 ends the list, it can't be a permitted value. A context without a permitted list
    // permits nothing.
    if (ctx == nullptr || ctx->permitted_enctypes == nullptr || e == 0)
        return FALSE;
    for (const riv5_enctype *p = ctx->permitted_enctypes; *p != 0; p++)
        if (*p == e)
            return TRUE;
    return FALSE;
}

riv5_error_code riv5_get_permitted_enctypes(riv5_context ctx, riv5_enctype **list)
{
    if (ctx == nullptr)
        return EINVAL;
    return copy_list(ctx->permitted_enctypes, list);
}

riv5_error_code riv5int_get_default_tkt_enctypes(riv5_context ctx, riv5_enctype **list)
{
    if (ctx == nullptr)
        return EINVAL;
    return copy_list(ctx->tkt_enctypes, list);
}

riv5_error_code riv5int_get_default_tgs_enctypes(riv5_context ctx, riv5_enctype **list)
{
    if (ctx == nullptr)
        return EINVAL;
    return copy_list(ctx->tgs_enctypes, list);
}

void riv5_free_enctypes(riv5_context, riv5_enctype *list) { free(list); }

}  // extern "C"
