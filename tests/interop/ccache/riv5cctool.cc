// riv5cctool: writes and lists credential caches and keytabs through the library, for the peer
// tests. Listings are one JSON object per line; byte strings are in hexadecimal.
//
//   riv5cctool cc-init NAME PRINCIPAL [KDC-OFFSET-SECONDS]
//   riv5cctool cc-store NAME CLIENT SERVER ENCTYPE KEYHEX AUTH START END RENEW FLAGS TICKETHEX [ADDRTYPE:HEX...]
//   riv5cctool cc-list NAME
//   riv5cctool kt-add NAME PRINCIPAL KVNO ENCTYPE KEYHEX [TIMESTAMP]
//   riv5cctool kt-list NAME
//   riv5cctool kt-get NAME PRINCIPAL KVNO ENCTYPE
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <riv5/ccache.h>
#include <riv5/core.h>
#include <riv5/keytab.h>
#include <riv5/riv5_err.h>

namespace {

// Turns command-line text into library calls on one credential cache or keytab, and library data
// back into JSON. main creates the context, which the helpers share as a global, then picks a
// command by its name and argument count. parse, unhex and octets convert the arguments into
// library structures; name_of, hex and quoted convert the other way for listings. A failed library
// call ends the process with status 1 through die, and a command line that matches no command
// returns 2.
riv5_context ctx;

[[noreturn]] void die(const char *what, riv5_error_code rc) {
    const char *msg = riv5_get_error_message(ctx, rc);
    fprintf(stderr, "riv5cctool: %s: %s (%d)\n", what, msg, static_cast<int>(rc));
    exit(1);
}

void check(riv5_error_code rc, const char *what) {
    if (rc != 0)
        die(what, rc);
}

// Takes two digits at a time: "0aff" gives the bytes 0x0a and 0xff. An empty string gives an empty
// vector, and a last digit without a partner is not converted.
std::vector<unsigned char> unhex(const char *s) {
    std::vector<unsigned char> out;
    size_t n = strlen(s);
    for (size_t i = 0; i + 1 < n; i += 2) {
        // The terminating zero makes strtoul stop after this pair instead of reading on into the
        // next one.
        char b[3] = {s[i], s[i + 1], 0};
        out.push_back(static_cast<unsigned char>(strtoul(b, nullptr, 16)));
    }
    return out;
}

// The high half of each byte comes first, so 0x3f gives "3f". With n at 0 the pointer is never
// read, so empty fields print as an empty string.
std::string hex(const void *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[b[i] >> 4]);
        s.push_back(digits[b[i] & 15]);
    }
    return s;
}

std::string quoted(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Copies the name into a string so that the library's buffer can be freed here. Callers use the
// result inside printf arguments, where the temporary lives until the call is done.
std::string name_of(riv5_const_principal p) {
    char *text = nullptr;
    check(riv5_unparse_name(ctx, p, &text), "unparsing a name");
    std::string s(text);
    riv5_free_unparsed_name(ctx, text);
    return s;
}

// The caller owns the principal. It is either freed directly or placed in a credential or keytab
// entry that is freed as a whole.
riv5_principal parse(const char *text) {
    riv5_principal p = nullptr;
    check(riv5_parse_name(ctx, text, &p), "parsing a name");
    return p;
}

// The buffer comes from malloc because it ends up in library structures that the library's own
// free functions release. The extra byte means that an empty value still asks for a nonzero size.
void octets(const char *text, riv5_octet **contents, unsigned int *length) {
    std::vector<unsigned char> v = unhex(text);
    *length = static_cast<unsigned int>(v.size());
    *contents = static_cast<riv5_octet *>(malloc(v.size() + 1));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!v.empty())
        memcpy(*contents, v.data(), v.size());
}

int cc_init(int argc, char **argv) {
    // The offset is kept in the context, so it has to be set before the cache is initialised for
    // the new cache to take it up.
    if (argc > 2)
        check(riv5int_set_kdc_offset(ctx, static_cast<riv5_timestamp>(strtol(argv[2], nullptr, 0)), 0),
              "setting the KDC time offset");
    riv5_ccache cc = nullptr;
    check(riv5_cc_resolve(ctx, argv[0], &cc), "resolving the cache");
    riv5_principal p = parse(argv[1]);
    check(riv5_cc_initialize(ctx, cc, p), "initialising the cache");
    riv5_free_principal(ctx, p);
    riv5_cc_close(ctx, cc);
    return 0;
}

int cc_store(int argc, char **argv) {
    riv5_ccache cc = nullptr;
    check(riv5_cc_resolve(ctx, argv[0], &cc), "resolving the cache");
    riv5_creds c;
    // Fields with no argument, such as the second ticket, stay empty, and the free at the end
    // finds no stray pointers.
    memset(&c, 0, sizeof(c));
    c.client = parse(argv[1]);
    c.server = parse(argv[2]);
    c.keyblock.enctype = atoi(argv[3]);
    octets(argv[4], &c.keyblock.contents, &c.keyblock.length);
    c.times.authtime = static_cast<riv5_timestamp>(strtol(argv[5], nullptr, 0));
    c.times.starttime = static_cast<riv5_timestamp>(strtol(argv[6], nullptr, 0));
    c.times.endtime = static_cast<riv5_timestamp>(strtol(argv[7], nullptr, 0));
    c.times.renew_till = static_cast<riv5_timestamp>(strtol(argv[8], nullptr, 0));
    // Read as unsigned because a flag word can have its top bit set: 0x80000000 does not fit a
    // signed 32-bit long.
    c.ticket_flags = static_cast<riv5_flags>(strtoul(argv[9], nullptr, 0));
    riv5_octet *t = nullptr;
    unsigned int tl = 0;
    octets(argv[10], &t, &tl);
    // The credential takes over the buffer, so t is not freed separately.
    c.ticket.data = reinterpret_cast<char *>(t);
    c.ticket.length = tl;
    // The eleven fixed arguments are argv[0] to argv[10] and the rest are addresses: with 13
    // arguments naddr is 2.
    int naddr = argc - 11;
    if (naddr > 0) {
        // One zeroed slot more than there are addresses, so the array ends in the null that loops
        // such as the one in cc_list stop at.
        c.addresses = static_cast<riv5_address **>(calloc(naddr + 1, sizeof(riv5_address *)));
        for (int i = 0; i < naddr; i++) {
            riv5_address *a = static_cast<riv5_address *>(calloc(1, sizeof(riv5_address)));
            const char *spec = argv[11 + i];
            // atoi stops at the colon: "2:7f000001" gives type 2 and the four bytes 7f 00 00 01.
            // Without a colon the contents are empty.
            a->addrtype = atoi(spec);
            const char *colon = strchr(spec, ':');
            octets(colon != nullptr ? colon + 1 : "", &a->contents, &a->length);
            c.addresses[i] = a;
        }
    }
    check(riv5_cc_store_cred(ctx, cc, &c), "storing a credential");
    riv5_free_cred_contents(ctx, &c);
    riv5_cc_close(ctx, cc);
    return 0;
}

int cc_list(char **argv) {
    riv5_ccache cc = nullptr;
    check(riv5_cc_resolve(ctx, argv[0], &cc), "resolving the cache");
    riv5_principal p = nullptr;
    check(riv5_cc_get_principal(ctx, cc, &p), "reading the default principal");
    printf("{\"principal\": %s}\n", quoted(name_of(p)).c_str());
    riv5_free_principal(ctx, p);
    riv5_cc_cursor cur = nullptr;
    check(riv5_cc_start_seq_get(ctx, cc, &cur), "starting the scan");
    riv5_creds c;
    riv5_error_code rc;
    // rc outlives the loop so that the end of the cache can be told from a read error. Each
    // credential is freed before the next call overwrites c.
    while ((rc = riv5_cc_next_cred(ctx, cc, &cur, &c)) == 0) {
        std::string addrs = "[";
        for (riv5_address **a = c.addresses; a != nullptr && *a != nullptr; a++) {
            // A length above 1 means that an address already follows the opening bracket, so a
            // comma is due.
            if (addrs.size() > 1)
                addrs += ", ";
            addrs += "[" + std::to_string((*a)->addrtype) + ", \"" + hex((*a)->contents, (*a)->length) + "\"]";
        }
        addrs += "]";
        printf("{\"client\": %s, \"server\": %s, \"enctype\": %d, \"key\": \"%s\", \"authtime\": %d, "
               "\"starttime\": %d, \"endtime\": %d, \"renew_till\": %d, \"is_skey\": %u, \"flags\": %u, "
               "\"addresses\": %s, \"ticket\": \"%s\", \"second_ticket\": \"%s\", \"config\": %s}\n",
               quoted(name_of(c.client)).c_str(), quoted(name_of(c.server)).c_str(), c.keyblock.enctype,
               hex(c.keyblock.contents, c.keyblock.length).c_str(), c.times.authtime, c.times.starttime,
               c.times.endtime, c.times.renew_till, c.is_skey, static_cast<unsigned>(c.ticket_flags),
               addrs.c_str(), hex(c.ticket.data, c.ticket.length).c_str(),
               hex(c.second_ticket.data, c.second_ticket.length).c_str(),
               riv5_is_config_principal(ctx, c.server) ? "true" : "false");
        riv5_free_cred_contents(ctx, &c);
    }
    riv5_cc_end_seq_get(ctx, cc, &cur);
    riv5_cc_close(ctx, cc);
    // Tested after the cursor and cache are closed, since die does not return. Credentials read
    // before an error have already been printed.
    if (rc != RIV5_CC_END)
        die("reading the cache", rc);
    return 0;
}

void print_entry(const riv5_keytab_entry &e) {
    printf("{\"principal\": %s, \"vno\": %u, \"enctype\": %d, \"key\": \"%s\", \"timestamp\": %d}\n",
           quoted(name_of(e.principal)).c_str(), e.vno, e.key.enctype, hex(e.key.contents, e.key.length).c_str(),
           e.timestamp);
}

int kt_add(int argc, char **argv) {
    riv5_keytab kt = nullptr;
    check(riv5_kt_resolve(ctx, argv[0], &kt), "resolving the keytab");
    riv5_keytab_entry e;
    memset(&e, 0, sizeof(e));
    e.principal = parse(argv[1]);
    e.vno = static_cast<riv5_kvno>(strtoul(argv[2], nullptr, 0));
    e.key.enctype = atoi(argv[3]);
    octets(argv[4], &e.key.contents, &e.key.length);
    // A fixed default instead of the clock keeps entries the same from run to run.
    e.timestamp = argc > 5 ? static_cast<riv5_timestamp>(strtol(argv[5], nullptr, 0)) : 1700000000;
    check(riv5_kt_add_entry(ctx, kt, &e), "adding an entry");
    // Also releases the principal and key bytes that parse and octets allocated.
    riv5_kt_free_entry(ctx, &e);
    riv5_kt_close(ctx, kt);
    return 0;
}

int kt_list(char **argv) {
    riv5_keytab kt = nullptr;
    check(riv5_kt_resolve(ctx, argv[0], &kt), "resolving the keytab");
    riv5_kt_cursor cur = nullptr;
    check(riv5_kt_start_seq_get(ctx, kt, &cur), "starting the scan");
    riv5_keytab_entry e;
    riv5_error_code rc;
    while ((rc = riv5_kt_next_entry(ctx, kt, &e, &cur)) == 0) {
        print_entry(e);
        riv5_kt_free_entry(ctx, &e);
    }
    riv5_kt_end_seq_get(ctx, kt, &cur);
    riv5_kt_close(ctx, kt);
    // RIV5_KT_END is the normal way out of the loop; other codes are real failures.
    if (rc != RIV5_KT_END)
        die("reading the keytab", rc);
    return 0;
}

int kt_get(char **argv) {
    riv5_keytab kt = nullptr;
    check(riv5_kt_resolve(ctx, argv[0], &kt), "resolving the keytab");
    riv5_principal p = parse(argv[1]);
    riv5_keytab_entry e;
    // check exits on failure, so e is only printed and freed after the lookup has filled it.
    check(riv5_kt_get_entry(ctx, kt, p, static_cast<riv5_kvno>(strtoul(argv[2], nullptr, 0)), atoi(argv[3]), &e),
          "looking up the entry");
    print_entry(e);
    riv5_kt_free_entry(ctx, &e);
    riv5_free_principal(ctx, p);
    riv5_kt_close(ctx, kt);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: riv5cctool COMMAND ARGS...\n");
        return 2;
    }
    check(riv5_init_context(&ctx), "creating the context");
    std::string cmd = argv[1];
    int n = argc - 2;
    char **args = argv + 2;
    // Stays 2 unless a command matches. The counts tested below are what allow the commands to
    // index argv without checks of their own; cc-store and kt-add set only a minimum because
    // optional arguments may follow.
    int rc = 2;
    if (cmd == "cc-init" && (n == 2 || n == 3))
        rc = cc_init(n, args);
    else if (cmd == "cc-store" && n >= 11)
        rc = cc_store(n, args);
    else if (cmd == "cc-list" && n == 1)
        rc = cc_list(args);
    else if (cmd == "kt-add" && n >= 5)
        rc = kt_add(n, args);
    else if (cmd == "kt-list" && n == 1)
        rc = kt_list(args);
    else if (cmd == "kt-get" && n == 4)
        rc = kt_get(args);
    else
        fprintf(stderr, "riv5cctool: bad command or arguments\n");
    riv5_free_context(ctx);
    return rc;
}
