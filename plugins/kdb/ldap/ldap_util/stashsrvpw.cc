// "stashsrvpw": stores the hexadecimal bind password of a service DN in the service password
// file, replacing that DN's lines and keeping every other line.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string_view>

#include <riv5/profile.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "dirstoretool.h"

namespace {

constexpr unsigned int kPasswordSize = 256;
constexpr const char *kMarker = "#{HEX}";

// The file of the module section of the default realm, the default path when none is named.
std::string configured_file()
{
    std::string out = RIV5_LDAP_DEFAULT_SERVICE_PASSWD_FILE;
    profile_t prof = nullptr;
    if (riv5_get_profile(util_context, &prof) != 0 || prof == nullptr)
        return out;
    char *realm = nullptr, *section = nullptr, *file = nullptr;
    if (riv5_get_default_realm(util_context, &realm) == 0) {
        profile_get_string(prof, "realms", realm, "database_module", nullptr, &section);
        riv5_free_default_realm(util_context, realm);
    }
    if (section == nullptr)
        profile_get_string(prof, "dbdefaults", "database_module", nullptr, nullptr, &section);
    if (section != nullptr)
        profile_get_string(prof, "dbmodules", section, "ldap_service_password_file", nullptr,
                           &file);
    // A module section without the relation uses the default path as well.
    if (file != nullptr)
        out = file;
    profile_release_string(file);
    profile_release_string(section);
    profile_release(prof);
    return out;
}

// The whole line (without its newline) stores the password of dn: dn, then "#{HEX}" and the
// rest, split at the last marker.
bool stores(std::string_view line, const std::string &dn)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    size_t at = line.rfind(kMarker);
    return at != std::string_view::npos && line.substr(0, at) == dn;
}

FILE *open_masked(const char *path, const char *mode, mode_t mask)
{
    mode_t old = umask(mask);
    FILE *f = fopen(path, mode);
    umask(old);
    return f;
}

struct Zeroed {
    std::string s;
    ~Zeroed() { riv5int_zap(s.data(), s.size()); }
};

}  // namespace

void zov5_ldap_stash_service_password(int argc, char **argv)
{
    std::string file, dn;
    if (argc == 2) {
        dn = argv[1];
    } else if (argc == 4 && strcmp(argv[1], "-f") == 0) {
        file = argv[2];
        dn = argv[3];
    } else if (argc == 4 && strcmp(argv[2], "-f") == 0) {
        dn = argv[1];
        file = argv[3];
    } else {
        db_usage(0);
        return;
    }
    if (file.empty())
        file = configured_file();

    char *buf = static_cast<char *>(calloc(1, kPasswordSize));
    if (buf == nullptr) {
        com_err(progname, ENOMEM, _("while setting service object password"));
        exit_status++;
        return;
    }
    std::string p1 = std::string(_("Password for ")) + "\"" + dn + "\"";
    std::string p2 = std::string(_("Re-enter password for ")) + "\"" + dn + "\"";
    unsigned int size = kPasswordSize - 1;
    riv5_error_code code = riv5_read_password(util_context, p1.c_str(), p2.c_str(), buf, &size);
    if (code != 0) {
        riv5int_zap(buf, kPasswordSize);
        free(buf);
        com_err(progname, code, _("while setting service object password"));
        exit_status++;
        return;
    }
    if (size == 0) {
        free(buf);
        printf(_("%s: Invalid password\n"), progname);
        exit_status++;
        return;
    }
    riv5_data pwd = {};
    pwd.data = buf;
    pwd.length = size;
    riv5_data hex = {};
    code = tohex(pwd, &hex);
    riv5int_zap(buf, kPasswordSize);
    free(buf);
    if (code != 0) {
        com_err(progname, code, _("Failed to convert the password to hexadecimal"));
        exit_status++;
        return;
    }
    Zeroed line;
    line.s = dn + kMarker + std::string(hex.data, hex.length) + "\n";
    riv5int_zap(hex.data, hex.length);
    free(hex.data);

    FILE *f = open_masked(file.c_str(), "a+e", 0177);
    if (f == nullptr) {
        int e = errno;
        com_err(progname, e, _("Failed to open file %s: %s"), file.c_str(), strerror(e));
        exit_status++;
        return;
    }
    // Is there a line for the DN already? Lines of any length.
    rewind(f);
    char *l = nullptr;
    size_t cap = 0;
    bool found = false;
    ssize_t n;
    while (!found && (n = getline(&l, &cap, f)) >= 0)
        found = stores(std::string_view(l, static_cast<size_t>(n)), dn);
    bool read_error = ferror(f) != 0;
    if (!found) {
        if (read_error) {
            com_err(progname, errno, _("Error reading service object password file"));
            exit_status++;
        } else if (fputs(line.s.c_str(), f) == EOF || fflush(f) != 0) {
            com_err(progname, errno, _("Failed to write service object password to file"));
            exit_status++;
        }
        fclose(f);
        if (l != nullptr) {
            riv5int_zap(l, cap);
            free(l);
        }
        return;
    }
    std::string tmp = file + ".tmp";
    FILE *out = open_masked(tmp.c_str(), "we", 077);
    if (out == nullptr) {
        int e = errno;
        com_err(progname, e, _("Error creating file %s"), tmp.c_str());
        exit_status++;
        fclose(f);
        free(l);
        return;
    }
    rewind(f);
    bool failed = false;
    while ((n = getline(&l, &cap, f)) >= 0) {
        std::string_view cur(l, static_cast<size_t>(n));
        const std::string_view w = stores(cur, dn) ? std::string_view(line.s) : cur;
        if (fwrite(w.data(), 1, w.size(), out) != w.size()) {
            com_err(progname, errno, _("Failed to write service object password to file"));
            failed = true;
            break;
        }
    }
    if (!failed && ferror(f)) {
        com_err(progname, errno, _("Error reading service object password file"));
        failed = true;
    }
    if (l != nullptr) {
        riv5int_zap(l, cap);
        free(l);
    }
    fclose(f);
    if (fclose(out) != 0 && !failed) {
        com_err(progname, errno, _("Failed to write service object password to file"));
        failed = true;
    }
    if (failed) {
        unlink(tmp.c_str());
        exit_status++;
        return;
    }
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        com_err(progname, errno, _("Failed to write service object password to file"));
        exit_status++;
    }
}
