// The access-control file: rules of caller pattern, rights, target pattern and restrictions.
// The first rule whose patterns match decides; a file with any syntax error loads nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <libintl.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "attrs.h"
#include "server_int.h"
#include <riv5int/barrier.h>

#define _(s) dgettext(RIV5_TEXT_DOMAIN, s)

namespace {

constexpr size_t kMaxLine = 4095;

// For a target pattern other than "*", backref runs parallel to comps, and match_target indexes
// both with the same number. Caller patterns leave backref empty.
struct Pattern {
    bool any = false;                 // the whole pattern is "*": every principal
    std::vector<std::string> comps;
    std::string realm;
    std::vector<int> backref;         // per component: 0, or N of "*N" (target patterns)
    int realm_backref = 0;
};

// One line of the file. restr is null when the line has no restrictions. The policy string sits
// behind its own pointer so that its characters stay in place when the rule is moved into or
// within a vector, as restr->policy points to them.
struct Rule {
    Pattern princ;
    bool has_target = false;
    Pattern target;
    riv5_ui_4 grant = 0;
    riv5_ui_4 deny = 0;
    std::unique_ptr<restriction_t> restr;
    std::unique_ptr<std::string> policy;  // storage of restr->policy
};

// The rules in force, in file order. Pointers handed out by kadm5int_acl_check_krb lead into this
// list, so they last only until the next successful load, syntax error or finish.
std::vector<Rule> g_rules;
// True with an empty g_rules means that every check is refused.
bool g_loaded = false;

struct SyntaxError {};

// Splits a line into fields: runs of blanks or tabs separate; a backslash escapes a blank, a
// tab or a backslash.
std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    std::string cur;
    bool in = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size() &&
            (line[i + 1] == ' ' || line[i + 1] == '\t' || line[i + 1] == '\\')) {
            cur += line[++i];
            in = true;
        } else if (c == ' ' || c == '\t') {
            if (in) out.push_back(cur);
            cur.clear();
            in = false;
        } else {
            cur += c;
            in = true;
        }
    }
    if (in) out.push_back(cur);
    return out;
}

std::string text_of(const riv5_data &d) { return std::string(d.data != nullptr ? d.data : "", d.length); }

Pattern parse_pattern(riv5_context ctx, const std::string &s) {
    Pattern p;
    if (s == "*") {
        p.any = true;
        return p;
    }
    riv5_principal pr = nullptr;
    if (riv5_parse_name(ctx, s.c_str(), &pr) != 0) throw SyntaxError();
    for (int i = 0; i < pr->length; i++) p.comps.push_back(text_of(pr->data[i]));
    p.realm = text_of(pr->realm);
    riv5_free_principal(ctx, pr);
    return p;
}

// Only the whole component "*1" to "*9" is a reference. "*" or "*12" yields 0 and is matched as a
// glob.
int backref_number(const std::string &s) {
    if (s.size() == 2 && s[0] == '*' && s[1] >= '1' && s[1] <= '9') return s[1] - '0';
    return 0;
}

// Counts components, not asterisks: "a*b*" counts once. This must agree with match_caller, which
// records one capture for each such component and then one for the realm.
int wildcard_count(const Pattern &p) {
    int n = 0;
    for (const auto &c : p.comps)
        if (c.find('*') != std::string::npos) n++;
    if (p.realm.find('*') != std::string::npos) n++;
    return n;
}

riv5_ui_4 right_of(char c) {
    switch (c) {
    case 'a': return ACL_ADD;
    case 'd': return ACL_DELETE;
    case 'm': return ACL_MODIFY;
    case 'c': return ACL_CHANGEPW;
    case 'i': return ACL_INQUIRE;
    case 'l': return ACL_LIST;
    case 's': return ACL_SETKEY;
    case 'p': return ACL_IPROP;
    default: return 0;
    }
}

// On entry *i is at the option word; it is moved on to the argument, and the loop in parse_rule
// then steps past it. An option at the end of the line is a syntax error.
riv5_deltat duration(const std::vector<std::string> &f, size_t *i) {
    if (*i + 1 >= f.size()) throw SyntaxError();
    riv5_deltat d = 0;
    if (riv5_string_to_deltat(f[++*i].c_str(), &d) != 0) throw SyntaxError();
    return d;
}

Rule parse_rule(riv5_context ctx, const std::vector<std::string> &f) {
    if (f.size() < 2) throw SyntaxError();
    Rule r;
    r.princ = parse_pattern(ctx, f[0]);
    // Lower-case letters grant and upper-case letters deny. The two sets are kept apart, so the
    // order of letters does not matter: "xD" and "Dx" both allow everything except deletion.
    for (char c : f[1]) {
        if (c == 'x' || c == '*') {
            r.grant |= ACL_ALL;
        } else if (riv5_ui_4 g = right_of(c)) {
            r.grant |= g;
        } else if (c >= 'A' && c <= 'Z' && right_of(static_cast<char>(c - 'A' + 'a')) != 0) {
            r.deny |= right_of(static_cast<char>(c - 'A' + 'a'));
        } else {
            throw SyntaxError();
        }
    }
    if (f.size() < 3) return r;
    r.has_target = true;
    r.target = parse_pattern(ctx, f[2]);
    if (!r.target.any) {
        int wild = r.princ.any ? 0 : wildcard_count(r.princ);
        for (const auto &c : r.target.comps) {
            int n = backref_number(c);
            if (n > wild) throw SyntaxError();
            r.target.backref.push_back(n);
        }
        r.target.realm_backref = backref_number(r.target.realm);
        if (r.target.realm_backref > wild) throw SyntaxError();
    }
    if (f.size() == 3) return r;
    r.restr = std::make_unique<restriction_t>();
    restriction_t &rs = *r.restr;
    memset(&rs, 0, sizeof(rs));
    for (size_t i = 3; i < f.size(); i++) {
        const std::string &w = f[i];
        if (w == "-policy") {
            if (i + 1 >= f.size()) throw SyntaxError();
            r.policy = std::make_unique<std::string>(f[++i]);
            rs.mask |= KADM5_POLICY;
            // The two policy options exclude each other, and the later one on the line wins.
            rs.mask &= ~KADM5_POLICY_CLR;
        } else if (w == "-clearpolicy") {
            rs.mask |= KADM5_POLICY_CLR;
            rs.mask &= ~KADM5_POLICY;
        } else if (w == "-expire") {
            rs.princ_lifetime = duration(f, &i);
            rs.mask |= KADM5_PRINC_EXPIRE_TIME;
        } else if (w == "-pwexpire") {
            rs.pw_lifetime = duration(f, &i);
            rs.mask |= KADM5_PW_EXPIRATION;
        } else if (w == "-maxlife") {
            rs.max_life = duration(f, &i);
            rs.mask |= KADM5_MAX_LIFE;
        } else if (w == "-maxrenewlife") {
            rs.max_renewable_life = duration(f, &i);
            rs.mask |= KADM5_MAX_RLIFE;
        } else if (w.size() > 1 && (w[0] == '+' || w[0] == '-')) {
            riv5_flags set = 0, clear = 0;
            if (!kadm5::attribute_word(w.substr(1), w[0] == '+', &set, &clear)) throw SyntaxError();
            // Each word moves its bit into one mask and out of the other, so no bit is both
            // required and forbidden, and the last word wins. "-allow_tix" puts 0x40 into
            // require_attrs, "+allow_tix" puts it into forbid_attrs.
            rs.require_attrs = (rs.require_attrs | set) & ~clear;
            rs.forbid_attrs = (rs.forbid_attrs | clear) & ~set;
            rs.mask |= KADM5_ATTRIBUTES;
        } else {
            throw SyntaxError();
        }
    }
    // Taken after the loop, since a repeated -policy replaces the string.
    if (r.policy) rs.policy = r.policy->data();
    return r;
}

// Glob where only "*" is special (any run, the empty run included).
bool glob(const std::string &pat, const std::string &s) {
    // star is the place of the last "*" seen and mark the place in s up to which it has matched.
    // On a mismatch the "*" takes one more character and matching resumes behind it. With "a*c"
    // and "abcbc", the c at index 2 is tried first, fails to end the string, and the c at index 4
    // then completes the match.
    size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < s.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pat.size() && pat[p] == s[t]) {
            p++;
            t++;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') p++;
    return p == pat.size();
}

bool match_caller(const Pattern &pat, riv5_const_principal who, std::vector<std::string> *caps) {
    if (pat.any) return true;
    if (who->length != static_cast<riv5_int32>(pat.comps.size())) return false;
    for (size_t i = 0; i < pat.comps.size(); i++) {
        std::string c = text_of(who->data[i]);
        if (!glob(pat.comps[i], c)) return false;
        if (pat.comps[i].find('*') != std::string::npos) caps->push_back(c);
    }
    std::string realm = text_of(who->realm);
    if (!glob(pat.realm, realm)) return false;
    if (pat.realm.find('*') != std::string::npos) caps->push_back(realm);
    return true;
}

bool match_target(const Pattern &pat, riv5_const_principal t, const std::vector<std::string> &caps) {
    if (pat.any) return true;
    if (t->length != static_cast<riv5_int32>(pat.comps.size())) return false;
    auto one = [&](const std::string &p, int ref, const std::string &v) {
        if (ref > 0) return static_cast<size_t>(ref) <= caps.size() && caps[ref - 1] == v;
        return glob(p, v);
    };
    for (size_t i = 0; i < pat.comps.size(); i++)
        if (!one(pat.comps[i], pat.backref[i], text_of(t->data[i]))) return false;
    return one(pat.realm, pat.realm_backref, text_of(t->realm));
}

}  // namespace

extern "C" {

riv5_error_code kadm5int_acl_init(riv5_context ctx, const char *acl_file) {
    if (acl_file == nullptr) return EINVAL;
    return riv5int::barrier<riv5_error_code>(KADM5_FAILURE, [&]() -> riv5_error_code {
        int fd = open(acl_file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        struct stat st{};
        int st_ret = fstat(fd, &st);
        int st_err = errno;
        close(fd);
        // A directory opens but yields no line: it must not pass for an empty file.
        if (st_ret != 0) return st_err;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        std::ifstream f(acl_file);
        if (!f) return EACCES;
        std::vector<Rule> rules;
        std::string line;
        int lineno = 0;
        while (std::getline(f, line)) {
            lineno++;
            try {
                if (line.size() > kMaxLine) throw SyntaxError();
                size_t k = line.find_first_not_of(" \t\r");
                if (k == std::string::npos || line[k] == '#') continue;
                if (line.back() == '\r') line.pop_back();
                rules.push_back(parse_rule(ctx, fields(line)));
            } catch (const SyntaxError &) {
                // No rule of a malformed file applies, and no earlier rule survives: every
                // check is refused until a good file is loaded.
                g_rules.clear();
                g_loaded = true;
                riv5_set_error_message(ctx, EINVAL, _("%s: syntax error at line %d"), acl_file,
                                       lineno);
                return EINVAL;
            }
        }
        if (f.bad()) return EIO;
        g_rules = std::move(rules);
        g_loaded = true;
        return 0;
    });
}

void kadm5int_acl_finish(riv5_context) {
    g_rules.clear();
    g_loaded = false;
}

// Also 1 after a syntax error, when no rule is in force, so it does not tell whether the file was
// good.
int kadm5int_acl_loaded(void) { return g_loaded ? 1 : 0; }

int kadm5int_acl_check_krb(riv5_context, riv5_const_principal caller, riv5_ui_4 right,
                           riv5_const_principal target, restriction_t **rp) {
    if (rp != nullptr) *rp = nullptr;
    if (caller == nullptr || !g_loaded) return 0;
    try {
        for (const Rule &r : g_rules) {
            std::vector<std::string> caps;
            if (!match_caller(r.princ, caller, &caps)) continue;
            // A rule with a target pattern, even "*", is passed over when the request has no
            // target.
            if (r.has_target && (target == nullptr || !match_target(r.target, target, caps))) continue;
            // right may hold several bits: all of them must be granted and none denied. The
            // matching rule settles the request either way, so a refusal here is not softened by a
            // later rule.
            bool ok = (r.grant & right) == right && (r.deny & right) == 0;
            // Set only when the request is allowed. The pointer is borrowed from the rule and must
            // not be freed; null means no restrictions.
            if (ok && rp != nullptr) *rp = r.restr.get();
            return ok ? 1 : 0;
        }
    } catch (const std::bad_alloc &) {
    }
    return 0;
}

// Changes the record and *mask together, so that every field a restriction touches counts as
// supplied. A null r changes nothing.
riv5_error_code kadm5int_acl_impose_restrictions(riv5_context ctx, kadm5_principal_ent_rec *rec,
                                                 long *mask, restriction_t *r) {
    if (r == nullptr) return 0;
    if (r->mask & KADM5_ATTRIBUTES) {
        riv5_flags a = (*mask & KADM5_ATTRIBUTES) ? rec->attributes : 0;
        // With 0x40 supplied, 0x80 required and 0x40 forbidden, the result is 0x80. If the caller
        // supplied no attributes, the calculation starts from 0.
        rec->attributes = (a | r->require_attrs) & ~r->forbid_attrs;
        *mask |= KADM5_ATTRIBUTES;
    }
    if (r->mask & KADM5_POLICY_CLR) {
        *mask &= ~KADM5_POLICY;
        *mask |= KADM5_POLICY_CLR;
    } else if (r->mask & KADM5_POLICY) {
        // Copied before the old policy is freed, so a failed copy leaves rec->policy intact.
        char *p = strdup(r->policy != nullptr ? r->policy : "");
        if (p == nullptr) return ENOMEM;
        free(rec->policy);
        rec->policy = p;
        *mask |= KADM5_POLICY;
        *mask &= ~KADM5_POLICY_CLR;
    }
    riv5_timestamp now = 0;
    if (r->mask & (KADM5_PRINC_EXPIRE_TIME | KADM5_PW_EXPIRATION)) riv5_timeofday(ctx, &now);
    auto limit_time = [&](long bit, riv5_deltat lifetime, riv5_timestamp *field) {
        if (!(r->mask & bit)) return;
        riv5_timestamp cap = now + lifetime;
        // Zero is treated as no limit, so it is replaced by the cap like an absent or later time.
        // With now at 1000000 and a lifetime of 3600 the cap is 1003600: a requested 2000000 is
        // lowered to it, and 1002000 stays.
        if (!(*mask & bit) || *field == 0 || *field > cap) *field = cap;
        *mask |= bit;
    };
    limit_time(KADM5_PRINC_EXPIRE_TIME, r->princ_lifetime, &rec->princ_expire_time);
    limit_time(KADM5_PW_EXPIRATION, r->pw_lifetime, &rec->pw_expiration);
    // The same rule for values that are spans themselves, so the clock is not involved.
    auto limit_life = [&](long bit, riv5_deltat cap, riv5_deltat *field) {
        if (!(r->mask & bit)) return;
        if (!(*mask & bit) || *field == 0 || *field > cap) *field = cap;
        *mask |= bit;
    };
    limit_life(KADM5_MAX_LIFE, r->max_life, &rec->max_life);
    limit_life(KADM5_MAX_RLIFE, r->max_renewable_life, &rec->max_renewable_life);
    return 0;
}

}  // extern "C"
