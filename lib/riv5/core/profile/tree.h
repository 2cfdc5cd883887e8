// The parsed form of configuration files, shared by the parser and the lookups.
#ifndef RIV5_PROFILE_TREE_H
#define RIV5_PROFILE_TREE_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "riv5/profile.h"

namespace riv5prof {

// A section, a subsection or a relation. Relations have no children and is_section false.
struct Node {
    std::string name;
    std::string value;
    bool is_section = false;
    bool final = false;  // "*" after the header or the closing brace
    std::vector<std::unique_ptr<Node>> children;
};

// One listed file (with everything it includes): its top-level sections in order.
struct File {
    std::string path;
    std::vector<std::unique_ptr<Node>> sections;
};

// Parses one file (following includes). Returns 0, an errno value or a PROF_* code; on a
// syntax error *errpath and *errline tell where.
long parse_file(const std::string &path, File &out, std::string *errpath, int *errline);

// Parses text as if it were the contents of a file named path (for tests and fuzzing).
long parse_text(const std::string &path, const std::string &text, File &out, std::string *errpath,
                int *errline);

}  // namespace riv5prof

constexpr unsigned int PROFILE_MAGIC = 0x50524f46;  // "PROF"

struct _profile_t {
    unsigned int magic = PROFILE_MAGIC;
    std::atomic<int> refs{1};
    std::vector<std::shared_ptr<const riv5prof::File>> files;
};

#endif
