/*
 * Helpers of the re-encryption and purge commands: a principal glob as a basic regular
 * expression, and the confirmation question.
 */
#ifndef RIV5_DBUTIL_MKEY_PURGE_H
#define RIV5_DBUTIL_MKEY_PURGE_H

/* The glob as a basic regular expression matching a whole principal name ("*" any text, "?"
 * one character, a backslash quotes the next character); with a realm given and no "@" in the
 * glob, any realm is allowed. 0, EINVAL (a trailing backslash) or ENOMEM; *regexp is malloc'd. */
int glob_to_regexp(const char *glob, const char *realm, char **regexp);

/* Prints the question and "(type 'yes' to confirm)? "; true only for the answer "yes". */
bool are_you_sure(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
