/*
 * Translates signed attribute words into flag bits through one table. apply_attribute_words splits
 * the list and strips each sign, attribute_word looks the word up, and the resulting set and clear
 * masks are folded into *flags from left to right. A later word therefore overrides an earlier one
 * on the same bit.
 */
#include "attrs.h"

#include <cstring>

namespace kadm5 {

namespace {

struct Word {
    const char *name;
    riv5_flags bit;
    bool inverted;
};

const Word kWords[] = {
    {"allow_postdated", 0x1, true},
    {"allow_forwardable", 0x2, true},
    {"allow_tgs_req", 0x4, true},
    {"allow_renewable", 0x8, true},
    {"allow_proxiable", 0x10, true},
    {"allow_dup_skey", 0x20, true},
    {"allow_tix", 0x40, true},
    {"requires_preauth", 0x80, false},
    {"requires_hwauth", 0x100, false},
    {"needchange", 0x200, false},
    {"allow_svr", 0x1000, true},
    {"password_changing_service", 0x2000, false},
    {"ok_as_delegate", 0x100000, false},
    {"ok_to_auth_as_delegate", 0x200000, false},
    {"no_auth_data_required", 0x400000, false},
};

}  // namespace

bool attribute_word(const std::string &word, bool plus, riv5_flags *set, riv5_flags *clear) {
    for (const Word &w : kWords) {
        if (word != w.name) continue;
        // For an inverted word the sign is flipped: "+allow_tix" gives true != true, so 0x40 is
        // cleared, while "-allow_tix" sets it.
        bool turn_on = plus != w.inverted;
        *set = turn_on ? w.bit : 0;
        *clear = turn_on ? 0 : w.bit;
        return true;
    }
    return false;
}

bool apply_attribute_words(const std::string &list, riv5_flags *flags, std::string *bad) {
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && strchr(" \t,", list[i]) != nullptr) i++;
        size_t j = i;
        while (j < list.size() && strchr(" \t,", list[j]) == nullptr) j++;
        if (j == i) break;
        std::string tok = list.substr(i, j - i);
        i = j;
        bool plus = true;
        if (tok[0] == '+' || tok[0] == '-') {
            plus = tok[0] == '+';
            tok.erase(0, 1);
        }
        riv5_flags set = 0, clear = 0;
        if (!attribute_word(tok, plus, &set, &clear)) {
            // The word is reported without its sign. Words before it have already changed *flags.
            if (bad != nullptr) *bad = tok;
            return false;
        }
        *flags = (*flags | set) & ~clear;
    }
    return true;
}

}  // namespace kadm5
