// Password policies: add_policy, modify_policy, delete_policy, get_policy, list_policies.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <riv5int/i18n.h>

#include "getdate.h"
#include "regctl.h"
#include "strdur.h"

namespace {

// Shared by add_policy and modify_policy, with func supplying the request name. The option list is
// plain text, so a new branch in regctl_parse_policy_args needs a matching edit here.
void regctl_addmodpol_usage(const char *func) {
    fprintf(stderr, _("usage; %s [options] policy\n"), func);
    fprintf(stderr, "%s", _("\toptions are:\n"));
    fprintf(stderr, "%s",
            _("\t\t[-maxlife time] [-minlife time] [-minlength length]\n"
              "\t\t[-minclasses number] [-history number]\n"
              "\t\t[-maxfailure number] [-failurecountinterval time]\n"
              "\t\t[-allowedkeysalts keysalts]\n"));
    fprintf(stderr, "%s", _("\t\t[-lockoutduration time]\n"));
}

// The result is false in every case, which lets parse_interval report a bad text and refuse it in
// one return statement.
bool invalid_date(const char *text) {
    fprintf(stderr, _("Invalid date specification \"%s\".\n"), text);
    return false;
}

// get_date of the text minus now; a text the date parser cannot read, and one giving a negative
// duration ("never", a past time), are refused. With `bare_seconds`, a text the parser cannot
// read but that begins with a digit is a number of seconds.
bool parse_interval(const char *text, time_t now, bool bare_seconds, long *out) {
    // get_date signals failure with -1, so that value has to be tested before the subtraction,
    // where it would pass for a moment long ago. A text that resolves to now + 3600 comes out as
    // 3600.
    int64_t date = get_date(text);
    if (date == -1) {
        // The cast keeps isdigit within its defined range when char is signed and the byte is
        // above 127. atoi then takes the leading digits and stops at the first other character.
        if (bare_seconds && isdigit(static_cast<unsigned char>(text[0]))) {
            *out = atoi(text);
            return true;
        }
        return invalid_date(text);
    }
    // Only a negative difference is refused; a text meaning the present moment gives a duration of
    // 0.
    if (date - now < 0)
        return invalid_date(text);
    *out = static_cast<long>(date - now);
    return true;
}

// Each branch sets a field together with its mask bit, since the mask tells the library which
// fields of the record count. Strings are stored as pointers into argv, not as copies. The last
// word is the policy name and is left to addmod. A result of -1 makes the caller print the usage
// text.
int regctl_parse_policy_args(int argc, char *argv[], kadm5_policy_ent_t policy, long *mask,
                             const char *caller) {
    // The clock is read once, before any text is parsed. A relative text that get_date resolves a
    // moment later therefore does not fall behind now and turn negative.
    time_t now = time(nullptr);
    *mask = 0;
    int i;
    for (i = 1; i < argc - 1; i++) {
        const char *opt = argv[i];
        // Each option needs a value, and the value may not be the last word. In "add_policy
        // -minlength 8 p" argc is 4, the value sits at 2 and the loop ends with i at 3. In
        // "add_policy -minlength p" argc is 3, so i becomes 2, exceeds the limit of 1 and the line
        // is refused.
        if (++i > argc - 2)
            return -1;
        const char *val = argv[i];
        long value = 0;
        if (strcmp(opt, "-maxlife") == 0) {
            if (!parse_interval(val, now, false, &value))
                return -1;
            policy->pw_max_life = value;
            *mask |= KADM5_PW_MAX_LIFE;
        } else if (strcmp(opt, "-minlife") == 0) {
            if (!parse_interval(val, now, false, &value))
                return -1;
            policy->pw_min_life = value;
            *mask |= KADM5_PW_MIN_LIFE;
        } else if (strcmp(opt, "-minlength") == 0) {
            policy->pw_min_length = atoi(val);
            *mask |= KADM5_PW_MIN_LENGTH;
        } else if (strcmp(opt, "-minclasses") == 0) {
            policy->pw_min_classes = atoi(val);
            *mask |= KADM5_PW_MIN_CLASSES;
        } else if (strcmp(opt, "-history") == 0) {
            policy->pw_history_num = atoi(val);
            *mask |= KADM5_PW_HISTORY_NUM;
        } else if (strcmp(opt, "-maxfailure") == 0) {
            policy->pw_max_fail = static_cast<riv5_kvno>(atoi(val));
            *mask |= KADM5_PW_MAX_FAILURE;
        } else if (strcmp(opt, "-failurecountinterval") == 0) {
            if (!parse_interval(val, now, true, &value))
                return -1;
            policy->pw_failcnt_interval = static_cast<riv5_deltat>(value);
            *mask |= KADM5_PW_FAILURE_COUNT_INTERVAL;
        } else if (strcmp(opt, "-lockoutduration") == 0) {
            if (!parse_interval(val, now, true, &value))
                return -1;
            policy->pw_lockout_duration = static_cast<riv5_deltat>(value);
            *mask |= KADM5_PW_LOCKOUT_DURATION;
        } else if (strcmp(opt, "-allowedkeysalts") == 0) {
            // A lone "-" removes the restriction: the field becomes null, but its mask bit is
            // still set so that the change is sent. Any other text is parsed just to check it; the
            // tuples are freed and the text itself is stored. The separator here is the comma
            // alone, while ktadd also splits at spaces and tabs.
            if (strcmp(val, "-") != 0) {
                riv5_key_salt_tuple *ks = nullptr;
                riv5_int32 n = 0;
                riv5_error_code retval = riv5_string_to_keysalts(val, ",", ":.-", 0, &ks, &n);
                if (retval) {
                    com_err(caller, retval, _("while parsing keysalts %s"), val);
                    return -1;
                }
                free(ks);
                policy->allowed_keysalts = const_cast<char *>(val);
            } else {
                policy->allowed_keysalts = nullptr;
            }
            *mask |= KADM5_POLICY_ALLOWED_KEYSALTS;
        } else {
            return -1;
        }
    }
    // This also catches a request without any words: argc is 1, so i stays at 1 and is compared
    // with 0. Without the check addmod would use argv[0], the request name, as the policy name.
    if (i != argc - 1) {
        fprintf(stderr, _("%s: parser lost count!\n"), caller);
        return -1;
    }
    return 0;
}

// The shared body of add_policy and modify_policy. The record starts zeroed, and the strings put
// into it belong to argv, so nothing is freed afterwards. name serves both as the label of error
// messages and as the request name in the usage text.
void addmod(int32_t argc, char **argv, const char *name, bool add) {
    kadm5_policy_ent_rec policy;
    memset(&policy, 0, sizeof(policy));
    long mask = 0;
    if (regctl_parse_policy_args(argc, argv, &policy, &mask, name) != 0) {
        regctl_addmodpol_usage(name);
        return;
    }
    policy.policy = argv[argc - 1];
    kadm5_ret_t retval;
    if (add) {
        // The name counts as a field of the record only when a policy is created. For a change it
        // just selects the policy, so its bit stays out of the mask.
        mask |= KADM5_POLICY;
        retval = kadm5_create_policy(handle, &policy, mask);
        if (retval)
            com_err(name, retval, _("while creating policy \"%s\"."), policy.policy);
    } else {
        retval = kadm5_modify_policy(handle, &policy, mask);
        if (retval)
            com_err(name, retval, _("while modifying policy \"%s\"."), policy.policy);
    }
}

}  // namespace

void regctl_addpol(int32_t argc, char **argv, int32_t, void *) {
    addmod(argc, argv, "add_policy", true);
}

void regctl_modpol(int32_t argc, char **argv, int32_t, void *) {
    addmod(argc, argv, "modify_policy", false);
}

// The policy name is the last word with or without -force, hence argv[argc - 1] further down.
// Three words whose first is not -force give the usage text.
void regctl_delpol(int32_t argc, char **argv, int32_t, void *) {
    if (!(argc == 2 || (argc == 3 && strcmp("-force", argv[1]) == 0))) {
        fprintf(stderr, "%s", _("usage: delete_policy [-force] policy\n"));
        return;
    }
    if (argc == 2) {
        char *question = nullptr;
        // The pointer cannot be relied on after asprintf fails, so it is set back to null. yes is
        // then false and the policy is kept: when the question cannot be put, nothing is deleted.
        if (asprintf(&question, _("Are you sure you want to delete the policy \"%s\"? (yes/no): "),
                     argv[1]) < 0)
            question = nullptr;
        bool yes = question != nullptr && regctl_confirm(question);
        free(question);
        if (!yes) {
            fprintf(stderr, _("Policy \"%s\" not deleted.\n"), argv[1]);
            return;
        }
    }
    kadm5_ret_t retval = kadm5_delete_policy(handle, argv[argc - 1]);
    if (retval)
        com_err("delete_policy", retval, _("while deleting policy \"%s\""), argv[argc - 1]);
}

void regctl_getpol(int32_t argc, char **argv, int32_t, void *) {
    if (!(argc == 2 || (argc == 3 && strcmp("-terse", argv[1]) == 0))) {
        fprintf(stderr, "%s", _("usage: get_policy [-terse] policy\n"));
        return;
    }
    kadm5_policy_ent_rec policy;
    memset(&policy, 0, sizeof(policy));
    // On success the library fills the record with storage of its own, which kadm5_free_policy_ent
    // releases after either output form. A failed lookup returns before that.
    kadm5_ret_t retval = kadm5_get_policy(handle, argv[argc - 1], &policy);
    if (retval) {
        com_err("get_policy", retval, _("while retrieving policy \"%s\"."), argv[argc - 1]);
        return;
    }
    if (argc == 2) {
        printf(_("Policy: %s\n"), policy.policy);
        printf(_("Maximum password life: %ld\n"), policy.pw_max_life);
        printf(_("Minimum password life: %ld\n"), policy.pw_min_life);
        printf(_("Minimum password length: %ld\n"), policy.pw_min_length);
        printf(_("Minimum number of password character classes: %ld\n"), policy.pw_min_classes);
        printf(_("Number of old keys kept: %ld\n"), policy.pw_history_num);
        printf(_("Reference count: %ld\n"), policy.policy_refcnt);
        printf(_("Maximum password failures before lockout: %lu\n"),
               static_cast<unsigned long>(policy.pw_max_fail));
        printf(_("Password failure count reset interval: %s\n"),
               strdur(policy.pw_failcnt_interval));
        printf(_("Password lockout duration: %s\n"), strdur(policy.pw_lockout_duration));
        if (policy.allowed_keysalts != nullptr)
            printf(_("Allowed key/salt types: %s\n"), policy.allowed_keysalts);
    } else {
        // Eleven tab-separated columns in the order of the labelled form, with intervals as plain
        // numbers instead of strdur text. A missing key/salt list is printed as "-", the word
        // -allowedkeysalts takes to clear it, so the number of columns stays the same.
        printf("\"%s\"\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%lu\t%ld\t%ld\t%s\n", policy.policy,
               policy.pw_max_life, policy.pw_min_life, policy.pw_min_length,
               policy.pw_min_classes, policy.pw_history_num, policy.policy_refcnt,
               static_cast<unsigned long>(policy.pw_max_fail),
               static_cast<long>(policy.pw_failcnt_interval),
               static_cast<long>(policy.pw_lockout_duration),
               policy.allowed_keysalts == nullptr ? "-" : policy.allowed_keysalts);
    }
    kadm5_free_policy_ent(handle, &policy);
}

// Without an expression a null pointer is passed, which asks for the whole list. The names come
// back as an array that must be released together with its count.
void regctl_getpols(int32_t argc, char **argv, int32_t, void *) {
    if (argc > 2) {
        fprintf(stderr, "%s", _("usage: get_policies [expression]\n"));
        return;
    }
    char *expr = argc == 2 ? argv[1] : nullptr;
    char **names = nullptr;
    int count = 0;
    kadm5_ret_t retval = kadm5_get_policies(handle, expr, &names, &count);
    if (retval) {
        com_err("get_policies", retval, "%s", _("while retrieving list."));
        return;
    }
    for (int i = 0; i < count; i++)
        printf("%s\n", names[i]);
    kadm5_free_name_list(handle, names, count);
}
