/*
 * Gives the tests throwaway directories, temporary environment values and library contexts over a
 * given text. context_with_config writes the text into a TempDir and points RIV5_CONFIG at it just
 * while riv5_init_context runs; the old value is back before the context reaches the caller, who
 * must free it. TempDir and ScopedEnv undo their changes in their destructors.
 */
#include "test_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/riv5core.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &text) const
{
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
    const char *old = getenv(name);
    // Remembers an unset variable apart from an empty one, so each is restored as it was.
    had_ = old != nullptr;
    if (had_)
        old_ = old;
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

riv5_context context_with_config(const TempDir &dir, const std::string &text)
{
    std::string p = dir.write("riv5.conf", text);
    ScopedEnv env("RIV5_CONFIG", p.c_str());
    riv5_context ctx = nullptr;
    if (riv5_init_context(&ctx) != 0)
        return nullptr;
    return ctx;
}
