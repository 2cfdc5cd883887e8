// Configuration text: parsing never crashes and fails only with codes of the profile table;
// lookups over what parsed never fail.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "profile/tree.h"
#include "riv5.h"

// Parses the input into a tree and stops there if that fails, after checking the code. A parsed
// tree is put into a handle and read by single-value lookups, by subsection and value lists, and
// by an iterator. Lookup results are not checked; the reads only have to run cleanly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    riv5prof::File f;
    std::string path;
    int line = 0;
    long ret = riv5prof::parse_text("fuzz.conf", text, f, &path, &line);
    if (ret != 0) {
        if (ret < ERROR_TABLE_BASE_prof || ret > PROF_MAGIC_PROFILE)
            abort();
        return 0;
    }
    // Build a handle over the parsed tree and read from it.
    auto *p = new _profile_t();
    // The move empties f, so from here on the tree is reached only through p.
    p->files.push_back(std::make_shared<riv5prof::File>(std::move(f)));
    char *s = nullptr;
    // s starts as null, so the release below has a defined argument even if the lookup sets
    // nothing.
    profile_get_string(p, "libdefaults", "default_realm", nullptr, "x", &s);
    profile_release_string(s);
    int v;
    profile_get_boolean(p, "libdefaults", "rdns", nullptr, 0, &v);
    profile_get_integer(p, "libdefaults", "x", nullptr, 0, &v);
    // A null pointer ends the path; both the name listing and the iterator use this array.
    const char *realms[] = {"realms", nullptr};
    char **names = nullptr;
    if (profile_get_subsection_names(p, realms, &names) == 0) {
        for (char **n = names; *n != nullptr; n++) {
            const char *path3[] = {"realms", *n, "kdc", nullptr};
            char **vals = nullptr;
            if (profile_get_values(p, path3, &vals) == 0)
                profile_free_list(vals);
        }
        profile_free_list(names);
    }
    void *it = nullptr;
    if (profile_iterator_create(p, realms, 0, &it) == 0) {
        char *n = nullptr, *val = nullptr;
        // The end of the iteration is a zero return with a null name, so both conditions are
        // needed to stop.
        while (profile_iterator(&it, &n, &val) == 0 && n != nullptr) {
            profile_release_string(n);
            profile_release_string(val);
        }
        profile_iterator_free(&it);
    }
    profile_release(p);
    return 0;
}
