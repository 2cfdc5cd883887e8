// A password change with the texts a user is shown, shared by the server library (a direct change)
// and the client library (the change-password call to regsrvd). The numbers of the quality
// messages come from the principal's policy, read through the same handle.
#include "chpass_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <libintl.h>
#include <string>

#include "riv5/chpass_util_err.h"
#include "riv5/kadm5_admin.h"
#include "riv5/riv5_err.h"
#include "riv5int/i18n.h"

extern "C" {
#include <et/com_err.h>
}

#define _(s) dgettext(RIV5_TEXT_DOMAIN, s)

namespace {

// Cuts the text to fit and always terminates it: with len 8, a 20-byte text gives 7 bytes and the
// null. A null or zero-length buffer means the caller wants no text.
void put_msg(char *msg, unsigned int len, const std::string &text) {
    if (msg == nullptr || len == 0) return;
    size_t n = text.size() < len - 1 ? text.size() : len - 1;
    memcpy(msg, text.data(), n);
    msg[n] = '\0';
}

const char *table_text(long code) { return error_message(code); }

// The principal's policy, for the numbers of the quality messages.
bool policy_of(void *server_handle, riv5_principal p, kadm5_policy_ent_rec *pol,
               riv5_timestamp *last_change) {
    // True means the principal has a policy and *pol was filled, and the caller must then free it.
    // On false there is nothing to free.
    kadm5_principal_ent_rec ent{};
    if (kadm5_get_principal(server_handle, p, &ent, KADM5_POLICY | KADM5_LAST_PWD_CHANGE) != 0)
        return false;
    *last_change = ent.last_pwd_change;
    // ent.policy belongs to ent, so the policy is fetched before the principal record is freed.
    bool ok = ent.policy != nullptr && kadm5_get_policy(server_handle, ent.policy, pol) == 0;
    kadm5_free_principal_ent(server_handle, &ent);
    return ok;
}

}  // namespace

namespace kadm5common {

// Runs in three stages: get the password, try the change, then turn the result code into text. The
// code returned is that of the stage that failed, or of the change itself; trouble while composing
// the text does not replace it.
kadm5_ret_t chpass_util(void *server_handle, riv5_context context, riv5_principal princ,
                        char *new_pw, char **ret_pw, char *msg_ret, unsigned int msg_len) {
    kadm5int_init_error_tables();
    std::string pw;
    if (new_pw != nullptr) {
        pw = new_pw;
    } else {
        char buf[1024];
        unsigned int size = sizeof(buf);
        // The prompts are copied because error_message may return a shared buffer for a code it
        // does not know, and the second call could overwrite the first.
        std::string p1 = table_text(CHPASS_UTIL_NEW_PASSWORD_PROMPT);
        std::string p2 = table_text(CHPASS_UTIL_NEW_PASSWORD_AGAIN_PROMPT);
        // size goes in as the buffer's capacity and is used afterwards as the length of the
        // password read.
        riv5_error_code code = riv5_read_password(context, _(p1.c_str()), _(p2.c_str()), buf, &size);
        if (code != 0) {
            // Part of a password may already be in the buffer when reading fails, so it is wiped
            // on this path too.
            explicit_bzero(buf, sizeof(buf));
            if (code == RIV5_LIBOS_BADPWDMATCH)
                put_msg(msg_ret, msg_len, _(table_text(CHPASS_UTIL_NEW_PASSWORD_MISMATCH)));
            else
                put_msg(msg_ret, msg_len,
                        std::string(error_message(code)) + " " +
                            _(table_text(CHPASS_UTIL_WHILE_READING_PASSWORD)));
            return code;
        }
        if (size == 0) {
            put_msg(msg_ret, msg_len, _(table_text(CHPASS_UTIL_NO_PASSWORD_READ)));
            return KADM5_PASS_Q_TOOSHORT;
        }
        pw.assign(buf, size);
        // pw now has its own copy; the stack buffer is wiped before anything else can return.
        explicit_bzero(buf, sizeof(buf));
    }
    // Wipes pw on each return from here on, including the ENOMEM one below. zap is declared after
    // pw and so is destroyed first, while the string's memory still exists.
    struct Zap {
        std::string &s;
        ~Zap() {
            if (!s.empty()) explicit_bzero(s.data(), s.size());
        }
    } zap{pw};
    // The copy is made before the change is tried, so the caller owns a string in *ret_pw even if
    // the change is then refused.
    if (ret_pw != nullptr) {
        *ret_pw = strdup(pw.c_str());
        if (*ret_pw == nullptr) return ENOMEM;
    }
    kadm5_ret_t code = kadm5_chpass_principal(server_handle, princ, pw.data());
    char num[1100];
    kadm5_policy_ent_rec pol{};
    riv5_timestamp last = 0;
    switch (code) {
    case 0:
        put_msg(msg_ret, msg_len, _(table_text(CHPASS_UTIL_PASSWORD_CHANGED)));
        break;
    case KADM5_PASS_Q_TOOSHORT:
    case KADM5_PASS_Q_CLASS:
        // The message needs the policy's minimum, such as the required length. If the policy
        // cannot be read, the general text for the code is used instead.
        if (policy_of(server_handle, princ, &pol, &last)) {
            if (code == KADM5_PASS_Q_TOOSHORT)
                snprintf(num, sizeof(num), _(table_text(CHPASS_UTIL_PASSWORD_TOO_SHORT)),
                         static_cast<int>(pol.pw_min_length));
            else
                snprintf(num, sizeof(num), _(table_text(CHPASS_UTIL_TOO_FEW_CLASSES)),
                         static_cast<int>(pol.pw_min_classes));
            kadm5_free_policy_ent(server_handle, &pol);
            put_msg(msg_ret, msg_len, num);
        } else {
            put_msg(msg_ret, msg_len, std::string(error_message(code)) + " " +
                                          _(table_text(CHPASS_UTIL_WHILE_TRYING_TO_CHANGE)));
        }
        break;
    case KADM5_PASS_Q_DICT:
        put_msg(msg_ret, msg_len, _(table_text(CHPASS_UTIL_PASSWORD_IN_DICTIONARY)));
        break;
    case KADM5_PASS_REUSE:
        put_msg(msg_ret, msg_len, _(table_text(CHPASS_UTIL_PASSWORD_REUSE)));
        break;
    case KADM5_PASS_TOOSOON: {
        std::string when;
        if (policy_of(server_handle, princ, &pol, &last)) {
            // The earliest time for a new change is the last change plus the minimum life: 1000000
            // and 86400 give 1086400. ctime_r ends its text with a newline, which is removed so
            // that it fits inside the sentence.
            time_t t = static_cast<time_t>(last) + static_cast<time_t>(pol.pw_min_life);
            char tb[64];
            if (ctime_r(&t, tb) != nullptr) {
                when = tb;
                if (!when.empty() && when.back() == '\n') when.pop_back();
            }
            kadm5_free_policy_ent(server_handle, &pol);
        }
        snprintf(num, sizeof(num), _(table_text(CHPASS_UTIL_PASSWORD_TOO_SOON)), when.c_str());
        put_msg(msg_ret, msg_len, num);
        break;
    }
    default:
        // Other codes have no sentence of their own, so the code's table text is joined to the
        // general one.
        put_msg(msg_ret, msg_len, std::string(error_message(code)) + " " +
                                      _(table_text(CHPASS_UTIL_WHILE_TRYING_TO_CHANGE)));
        break;
    }
    return code;
}

}  // namespace kadm5common
