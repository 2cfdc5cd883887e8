// Lookups over several profiles in order: the first profile that holds a relation answers.
#ifndef KADM5_PROFILE_CHAIN_H
#define KADM5_PROFILE_CHAIN_H

#include <optional>
#include <string>
#include <vector>

#include "riv5/profile.h"

namespace kadm5 {

class ProfileChain {
  public:
    ProfileChain() = default;
    ~ProfileChain();
    ProfileChain(const ProfileChain &) = delete;
    ProfileChain &operator=(const ProfileChain &) = delete;

    // Adds a profile; the chain takes its own reference (profile_copy).
    void add(profile_t p);
    // Every value of the relation named by names (section, subsection..., relation) in the
    // first profile that has any.
    std::vector<std::string> values(const std::vector<std::string> &names) const;
    std::optional<std::string> first(const std::vector<std::string> &names) const;
    std::optional<std::string> last(const std::vector<std::string> &names) const;

  private:
    std::vector<profile_t> profiles_;
};

// Profile of the files named by the variable envname (colon list) when it is set (and the
// context is not secure), else of fname. Missing files are skipped; *any_file tells whether
// at least one exists.
long open_profile_files(const char *fname, const char *envvalue, profile_t *out, bool *any_file);

// The boolean words of the configuration syntax.
bool parse_boolean(const std::string &s, bool *out);

}  // namespace kadm5

#endif
