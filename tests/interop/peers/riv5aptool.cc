// riv5aptool: the library's side of AP exchanges with other software.
//
//   riv5aptool mk CCACHE SERVICE       prints the AP-REQ (hex) for SERVICE made with the
//                                      credentials of CCACHE (the ticket is taken from the
//                                      cache when it is there, else obtained through the TGS)
//   riv5aptool rd KEYTAB SERVICE HEX   reads the AP-REQ HEX for SERVICE with KEYTAB and prints
//                                      "client=<principal> enctype=<n> kvno=<n>"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <riv5/ap.h>
#include <riv5/ccache.h>
#include <riv5/client.h>
#include <riv5/core.h>
#include <riv5/keytab.h>

namespace {

// Shared by the helpers below. main sets it before calling them, and die needs it to look up
// message text.
riv5_context ctx;

// Exits with 1 for a library error, while bad hex and wrong usage give 2, so scripts can tell them
// apart. Open handles are left to process exit.
[[noreturn]] void die(const char *what, riv5_error_code rc) {
    const char *msg = riv5_get_error_message(ctx, rc);
    fprintf(stderr, "riv5aptool: %s: %s (%d)\n", what, msg, static_cast<int>(rc));
    exit(1);
}

// Returns only when rc is zero, so the line after a check may use what the call produced.
void check(riv5_error_code rc, const char *what) {
    if (rc != 0)
        die(what, rc);
}

// Takes two characters at a time, so "6f" gives the byte 0x6f. A pair that does not start with a
// hex digit ends the program.
std::vector<unsigned char> unhex(const char *s) {
    std::vector<unsigned char> out;
    size_t n = strlen(s);
    for (size_t i = 0; i + 1 < n; i += 2) {
        unsigned int b;
        if (sscanf(s + i, "%2x", &b) != 1) {
            fprintf(stderr, "riv5aptool: bad hex\n");
            exit(2);
        }
        out.push_back(static_cast<unsigned char>(b));
    }
    return out;
}

int make_req(const char *ccname, const char *service) {
    riv5_ccache cc = nullptr;
    check(riv5_cc_resolve(ctx, ccname, &cc), "resolving the cache");
    // Only client and server are filled in: this is the description of the wanted ticket, not a
    // credential. Zeroing the rest lets riv5_free_cred_contents release it later.
    riv5_creds in{};
    check(riv5_cc_get_principal(ctx, cc, &in.client), "reading the cache's principal");
    check(riv5_parse_name(ctx, service, &in.server), "parsing the service name");
    riv5_creds *out = nullptr;
    // out is a separate credential holding the ticket and session key, so both it and in have to
    // be freed.
    check(riv5_get_credentials(ctx, 0, cc, &in, &out), "getting the service ticket");
    // A null auth context makes riv5_mk_req_extended create one, which is then freed here.
    riv5_auth_context ac = nullptr;
    riv5_data req{};
    check(riv5_mk_req_extended(ctx, &ac, 0, nullptr, out, &req), "making the AP-REQ");
    // The bytes are read as unsigned because plain char may be signed: 0x80 would then be widened
    // to a negative int and print as ffffff80.
    const auto *p = reinterpret_cast<const unsigned char *>(req.data);
    for (unsigned int i = 0; i < req.length; i++)
        printf("%02x", p[i]);
    printf("\n");
    riv5_free_data_contents(ctx, &req);
    riv5_auth_con_free(ctx, ac);
    riv5_free_creds(ctx, out);
    riv5_free_cred_contents(ctx, &in);
    riv5_cc_close(ctx, cc);
    return 0;
}

int read_req(const char *ktname, const char *service, const char *hex) {
    riv5_keytab kt = nullptr;
    check(riv5_kt_resolve(ctx, ktname, &kt), "resolving the keytab");
    riv5_principal server = nullptr;
    check(riv5_parse_name(ctx, service, &server), "parsing the service name");
    std::vector<unsigned char> bytes = unhex(hex);
    riv5_data in{};
    // in only points into bytes, so the vector must live until riv5_rd_req returns and in itself
    // is never freed.
    in.length = static_cast<unsigned int>(bytes.size());
    in.data = reinterpret_cast<char *>(bytes.data());
    riv5_auth_context ac = nullptr;
    riv5_flags options = 0;
    riv5_ticket *ticket = nullptr;
    // The keytab supplies the key for server. Success means the ticket has been decrypted, which
    // fills the enc_part2 read next.
    check(riv5_rd_req(ctx, &ac, &in, server, kt, &options, &ticket), "reading the AP-REQ");
    char *client = nullptr;
    check(riv5_unparse_name(ctx, ticket->enc_part2->client, &client), "formatting the client");
    // enctype and kvno come from the ticket's outer encrypted part, so they describe the service
    // key that protects the ticket, not the session key inside it.
    printf("client=%s enctype=%d kvno=%u\n", client,
           static_cast<int>(ticket->enc_part.enctype),
           static_cast<unsigned int>(ticket->enc_part.kvno));
    riv5_free_unparsed_name(ctx, client);
    riv5_free_ticket(ctx, ticket);
    riv5_auth_con_free(ctx, ac);
    riv5_free_principal(ctx, server);
    riv5_kt_close(ctx, kt);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // check cannot be used here, since die needs the context that has just failed to be made.
    if (riv5_init_context(&ctx) != 0) {
        fprintf(stderr, "riv5aptool: cannot make a library context\n");
        return 1;
    }
    // 2 stays the exit status when neither command form matches.
    int rc = 2;
    if (argc == 4 && strcmp(argv[1], "mk") == 0)
        rc = make_req(argv[2], argv[3]);
    else if (argc == 5 && strcmp(argv[1], "rd") == 0)
        rc = read_req(argv[2], argv[3], argv[4]);
    else
        fprintf(stderr, "usage: riv5aptool mk CCACHE SERVICE | rd KEYTAB SERVICE HEX\n");
    riv5_free_context(ctx);
    return rc;
}
