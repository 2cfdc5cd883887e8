/*
 * Answers configuration lookups from an ordered list of profiles and holds helpers for opening and
 * parsing them. Order of add is order of precedence: values returns what the first profile with
 * the relation holds, and never merges profiles. first and last pick from that one result.
 */
#include "profile_chain.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace kadm5 {

ProfileChain::~ProfileChain() {
    for (profile_t p : profiles_) profile_release(p);
}

void ProfileChain::add(profile_t p) {
    if (p == nullptr) return;
    profile_t ref = nullptr;
    // A profile that cannot be copied is left out, and lookups go on with the others.
    if (profile_copy(p, &ref) == 0) profiles_.push_back(ref);
}

std::vector<std::string> ProfileChain::values(const std::vector<std::string> &names) const {
    std::vector<const char *> path;
    for (const auto &n : names) path.push_back(n.c_str());
    path.push_back(nullptr);
    for (profile_t p : profiles_) {
        char **vals = nullptr;
        // An error and an absent relation are treated alike: the next profile is asked.
        if (profile_get_values(p, path.data(), &vals) != 0 || vals == nullptr) continue;
        std::vector<std::string> out;
        for (char **v = vals; *v != nullptr; v++) out.emplace_back(*v);
        profile_free_list(vals);
        if (!out.empty()) return out;
    }
    return {};
}

std::optional<std::string> ProfileChain::first(const std::vector<std::string> &names) const {
    auto v = values(names);
    if (v.empty()) return std::nullopt;
    return v.front();
}

// The last value within the profile that answers, not a value from the last profile.
std::optional<std::string> ProfileChain::last(const std::vector<std::string> &names) const {
    auto v = values(names);
    if (v.empty()) return std::nullopt;
    return v.back();
}

static std::vector<std::string> split_colons(const std::string &s) {
    std::vector<std::string> v;
    size_t pos = 0;
    // Empty pieces are dropped, so "/a::/b:" gives "/a" and "/b". The <= lets a trailing colon end
    // in one empty piece.
    while (pos <= s.size()) {
        size_t c = s.find(':', pos);
        std::string piece = s.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
        if (!piece.empty()) v.push_back(piece);
        if (c == std::string::npos) break;
        pos = c + 1;
    }
    return v;
}

long open_profile_files(const char *fname, const char *envvalue, profile_t *out, bool *any_file) {
    std::vector<std::string> files;
    // A non-null envvalue replaces fname altogether; the two are never combined.
    if (envvalue != nullptr)
        files = split_colons(envvalue);
    else if (fname != nullptr)
        files.emplace_back(fname);
    *any_file = false;
    std::vector<const char *> list;
    for (const auto &f : files) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0) *any_file = true;
        list.push_back(f.c_str());
    }
    list.push_back(nullptr);
    return profile_init(list.data(), out);
}

// Case does not matter. For an unknown word *out is left alone and the result is false.
bool parse_boolean(const std::string &s, bool *out) {
    static const char *const yes[] = {"y", "yes", "true", "t", "1", "on"};
    static const char *const no[] = {"n", "no", "false", "nil", "0", "off"};
    for (const char *w : yes)
        if (strcasecmp(s.c_str(), w) == 0) {
            *out = true;
            return true;
        }
    for (const char *w : no)
        if (strcasecmp(s.c_str(), w) == 0) {
            *out = false;
            return true;
        }
    return false;
}

}  // namespace kadm5
