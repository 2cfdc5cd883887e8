// Which cached credentials match a template, and which of them is best.
#include "cc_match.hpp"

#include <riv5/core.h>

#include "cc_convert.hpp"

namespace riv5cc {

// Decides which cached credentials satisfy a template and picks one of them. The constructor
// copies the template, notes whether it names a client and a server and, under
// RIV5_TC_SUPPORTED_KTYPES, collects the context's permitted enctypes in list order. matches()
// then rejects on the first test that fails, and best() walks the credentials in order, using
// rank() to choose among those that pass.
Matcher::Matcher(riv5_context ctx, riv5_flags which, const riv5_creds &tmpl)
    : which_(which), has_client_(tmpl.client != nullptr), has_server_(tmpl.server != nullptr) {
    cred_from_c(tmpl, m_);
    if (which_ & RIV5_TC_SUPPORTED_KTYPES) {
        riv5_enctype *list = nullptr;
        // Without a context, or when the call fails, ktypes_ stays empty: rank() then returns 0,
        // which equals its size, and matches() rejects every credential.
        if (ctx != nullptr && riv5int_get_default_tgs_enctypes(ctx, &list) == 0 && list != nullptr) {
            for (riv5_enctype *e = list; *e != 0; e++)
                if (riv5_is_permitted_enctype(ctx, *e))
                    ktypes_.push_back(*e);
            riv5_free_enctypes(ctx, list);
        }
    }
}

// Lower is better; an enctype that is not in the list gets the list's size, which matches() treats
// as unsupported. With ktypes_ {18, 17}, 17 ranks 1 and 23 ranks 2.
size_t Matcher::rank(int32_t enctype) const {
    for (size_t i = 0; i < ktypes_.size(); i++)
        if (ktypes_[i] == enctype)
            return i;
    return ktypes_.size();
}

bool Matcher::matches(const Cred &c) const {
    if (has_client_ && !(c.client == m_.client))
        return false;
    if (has_server_) {
        if (which_ & RIV5_TC_MATCH_SRV_NAMEONLY) {
            if (c.server.comps != m_.server.comps)
                return false;
        } else if (!(c.server == m_.server)) {
            return false;
        }
    }
    // Without this, a template that names no server could pick up a configuration entry.
    if (is_config_princ(c.server) && !(has_server_ && is_config_princ(m_.server)))
        return false;
    if ((which_ & RIV5_TC_MATCH_IS_SKEY) && c.is_skey != m_.is_skey)
        return false;
    // A subset test: wanted flags 0x6 accept 0x7 but not 0x5.
    if ((which_ & RIV5_TC_MATCH_FLAGS) && (c.flags & m_.flags) != m_.flags)
        return false;
    if ((which_ & RIV5_TC_MATCH_FLAGS_EXACT) && c.flags != m_.flags)
        return false;
    if (which_ & RIV5_TC_MATCH_TIMES) {
        // Zero in the template means no demand on that time.
        if (m_.endtime != 0 && c.endtime < m_.endtime)
            return false;
        if (m_.renew_till != 0 && c.renew_till < m_.renew_till)
            return false;
    }
    if ((which_ & RIV5_TC_MATCH_TIMES_EXACT) &&
        (c.authtime != m_.authtime || c.starttime != m_.starttime || c.endtime != m_.endtime ||
         c.renew_till != m_.renew_till))
        return false;
    if ((which_ & RIV5_TC_MATCH_AUTHDATA) && c.authdata != m_.authdata)
        return false;
    if ((which_ & RIV5_TC_MATCH_2ND_TKT) && !(c.second_ticket == m_.second_ticket))
        return false;
    if ((which_ & RIV5_TC_MATCH_KTYPE) && c.enctype != m_.enctype)
        return false;
    if ((which_ & RIV5_TC_SUPPORTED_KTYPES) && rank(c.enctype) == ktypes_.size())
        return false;
    return true;
}

const Cred *Matcher::best(const std::vector<Cred> &creds) const {
    const Cred *found = nullptr;
    size_t found_rank = 0;
    for (const auto &c : creds) {
        if (!matches(c))
            continue;
        // The result points into creds, so it is valid only while that vector is unchanged.
        if (!(which_ & RIV5_TC_SUPPORTED_KTYPES))
            return &c;
        size_t r = rank(c.enctype);
        if (found == nullptr || r < found_rank) {
            found = &c;
            found_rank = r;
        }
    }
    return found;
}

}  // namespace riv5cc
