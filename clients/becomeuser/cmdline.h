// becomeuser: the command line.
#ifndef BECOMEUSER_CMDLINE_H
#define BECOMEUSER_CMDLINE_H

#include <optional>
#include <string>
#include <vector>

#include "becomeuser.h"

namespace becomeuser {

struct Cmdline {
    std::string target = "root";
    SwitchOptions opts;
    Principal client;                       // from "-n"
    std::optional<std::string> cc_source;   // from "-c"
    bool keep = false;                      // -k
    bool filter_z = false;                  // -z
    bool erase_z = false;                   // -Z
    std::optional<std::string> cmd;         // -e
    bool shell_args = false;                // -a
    std::vector<std::string> params;        // element 0 is left for the program to run
};

// Parses argv (the target user first, then the options); usage errors exit 2, other failures 1.
void parse_cmdline(int argc, char **argv, Cmdline &out);

}  // namespace becomeuser

#endif  // BECOMEUSER_CMDLINE_H
