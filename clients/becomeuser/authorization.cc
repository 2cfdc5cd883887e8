// becomeuser: the target user's authorization files. ".k5login" lists principals that may log
// in as the user; ".k5users" lists principals that may log in or run given commands. Files not
// owned by the user or root never authorize.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pwd.h>
#include <sys/stat.h>

#include <riv5int/i18n.h>

#include "becomeuser.h"

namespace becomeuser {

std::string k5login_path;
std::string k5users_path;

namespace {

constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxCandidates = 2047;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

LineFile::~LineFile()
{
    if (fp != nullptr)
        fclose(fp);
}

riv5_error_code LineFile::get_line(std::optional<std::string> &line)
{
    line.reset();
    char *buf = nullptr;
    size_t cap = 0;
    errno = 0;
    ssize_t n = getline(&buf, &cap, fp);
    if (n < 0) {
        free(buf);
        return errno == ENOMEM ? ENOMEM : 0;
    }
    std::string s(buf, static_cast<size_t>(n));
    free(buf);
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    line = std::move(s);
    return 0;
}

void init_auth_names(const std::string &home)
{
    std::string sep = home == "/" ? "" : "/";
    std::string login = home + sep + ".k5login";
    std::string users = home + sep + ".k5users";
    if (login.size() >= kMaxPath || users.size() >= kMaxPath) {
        fprintf(stderr, _("home directory name `%s' too long, can't search for .k5login\n"),
                home.c_str());
        exit(1);
    }
    k5login_path = login;
    k5users_path = users;
}

std::optional<std::string> get_first_token(const std::string &line, size_t &rest)
{
    // Blanks at the start of the line belong to the first token.
    size_t i = 0;
    while (i < line.size() && is_blank(line[i]))
        i++;
    if (i == line.size()) {
        rest = line.size();
        return std::nullopt;
    }
    while (i < line.size() && !is_blank(line[i]))
        i++;
    rest = i < line.size() ? i + 1 : i;
    return line.substr(0, i);
}

std::optional<std::string> get_next_token(const std::string &line, size_t &rest)
{
    size_t i = rest;
    while (i < line.size() && is_blank(line[i]))
        i++;
    if (i >= line.size()) {
        rest = line.size();
        return std::nullopt;
    }
    size_t b = i;
    while (i < line.size() && !is_blank(line[i]))
        i++;
    rest = i < line.size() ? i + 1 : i;
    return line.substr(b, i - b);
}

std::unique_ptr<LineFile> open_auth_file(const std::string &path, uid_t owner, bool &usable)
{
    usable = false;
    auto f = std::make_unique<LineFile>();
    f->fp = fopen(path.c_str(), "re");
    if (f->fp == nullptr)
        return nullptr;
    struct stat st;
    if (fstat(fileno(f->fp), &st) != 0 || (st.st_uid != owner && st.st_uid != 0))
        return nullptr;
    usable = true;
    return f;
}

void rewind_auth_file(LineFile &f) { rewind(f.fp); }

bool open_auth_files(uid_t owner, std::unique_ptr<LineFile> &login, std::unique_ptr<LineFile> &users)
{
    bool usable = true;
    if (file_exists(k5login_path))
        login = open_auth_file(k5login_path, owner, usable);
    if (usable && file_exists(k5users_path))
        users = open_auth_file(k5users_path, owner, usable);
    return usable;
}

bool fcmd_resolve(const std::string &entry, std::vector<std::string> &cands, std::string &err)
{
    cands.clear();
    if (!entry.empty() && entry[0] == '/') {
        cands.push_back(entry);
        return true;
    }
    if (entry.find('/') != std::string::npos) {
        err = xasprintf(_("Error: bad entry - %s in %s file, must be either full path or just the cmd name\n"),
                        entry.c_str(), ".k5users");
        return false;
    }
    std::string path = kCmdPath;
    size_t rest = 0;
    std::optional<std::string> dir = get_next_token(path, rest);
    if (!dir) {
        err = xasprintf(_("Error: bad entry - %s in %s file, CMD_PATH contains no paths \n"),
                        entry.c_str(), ".k5users");
        return false;
    }
    for (; dir && cands.size() < kMaxCandidates; dir = get_next_token(path, rest)) {
        if ((*dir)[0] != '/') {
            err = xasprintf(_("Error: bad path %s in CMD_PATH for %s must start with '/' \n"),
                            dir->c_str(), ".k5users");
            cands.clear();
            return false;
        }
        cands.push_back(*dir + "/" + entry);
    }
    return true;
}

bool match_commands(const std::string &entry, const std::string &cmd, bool &match,
                    std::string &resolved, std::string &err)
{
    match = false;
    std::vector<std::string> cands;
    if (!fcmd_resolve(entry, cands, err))
        return true;
    if (cmd.find('/') == std::string::npos) {
        bool named = false;
        for (const auto &c : cands) {
            size_t slash = c.rfind('/');
            if (c.compare(slash + 1, std::string::npos, cmd) == 0)
                named = true;
        }
        if (!named)
            return false;
        for (const auto &c : cands) {
            if (file_exists(c)) {
                match = true;
                resolved = c;
                return false;
            }
        }
        err = _("Error: not found -> ");
        for (const auto &c : cands)
            err += " " + c + " ";
        err += "\n";
        return true;
    }
    for (const auto &c : cands) {
        if (c == cmd) {
            match = true;
            resolved = cmd;
            return false;
        }
    }
    return false;
}

namespace {

// Reads on until the line of the principal; none at the end of the file.
riv5_error_code find_princ_line(LineFile &f, const std::string &princ,
                                std::optional<std::string> &line, size_t &rest)
{
    for (;;) {
        riv5_error_code ret = f.get_line(line);
        if (ret || !line)
            return ret;
        std::optional<std::string> first = get_first_token(*line, rest);
        if (first && *first == princ)
            return 0;
    }
}

riv5_error_code k5login_lookup(LineFile &f, const std::string &princ, bool &found)
{
    found = false;
    std::optional<std::string> line;
    size_t rest = 0;
    riv5_error_code ret = find_princ_line(f, princ, line, rest);
    if (ret || !line)
        return ret;
    found = !get_next_token(*line, rest);
    return 0;
}

}  // namespace

riv5_error_code k5users_lookup(LineFile &f, const std::string &princ, const char *cmd,
                               bool &found, Authz &out)
{
    found = false;
    std::optional<std::string> line;
    size_t rest = 0;
    riv5_error_code ret = find_princ_line(f, princ, line, rest);
    if (ret || !line)
        return ret;
    std::optional<std::string> t = get_next_token(*line, rest);
    if (t && *t == "*") {
        if (get_next_token(*line, rest))
            return 0;
        found = true;
        if (cmd != nullptr)
            out.resolved = std::string(cmd);
        return 0;
    }
    if (cmd == nullptr) {
        found = !t;
        return 0;
    }
    for (; t; t = get_next_token(*line, rest)) {
        bool match = false;
        std::string resolved, err;
        if (match_commands(*t, cmd, match, resolved, err)) {
            out.error = err;
            return 0;
        }
        if (match) {
            found = true;
            out.resolved = resolved;
            out.by_command_list = true;
            return 0;
        }
    }
    return 0;
}

riv5_error_code get_all_princ_from_file(LineFile &f, std::vector<std::string> &out)
{
    for (;;) {
        std::optional<std::string> line;
        riv5_error_code ret = f.get_line(line);
        if (ret || !line)
            return ret;
        size_t rest = 0;
        std::optional<std::string> first = get_first_token(*line, rest);
        if (first)
            out.push_back(*first);
    }
}

riv5_error_code authorization(riv5_const_principal princ, const std::string &luser,
                              const char *cmd, Authz &out)
{
    out = Authz();
    struct passwd *pw = getpwnam(luser.c_str());
    if (pw == nullptr)
        return 0;
    uid_t owner = pw->pw_uid;

    char *name = nullptr;
    riv5_error_code ret = riv5_unparse_name(ctx, princ, &name);
    if (ret)
        return ret;
    Unparsed princname(name);

    bool login_exists = file_exists(k5login_path), users_exists = file_exists(k5users_path);
    std::unique_ptr<LineFile> login, users;
    if (!open_auth_files(owner, login, users))
        return 0;

    if (login) {
        bool found = false;
        ret = k5login_lookup(*login, name, found);
        if (ret)
            return ret;
        if (found) {
            out.ok = true;
            if (cmd != nullptr)
                out.resolved = std::string(cmd);
        }
    }
    if (users && !out.ok) {
        bool found = false;
        ret = k5users_lookup(*users, name, cmd, found, out);
        if (ret)
            return ret;
        out.ok = found;
    }
    if (!login_exists && !users_exists && cmd == nullptr) {
        std::string lname(strlen(name) + 1, '\0');
        if (riv5_aname_to_localname(ctx, princ, static_cast<int>(lname.size()), lname.data()) == 0 &&
            luser == lname.c_str())
            out.ok = true;
    }
    return 0;
}

}  // namespace becomeuser
