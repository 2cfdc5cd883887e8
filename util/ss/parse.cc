// Splitting a line into words: blanks and tabs separate, double quotes group, and a doubled
// double quote inside quotes stands for one. The line is rewritten in place; the words point into it.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "ss_internal.h"

namespace {

enum class mode { between, word, quoted };

bool is_separator(char c) {
    return c == ' ' || c == '\t';
}

// A null-terminated vector of words, grown with realloc so the caller can free() it.
struct word_vector {
    char **v = nullptr;
    int32_t count = 0;

    bool append(char *word) {
        void *grown = realloc(v, (static_cast<size_t>(count) + 2) * sizeof(char *));
        if (grown == nullptr)
            return false;
        v = static_cast<char **>(grown);
        v[count++] = word;
        v[count] = nullptr;
        return true;
    }
    char **release() {
        char **out = v;
        v = nullptr;
        count = 0;
        return out;
    }
    ~word_vector() { free(v); }
};

}  // namespace

extern "C" char **ss_parse(int32_t sci_idx, char *line, int32_t *argc_ptr) {
    *argc_ptr = 0;
    word_vector words;
    if (!words.append(nullptr)) {  // an empty vector already holds its terminating null
        ss_error(sci_idx, errno, "%s", SS_TEXT("Can't allocate storage"));
        return nullptr;
    }
    words.count = 0;

    const size_t len = strlen(line);
    size_t in = 0;   // next character to read; line[len] is the terminating NUL
    size_t out = 0;  // next position to write within the current word
    mode m = mode::between;
    while (true) {
        const char c = in < len ? line[in] : '\0';
        if (m == mode::between) {
            if (c == '\0')
                break;
            if (is_separator(c)) {
                in++;
                continue;
            }
            // A word starts where its first character (or its opening quote) stands.
            out = in;
            if (!words.append(line + out)) {
                ss_error(sci_idx, errno, "%s", SS_TEXT("Can't allocate storage"));
                return nullptr;
            }
            if (c == '"') {
                in++;
                m = mode::quoted;
            } else {
                m = mode::word;
            }
        } else if (m == mode::word) {
            if (c == '\0') {
                line[out] = '\0';
                break;
            }
            if (is_separator(c)) {
                line[out] = '\0';
                in++;
                m = mode::between;
            } else if (c == '"') {
                in++;
                m = mode::quoted;
            } else {
                line[out++] = line[in++];
            }
        } else {
            if (c == '\0') {
                ss_error(sci_idx, 0, "%s", SS_TEXT("Unbalanced quotes in command line"));
                return nullptr;
            }
            if (c == '"') {
                in++;
                if (in < len && line[in] == '"') {
                    line[out++] = '"';
                    in++;
                } else {
                    m = mode::word;
                }
            } else {
                line[out++] = line[in++];
            }
        }
    }
    *argc_ptr = words.count;
    return words.release();
}
