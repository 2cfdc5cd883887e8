// Principal options, add_principal and modify_principal.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "getdate.h"
#include "regctl.h"

namespace {

struct attr_flag {
    const char *name;
    // Length of the word without its leading sign, so a matching argument is exactly one character
    // longer.
    size_t namelen;
    riv5_flags theflag;
    bool set; // true: the word names the opposite of the bit ("allow_" rows)
};

// sizeof counts a literal's terminating null, hence the minus one: "allow_tix" occupies ten bytes
// and gets a namelen of 9. n must be a string literal, because for a pointer sizeof would give the
// pointer's own size.
#define FLAG(n, bit, inv) {n, sizeof(n) - 1, bit, inv}
// regctl_parse_princ_args takes the first row that matches, so each word should occur once. The
// usage text in attr_text is kept separately and does not follow changes made here.
const attr_flag flags[] = {
    FLAG("allow_postdated", RIV5_KDB_DISALLOW_POSTDATED, true),
    FLAG("allow_forwardable", RIV5_KDB_DISALLOW_FORWARDABLE, true),
    FLAG("allow_tgs_req", RIV5_KDB_DISALLOW_TGT_BASED, true),
    FLAG("allow_renewable", RIV5_KDB_DISALLOW_RENEWABLE, true),
    FLAG("allow_proxiable", RIV5_KDB_DISALLOW_PROXIABLE, true),
    FLAG("allow_dup_skey", RIV5_KDB_DISALLOW_DUP_SKEY, true),
    FLAG("allow_tix", RIV5_KDB_DISALLOW_ALL_TIX, true),
    FLAG("requires_preauth", RIV5_KDB_REQUIRES_PRE_AUTH, false),
    FLAG("requires_hwauth", RIV5_KDB_REQUIRES_HW_AUTH, false),
    FLAG("needchange", RIV5_KDB_REQUIRES_PWCHANGE, false),
    FLAG("allow_svr", RIV5_KDB_DISALLOW_SVR, true),
    FLAG("password_changing_service", RIV5_KDB_PWCHANGE_SERVICE, false),
    FLAG("support_desmd5", RIV5_KDB_SUPPORT_DESMD5, false),
    FLAG("ok_as_delegate", RIV5_KDB_OK_AS_DELEGATE, false),
    FLAG("ok_to_auth_as_delegate", RIV5_KDB_OK_TO_AUTH_AS_DELEGATE, false),
    FLAG("no_auth_data_required", RIV5_KDB_NO_AUTH_DATA_REQUIRED, false),
};
#undef FLAG

// N_ only marks the text for translation, as a static initializer is no place for the lookup. The
// translation happens when the two usage functions print it through _().
const char attr_text[] =
    N_("\t\tallow_postdated allow_forwardable allow_tgs_req allow_renewable\n"
       "\t\tallow_proxiable allow_dup_skey allow_tix requires_preauth\n"
       "\t\trequires_hwauth needchange allow_svr password_changing_service\n"
       "\t\tok_as_delegate ok_to_auth_as_delegate no_auth_data_required\n"
       "\nwhere,\n\t[-x db_princ_args]* - any number of database specific arguments.\n"
       "\t\t\tLook at each database documentation for supported arguments\n");

void add_usage() {
    fprintf(stderr, "%s", _("usage: add_principal [options] principal\n"));
    fprintf(stderr, "%s", _("\toptions are:\n"));
    fprintf(stderr, "%s",
            _("\t\t[-x db_princ_args]* [-expire expdate] [-pwexpire pwexpdate] [-maxlife maxtixlife]\n"
              "\t\t[-kvno kvno] [-policy policy] [-clearpolicy] [-randkey]\n"
              "\t\t[-pw password] [-maxrenewlife maxrenewlife]\n"
              "\t\t[-e keysaltlist]\n"
              "\t\t[{+|-}attribute]\n"));
    fprintf(stderr, "%s", _("\tattributes are:\n"));
    fprintf(stderr, "%s", _(attr_text));
}

// Lists -unlock but not -randkey, -pw or -e: the shared parser accepts those three, and
// regctl_modprinc then refuses them.
void mod_usage() {
    fprintf(stderr, "%s", _("usage: modify_principal [options] principal\n"));
    fprintf(stderr, "%s", _("\toptions are:\n"));
    fprintf(stderr, "%s",
            _("\t\t[-x db_princ_args]* [-expire expdate] [-pwexpire pwexpdate] [-maxlife maxtixlife]\n"
              "\t\t[-kvno kvno] [-policy policy] [-clearpolicy]\n"
              "\t\t[-maxrenewlife maxrenewlife] [-unlock] [{+|-}attribute]\n"));
    fprintf(stderr, "%s", _("\tattributes are:\n"));
    fprintf(stderr, "%s", _(attr_text));
}

// Appends a copy of the bytes as a tagged-data node at the end of the list.
void add_tl_data(riv5_int16 *n_tl_datap, riv5_tl_data **tl_datap, riv5_int16 tl_type,
                 riv5_ui_2 len, const riv5_octet *contents) {
    // Running out of memory ends the process, so callers need no error path. At least one byte is
    // requested because malloc(0) may return null, which would look like a failure.
    auto *tl = static_cast<riv5_tl_data *>(calloc(1, sizeof(riv5_tl_data)));
    auto *copy = static_cast<riv5_octet *>(malloc(len > 0 ? len : 1));
    if (tl == nullptr || copy == nullptr) {
        fprintf(stderr, "%s", _("Not enough memory\n"));
        exit(1);
    }
    if (len > 0)
        memcpy(copy, contents, len);
    tl->tl_data_type = tl_type;
    tl->tl_data_length = len;
    tl->tl_data_contents = copy;
    tl->tl_data_next = nullptr;
    // tail points at links rather than nodes, so an empty list needs no case of its own: the walk
    // stops at whichever link is null, and that link receives the new node. Repeated -x words thus
    // keep their order.
    riv5_tl_data **tail = tl_datap;
    while (*tail != nullptr)
        tail = &(*tail)->tl_data_next;
    *tail = tl;
    (*n_tl_datap)++;
}

// Stops at the count or at a null link, whichever comes first, and then resets both, so a second
// call does nothing. The nodes must come from add_tl_data or another malloc-based source, since
// they are released with free.
void regctl_free_tl_data(riv5_int16 *n_tl_datap, riv5_tl_data **tl_datap) {
    riv5_tl_data *tl = *tl_datap;
    for (int n = *n_tl_datap; n > 0 && tl != nullptr; n--) {
        riv5_tl_data *next = tl->tl_data_next;
        free(tl->tl_data_contents);
        free(tl);
        tl = next;
    }
    *n_tl_datap = 0;
    *tl_datap = nullptr;
}

// -unlock: the failure count goes to 0 and the time of the unlock is recorded.
void unlock_princ(kadm5_principal_ent_t princ, long *mask, const char *caller) {
    // princ is the record of the request, not the stored one. Both changes reach the database
    // through their mask bits when the caller sends the record.
    princ->fail_auth_count = 0;
    *mask |= KADM5_FAIL_AUTH_COUNT;
    riv5_timestamp now;
    riv5_error_code retval = riv5_timeofday(context, &now);
    if (retval) {
        com_err(caller, retval, "%s", _("while getting time"));
        exit(1);
    }
    // The time is stored low byte first whatever the byte order of the machine: 0x01020304 becomes
    // 04 03 02 01. The unsigned type keeps sign bits out of the shifts.
    uint32_t t = static_cast<uint32_t>(now);
    riv5_octet timebuf[4] = {static_cast<riv5_octet>(t & 0xff),
                             static_cast<riv5_octet>((t >> 8) & 0xff),
                             static_cast<riv5_octet>((t >> 16) & 0xff),
                             static_cast<riv5_octet>((t >> 24) & 0xff)};
    add_tl_data(&princ->n_tl_data, &princ->tl_data, RIV5_TL_LAST_ADMIN_UNLOCK, 4, timebuf);
    *mask |= KADM5_TL_DATA;
}

// A placeholder password for servers that refuse to create a principal without one; its keys
// are replaced by random ones at once. The letters come from the random source, so the
// password cannot be guessed in the short time it is valid.
riv5_error_code prepare_dummy_password(char *buf, size_t sz) {
    // The prefix holds a digit, an upper-case letter, a space, a lower-case letter and a
    // punctuation mark, so the password does not consist of lower-case letters alone when its
    // character classes are counted.
    static const char prefix[] = "6F a[";
    const size_t plen = sizeof(prefix) - 1;
    memcpy(buf, prefix, plen);
    // For the 256-byte buffer of regctl_addprinc, the prefix takes 5 bytes, n is 250 and the last
    // byte is left for the terminator. sz must be at least plen + 1, because the unsigned
    // subtraction would wrap around below that.
    size_t n = sz - 1 - plen;
    unsigned char *rnd = reinterpret_cast<unsigned char *>(buf + plen);
    riv5_data d;
    d.magic = 0;
    d.length = static_cast<unsigned int>(n);
    d.data = reinterpret_cast<char *>(rnd);
    riv5_error_code retval = riv5_c_random_make_octets(context, &d);
    // On this path buf has no terminator yet and must not be used as a string.
    if (retval)
        return retval;
    // Each random byte is turned into a letter in place: 200 % 26 is 18, which gives 's'. This
    // also gets rid of zero bytes, which would end the password early.
    for (size_t i = 0; i < n; i++)
        rnd[i] = static_cast<unsigned char>('a' + rnd[i] % 26);
    buf[sz - 1] = '\0';
    return 0;
}

// The plain call has no parameter for a key/salt list, so a given list selects the _3 form. A null
// pass is handed on as it is and stands for a principal created with random keys.
riv5_error_code create_princ(kadm5_principal_ent_rec *princ, long mask, int n_ks,
                             riv5_key_salt_tuple *ks, char *pass) {
    if (ks != nullptr)
        return kadm5_create_principal_3(handle, princ, mask, n_ks, ks, pass);
    return kadm5_create_principal(handle, princ, mask, pass);
}

// Times are stored in 32 bits: a date past the last second they hold is refused, not wrapped.
constexpr int64_t kLastStorableTime = 0x7FFFFFFF;

// A duration as get_date of the text minus now. A text that cannot be read, and one that
// gives a negative duration ("never", a time in the past), are refused.
bool parse_duration(const char *text, time_t now, riv5_deltat *out) {
    int64_t date = get_date(text);
    if (date == -1 || date - now < 0 || date > kLastStorableTime) {
        fprintf(stderr, _("Invalid date specification \"%s\".\n"), text);
        return false;
    }
    *out = static_cast<riv5_deltat>(date - now);
    return true;
}

bool parse_time(const char *text, riv5_timestamp *out) {
    int64_t date = get_date(text);
    if (date == -1 || date > kLastStorableTime) {
        fprintf(stderr, _("Invalid date specification \"%s\".\n"), text);
        return false;
    }
    *out = static_cast<riv5_timestamp>(date);
    return true;
}

// The words of an add_principal or modify_principal line into the record and its mask.
// 0, or -1 when the request's usage text is to be shown.
int regctl_parse_princ_args(int argc, char *argv[], kadm5_principal_ent_t oprinc, long *mask,
                            char **pass, riv5_boolean *randkey, riv5_key_salt_tuple **ks_tuple,
                            int *n_ks_tuple, const char *caller) {
    *mask = 0;
    *pass = nullptr;
    *n_ks_tuple = 0;
    *ks_tuple = nullptr;
    *randkey = FALSE;
    // One reading of the clock serves both -maxlife and -maxrenewlife, and it precedes the parsing
    // of their texts, so a relative text does not resolve to a moment before it.
    time_t now = time(nullptr);

    int i;
    // The last word is the principal, so the loop stops short of it and an option may not use it
    // as its value. In "modify_principal -kvno p" argc is 3, i becomes 2 and exceeds argc - 2,
    // which is 1. The outputs were reset above, so the caller can run its cleanup after any
    // return.
    for (i = 1; i < argc - 1; i++) {
        const char *opt = argv[i];
        if (strcmp("-x", opt) == 0) {
            if (++i > argc - 2)
                return -1;
            // The length includes the terminating null, so the stored bytes can be read back as a
            // string. add_tl_data copies them, and each further -x adds another node.
            add_tl_data(&oprinc->n_tl_data, &oprinc->tl_data, RIV5_TL_DB_ARGS,
                        static_cast<riv5_ui_2>(strlen(argv[i]) + 1),
                        reinterpret_cast<riv5_octet *>(argv[i]));
            *mask |= KADM5_TL_DATA;
            continue;
        }
        if (strcmp("-expire", opt) == 0) {
            if (++i > argc - 2)
                return -1;
            if (!parse_time(argv[i], &oprinc->princ_expire_time))
                return -1;
            *mask |= KADM5_PRINC_EXPIRE_TIME;
            continue;
        }
        if (strcmp("-pwexpire", opt) == 0) {
            if (++i > argc - 2)
                return -1;
            if (!parse_time(argv[i], &oprinc->pw_expiration))
                return -1;
            *mask |= KADM5_PW_EXPIRATION;
            continue;
        }
        if (strcmp("-maxlife", opt) == 0) {
            if (++i > argc - 2)
                return -1;
            if (!parse_duration(argv[i], now, &oprinc->max_life))
                return -1;
            *mask |= KADM5_MAX_LIFE;
            continue;
        }
        if (strcmp("-maxrenewlife", opt) == 0) {
            if (++i > argc - 2)
                return -1;
            if (!parse_duration(argv[i], now, &oprinc->max_renewable_life))
                return -1;
            *mask |= KADM5_MAX_RLIFE;
            continue;
        }
        if (strcmp("-kvno", opt) == 0) {
            if (++i > argc - 2)
                return -1;
            oprinc->kvno = static_cast<riv5_kvno>(atoi(argv[i]));
            *mask |= KADM5_KVNO;
            continue;
        }
        if (strcmp("-policy", opt) == 0) {
            if (++i > argc - 2)
                return -1;
            // The record borrows the argv word, so it stays usable only as long as the request
            // line does, and neither caller frees this field.
            oprinc->policy = argv[i];
            *mask |= KADM5_POLICY;
            continue;
        }
        if (strcmp("-clearpolicy", opt) == 0) {
            // The separate bit tells "no policy" apart from "policy not mentioned".
            // regctl_addprinc uses it to suppress the default policy, and regctl_modprinc sends it
            // on.
            oprinc->policy = nullptr;
            *mask |= KADM5_POLICY_CLR;
            continue;
        }
        if (strcmp("-pw", opt) == 0) {
            if (++i > argc - 2)
                return -1;
            *pass = argv[i];
            continue;
        }
        if (strcmp("-randkey", opt) == 0) {
            *randkey = TRUE;
            continue;
        }
        if (strcmp("-unlock", opt) == 0) {
            unlock_princ(oprinc, mask, caller);
            continue;
        }
        if (strcmp("-e", opt) == 0) {
            if (++i > argc - 2)
                return -1;
            // A later -e replaces the earlier one. Pointer and count are reset before parsing, so
            // a failure does not leave the caller's cleanup with a list that is already freed.
            free(*ks_tuple);
            *ks_tuple = nullptr;
            *n_ks_tuple = 0;
            riv5_int32 n = 0;
            riv5_error_code retval =
                riv5_string_to_keysalts(argv[i], ", \t", ":.-", 0, ks_tuple, &n);
            if (retval) {
                com_err(caller, retval, _("while parsing keysalts %s"), argv[i]);
                return -1;
            }
            *n_ks_tuple = n;
            continue;
        }
        bool matched = false;
        for (const attr_flag &f : flags) {
            // The word is a sign followed by the name. Comparing lengths first means that opt + 1
            // is read only when there is something behind the first character, which matters for
            // an empty word.
            if (strlen(opt) == f.namelen + 1 && strcmp(opt + 1, f.name) == 0) {
                // "+allow_tix" clears RIV5_KDB_DISALLOW_ALL_TIX and "-allow_tix" sets it, while
                // "+needchange" sets RIV5_KDB_REQUIRES_PWCHANGE. Other bits keep their value, so
                // the caller decides the starting point: zero for a new principal, the stored
                // flags for an existing one.
                if (opt[0] == '+') {
                    if (f.set)
                        oprinc->attributes &= ~f.theflag;
                    else
                        oprinc->attributes |= f.theflag;
                } else if (opt[0] == '-') {
                    if (f.set)
                        oprinc->attributes |= f.theflag;
                    else
                        oprinc->attributes &= ~f.theflag;
                } else {
                    return -1;
                }
                *mask |= KADM5_ATTRIBUTES;
                matched = true;
                break;
            }
        }
        if (!matched)
            return -1;
    }
    // With no words after the request name, argc is 1 and i is 1 rather than 0. The return keeps
    // the request name from being parsed as a principal.
    if (i != argc - 1)
        return -1;
    // The name is parsed after the options, so an error in any of them leaves principal as the
    // caller zeroed it, and the caller's cleanup has no half-made value to deal with.
    riv5_error_code retval = regctl_parse_name(argv[i], &oprinc->principal);
    if (retval) {
        com_err(caller, retval, "%s", _("while parsing principal"));
        return -1;
    }
    return 0;
}

}  // namespace

// Picks the call the way add_principal does for ktadd, but passes null for the key outputs, so no
// copy of the new keys comes back and nothing has to be freed.
riv5_error_code randkey_princ(riv5_principal princ, riv5_boolean keepold, int n_ks,
                              riv5_key_salt_tuple *ks) {
    if (keepold || ks != nullptr)
        return kadm5_randkey_principal_3(handle, princ, keepold, n_ks, ks, nullptr, nullptr);
    return kadm5_randkey_principal(handle, princ, nullptr, nullptr);
}

// Parses the line, settles the policy and the password, then creates the principal, with a second
// route for servers that refuse a null password. Each exit goes through cleanup, which relies on
// the record and the pointers having been set to zero here.
void regctl_addprinc(int32_t argc, char **argv, int32_t, void *) {
    kadm5_principal_ent_rec princ;
    memset(&princ, 0, sizeof(princ));
    princ.attributes = 0;
    long mask = 0;
    char *pass = nullptr, *canon = nullptr;
    riv5_boolean randkey = FALSE;
    riv5_key_salt_tuple *ks_tuple = nullptr;
    int n_ks_tuple = 0;
    char newpw[1024], prompt1[1024], prompt2[1024], dummybuf[256];
    riv5_error_code retval;

    if (regctl_parse_princ_args(argc, argv, &princ, &mask, &pass, &randkey, &ks_tuple,
                                &n_ks_tuple, "add_principal") != 0) {
        add_usage();
        goto cleanup;
    }

    retval = riv5_unparse_name(context, princ.principal, &canon);
    if (retval) {
        com_err("add_principal", retval, "%s", _("while canonicalizing principal"));
        goto cleanup;
    }

    // Applies only when the line has neither -policy nor -clearpolicy. The lookup merely answers
    // whether "default" can be fetched: its contents are dropped at once, and any error counts as
    // no default policy.
    if (!(mask & KADM5_POLICY) && !(mask & KADM5_POLICY_CLR)) {
        kadm5_policy_ent_rec defpol;
        memset(&defpol, 0, sizeof(defpol));
        if (kadm5_get_policy(handle, const_cast<char *>("default"), &defpol) == 0) {
            fprintf(stderr, _("NOTICE: no policy specified for %s; assigning \"default\"\n"),
                    canon);
            princ.policy = const_cast<char *>("default");
            mask |= KADM5_POLICY;
            kadm5_free_policy_ent(handle, &defpol);
        } else {
            fprintf(stderr, _("WARNING: no policy specified for %s; defaulting to no policy\n"),
                    canon);
        }
    }
    // The bit has served its purpose by suppressing the default above. A principal that does not
    // exist yet has no policy to clear, so the bit is not sent with the creation.
    mask &= ~KADM5_POLICY_CLR;

    // -randkey takes precedence over a password given with -pw; a null pass is what asks for
    // random keys.
    if (randkey) {
        pass = nullptr;
    } else if (pass == nullptr) {
        unsigned int pwsize = sizeof(newpw);
        snprintf(prompt1, sizeof(prompt1), _("Enter password for principal \"%s\""), canon);
        snprintf(prompt2, sizeof(prompt2), _("Re-enter password for principal \"%s\""), canon);
        // pwsize passes in the size of the buffer, and two prompts are given so that the password
        // is entered twice. pass then points into newpw, which must stay intact until the
        // principal has been created.
        retval = riv5_read_password(context, prompt1, prompt2, newpw, &pwsize);
        if (retval) {
            com_err("add_principal", retval, _("while reading password for \"%s\"."), canon);
            goto cleanup;
        }
        pass = newpw;
    }
    mask |= KADM5_PRINCIPAL;
    retval = create_princ(&princ, mask, n_ks_tuple, ks_tuple, pass);
    // Only EINVAL together with -randkey is read as a refusal of the null password. Other errors
    // skip this block and are reported below it.
    if (retval == EINVAL && randkey) {
        // A server that insists on a password: create the principal locked with a placeholder,
        // give it random keys, then give it back the attributes the request asked for.
        riv5_flags wanted = princ.attributes;
        retval = prepare_dummy_password(dummybuf, sizeof(dummybuf));
        if (retval == 0) {
            // The lock has to be part of the creation itself, otherwise tickets could be issued
            // while the placeholder is in force. The mask bit is added because a request without
            // attribute words would not send the flags at all.
            princ.attributes |= RIV5_KDB_DISALLOW_ALL_TIX;
            mask |= KADM5_ATTRIBUTES;
            retval = create_princ(&princ, mask, n_ks_tuple, ks_tuple, dummybuf);
            // The placeholder is wiped whether or not the creation succeeded, as nothing reads it
            // afterwards.
            riv5int_zap(dummybuf, sizeof(dummybuf));
        }
        if (retval == 0) {
            retval = randkey_princ(princ.principal, FALSE, n_ks_tuple, ks_tuple);
            // At this point the principal exists, still locked and with its placeholder keys. The
            // jump skips the step that restores the attributes, so it stays locked.
            if (retval) {
                com_err("add_principal", retval, _("while randomizing key for \"%s\"."), canon);
                goto cleanup;
            }
            // Restoring the saved flags differs from just clearing the lock bit: after
            // "-allow_tix" wanted contains that bit, and the principal rightly stays locked.
            princ.attributes = wanted;
            retval = kadm5_modify_principal(handle, &princ, KADM5_ATTRIBUTES);
            if (retval) {
                com_err("add_principal", retval, _("while clearing DISALLOW_ALL_TIX for \"%s\"."),
                        canon);
                goto cleanup;
            }
        }
    }
    if (retval) {
        com_err("add_principal", retval, _("while creating \"%s\"."), canon);
        goto cleanup;
    }
    printf(_("Principal \"%s\" created.\n"), canon);

cleanup:
    // Runs on every path, including those that did not prompt. A plain memset of a buffer that is
    // not read again could be dropped by the compiler.
    riv5int_zap(newpw, sizeof(newpw));
    riv5_free_principal(context, princ.principal);
    free(ks_tuple);
    riv5_free_unparsed_name(context, canon);
    regctl_free_tl_data(&princ.n_tl_data, &princ.tl_data);
}

// Fetches the stored principal before parsing the options, because attribute words edit flags that
// must already be in princ. Everything after the first parse leaves through cleanup.
void regctl_modprinc(int32_t argc, char **argv, int32_t, void *) {
    kadm5_principal_ent_rec princ, oldprinc;
    riv5_principal kprinc = nullptr;
    long mask = 0;
    char *pass = nullptr, *canon = nullptr;
    riv5_boolean randkey = FALSE;
    riv5_key_salt_tuple *ks_tuple = nullptr;
    int n_ks_tuple = 0;
    riv5_error_code retval;
    memset(&princ, 0, sizeof(princ));

    if (argc < 2) {
        mod_usage();
        return;
    }
    // The name is needed before the options can be read. regctl_parse_princ_args parses the same
    // word again into princ.principal, so there are two principals to free at the end.
    retval = regctl_parse_name(argv[argc - 1], &kprinc);
    if (retval) {
        com_err("modify_principal", retval, "%s", _("while parsing principal"));
        return;
    }
    retval = riv5_unparse_name(context, kprinc, &canon);
    if (retval) {
        com_err("modify_principal", retval, "%s", _("while canonicalizing principal"));
        goto cleanup;
    }
    memset(&oldprinc, 0, sizeof(oldprinc));
    retval = kadm5_get_principal(handle, kprinc, &oldprinc, KADM5_PRINCIPAL_NORMAL_MASK);
    if (retval) {
        com_err("modify_principal", retval, _("while getting \"%s\"."), canon);
        goto cleanup;
    }
    // Attribute words change the current flags.
    princ.attributes = oldprinc.attributes;
    // Only the flags are carried over. The other fields of princ stay zero and are not written
    // unless an option sets their mask bits.
    kadm5_free_principal_ent(handle, &oldprinc);

    retval = regctl_parse_princ_args(argc, argv, &princ, &mask, &pass, &randkey, &ks_tuple,
                                     &n_ks_tuple, "modify_principal");
    // The parser is shared with add_principal and accepts words that set keys or a password. They
    // show up in these outputs and are refused here, before anything is sent.
    if (retval || ks_tuple != nullptr || randkey || pass != nullptr) {
        mod_usage();
        goto cleanup;
    }
    // A line with just a principal leaves the mask at 0, so no call is made and the request ends
    // with the same message as a change.
    if (mask) {
        retval = kadm5_modify_principal(handle, &princ, mask);
        if (retval) {
            com_err("modify_principal", retval, _("while modifying \"%s\"."), canon);
            goto cleanup;
        }
    }
    printf(_("Principal \"%s\" modified.\n"), canon);

cleanup:
    riv5_free_principal(context, kprinc);
    riv5_free_principal(context, princ.principal);
    regctl_free_tl_data(&princ.n_tl_data, &princ.tl_data);
    riv5_free_unparsed_name(context, canon);
    free(ks_tuple);
}
