// The typed tagged-data readers. The first byte picks the type, the rest is the contents. A
// database of the LMDB module in a temporary folder is open, so the policy check reads the
// administration record and the lockout state as the KDC does.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <riv5/kdb.h>

namespace {

riv5_context open_realm()
{
    char tmpl[] = "/tmp/fuzz_tl.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    riv5_context c = nullptr;
    if (dir == nullptr)
        return c;
    std::string conf = std::string(dir) + "/riv5.conf";
    if (FILE *f = fopen(conf.c_str(), "w")) {
        fprintf(f, "[libdefaults]\n  default_realm = FUZZ.REALM\n[dbmodules]\n"
                   "  FUZZ.REALM = {\n    database_name = %s/principal\n  }\n", dir);
        fclose(f);
    }
    setenv("RIV5_CONFIG", conf.c_str(), 1);
    setenv("RIV5_KDC_PROFILE", (std::string(dir) + "/none.conf").c_str(), 1);
    if (riv5_init_context(&c) == 0)
        (void)riv5_db_create(c, nullptr);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static riv5_context ctx = open_realm();
    if (size < 1 || size > 65536)
        return 0;
    static const riv5_int16 types[] = {RIV5_TL_MOD_PRINC, RIV5_TL_MKVNO, RIV5_TL_ACTKVNO,
                                       RIV5_TL_MKEY_AUX, RIV5_TL_STRING_ATTRS,
                                       RIV5_TL_LAST_PWD_CHANGE, RIV5_TL_LAST_ADMIN_UNLOCK,
                                       RIV5_TL_KADM_DATA};
    static riv5_principal client = [] {
        riv5_principal p = nullptr;
        riv5_parse_name(ctx, "fuzz@FUZZ.REALM", &p);
        return p;
    }();
    riv5_db_entry e = {};
    e.princ = client;  // the policy check looks at entries with a name only
    riv5_tl_data t = {};
    t.tl_data_type = types[data[0] % (sizeof(types) / sizeof(types[0]))];
    t.tl_data_length = static_cast<riv5_ui_2>(size - 1);
    t.tl_data_contents = const_cast<riv5_octet *>(data + 1);
    e.tl_data = &t;
    e.n_tl_data = 1;
    riv5_timestamp ts;
    riv5_principal who = nullptr;
    riv5_dbe_lookup_mod_princ_data(ctx, &e, &ts, &who);
    riv5_free_principal(ctx, who);
    riv5_kvno kvno;
    riv5_dbe_get_mkvno(ctx, &e, &kvno);
    riv5_actkvno_node *act = nullptr;
    riv5_dbe_lookup_actkvno(ctx, &e, &act);
    riv5_dbe_free_actkvno_list(ctx, act);
    riv5_mkey_aux_node *aux = nullptr;
    riv5_dbe_lookup_mkey_aux(ctx, &e, &aux);
    riv5_dbe_free_mkey_aux_list(ctx, aux);
    riv5_string_attr *strs = nullptr;
    int count = 0;
    if (riv5_dbe_get_strings(ctx, &e, &strs, &count) == 0)
        riv5_dbe_free_strings(ctx, strs, count);
    riv5_dbe_lookup_last_pwd_change(ctx, &e, &ts);
    riv5_dbe_lookup_last_admin_unlock(ctx, &e, &ts);
    // The policy check reads the administration record's head, then the lockout state.
    const char *status = nullptr;
    riv5_db_check_policy_as(ctx, nullptr, &e, nullptr, 1767225600, &status, nullptr);
    return 0;
}
