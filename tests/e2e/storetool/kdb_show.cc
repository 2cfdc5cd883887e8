// kdb_show: prints principals of the realm database as JSON, for the storetool suite.
//
//   kdb_show list             the names of all principals, one JSON array
//   kdb_show get NAME...      one JSON object per principal and line: attributes, lives,
//                             expiration, modifier, master key version, and per key its
//                             version, enctype, salt type and a digest of the decrypted key
// The master key is read from the realm's stash file. Exit status 2 when a principal is absent.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <riv5/core.h>
#include <riv5/crypto.h>
#include <riv5/kdb.h>

namespace {

// Opens the realm database read-only and writes what it finds to standard output. For list,
// add_name gathers the names during the iteration and main prints them afterwards. For get, main
// loads the master keys before the first lookup, because show needs them to decrypt each key
// before taking its digest. A failure to open the database or read the master key ends the run
// with status 1, while a failed lookup only prints null and moves on to the next name.
const char *prog = "kdb_show";

[[noreturn]] void die(riv5_context ctx, riv5_error_code code, const char *what)
{
    std::fprintf(stderr, "%s: %s: %s\n", prog, what, riv5_get_error_message(ctx, code));
    std::exit(1);
}

// Unparsed names can themselves contain backslashes as escapes, so a\@b becomes "a\\@b". The
// argument must not be null; show tests the modifier's name before calling.
std::string quote(const char *s)
{
    std::string out = "\"";
    for (; *s; s++) {
        if (*s == '"' || *s == '\\')
            out += '\\';
        out += *s;
    }
    return out + "\"";
}

// 64-bit FNV-1a: tells keys apart without printing them.
unsigned long long digest(const riv5_keyblock &k)
{
    unsigned long long h = 1469598103934665603ULL;
    for (unsigned i = 0; i < k.length; i++) {
        h ^= k.contents[i];
        // Unsigned overflow wraps modulo 2^64, which the hash depends on. An empty key skips the
        // loop and yields the starting value.
        h *= 1099511628211ULL;
    }
    return h;
}

// Callback for riv5_db_iterate; arg is the address of main's vector. The name is copied into the
// vector, so the library's buffer can be freed at once.
riv5_error_code add_name(riv5_pointer arg, riv5_db_entry *e)
{
    auto *names = static_cast<std::vector<std::string> *>(arg);
    char *n = nullptr;
    if (riv5_unparse_name(nullptr, e->princ, &n) == 0) {
        names->push_back(n);
        std::free(n);
    }
    // A name that cannot be unparsed is left out, and the iteration still goes on.
    return 0;
}

void show(riv5_context ctx, riv5_db_entry *e)
{
    char *name = nullptr, *modname = nullptr;
    riv5_unparse_name(ctx, e->princ, &name);
    riv5_timestamp modtime = 0;
    riv5_principal mod = nullptr;
    // Without a recorded modifier modname stays null, and the output has a bare JSON null instead
    // of a quoted name.
    if (riv5_dbe_lookup_mod_princ_data(ctx, e, &modtime, &mod) == 0 && mod != nullptr)
        riv5_unparse_name(ctx, mod, &modname);
    // This and lastpw start at 0, so a failed lookup prints 0 and not an indeterminate value.
    riv5_kvno mkvno = 0;
    riv5_dbe_get_mkvno(ctx, e, &mkvno);
    riv5_timestamp lastpw = 0;
    riv5_dbe_lookup_last_pwd_change(ctx, e, &lastpw);
    std::printf("{\"name\": %s, \"attributes\": %d, \"max_life\": %d, \"max_rlife\": %d, "
                "\"expiration\": %d, \"len\": %d, \"mod_name\": %s, \"mod_time\": %d, "
                "\"mkvno\": %u, \"last_pwd_change\": %d, \"keys\": [",
                quote(name).c_str(), static_cast<int>(e->attributes), e->max_life,
                e->max_renewable_life, e->expiration, e->len,
                modname ? quote(modname).c_str() : "null", modtime, mkvno, lastpw);
    for (int i = 0; i < e->n_key_data; i++) {
        const riv5_key_data &kd = e->key_data[i];
        riv5_keyblock *mkey = nullptr;
        riv5_keyblock key = {};
        // The order matters: mkey is set only once the find has succeeded. It is borrowed from the
        // list main loaded, so just key is freed below. If either step fails, the key is still
        // listed, with an empty digest.
        bool ok = riv5_dbe_find_mkey(ctx, e, &mkey) == 0 &&
                  riv5_dbe_decrypt_key_data(ctx, mkey, &kd, &key, nullptr) == 0;
        // The second type slot holds a salt type only when key_data_ver is above 1; otherwise 0 is
        // printed. The digest is a JSON string because a 64-bit value can exceed 2^53, beyond
        // which readers that use doubles lose digits.
        std::printf("%s{\"kvno\": %d, \"enctype\": %d, \"salttype\": %d, \"digest\": \"%s\"}",
                    i ? ", " : "", kd.key_data_kvno, kd.key_data_type[0],
                    kd.key_data_ver > 1 ? kd.key_data_type[1] : 0,
                    ok ? std::to_string(digest(key)).c_str() : "");
        riv5_free_keyblock_contents(ctx, &key);
    }
    std::printf("]}\n");
    riv5_free_unparsed_name(ctx, name);
    riv5_free_unparsed_name(ctx, modname);
    riv5_free_principal(ctx, mod);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s list | get NAME...\n", prog);
        return 2;
    }
    riv5_context ctx = nullptr;
    if (riv5int_init_context_kdc(&ctx) != 0)
        return 1;
    char *realm = nullptr;
    riv5_error_code code = riv5_get_default_realm(ctx, &realm);
    if (code != 0)
        die(ctx, code, "default realm");
    code = riv5_db_open(ctx, nullptr, RIV5_KDB_OPEN_RO | RIV5_KDB_SRV_TYPE_ADMIN);
    if (code != 0)
        die(ctx, code, "opening database");
    int status = 0;
    if (std::strcmp(argv[1], "list") == 0) {
        std::vector<std::string> names;
        code = riv5_db_iterate(ctx, nullptr, add_name, &names, 0);
        if (code != 0)
            die(ctx, code, "listing");
        // Printed only after the whole iteration has succeeded, so a failure never leaves half an
        // array on the output.
        std::printf("[");
        for (size_t i = 0; i < names.size(); i++)
            std::printf("%s%s", i ? ", " : "", quote(names[i].c_str()).c_str());
        std::printf("]\n");
    } else if (std::strcmp(argv[1], "get") == 0) {
        riv5_principal mname = nullptr;
        code = riv5_db_setup_mkey_name(ctx, nullptr, realm, nullptr, &mname);
        if (code != 0)
            die(ctx, code, "master name");
        riv5_keyblock mkey = {};
        riv5_kvno kvno = 0;
        code = riv5_db_fetch_mkey(ctx, mname, ENCTYPE_UNKNOWN, FALSE, FALSE, nullptr, &kvno,
                                  nullptr, &mkey);
        // Runs only if the fetch worked, so the one test below covers both calls.
        if (code == 0)
            code = riv5_db_fetch_mkey_list(ctx, mname, &mkey);
        if (code != 0)
            die(ctx, code, "reading master key");
        for (int i = 2; i < argc; i++) {
            riv5_principal p = nullptr;
            if ((code = riv5_parse_name(ctx, argv[i], &p)) != 0)
                die(ctx, code, "parsing name");
            riv5_db_entry *e = nullptr;
            code = riv5_db_get_principal(ctx, p, 0, &e);
            if (code == 0) {
                show(ctx, e);
                riv5_db_free_principal(ctx, e);
            } else {
                // Keeps one output line per argument, so a reader can pair them by position.
                // Status 2 stays set even if later names are found.
                std::printf("null\n");
                status = 2;
            }
            riv5_free_principal(ctx, p);
        }
        riv5_free_keyblock_contents(ctx, &mkey);
        riv5_free_principal(ctx, mname);
    }
    riv5_db_fini(ctx);
    riv5_free_default_realm(ctx, realm);
    riv5_free_context(ctx);
    return status;
}
