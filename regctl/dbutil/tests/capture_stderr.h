// Test helper of the storetool tests: what a piece of code writes to standard error.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

// Runs fn with standard error sent to a temporary file and returns what it wrote.
template <typename F>
std::string capture_stderr(F fn)
{
    fflush(stderr);
    FILE *tmp = tmpfile();
    int saved = dup(fileno(stderr));
    dup2(fileno(tmp), fileno(stderr));
    fn();
    fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0)
        out.append(buf, n);
    fclose(tmp);
    return out;
}
