// Helpers of the request library's unit tests: capturing reports and standard output.
#ifndef SS_TEST_SUPPORT_H
#define SS_TEST_SUPPORT_H

#include <string>
#include <vector>

#include "ss.h"

namespace sstest {

// One report that went through the error-table library.
struct report {
    std::string whoami;
    long code;
    std::string text;
};

// Records every report made while it lives.
class report_capture {
public:
    report_capture();
    ~report_capture();
    const std::vector<report> &reports() const;
};

// Sends file descriptor 1 to a temporary file while it lives; text() returns what was written.
class stdout_capture {
public:
    stdout_capture();
    ~stdout_capture();
    std::string text();

private:
    int saved_ = -1;
    std::string path_;
    bool done_ = false;
};

}  // namespace sstest

#endif
