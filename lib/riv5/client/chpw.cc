// The password-change client: an AP-REQ and a KRB-PRIV in RFC 3244 framing to the realm's
// password servers, and the reading of their answers.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include <riv5/ap.h>
#include <riv5int/i18n.h>

#include "client_int.h"
#include <riv5int/barrier.h>
#include <riv5int/bytes.h>

using namespace riv5::client;

namespace {

// Sends a password change or set request to a realm's password servers and turns the answer into a
// result code and text. The two public entry points go through change(), which locates the servers
// and hands build() to the sender as the callback that makes a message. The Exchange travels
// through the callback's data pointer and collects the auth context of each message built, so that
// read_reply() can find the one an answer belongs to. Its destructor frees those contexts and
// wipes the password copy, so it must outlive both sending and reading.
struct Exchange {
    riv5_creds *creds;
    riv5_principal target;
    std::string password;
    unsigned int version;
    std::vector<riv5_auth_context> contexts;  // one per destination tried
    riv5_context ctx;
    ~Exchange() {
        for (riv5_auth_context ac : contexts)
            riv5_auth_con_free(ctx, ac);
        riv5int_zap(password.data(), password.size());
    }
};

// The address points into buf instead of owning memory, so buf must hold 16 bytes for IPv6 and
// live as long as the address is used.
riv5_error_code local_address(const struct sockaddr *sa, riv5_address *out, riv5_octet *buf) {
    if (sa->sa_family == AF_INET) {
        memcpy(buf, &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr, 4);
        *out = riv5_address{0, ADDRTYPE_INET, 4, buf};
        return 0;
    }
    if (sa->sa_family == AF_INET6) {
        memcpy(buf, &reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr, 16);
        *out = riv5_address{0, ADDRTYPE_INET6, 16, buf};
        return 0;
    }
    return EINVAL;
}

riv5_data data_of(std::span<const uint8_t> s) {
    return riv5_data{0, static_cast<unsigned int>(s.size()),
                     reinterpret_cast<char *>(const_cast<uint8_t *>(s.data()))};
}

riv5_error_code build(riv5_context ctx, const struct sockaddr *local, int, riv5_data *message,
                      void *data) {
    auto *ex = static_cast<Exchange *>(data);
    riv5_auth_context ac = nullptr;
    RIV5_TRY(riv5_auth_con_init(ctx, &ac));
    ex->contexts.push_back(ac);
    RIV5_TRY(riv5_auth_con_setflags(ctx, ac, RIV5_AUTH_CONTEXT_DO_SEQUENCE));
    riv5_data apreq{};
    RIV5_TRY(riv5_mk_req_extended(ctx, &ac, 0, nullptr, ex->creds, &apreq));
    std::unique_ptr<char, void (*)(void *)> apreq_guard(apreq.data, free);
    riv5_address addr{};
    riv5_octet buf[16];
    RIV5_TRY(local_address(local, &addr, buf));
    RIV5_TRY(riv5_auth_con_setaddrs(ctx, ac, &addr, nullptr));
    riv5_data user{};
    riv5_data *setpw = nullptr;
    riv5_data pw{0, static_cast<unsigned int>(ex->password.size()), ex->password.data()};
    if (ex->version == RIV5_CHPW_VERSION_SET) {
        RIV5_TRY(encode_riv5_setpw_req(ex->target, &pw, &setpw));
        user = *setpw;
    } else {
        user = pw;
    }
    riv5_data priv{};
    riv5_error_code ret = riv5_mk_priv(ctx, ac, &user, &priv, nullptr);
    if (setpw) {
        riv5int_free_plaintext(setpw);
        free(setpw);
    }
    RIV5_TRY(ret);
    std::unique_ptr<char, void (*)(void *)> priv_guard(priv.data, free);
    size_t total = 6 + apreq.length + priv.length;
    if (total > 0xFFFF || apreq.length > 0xFFFF)
        return EMSGSIZE;
    riv5int::ByteBuilder out;
    out.be16(static_cast<uint16_t>(total));
    out.be16(static_cast<uint16_t>(ex->version));
    out.be16(static_cast<uint16_t>(apreq.length));
    out.bytes(apreq.data, apreq.length);
    out.bytes(priv.data, priv.length);
    if (!out.ok())
        return ENOMEM;
    riv5_data tmp = data_of(out.span());
    riv5_data *copy = nullptr;
    RIV5_TRY(riv5_copy_data(ctx, &tmp, &copy));
    *message = *copy;
    free(copy);
    return 0;
}

// Every answer is taken; a malformed one is reported as such.
riv5_error_code accept_any(riv5_context, const riv5_data *, void *) { return 0; }

// The reply's frame: its length, the version, the AP-REP's length; then the AP-REP and the rest
// (a KRB-PRIV, or a KRB-ERROR when there is no AP-REP).
riv5_error_code read_frame(const riv5_data &reply, riv5_data *aprep, riv5_data *rest) {
    riv5int::ByteReader r(reply.data, reply.length);
    uint16_t len, v, m;
    std::span<const uint8_t> ap;
    if (!r.be16(len) || len != reply.length || !r.be16(v) || !r.be16(m))
        return RIV5KRB_AP_ERR_MODIFIED;
    if (v != RIV5_CHPW_VERSION_CHANGE && v != RIV5_CHPW_VERSION_SET)
        return RIV5KRB_AP_ERR_MODIFIED;
    if (!r.bytes(m, ap))
        return RIV5KRB_AP_ERR_MODIFIED;
    *aprep = data_of(ap);
    *rest = data_of(r.rest());
    return 0;
}

riv5_error_code result_data(const riv5_data &d, int *code, riv5_data *text) {
    riv5int::ByteReader r(d.data, d.length);
    uint16_t c;
    if (!r.be16(c))
        return RIV5KRB_AP_ERR_MODIFIED;
    *code = static_cast<int>(c);
    riv5_data t = data_of(r.rest());
    riv5_data *copy = nullptr;
    RIV5_TRY(riv5_copy_data(nullptr, &t, &copy));
    *text = *copy;
    free(copy);
    return 0;
}

riv5_error_code read_reply(riv5_context ctx, Exchange &ex, const riv5_data &reply, int *code,
                           riv5_data *text) {
    riv5_data aprep{}, rest{};
    RIV5_TRY(read_frame(reply, &aprep, &rest));
    if (aprep.length == 0) {
        riv5_error *er = nullptr;
        if (decode_riv5_error(&rest, &er))
            return RIV5KRB_AP_ERR_MODIFIED;
        riv5_error_code ret;
        if (er->e_data.length >= 2)
            ret = result_data(er->e_data, code, text);
        else
            ret = riv5int_krberror_code(static_cast<riv5_int32>(er->error));
        riv5_free_error(ctx, er);
        return ret;
    }
    // The context whose AP-REQ this answers: its ctime/cusec match.
    for (riv5_auth_context ac : ex.contexts) {
        riv5_ap_rep_enc_part *part = nullptr;
        if (riv5_rd_rep(ctx, ac, &aprep, &part))
            continue;
        riv5_free_ap_rep_enc_part(ctx, part);
        riv5_data result{};
        riv5_error_code ret = riv5_rd_priv(ctx, ac, &rest, &result, nullptr);
        if (ret)
            return ret;
        ret = result_data(result, code, text);
        riv5_free_data_contents(ctx, &result);
        return ret;
    }
    return RIV5KRB_AP_ERR_MODIFIED;
}

riv5_error_code change(riv5_context ctx, riv5_creds *creds, const char *newpw,
                       riv5_principal target, unsigned int version, int *result_code,
                       riv5_data *result_code_string, riv5_data *result_string) {
    if (!creds || !creds->server || !newpw || !result_code)
        return EINVAL;
    *result_code = 0;
    if (result_code_string)
        *result_code_string = riv5_data{};
    if (result_string)
        *result_string = riv5_data{};
    return riv5int::barrier<riv5_error_code>(EINVAL, [&]() -> riv5_error_code {
        Exchange ex{creds, target, newpw, version, {}, ctx};
        riv5int_serverlist list{};
        RIV5_TRY(riv5int_locate_server(ctx, &creds->server->realm, RIV5INT_LOCATE_KPASSWD, 0,
                                          &list));
        riv5_data reply{};
        riv5_error_code ret = riv5int_sendto_server(ctx, &list, build, &ex, accept_any, nullptr, &reply);
        riv5int_free_serverlist(&list);
        RIV5_TRY(ret);
        int code = 0;
        riv5_data text{};
        ret = read_reply(ctx, ex, reply, &code, &text);
        riv5_free_data_contents(ctx, &reply);
        RIV5_TRY(ret);
        *result_code = code;
        if (result_string)
            *result_string = text;
        else
            riv5_free_data_contents(ctx, &text);
        if (result_code_string) {
            char *s = nullptr;
            riv5_chpw_result_code_string(ctx, code, &s);
            riv5_data t{0, static_cast<unsigned int>(strlen(s)), s};
            riv5_data *copy = nullptr;
            RIV5_TRY(riv5_copy_data(ctx, &t, &copy));
            *result_code_string = *copy;
            free(copy);
        }
        return 0;
    });
}

}  // namespace

extern "C" {

riv5_error_code riv5_change_password(riv5_context ctx, riv5_creds *creds, const char *newpw,
                                     int *result_code, riv5_data *result_code_string,
                                     riv5_data *result_string) {
    return change(ctx, creds, newpw, nullptr, RIV5_CHPW_VERSION_CHANGE, result_code,
                  result_code_string, result_string);
}

riv5_error_code riv5_set_password(riv5_context ctx, riv5_creds *creds, const char *newpw,
                                  riv5_principal change_password_for, int *result_code,
                                  riv5_data *result_code_string, riv5_data *result_string) {
    return change(ctx, creds, newpw, change_password_for, RIV5_CHPW_VERSION_SET, result_code,
                  result_code_string, result_string);
}

// Hands out a pointer to constant text, not an allocation: the caller must neither modify nor free
// it. An unknown code still returns 0, with a general text.
riv5_error_code riv5_chpw_result_code_string(riv5_context, int result_code,
                                             char **result_codestr) {
    if (!result_codestr)
        return EINVAL;
    const char *s;
    switch (result_code) {
    case RIV5_CHPW_RESULT_SUCCESS:
        s = _("Success");
        break;
    case RIV5_CHPW_RESULT_MALFORMED:
        s = _("Request was malformed");
        break;
    case RIV5_CHPW_RESULT_HARDERROR:
        s = _("Password service failed");
        break;
    case RIV5_CHPW_RESULT_AUTHERROR:
        s = _("Authentication failed");
        break;
    case RIV5_CHPW_RESULT_SOFTERROR:
        s = _("New password refused");
        break;
    case RIV5_CHPW_RESULT_ACCESSDENIED:
        s = _("Not authorized to change this password");
        break;
    case RIV5_CHPW_RESULT_BAD_VERSION:
        s = _("Protocol version not supported");
        break;
    case RIV5_CHPW_RESULT_INITIAL_FLAG_NEEDED:
        s = _("A ticket obtained with the password is required");
        break;
    default:
        s = _("Unknown result code");
        break;
    }
    *result_codestr = const_cast<char *>(s);
    return 0;
}

riv5_error_code riv5_chpw_message(riv5_context, const riv5_data *server_string,
                                  char **message_out) {
    if (!message_out)
        return EINVAL;
    *message_out = nullptr;
    if (!server_string || !server_string->length || !server_string->data ||
        memchr(server_string->data, '\0', server_string->length) ||
        !riv5int_utf8_valid(server_string->data, server_string->length))
        return EINVAL;
    char *out = static_cast<char *>(malloc(server_string->length + 1));
    if (!out)
        return ENOMEM;
    for (unsigned int i = 0; i < server_string->length; i++) {
        unsigned char c = static_cast<unsigned char>(server_string->data[i]);
        // Control characters other than newline and tab become '?', so an escape byte 0x1B does
        // not reach a terminal. Bytes from 0x80 up are kept, which leaves multi-byte UTF-8 whole.
        out[i] = ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) ? '?' : static_cast<char>(c);
    }
    out[server_string->length] = '\0';
    *message_out = out;
    return 0;
}

}  // extern "C"
