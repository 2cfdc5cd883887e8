// Shared fixtures of the core tests: temporary directories and files, contexts over a text.
#ifndef CORE_TEST_UTIL_H
#define CORE_TEST_UTIL_H

#include <string>

#include "riv5.h"

class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string write(const std::string &name, const std::string &text) const;

  private:
    std::string path_;
};

// A context whose library configuration is exactly the given text (RIV5_CONFIG points at it).
riv5_context context_with_config(const TempDir &dir, const std::string &text);

// Sets or clears an environment variable for the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value);
    ~ScopedEnv();

  private:
    std::string name_;
    bool had_;
    std::string old_;
};

#endif
