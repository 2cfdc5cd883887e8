// The key list: adding, deleting, reading and writing entries.
#include "keytabedit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <riv5int/i18n.h>
#include <riv5int/support.h>

#include "ss.h"

#include <riv5int/hex.h>

namespace {

// Keeps keytab entries in a singly linked list and moves them between memory and keytab files.
// Adding and reading both link new nodes at the tail through append_node, and on failure they take
// out what they linked, so a failed call leaves the earlier entries in place. Each node owns its
// entry and the entry owns its principal and key, so freeing goes through keytabedit_free_kt_list,
// which releases the contents by way of the library before the memory itself. Key text and
// passwords typed by the user are wiped after use.
riv5_error_code free_entry(riv5_context context, riv5_keytab_entry *entry) {
    if (entry == nullptr)
        return 0;
    riv5_error_code ret = riv5_kt_free_entry(context, entry);
    if (ret == 0)
        free(entry);
    return ret;
}

// Frees one node and its entry; the node must already be unlinked.
void free_node(riv5_context context, kt_list node) {
    // keytabedit_free_kt_list walks on to the end of a list, so the link is cut to limit it to
    // this node.
    node->next = nullptr;
    keytabedit_free_kt_list(context, node);
}

// Appends a new node with a zeroed entry at the end of the list.
kt_list append_node(kt_list *list) {
    kt_list node = static_cast<kt_list>(calloc(1, sizeof(*node)));
    if (node == nullptr)
        return nullptr;
    // Zeroed memory means null pointers for the principal and key, so the node can be freed before
    // these are filled in.
    node->entry = static_cast<riv5_keytab_entry *>(calloc(1, sizeof(riv5_keytab_entry)));
    if (node->entry == nullptr) {
        free(node);
        return nullptr;
    }
    // Walks the addresses of the links and not the nodes, so an empty list needs no special case:
    // tail then still points at the caller's head.
    kt_list *tail = list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = node;
    return node;
}

// Unlinks node from the list (it must be in it) and frees it.
void remove_node(riv5_context context, kt_list *list, kt_list node) {
    for (kt_list *p = list; *p != nullptr; p = &(*p)->next) {
        if (*p == node) {
            *p = node->next;
            free_node(context, node);
            return;
        }
    }
}

// Removes every node from first on (used to undo a partial read).
void truncate_from(riv5_context context, kt_list *list, kt_list first) {
    for (kt_list *p = list; *p != nullptr; p = &(*p)->next) {
        // Cutting the link first leaves the caller with a properly ended list of the older nodes,
        // and the cut-off part is then freed as a list of its own.
        if (*p == first) {
            *p = nullptr;
            keytabedit_free_kt_list(context, first);
            return;
        }
    }
}


// Reads one line from standard input without read-ahead, so command lines that follow on a pipe
// stay for the prompt loop. With a terminal the echo is off while the key is typed. Returns false
// when nothing was read or the line does not fit. Ctrl-C ends the read (and sets interrupted)
// as it ends a password read; any other interrupted read is resumed.
bool read_key_line(std::string &line, bool &interrupted) {
    const size_t max = 1023;
    struct termios saved;
    bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    bool ok = true, any = false, newline = false;
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (!ss_interrupted())
                continue;
            interrupted = true;
            ok = false;
            break;
        }
        if (n <= 0)
            break;
        any = true;
        if (c == '\n') {
            newline = true;
            break;
        }
        if (line.size() >= max) {
            ok = false;  // keep reading to the end of the line, then refuse it
            continue;
        }
        line += c;
    }
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        if (newline)
            fputc('\n', stdout);
    }
    return ok && any;
}

}  // namespace

// Frees nodes from the head on and stops at the first entry that the library fails to free,
// returning that error. A null list is accepted and gives 0.
riv5_error_code keytabedit_free_kt_list(riv5_context context, kt_list list) {
    while (list != nullptr) {
        // The link is saved first because the node is gone by the time the loop moves on.
        kt_list next = list->next;
        riv5_error_code ret = free_entry(context, list->entry);
        if (ret)
            return ret;  // this node and the ones after it are kept
        free(list);
        list = next;
    }
    return 0;
}

// Index counts from 1; zero, negative numbers and positions past the end give EINVAL and change
// nothing. With entries A, B, C and index 2, p is the address of A's link when i reaches 2, so
// that link is set to C and B is freed.
riv5_error_code keytabedit_delete(riv5_context context, kt_list *list, int index) {
    if (index < 1)
        return EINVAL;
    kt_list *p = list;
    for (int i = 1; *p != nullptr; i++, p = &(*p)->next) {
        if (i == index) {
            kt_list node = *p;
            *p = node->next;
            node->next = nullptr;  // free this node only, not the rest of the list
            return keytabedit_free_kt_list(context, node);
        }
    }
    return EINVAL;
}

riv5_error_code keytabedit_add(riv5_context context, kt_list *list, char *princ_str, riv5_kvno kvno,
                               char *enctype_str, int use_pass) {
    riv5_principal princ = nullptr;
    char *canon = nullptr;
    riv5_error_code ret = riv5_parse_name(context, princ_str, &princ);
    if (ret)
        return ret;
    ret = riv5_unparse_name(context, princ, &canon);
    if (ret) {
        riv5_free_principal(context, princ);
        return ret;
    }
    std::string name(canon);
    riv5_free_unparsed_name(context, canon);

    riv5_enctype enctype;
    if (riv5_string_to_enctype(enctype_str, &enctype) != 0) {
        riv5_free_principal(context, princ);
        return RIV5_BAD_ENCTYPE;
    }
    riv5_timestamp now;
    ret = riv5_timeofday(context, &now);
    if (ret) {
        riv5_free_principal(context, princ);
        return ret;
    }

    kt_list node = append_node(list);
    if (node == nullptr) {
        riv5_free_principal(context, princ);
        return ENOMEM;
    }
    riv5_keytab_entry *entry = node->entry;

    if (use_pass) {
        char prompt[1024];
        snprintf(prompt, sizeof(prompt), _("Password for %.1000s"), name.c_str());
        char password[1024];
        unsigned int pwsize = sizeof(password);
        ret = riv5_read_password(context, prompt, nullptr, password, &pwsize);
        if (ret == 0) {
            riv5_data salt{};
            ret = riv5_principal2salt(context, princ, &salt);
            if (ret == 0) {
                riv5_data pw = {RV5M_DATA, pwsize, password};
                ret = riv5_c_string_to_key(context, enctype, &pw, &salt, &entry->key);
                riv5_free_data_contents(context, &salt);
            }
        }
        riv5int_zap(password, sizeof(password));
        if (ret) {
            riv5_free_principal(context, princ);
            remove_node(context, list, node);
            return ret;
        }
    } else {
        printf(_("Key for %s (hex): "), name.c_str());
        fflush(stdout);
        std::string line;
        bool interrupted = false;
        bool ok = read_key_line(line, interrupted);
        if (interrupted) {
            riv5int_zap(line.data(), line.size());
            riv5_free_principal(context, princ);
            remove_node(context, list, node);
            return RIV5_LIBOS_PWDINTR;
        }
        if (ok && line.size() % 2 == 1)
            line += '0';  // an odd digit count gets a trailing zero digit
        if (!ok || line.empty()) {
            fprintf(stderr, "%s", _("addent: Error reading key.\n"));
            riv5int_zap(line.data(), line.size());
            riv5_free_principal(context, princ);
            remove_node(context, list, node);
            return 0;
        }
        size_t n = line.size() / 2;
        auto *bytes = static_cast<riv5_octet *>(calloc(n, 1));
        if (bytes == nullptr) {
            riv5int_zap(line.data(), line.size());
            riv5_free_principal(context, princ);
            remove_node(context, list, node);
            return ENOMEM;
        }
        for (size_t i = 0; i < n; i++) {
            int hi = riv5int::hex_digit(static_cast<unsigned char>(line[2 * i]));
            int lo = riv5int::hex_digit(static_cast<unsigned char>(line[2 * i + 1]));
            if (hi < 0 || lo < 0) {
                fprintf(stderr, "%s", _("addent: Illegal character in key.\n"));
                riv5int_zap(bytes, n);
                free(bytes);
                riv5int_zap(line.data(), line.size());
                riv5_free_principal(context, princ);
                remove_node(context, list, node);
                return 0;
            }
            bytes[i] = static_cast<riv5_octet>(hi << 4 | lo);
        }
        riv5int_zap(line.data(), line.size());
        entry->key.magic = RV5M_KEYBLOCK;
        entry->key.enctype = enctype;
        entry->key.length = static_cast<unsigned int>(n);
        entry->key.contents = bytes;
    }

    entry->magic = RV5M_KEYTAB_ENTRY;
    entry->principal = princ;
    entry->vno = kvno;
    entry->timestamp = now;
    return 0;
}

// Appends the entries of a keytab to the list, all of them or none: an error partway through
// removes the nodes this call added and keeps the older ones.
riv5_error_code keytabedit_read_keytab(riv5_context context, char *name, kt_list *list) {
    riv5_keytab kt = nullptr;
    riv5_error_code ret = riv5_kt_resolve(context, name, &kt);
    if (ret)
        return ret;
    riv5_kt_cursor cursor = nullptr;
    ret = riv5_kt_start_seq_get(context, kt, &cursor);
    if (ret) {
        riv5_kt_close(context, kt);
        return ret;
    }
    // Remembers the first node added by this call, which is where an undo has to start.
    kt_list first = nullptr;
    for (;;) {
        riv5_keytab_entry entry{};
        ret = riv5_kt_next_entry(context, kt, &entry, &cursor);
        if (ret)
            break;
        kt_list node = append_node(list);
        if (node == nullptr) {
            // No node has taken over the contents yet, so they are released here.
            riv5_kt_free_entry(context, &entry);
            ret = ENOMEM;
            break;
        }
        *node->entry = entry;  // the node takes over the entry's contents
        if (first == nullptr)
            first = node;
    }
    // Running out of entries is the normal way to leave the loop and counts as success, also for a
    // keytab without entries.
    if (ret == RIV5_KT_END)
        ret = 0;
    if (ret && first != nullptr)
        truncate_from(context, list, first);
    // The scan is ended before the keytab is closed, on success and failure alike.
    riv5_kt_end_seq_get(context, kt, &cursor);
    riv5_kt_close(context, kt);
    return ret;
}

riv5_error_code keytabedit_read_srvtab(riv5_context context, char *name, kt_list *list) {
    // The prefix selects the library's srvtab reader, so the rest of the work, undo included, is
    // shared with keytabedit_read_keytab.
    std::string ktname = std::string("SRVTAB:") + name;
    return keytabedit_read_keytab(context, ktname.data(), list);
}

riv5_error_code keytabedit_write_keytab(riv5_context context, kt_list list, char *name) {
    char ktname[1033];
    int n = snprintf(ktname, sizeof(ktname), "WRFILE:%s", name);
    // The buffer holds 1032 characters and the terminator. "WRFILE:" takes 7, so names up to 1025
    // characters fit; a longer one is refused and not cut to a different file name.
    if (n < 0 || n > 1032)
        return ENAMETOOLONG;
    riv5_keytab kt = nullptr;
    riv5_error_code ret = riv5_kt_resolve(context, ktname, &kt);
    if (ret)
        return ret;
    // Stops at the first entry that cannot be added; the entries added before it are not taken
    // back.
    for (kt_list p = list; p != nullptr && ret == 0; p = p->next)
        ret = riv5_kt_add_entry(context, kt, p->entry);
    riv5_error_code close_ret = riv5_kt_close(context, kt);
    // An error from adding comes before one from closing, but a failed close alone still makes the
    // write fail.
    return ret ? ret : close_ret;
}
