/*
 * Collects error reports through a com_err hook and standard output through a temporary file, so
 * tests can compare both as strings. Reports go to one list shared by the process, which each new
 * report capture empties.
 */
#include "test_support.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace sstest {
namespace {

std::vector<report> recorded;

void hook(const char *whoami, long code, const char *fmt, va_list args) {
    char buf[4096];
    // Text beyond 4095 characters is cut.
    vsnprintf(buf, sizeof buf, fmt, args);
    recorded.push_back({whoami ? whoami : "", code, buf});
}

}  // namespace

report_capture::report_capture() {
    recorded.clear();
    set_com_err_hook(hook);
}

report_capture::~report_capture() {
    reset_com_err_hook();
}

const std::vector<report> &report_capture::reports() const {
    return recorded;
}

stdout_capture::stdout_capture() {
    char tmpl[] = "/tmp/ss_stdout_XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    // Text already buffered must reach the old output, not the capture.
    fflush(stdout);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
}

std::string stdout_capture::text() {
    // Descriptor 1 is restored only once, though the destructor calls this again.
    if (!done_) {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        done_ = true;
    }
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

stdout_capture::~stdout_capture() {
    text();
    unlink(path_.c_str());
}

}  // namespace sstest
