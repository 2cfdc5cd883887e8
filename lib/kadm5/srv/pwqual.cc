// Password quality: the policy's minimum length and character classes, and the dictionary.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <string_view>
#include <syslog.h>

#include "riv5/klog.h"
#include "riv5int/bytes.h"
#include "server_int.h"

namespace kadm5srv {

namespace {

// Decides whether a new password is acceptable by its length, its mix of characters and a word
// list. The list is read once into the handle, folded to lower case and sorted, and each check
// folds the password the same way before a binary search. Both sides must keep using the same
// folding and ordering, or words would be missed.
std::string lower(std::string s) {
    // Changes ASCII letters only, so the result doesn't depend on the locale and bytes from 0x80
    // up stay as they are.
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

int count_classes(std::string_view pw) {
    bool lo = false, up = false, dig = false, other = false, high = false;
    for (unsigned char c : pw) {
        if (c >= 'a' && c <= 'z')
            lo = true;
        else if (c >= 'A' && c <= 'Z')
            up = true;
        else if (c >= '0' && c <= '9')
            dig = true;
        else if (c >= 0x80)
            high = true;
        else if (c >= 0x20 && c < 0x7f)
            other = true;
    }
    return lo + up + dig + other + high;
}

}  // namespace

kadm5_ret_t check_password_quality(kadm5_server_handle_t h, const riv5_db_policy *pol,
                                   const char *password) {
    // The password is read in place; the one copy, lowered for the dictionary, is wiped.
    std::string_view pw(password);
    if (pol != nullptr) {
        if (pw.size() < pol->pw_min_length) return KADM5_PASS_Q_TOOSHORT;
        if (static_cast<riv5_ui_4>(count_classes(pw)) < pol->pw_min_classes)
            return KADM5_PASS_Q_CLASS;
    }
    const auto &dict = h->priv->dictionary;
    if (dict.empty()) return 0;
    riv5int::WipedBytes low(reinterpret_cast<const uint8_t *>(pw.data()), pw.size());
    for (size_t i = 0; i < low.size(); i++)
        if (low[i] >= 'A' && low[i] <= 'Z') low[i] = static_cast<uint8_t>(low[i] - 'A' + 'a');
    std::string_view key(reinterpret_cast<const char *>(low.data()), low.size());
    auto less = [](std::string_view a, std::string_view b) { return a < b; };
    if (std::binary_search(dict.begin(), dict.end(), key, less)) return KADM5_PASS_Q_DICT;
    return 0;
}

void load_dictionary(kadm5_server_handle_t h, const char *path) {
    std::ifstream f(path);
    // A missing file isn't fatal; the handle's word list stays as it was.
    if (!f) {
        riv5_klog_syslog(LOG_ERR, "WARNING! Cannot find dictionary file %s, continuing without one.",
                         path);
        return;
    }
    std::vector<std::string> words;
    std::string line;
    while (std::getline(f, line)) {
        // Removes line endings and trailing blanks, which would otherwise become part of the word.
        // Leading blanks are kept.
        while (!line.empty() && (line.back() == '\r' || isspace(static_cast<unsigned char>(line.back()))))
            line.pop_back();
        if (line.empty()) continue;
        words.push_back(lower(line));
    }
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    h->priv->dictionary = std::move(words);
}

}  // namespace kadm5srv
