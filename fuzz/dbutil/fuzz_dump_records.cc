// Fuzz target: the dump record readers of every version family on arbitrary text. The first
// byte picks the version; what the readers store is checked and dropped.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>

#include "dump_format.h"

namespace {

// Feeds the text after the first byte to restore_dump, whose records go to callbacks that check
// each one against its own counts and keep nothing. The same text is then parsed as a single iprop
// header line. The library context is made once, on first use, and shared by later runs. While a
// run lasts, stderr points at /dev/null.
riv5_context fuzz_context()
{
    static riv5_context ctx = [] {
        // Has to precede riv5_init_context, so that the host's own configuration does not shape
        // the results.
        setenv("RIV5_CONFIG", "/dev/null", 1);
        riv5_context c = nullptr;
        if (riv5_init_context(&c) != 0)
            abort();
        return c;
    }();
    return ctx;
}

// Walks what was read, so a list or key that does not match its counts shows up under ASan.
riv5_error_code put_principal(riv5_context, riv5_db_entry *e)
{
    int n = 0;
    for (riv5_tl_data *t = e->tl_data; t != nullptr; t = t->tl_data_next, n++)
        for (unsigned i = 0; i < t->tl_data_length; i++)
            (void)t->tl_data_contents[i];
    if (n != e->n_tl_data)
        abort();
    for (int i = 0; i < e->n_key_data; i++)
        for (int j = 0; j < e->key_data[i].key_data_ver; j++)
            for (unsigned k = 0; k < e->key_data[i].key_data_length[j]; k++)
                (void)e->key_data[i].key_data_contents[j][k];
    for (unsigned i = 0; i < e->e_length; i++)
        (void)e->e_data[i];
    return 0;
}

// Finds a principal for any name: a zeroed entry that holds only a copy of that name, so loaders
// that look one up can go on.
riv5_error_code get_principal(riv5_context ctx, riv5_const_principal p, riv5_db_entry **e)
{
    *e = static_cast<riv5_db_entry *>(calloc(1, sizeof(riv5_db_entry)));
    if (*e == nullptr)
        return ENOMEM;
    return riv5_copy_principal(ctx, p, &(*e)->princ);
}

riv5_error_code put_policy(riv5_context, riv5_db_policy *p)
{
    int n = 0;
    for (riv5_tl_data *t = p->tl_data; t != nullptr; t = t->tl_data_next, n++)
        ;
    // A wrong count is returned as EINVAL here, where put_principal aborts.
    return n == p->n_tl_data ? 0 : EINVAL;
}

const load_store sink = {put_principal, get_principal, put_policy, put_policy};

const dump_format *const versions[] = {&old_version,  &beta6_version, &beta7_version,
                                       &mw_version,   &r1_3_version,  &r1_8_version,
                                       &r1_11_version, &iprop_version, &ipropx_1_version};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // There are nine formats, so byte 10 gives index 1, beta6_version.
    const dump_format *fmt = versions[data[0] % (sizeof(versions) / sizeof(versions[0]))];
    FILE *f = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "r");
    if (f == nullptr)
        return 0;
    FILE *devnull = fopen("/dev/null", "w");
    FILE *saved = stderr;
    if (devnull != nullptr)
        stderr = devnull;
    DumpIn in(f);
    load_io io = {};
    io.programname = "fuzz";
    io.fname = "input";
    io.ctx = fuzz_context();
    io.in = &in;
    io.store = &sink;
    (void)restore_dump(&io, fmt);
    if (size > 1) {
        const dump_format *ip = nullptr;
        uint32_t s, t, u;
        // The copy ends in a NUL, which the raw input lacks; the parser sees text up to the first
        // NUL.
        std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
        (void)parse_iprop_header("fuzz", line.c_str(), &ip, &s, &t, &u);
    }
    // Put back before devnull is closed, or later messages would go to a closed stream.
    stderr = saved;
    if (devnull != nullptr)
        fclose(devnull);
    fclose(f);
    return 0;
}
