// The profile handle and its lookups. Files are visited in list order; within a file every
// node of the path is visited in order; the walk stops after the first file in which a node of
// the path is marked final.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include <string>
#include <vector>

#include "../core_int.h"
#include "riv5/prof_err.h"
#include "riv5int/barrier.h"
#include "riv5int/i18n.h"
#include "tree.h"

using riv5prof::File;
using riv5prof::Node;

namespace {

// Answers configuration lookups from the trees of parsed nodes that a reference-counted profile
// handle holds. The init calls build the handle through profile_from_files(). A lookup turns its
// names into a path, walk_sections() finds the matching sections across the files, and a callback
// gathers values or child names from each. Strings and lists go out as heap copies that the caller
// gives back through the release functions below. The code that builds strings and vectors runs
// inside guarded(), and lookups refuse a handle with the wrong magic.
bool valid(profile_t p) { return p != nullptr && p->magic == PROFILE_MAGIC; }

// The one barrier: std::bad_alloc becomes ENOMEM, anything else EINVAL.
long guarded(const std::function<long()> &f) noexcept
{
    return riv5int::barrier<long>(EINVAL, f);
}

// Calls visit(node) for every section node reached by `path` (all names are section names);
// returns whether any was reached.
bool walk_sections(profile_t p, const std::vector<std::string> &path,
                   const std::function<void(const Node &)> &visit)
{
    bool any = false;
    for (const auto &file : p->files) {
        bool stop = false;
        // Sections with the same name are not merged: each match is descended into, in file order.
        // For path {a, b}, a is at depth 0 and b at depth 1, where 1 + 1 equals the path size and
        // the node is visited.
        std::function<void(const Node &, size_t)> descend = [&](const Node &n, size_t depth) {
            // This only raises a flag, so the rest of the file is still walked. It counts even if
            // the path goes no further: with path {a, b}, a final a in the first file hides b in
            // the second although the first has no b.
            if (n.final)
                stop = true;
            if (depth + 1 == path.size()) {
                any = true;
                visit(n);
                return;
            }
            for (const auto &c : n.children)
                if (c->is_section && c->name == path[depth + 1])
                    descend(*c, depth + 1);
        };
        // path[0] is read without a check, so callers must turn away an empty path first.
        for (const auto &s : file->sections)
            if (s->name == path[0])
                descend(*s, 0);
        if (stop)
            break;
    }
    return any;
}

// All values of the relation at the end of `names`.
std::vector<std::string> relation_values(profile_t p, const std::vector<std::string> &names)
{
    std::vector<std::string> values;
    if (names.size() < 2)
        return values;
    // Names {a, b, r} become the section path {a, b} and the relation r, which is why fewer than
    // two names yield nothing.
    std::vector<std::string> sect(names.begin(), names.end() - 1);
    const std::string &rel = names.back();
    walk_sections(p, sect, [&](const Node &n) {
        for (const auto &c : n.children)
            if (!c->is_section && c->name == rel)
                values.push_back(c->value);
    });
    return values;
}

// Copies a null-terminated array of names; a null array counts as an empty one.
std::vector<std::string> to_path(const char *const *names)
{
    std::vector<std::string> v;
    if (names != nullptr)
        for (; *names != nullptr; names++)
            v.emplace_back(*names);
    return v;
}

// Stops at the first null, so (a, null, c) gives {a} and c is ignored. A null first name gives an
// empty path, which lookup_first() reports as PROF_BAD_NAMESET.
std::vector<std::string> three(const char *a, const char *b, const char *c)
{
    std::vector<std::string> v;
    if (a == nullptr)
        return v;
    v.emplace_back(a);
    if (b != nullptr) {
        v.emplace_back(b);
        if (c != nullptr)
            v.emplace_back(c);
    }
    return v;
}

// A null-terminated malloc list of copies of v, as the profile calls return it; null when
// memory runs out.
char **make_list(const std::vector<std::string> &v)
{
    auto **list = static_cast<char **>(calloc(v.size() + 1, sizeof(char *)));
    if (list == nullptr)
        return nullptr;
    for (size_t i = 0; i < v.size(); i++) {
        list[i] = riv5core::dup_string(v[i]);
        if (list[i] == nullptr) {
            profile_free_list(list);
            return nullptr;
        }
    }
    return list;
}

// Runs use(value) on the first value of the relation, or use(nullptr) when it has none, behind
// the barrier.
long with_first(profile_t p, const char *name, const char *subname, const char *subsubname,
                const std::function<long(const std::string *)> &use)
{
    if (!valid(p))
        return PROF_MAGIC_PROFILE;
    return guarded([&]() -> long {
        std::vector<std::string> path = three(name, subname, subsubname);
        if (path.empty())
            return PROF_BAD_NAMESET;
        std::vector<std::string> v = relation_values(p, path);
        return use(v.empty() ? nullptr : &v.front());
    });
}

// A decimal integer within 32 bits, blanks allowed around it.
long parse_integer(const std::string &v, int *out)
{
    const char *s = v.c_str();
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s == '\0')
        return PROF_BAD_INTEGER;
    char *end = nullptr;
    errno = 0;
    long n = strtol(s, &end, 10);
    if (end == s || errno == ERANGE || n > INT32_MAX || n < INT32_MIN)
        return PROF_BAD_INTEGER;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end != '\0')
        return PROF_BAD_INTEGER;
    *out = static_cast<int>(n);
    return 0;
}

// One of the yes/no words, in any case.
long parse_boolean(const std::string &v, int *out)
{
    static const char *const yes[] = {"y", "yes", "true", "t", "1", "on"};
    static const char *const no[] = {"n", "no", "false", "f", "nil", "0", "off"};
    for (const char *w : yes)
        if (strcasecmp(v.c_str(), w) == 0) {
            *out = 1;
            return 0;
        }
    for (const char *w : no)
        if (strcasecmp(v.c_str(), w) == 0) {
            *out = 0;
            return 0;
        }
    return PROF_BAD_BOOLEAN;
}

// The first value of the relation read by `parse` into *out, or the default when there is none.
long get_scalar(profile_t p, const char *name, const char *subname, const char *subsubname,
                int default_value, int *out, long (*parse)(const std::string &, int *))
{
    if (out == nullptr)
        return EINVAL;
    return with_first(p, name, subname, subsubname, [&](const std::string *v) -> long {
        if (v == nullptr) {
            *out = default_value;
            return 0;
        }
        return parse(*v, out);
    });
}

// A snapshot taken when the iterator is created, so stepping through it does not touch the
// profile. A section has no value; a relation has one, even if it is empty.
struct Iter {
    std::vector<std::pair<std::string, std::optional<std::string>>> entries;
    size_t next = 0;
};

}  // namespace

namespace riv5core {

// Reads the listed files into a new profile; missing files are skipped.
long profile_from_files(const std::vector<std::string> &files, profile_t *out)
{
    // Owned here until release(), so an error return or an exception frees the files read so far.
    auto p = std::make_unique<_profile_t>();
    for (const std::string &path : files) {
        if (path.empty())
            continue;
        auto f = std::make_shared<File>();
        std::string errpath;
        int errline = 0;
        long ret = riv5prof::parse_file(path, *f, &errpath, &errline);
        // This concerns the listed file itself; a missing include comes back as
        // PROF_FAIL_INCLUDE_FILE and stays an error. If no listed file exists, the result is an
        // empty profile and success.
        if (ret == ENOENT || ret == ENOTDIR)
            continue;
        if (ret != 0) {
            riv5int_init_error_tables();
            std::string text = dgettext(RIV5_TEXT_DOMAIN, error_message(ret));
            if (errline > 0)
                text += " (" + errpath + ", line " + std::to_string(errline) + ")";
            else
                text += ": " + errpath;
            set_noctx_message(static_cast<riv5_error_code>(ret), text);
            return ret;
        }
        p->files.push_back(std::move(f));
    }
    *out = p.release();
    return 0;
}

// Splits a colon-separated list (empty pieces skipped).
std::vector<std::string> split_colons(std::string_view s)
{
    std::vector<std::string> v;
    size_t pos = 0;
    // The bound includes the end, where the empty piece after a trailing colon is seen and
    // dropped: "a::b:" gives {a, b}.
    while (pos <= s.size()) {
        size_t c = s.find(':', pos);
        std::string_view piece = s.substr(pos, c == std::string_view::npos ? std::string_view::npos
                                                                           : c - pos);
        if (!piece.empty())
            v.emplace_back(piece);
        if (c == std::string_view::npos)
            break;
        pos = c + 1;
    }
    return v;
}

}  // namespace riv5core

extern "C" {

long profile_init(const char *const *files, profile_t *out)
{
    if (out == nullptr)
        return EINVAL;
    return guarded([&]() -> long {
        std::vector<std::string> v = to_path(files);
        return riv5core::profile_from_files(v, out);
    });
}

long profile_init_path(const char *colon_list, profile_t *out)
{
    if (out == nullptr)
        return EINVAL;
    return guarded([&]() -> long {
        // A null list acts as an empty one and yields a profile without files.
        std::vector<std::string> v =
            riv5core::split_colons(colon_list != nullptr ? colon_list : "");
        return riv5core::profile_from_files(v, out);
    });
}

long profile_copy(profile_t p, profile_t *out)
{
    if (!valid(p) || out == nullptr)
        return PROF_MAGIC_PROFILE;
    // A copy is the same object with one more reference, so each copy needs its own
    // profile_release().
    p->refs++;
    *out = p;
    return 0;
}

void profile_release(profile_t p)
{
    if (!valid(p))
        return;
    if (--p->refs == 0) {
        p->magic = 0;
        delete p;
    }
}

long profile_get_string(profile_t p, const char *name, const char *subname,
                        const char *subsubname, const char *default_value, char **out)
{
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    return with_first(p, name, subname, subsubname, [&](const std::string *v) -> long {
        const char *src = v != nullptr ? v->c_str() : default_value;
        if (src == nullptr)
            return 0;
        *out = riv5core::dup_string(src);
        return *out == nullptr ? ENOMEM : 0;
    });
}

long profile_get_integer(profile_t p, const char *name, const char *subname,
                         const char *subsubname, int default_value, int *out)
{
    return get_scalar(p, name, subname, subsubname, default_value, out, parse_integer);
}

long profile_get_boolean(profile_t p, const char *name, const char *subname,
                         const char *subsubname, int default_value, int *out)
{
    return get_scalar(p, name, subname, subsubname, default_value, out, parse_boolean);
}

long profile_get_values(profile_t p, const char *const *names, char ***values)
{
    if (values == nullptr)
        return EINVAL;
    *values = nullptr;
    if (!valid(p))
        return PROF_MAGIC_PROFILE;
    return guarded([&]() -> long {
        std::vector<std::string> path = to_path(names);
        if (path.size() < 2)
            return PROF_BAD_NAMESET;
        std::vector<std::string> v = relation_values(p, path);
        if (v.empty())
            return PROF_NO_RELATION;
        *values = make_list(v);
        return *values == nullptr ? ENOMEM : 0;
    });
}

static long section_names(profile_t p, const char *const *names, bool sections, char ***out)
{
    if (out == nullptr)
        return EINVAL;
    *out = nullptr;
    if (!valid(p))
        return PROF_MAGIC_PROFILE;
    return guarded([&]() -> long {
        std::vector<std::string> path = to_path(names);
        if (path.empty())
            return PROF_BAD_NAMESET;
        std::vector<std::string> v;
        bool any = walk_sections(p, path, [&](const Node &n) {
            for (const auto &c : n.children)
                if (c->is_section == sections &&
                    std::find(v.begin(), v.end(), c->name) == v.end())
                    v.push_back(c->name);
        });
        if (!any)
            return PROF_NO_SECTION;
        *out = make_list(v);
        return *out == nullptr ? ENOMEM : 0;
    });
}

long profile_get_relation_names(profile_t p, const char *const *names, char ***out)
{
    return section_names(p, names, false, out);
}

long profile_get_subsection_names(profile_t p, const char *const *names, char ***out)
{
    return section_names(p, names, true, out);
}

long profile_iterator_create(profile_t p, const char *const *names, int flags, void **iter)
{
    if (iter == nullptr)
        return EINVAL;
    *iter = nullptr;
    if (!valid(p))
        return PROF_MAGIC_PROFILE;
    return guarded([&]() -> long {
        std::vector<std::string> path = to_path(names);
        auto it = std::make_unique<Iter>();
        // Each flag drops the other kind, so both together leave nothing. Repeated names are kept,
        // unlike in section_names().
        auto add = [&](const Node &c) {
            if (c.is_section && (flags & PROFILE_ITER_RELATIONS_ONLY))
                return;
            if (!c.is_section && (flags & PROFILE_ITER_SECTIONS_ONLY))
                return;
            if (c.is_section)
                it->entries.emplace_back(c.name, std::nullopt);
            else
                it->entries.emplace_back(c.name, c.value);
        };
        // This branch does not use walk_sections(), so a final marker does not hide the sections
        // of later files.
        if (path.empty()) {
            // The top-level sections themselves.
            for (const auto &file : p->files)
                for (const auto &s : file->sections)
                    if (!(flags & PROFILE_ITER_RELATIONS_ONLY))
                        it->entries.emplace_back(s->name, std::nullopt);
        } else {
            // The result is ignored: a path that leads nowhere gives an empty iterator, not an
            // error.
            walk_sections(p, path, [&](const Node &n) {
                for (const auto &c : n.children)
                    add(*c);
            });
        }
        *iter = it.release();
        return 0;
    });
}

// Hands out one entry per call as fresh copies the caller must free. The end shows as a return of
// 0 with *name null, so pass name to notice it.
long profile_iterator(void **iter, char **name, char **value)
{
    if (name != nullptr)
        *name = nullptr;
    if (value != nullptr)
        *value = nullptr;
    if (iter == nullptr || *iter == nullptr)
        return 0;
    auto *it = static_cast<Iter *>(*iter);
    if (it->next >= it->entries.size())
        return 0;
    // The position moves on before the copies are made, so an entry that fails with ENOMEM is not
    // offered again.
    const auto &e = it->entries[it->next++];
    if (name != nullptr) {
        *name = riv5core::dup_string(e.first);
        if (*name == nullptr)
            return ENOMEM;
    }
    if (value != nullptr && e.second) {
        *value = riv5core::dup_string(*e.second);
        if (*value == nullptr) {
            // The name is dropped too, so a failed call leaves the caller nothing to free.
            if (name != nullptr) {
                free(*name);
                *name = nullptr;
            }
            return ENOMEM;
        }
    }
    return 0;
}

// Clears the caller's pointer as well, so a second free or a further profile_iterator() call finds
// null and does nothing.
void profile_iterator_free(void **iter)
{
    if (iter == nullptr || *iter == nullptr)
        return;
    delete static_cast<Iter *>(*iter);
    *iter = nullptr;
}

void profile_free_list(char **list)
{
    if (list == nullptr)
        return;
    for (char **p = list; *p != nullptr; p++)
        free(*p);
    free(list);
}

void profile_release_string(char *s) { free(s); }

}  // extern "C"
