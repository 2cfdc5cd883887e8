// The password-change service: requests of protocol version 1 (change one's own password) and
// 0xff80 (set a password, RFC 3244) over UDP and TCP, authenticated with an AP-REQ for
// regctl/changepw and answered with an AP-REP and a KRB-PRIV, or a KRB-ERROR.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <string>
#include <vector>

#include <riv5.h>
#include <riv5/kadm5_srv.h>
#include <riv5/kdb.h>
#include <riv5/klog.h>
#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "misc.h"
#include "net_server.h"
#include "regsrvd.h"

namespace {

constexpr unsigned kVersionChange = 1;
constexpr unsigned kVersionSet = 0xff80;
constexpr size_t kResultTextSize = 1024;

enum ResultCode : unsigned {
    KPASSWD_SUCCESS = 0,
    KPASSWD_MALFORMED = 1,
    KPASSWD_HARDERROR = 2,
    KPASSWD_AUTHERROR = 3,
    KPASSWD_SOFTERROR = 4,
    KPASSWD_ACCESSDENIED = 5,
    KPASSWD_BAD_VERSION = 6,
    KPASSWD_INITIAL_FLAG_NEEDED = 7,
};

unsigned get16(const riv5_data &d, size_t off)
{
    const auto *p = reinterpret_cast<const unsigned char *>(d.data);
    return (unsigned{p[off]} << 8) | p[off + 1];
}

void put16(std::vector<char> &out, unsigned v)
{
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}

// Counted data the protocol library hands out, released with it.
class Data {
public:
    explicit Data(riv5_context ctx) : ctx_(ctx) {}
    ~Data() { riv5_free_data_contents(ctx_, &d_); }
    Data(const Data &) = delete;
    Data &operator=(const Data &) = delete;
    riv5_data *get() { return &d_; }
    riv5_data &operator*() { return d_; }

private:
    riv5_context ctx_;
    riv5_data d_{};
};

// A password buffer wiped before it is released.
struct SecretText {
    std::string s;
    ~SecretText()
    {
        if (!s.empty())
            riv5int_zap(s.data(), s.size());
    }
};

bool is_soft_error(riv5_error_code code)
{
    switch (code) {
    case KADM5_PASS_Q_TOOSHORT:
    case KADM5_PASS_Q_CLASS:
    case KADM5_PASS_Q_DICT:
    case KADM5_PASS_REUSE:
    case KADM5_PASS_TOOSOON:
    case KADM5_PASS_Q_GENERIC:
        return true;
    default:
        return false;
    }
}

}  // namespace

riv5_error_code schpw_util_wrapper(void *server_handle, riv5_principal client,
                                   riv5_principal target, riv5_boolean initial_flag,
                                   char *new_pw, char **ret_pw, char *msg_ret,
                                   unsigned int msg_len)
{
    auto handle = static_cast<kadm5_server_handle_t>(server_handle);
    bool access_granted = false;
    if (target == nullptr)
        target = client;

    if (riv5_principal_compare(handle->context, client, target)) {
        riv5_error_code ret = check_min_life(server_handle, target, msg_ret, msg_len);
        if (ret)
            return ret;
        access_granted = initial_flag != 0;
    }
    if (!access_granted &&
        kadm5int_acl_check_krb(handle->context, client, ACL_CHANGEPW, target, nullptr))
        access_granted = true;

    if (access_granted)
        return kadm5_chpass_principal_util(server_handle, target, new_pw, ret_pw, msg_ret,
                                           msg_len);
    snprintf(msg_ret, msg_len, "%s", _("Unauthorized request"));
    return KADM5_AUTH_CHANGEPW;
}

riv5_error_code process_chpw_request(riv5_context context, void *server_handle, char *realm,
                                     riv5_keytab keytab, const riv5_fulladdr *local_faddr,
                                     const riv5_fulladdr *remote_faddr, riv5_data *req,
                                     riv5_data *rep)
{
    riv5_error_code ret = 0;
    unsigned numresult = KPASSWD_SUCCESS;
    char strresult[kResultTextSize];
    strresult[0] = '\0';
    unsigned vno = 0;
    riv5_auth_context auth_context = nullptr;
    riv5_principal changepw = nullptr;
    riv5_principal target = nullptr;
    riv5_ticket *ticket = nullptr;
    Data ap_rep(context), cipher(context), clear(context);
    char *clientstr = nullptr, *targetstr = nullptr;
    bool have_ap_rep = false;

    *rep = riv5_data{};
    auto fail = [&](riv5_error_code code, unsigned result, const char *text) {
        ret = code;
        numresult = result;
        snprintf(strresult, sizeof(strresult), "%s", text);
    };

    do {
        if (req->length < 4) {
            fail(RIV5KRB_AP_ERR_MODIFIED, KPASSWD_MALFORMED, "Request was truncated");
            break;
        }
        if (get16(*req, 0) != req->length) {
            fail(RIV5KRB_AP_ERR_MODIFIED, KPASSWD_MALFORMED,
                 "Request length was inconsistent");
            break;
        }
        vno = get16(*req, 2);
        if (vno != kVersionChange && vno != kVersionSet) {
            ret = RIV5KDC_ERR_BAD_PVNO;
            numresult = KPASSWD_BAD_VERSION;
            snprintf(strresult, sizeof(strresult),
                     "Request contained unknown protocol version number %d", vno);
            break;
        }
        size_t ap_len = req->length >= 6 ? get16(*req, 4) : 0;
        if (req->length < 6 || 6 + ap_len >= req->length) {
            fail(RIV5KRB_AP_ERR_MODIFIED, KPASSWD_MALFORMED,
                 "Request was truncated in AP-REQ");
            break;
        }
        riv5_data ap_req{};
        ap_req.length = static_cast<unsigned int>(ap_len);
        ap_req.data = req->data + 6;
        riv5_data priv_in{};
        priv_in.length = static_cast<unsigned int>(req->length - 6 - ap_len);
        priv_in.data = req->data + 6 + ap_len;

        ret = riv5_auth_con_init(context, &auth_context);
        if (!ret)
            ret = riv5_auth_con_setflags(context, auth_context, RIV5_AUTH_CONTEXT_DO_SEQUENCE);
        if (ret) {
            fail(ret, KPASSWD_HARDERROR, "Failed initializing auth context");
            break;
        }
        ret = riv5_build_principal(context, &changepw, static_cast<unsigned int>(strlen(realm)),
                                   realm, "regctl", "changepw", nullptr);
        if (ret) {
            fail(ret, KPASSWD_HARDERROR, "Failed building regctl/changepw principal");
            break;
        }
        ret = riv5_rd_req(context, &auth_context, &ap_req, changepw, keytab, nullptr, &ticket);
        if (ret) {
            fail(ret, KPASSWD_AUTHERROR, "Failed reading application request");
            break;
        }
        ret = riv5_mk_rep(context, auth_context, ap_rep.get());
        if (ret) {
            fail(ret, KPASSWD_AUTHERROR, "Failed replying to application request");
            break;
        }
        have_ap_rep = true;

        ret = riv5_rd_priv(context, auth_context, &priv_in, clear.get(), nullptr);
        if (ret) {
            fail(ret, KPASSWD_HARDERROR, "Failed decrypting request");
            break;
        }
        riv5_principal client = ticket->enc_part2->client;

        if (vno == kVersionSet) {
            riv5_data *pw = nullptr;
            ret = decode_riv5_setpw_req(clear.get(), &pw, &target);
            if (ret) {
                fail(ret, KPASSWD_MALFORMED, "Failed decoding ChangePasswdData");
                break;
            }
            riv5int_zap((*clear).data, (*clear).length);
            riv5_free_data_contents(context, clear.get());
            *clear = *pw;
            free(pw);
            if (target != nullptr) {
                ret = riv5_unparse_name(context, target, &targetstr);
                if (ret) {
                    fail(ret, KPASSWD_HARDERROR, "Failed unparsing target name for log");
                    break;
                }
            }
        }
        ret = riv5_unparse_name(context, client, &clientstr);
        if (ret) {
            fail(ret, KPASSWD_HARDERROR, "Failed unparsing client name for log");
            break;
        }

        bool initial = (ticket->enc_part2->flags & TKT_FLG_INITIAL) != 0;
        if (vno == kVersionChange && !initial) {
            ret = 0;
            numresult = KPASSWD_INITIAL_FLAG_NEEDED;
            snprintf(strresult, sizeof(strresult), "%s", "Ticket must be derived from a password");
            break;
        }

        SecretText ptr;
        ptr.s.assign((*clear).data != nullptr ? (*clear).data : "", (*clear).length);
        riv5int_zap((*clear).data, (*clear).length);
        riv5_error_code code;
        std::string errmsg;
        if (ptr.s.find('\0') != std::string::npos) {
            // A password holding a NUL byte would be cut short as a C string: refuse it.
            code = KADM5_PASS_Q_GENERIC;
            snprintf(strresult, sizeof(strresult), "%s",
                     _("The new password must not contain a NUL character"));
        } else {
            code = schpw_util_wrapper(server_handle, client, target, initial ? 1 : 0,
                                      ptr.s.data(), nullptr, strresult, sizeof(strresult));
        }
        if (code) {
            const char *msg = riv5_get_error_message(context, code);
            errmsg = msg != nullptr ? msg : "";
            riv5_free_error_message(context, msg);
        }

        std::string addr = fulladdr_text(remote_faddr);
        size_t clen = strlen(clientstr);
        const char *cdots;
        trunc_name(&clen, &cdots);
        const char *text = code ? errmsg.c_str() : _("success");
        if (vno == kVersionSet) {
            const char *t = targetstr != nullptr ? targetstr : clientstr;
            size_t tlen = strlen(t);
            const char *tdots;
            trunc_name(&tlen, &tdots);
            riv5_klog_syslog(LOG_NOTICE, _("setpw request from %s by %.*s%s for %.*s%s: %s"),
                             addr.c_str(), static_cast<int>(clen), clientstr, cdots,
                             static_cast<int>(tlen), t, tdots, text);
        } else {
            riv5_klog_syslog(LOG_NOTICE, _("chpw request from %s for %.*s%s: %s"), addr.c_str(),
                             static_cast<int>(clen), clientstr, cdots, text);
        }

        ret = code;
        if (code == 0) {
            numresult = KPASSWD_SUCCESS;
            strresult[0] = '\0';
        } else if (is_soft_error(code)) {
            numresult = KPASSWD_SOFTERROR;
        } else if (code == KADM5_AUTH_CHANGEPW) {
            numresult = KPASSWD_ACCESSDENIED;
        } else {
            numresult = KPASSWD_HARDERROR;
        }
    } while (false);

    // The result data: a 2-byte code and the text.
    auto result_data = [&]() {
        std::vector<char> r;
        put16(r, numresult);
        r.insert(r.end(), strresult, strresult + strlen(strresult));
        return r;
    };
    std::vector<char> result = result_data();
    bool have_priv = false;
    if (have_ap_rep) {
        riv5_address *local = local_faddr != nullptr ? local_faddr->address : nullptr;
        riv5_error_code r2 = riv5_auth_con_setaddrs(context, auth_context, local, nullptr);
        if (r2) {
            numresult = KPASSWD_HARDERROR;
            snprintf(strresult, sizeof(strresult), "%s",
                     "Failed storing client and server internet addresses");
        } else {
            riv5_data clear_out{};
            clear_out.length = static_cast<unsigned int>(result.size());
            clear_out.data = result.data();
            r2 = riv5_mk_priv(context, auth_context, &clear_out, cipher.get(), nullptr);
            if (r2) {
                numresult = KPASSWD_HARDERROR;
                snprintf(strresult, sizeof(strresult), "%s", "Failed encrypting reply");
            } else {
                have_priv = true;
            }
        }
        if (r2) {
            ret = r2;
            result = result_data();
        }
    }

    riv5_error_code final_ret = 0;
    if (!have_priv) {
        // No KRB-PRIV: the AP-REP is dropped and a KRB-ERROR carries the result.
        have_ap_rep = false;
        riv5_error krberror{};
        riv5_error_code r2 = riv5_timeofday(context, &krberror.stime);
        riv5_principal server = nullptr;
        if (!r2)
            r2 = riv5_build_principal(context, &server, static_cast<unsigned int>(strlen(realm)),
                                      realm, "regctl", "changepw", nullptr);
        if (!r2) {
            long number = static_cast<long>(ret) - ERROR_TABLE_BASE_riv5;
            krberror.error = (number < 0 || number > 128) ? 60 : static_cast<riv5_ui_4>(number);
            krberror.server = server;
            krberror.e_data.length = static_cast<unsigned int>(result.size());
            krberror.e_data.data = result.data();
            r2 = riv5_mk_error(context, &krberror, cipher.get());
        }
        riv5_free_principal(context, server);
        if (r2)
            final_ret = r2;
    }

    if (final_ret == 0) {
        size_t ap_len = have_ap_rep ? (*ap_rep).length : 0;
        size_t total = 6 + ap_len + (*cipher).length;
        char *buf = static_cast<char *>(malloc(total));
        if (buf == nullptr) {
            final_ret = ENOMEM;
        } else {
            std::vector<char> head;
            put16(head, static_cast<unsigned>(total));
            put16(head, 1);
            put16(head, static_cast<unsigned>(ap_len));
            memcpy(buf, head.data(), 6);
            if (ap_len)
                memcpy(buf + 6, (*ap_rep).data, ap_len);
            memcpy(buf + 6 + ap_len, (*cipher).data, (*cipher).length);
            rep->length = static_cast<unsigned int>(total);
            rep->data = buf;
        }
    }

    if ((*clear).data != nullptr)
        riv5int_zap((*clear).data, (*clear).length);
    riv5_auth_con_free(context, auth_context);
    riv5_free_principal(context, changepw);
    riv5_free_principal(context, target);
    riv5_free_ticket(context, ticket);
    riv5_free_unparsed_name(context, clientstr);
    riv5_free_unparsed_name(context, targetstr);
    return final_ret;
}

void dispatch(loop_handle handle, struct sockaddr *local_addr, const riv5_fulladdr *remote_addr,
              riv5_data *request, int is_tcp, verto_ctx *vctx, loop_respond_fn respond,
              void *arg)
{
    auto server_handle = static_cast<kadm5_server_handle_t>(handle);
    riv5_context context = server_handle->context;
    riv5_fulladdr local_faddr{};
    riv5_address **local_kaddrs = nullptr;
    riv5_address local_kaddr_buf{};
    riv5_keytab kt = nullptr;
    riv5_data *response = nullptr;
    riv5_error_code ret = 0;

    if (local_addr != nullptr) {
        local_faddr.address = &local_kaddr_buf;
        init_addr(&local_faddr, local_addr);
    } else {
        ret = riv5_os_localaddr(context, &local_kaddrs);
        if (!ret && (local_kaddrs == nullptr || local_kaddrs[0] == nullptr))
            ret = ENOENT;
        if (!ret) {
            local_kaddr_buf = *local_kaddrs[0];
            local_faddr.address = &local_kaddr_buf;
            local_faddr.port = 0;
        }
    }
    if (!ret) {
        ret = riv5_kt_resolve(context, "KDB:", &kt);
        if (ret) {
            const char *msg = riv5_get_error_message(context, ret);
            riv5_klog_syslog(LOG_ERR, _("chpw: Couldn't open admin keytab %s"), msg);
            riv5_free_error_message(context, msg);
        }
    }
    if (!ret) {
        response = static_cast<riv5_data *>(calloc(1, sizeof(*response)));
        if (response == nullptr)
            ret = ENOMEM;
    }
    if (!ret)
        ret = process_chpw_request(context, handle, server_handle->params.realm, kt,
                                   &local_faddr, remote_addr, request, response);
    if (ret) {
        riv5_free_data(context, response);
        response = nullptr;
    }
    riv5_free_addresses(context, local_kaddrs);
    if (kt != nullptr)
        riv5_kt_close(context, kt);
    (void)is_tcp;
    (void)vctx;
    respond(arg, ret, response);
}

riv5_error_code make_toolong_error(loop_handle handle, riv5_data **out)
{
    auto server_handle = static_cast<kadm5_server_handle_t>(handle);
    riv5_context context = server_handle->context;
    *out = nullptr;
    riv5_error errpkt{};
    riv5_error_code ret = riv5_us_timeofday(context, &errpkt.stime, &errpkt.susec);
    if (ret)
        return ret;
    const char *realm = server_handle->params.realm;
    ret = riv5_build_principal(context, &errpkt.server, static_cast<unsigned int>(strlen(realm)),
                               realm, "regctl", "changepw", nullptr);
    if (ret)
        return ret;
    errpkt.error = RIV5KRB_ERR_FIELD_TOOLONG - ERROR_TABLE_BASE_riv5;
    auto *scratch = static_cast<riv5_data *>(calloc(1, sizeof(riv5_data)));
    if (scratch == nullptr) {
        riv5_free_principal(context, errpkt.server);
        return ENOMEM;
    }
    ret = riv5_mk_error(context, &errpkt, scratch);
    riv5_free_principal(context, errpkt.server);
    if (ret) {
        free(scratch);
        return ret;
    }
    *out = scratch;
    return 0;
}

riv5_context get_context(loop_handle handle)
{
    return static_cast<kadm5_server_handle_t>(handle)->context;
}
