// The master-key stash file: a keytab-format file holding the master keys in the clear,
// replaced atomically and readable only by its owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <riv5/crypto.h>
#include <riv5/keytab.h>
#include <riv5int/keytab.h>

#include "kdb_int.h"

namespace kdb {

namespace {

// Chooses the path in order: a non-empty file argument, the realm's key_stash_file setting in the
// profile, then the default directory with the prefix and realm name.
std::string stash_path(riv5_context ctx, riv5_const_principal mname, const char *file)
{
    if (file != nullptr && *file != '\0')
        return file;
    // Built with the explicit length, so the realm data need not end in a null byte.
    std::string realm(mname->realm.data, mname->realm.length);
    profile_t prof = nullptr;
    if (riv5_get_profile(ctx, &prof) == 0) {
        char *v = nullptr;
        if (profile_get_string(prof, "realms", realm.c_str(), "key_stash_file", nullptr, &v) ==
                0 &&
            v != nullptr) {
            // Copied before the profile string is released.
            std::string s(v);
            profile_release_string(v);
            profile_release(prof);
            return s;
        }
        profile_release(prof);
    }
    return std::string(RIV5_KDB_DEFAULT_STASH_DIR) + "/" + RIV5_KDB_STASH_PREFIX + realm;
}

// A key to be written, held as a plain struct copy. Nothing here frees its contents, which still
// belong to the source key, so that key must outlive the write.
struct Key {
    riv5_keyblock key;
    riv5_kvno kvno;
};

// Writes the keys to a new file beside `path` and renames it over `path`.
riv5_error_code write_stash(riv5_context ctx, const std::string &path, riv5_principal mname,
                            const std::vector<Key> &keys)
{
    std::string tmpl = path + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // The file mkstemp created (exclusively, mode 0600) is the one written, through its
    // descriptor: nothing is reopened by name.
    int fd = mkstemp(name.data());
    if (fd < 0)
        return errno;
    std::string tmp(name.data());
    riv5_error_code code = fchmod(fd, 0600) != 0 ? errno : 0;
    if (code == 0) {
        std::vector<riv5_keytab_entry> entries(keys.size());
        riv5_timestamp now = 0;
        riv5_timeofday(ctx, &now);
        for (size_t i = 0; i < keys.size(); i++) {
            entries[i].principal = mname;
            entries[i].timestamp = now;
            entries[i].vno = keys[i].kvno;
            entries[i].key = keys[i].key;
        }
        code = riv5int_kt_write_fd(fd, entries.data(), entries.size());
    }
    if (code == 0 && fsync(fd) != 0)
        code = errno;
    if (close(fd) != 0 && code == 0)
        code = errno;
    if (code == 0 && rename(tmp.c_str(), path.c_str()) != 0)
        code = errno;
    if (code != 0) {
        unlink(tmp.c_str());
        return code;
    }
    std::string dir = ".";
    size_t slash = path.rfind('/');
    if (slash != std::string::npos)
        dir = slash == 0 ? "/" : path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

}  // namespace

// *kvno is the requested version on entry and the version found on return. On success the caller
// owns the contents of key.
riv5_error_code fetch_stash(riv5_context ctx, riv5_principal mname, const char *file,
                            riv5_kvno *kvno, riv5_keyblock *key)
{
    std::string path = stash_path(ctx, mname, file);
    // The descriptor is not used for reading; this open only yields a precise errno for the
    // message before the keytab code opens the file itself.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        riv5_set_error_message(ctx, RIV5_KDB_CANTREAD_STORED, _("Cannot read the stash %s: %s"),
                               path.c_str(), strerror(errno));
        return RIV5_KDB_CANTREAD_STORED;
    }
    close(fd);
    riv5_keytab kt = nullptr;
    std::string ktname = "FILE:" + path;
    riv5_error_code code = riv5_kt_resolve(ctx, ktname.c_str(), &kt);
    if (code != 0)
        return RIV5_KDB_CANTREAD_STORED;
    riv5_keytab_entry e = {};
    code = riv5_kt_get_entry(ctx, kt, mname, *kvno, 0, &e);
    riv5_kt_close(ctx, kt);
    if (code != 0) {
        riv5_set_error_message(ctx, RIV5_KDB_BADSTORED_MKEY,
                               _("The stash %s holds no usable master key"), path.c_str());
        return RIV5_KDB_BADSTORED_MKEY;
    }
    // The entry is freed just below, so the caller gets its own copy of the key.
    code = riv5_copy_keyblock_contents(ctx, &e.key, key);
    *kvno = e.vno;
    riv5_kt_free_entry(ctx, &e);
    return code;
}

}  // namespace kdb

using namespace kdb;

extern "C" {

riv5_error_code riv5_db_store_master_key(riv5_context ctx, char *keyfile, riv5_principal mname,
                                         riv5_kvno kvno, riv5_keyblock *key, char *)
{
    return guard([&]() -> riv5_error_code {
        if (mname == nullptr || key == nullptr)
            return EINVAL;
        register_tables();
        // The file is replaced as a whole, so after this call the stash holds this one key and no
        // earlier versions.
        return write_stash(ctx, stash_path(ctx, mname, keyfile), mname, {{*key, kvno}});
    });
}

// Writes the handle's loaded keys, in list order, so riv5_db_fetch_mkey_list must have succeeded
// first.
riv5_error_code riv5_db_store_master_key_list(riv5_context ctx, char *keyfile,
                                              riv5_principal mname, char *)
{
    return guard([&]() -> riv5_error_code {
        if (mname == nullptr)
            return EINVAL;
        DbHandle *h = handle_if(ctx);
        if (h == nullptr || h->mkeys == nullptr)
            return RIV5_KDB_DBNOTINITED;
        std::vector<Key> keys;
        // The copies share contents with the handle's list, which must stay unchanged until
        // write_stash returns.
        for (riv5_keylist_node *n = h->mkeys; n != nullptr; n = n->next)
            keys.push_back({n->keyblock, n->kvno});
        return write_stash(ctx, stash_path(ctx, mname, keyfile), mname, keys);
    });
}

}  // extern "C"
