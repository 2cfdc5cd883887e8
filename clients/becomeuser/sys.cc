// becomeuser: small system helpers shared by the program's routines.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "becomeuser.h"

namespace becomeuser {

riv5_context ctx;
const char *prog_name = "becomeuser";
uid_t source_uid;
uid_t target_uid;
bool quiet;

std::string xasprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *s = nullptr;
    int n = vasprintf(&s, fmt, ap);
    va_end(ap);
    if (n < 0 || s == nullptr) {
        perror(prog_name);
        exit(1);
    }
    std::string out(s, static_cast<size_t>(n));
    free(s);
    return out;
}

std::string cache_file_path(const std::string &name)
{
    size_t colon = name.find(':');
    if (colon == std::string::npos)
        return name;
    return name.substr(colon + 1);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int become_euid(uid_t uid)
{
    if (seteuid(0) != 0 && geteuid() != uid)
        return errno;
    if (seteuid(uid) != 0)
        return errno;
    return 0;
}

}  // namespace becomeuser
