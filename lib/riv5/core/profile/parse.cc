// Configuration file parser: sections, relations, braced subsections, quoted values, final
// markers, include and includedir.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>

#include "riv5/prof_err.h"
#include "tree.h"

namespace riv5prof {
namespace {

// Reads configuration text line by line and appends the sections it finds to the tree of one File.
// parse_file() loads the text and parse_text() starts a Parser at depth 0; parse() cuts the lines,
// and parse_line() places each node by the current section and the stack of open subsections. An
// include runs parse() again on the same File with a fresh section and stack, so its sections land
// where the directive stands and the outer file then carries on in its own section.
constexpr int kMaxSubsectionDepth = 32;
// The first file is depth 0, so ten nested includes pass and the eleventh gives PROF_TOO_DEEP.
// This also stops a file that includes itself.
constexpr int kMaxIncludeDepth = 10;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s)
{
    size_t b = 0;
    while (b < s.size() && is_blank(s[b]))
        b++;
    size_t e = s.size();
    while (e > b && is_blank(s[e - 1]))
        e--;
    return s.substr(b, e - b);
}

bool tag_char(char c)
{
    return !is_blank(c) && c != '=' && c != '[' && c != ']' && c != '{' && c != '}';
}

// A marker after a header or closing brace: nothing, or "*" then blanks. Sets *final.
bool parse_marker(std::string_view rest, bool *final)
{
    rest = trim(rest);
    if (rest.empty()) {
        *final = false;
        return true;
    }
    if (rest == "*") {
        *final = true;
        return true;
    }
    // *final is left unset here, so callers must check the result before using it.
    return false;
}

// A quoted value starting at s[0] == '"'. Only blanks may follow the closing quote.
bool parse_quoted(std::string_view s, std::string *out)
{
    std::string v;
    size_t i = 1;
    for (; i < s.size(); i++) {
        char c = s[i];
        if (c == '"')
            break;
        if (c == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            switch (n) {
            case 'n': v += '\n'; break;
            case 't': v += '\t'; break;
            case 'b': v += '\b'; break;
            case '\\': v += '\\'; break;
            case '"': v += '"'; break;
            // An unknown escape keeps its backslash: \q stays as both characters.
            default:
                v += '\\';
                v += n;
                break;
            }
            continue;
        }
        v += c;
    }
    // The loop reaches the end only if no closing quote was met; *out is still untouched.
    if (i >= s.size())
        return false;  // unterminated
    if (!trim(s.substr(i + 1)).empty())
        return false;  // text after the closing quote
    *out = std::move(v);
    return true;
}

// Selects the names an includedir reads: "my site.conf" passes by its ending, "10-site" by its
// characters, and "site.bak" fails on its dot. Refusing a leading dot also drops "." and "..".
bool includedir_name_ok(const std::string &name)
{
    if (name.empty() || name[0] == '.')
        return false;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
        return true;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// Holds what a file shares with its includes: the output tree and the error location. The place
// within a file is local to parse(), which lets it recurse. located_ is not reset, so each parse
// needs a new Parser.
class Parser {
  public:
    Parser(File &out, std::string *errpath, int *errline)
        : out_(out), errpath_(errpath), errline_(errline) {}

    // Parses one file's text; depth counts include levels.
    long parse(const std::string &path, const std::string &text, int depth)
    {
        // Null until this file's first header, so an included file cannot add relations to a
        // section of the file that includes it.
        Node *section = nullptr;
        // The nodes are allocated one by one and owned by the tree, so these pointers hold while
        // the lists around them grow.
        std::vector<Node *> stack;  // open subsections
        size_t pos = 0;
        int lineno = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string_view line(text.data() + pos,
                                  (nl == std::string::npos ? text.size() : nl) - pos);
            pos = nl == std::string::npos ? text.size() : nl + 1;
            lineno++;
            // trim() does not count "\r" as a blank, so without this a CRLF line would keep it in
            // its value.
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            long ret = parse_line(path, line, depth, section, stack);
            if (ret != 0)
                return fail(path, lineno, ret);
        }
        // A subsection must close in the file that opened it; the error names the last line.
        if (!stack.empty())
            return fail(path, lineno, PROF_MISSING_CBRACE);
        return 0;
    }

  private:
    long fail(const std::string &path, int line, long code)
    {
        // Keep the innermost location (an include's own error).
        if (!located_) {
            located_ = true;
            if (errpath_ != nullptr)
                *errpath_ = path;
            if (errline_ != nullptr)
                *errline_ = line;
        }
        return code;
    }

    long parse_line(const std::string &path, std::string_view line, int depth, Node *&section,
                    std::vector<Node *> &stack)
    {
        std::string_view t = trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';')
            return 0;

        // Directives start at the beginning of the line, outside subsections.
        if (stack.empty() && (line.substr(0, 8) == "include " || line.substr(0, 8) == "include\t"))
            return include_file(std::string(trim(line.substr(8))), depth);
        // The untrimmed line is tested, so an indented directive is read as a relation. The blank
        // is part of the match, which leaves "includedir=x" a relation too.
        if (stack.empty() &&
            (line.substr(0, 11) == "includedir " || line.substr(0, 11) == "includedir\t"))
            return include_dir(std::string(trim(line.substr(11))), depth);

        if (t[0] == '[') {
            if (!stack.empty())
                return PROF_SECTION_SYNTAX;
            size_t close = t.find(']');
            // A close at 1 is the empty name "[]".
            if (close == std::string_view::npos || close == 1)
                return PROF_SECTION_SYNTAX;
            std::string_view name = t.substr(1, close - 1);
            if (name.find('[') != std::string_view::npos)
                return PROF_SECTION_SYNTAX;
            bool final = false;
            if (!parse_marker(t.substr(close + 1), &final))
                return PROF_SECTION_SYNTAX;
            auto node = std::make_unique<Node>();
            node->name = std::string(name);
            node->is_section = true;
            node->final = final;
            // Taken before the move below, which leaves node null.
            section = node.get();
            out_.sections.push_back(std::move(node));
            return 0;
        }

        if (t[0] == '}') {
            if (stack.empty())
                return PROF_EXTRA_CBRACE;
            bool final = false;
            if (!parse_marker(t.substr(1), &final))
                return PROF_RELATION_SYNTAX;
            // The marker follows the closing brace, so it must be set before the pop drops the
            // pointer.
            if (final)
                stack.back()->final = true;
            stack.pop_back();
            return 0;
        }

        // tag = value, or tag = {
        size_t i = 0;
        // The tag ends at the first blank, so "a b = c" leaves "b = c", which is refused for not
        // starting with "=".
        while (i < t.size() && tag_char(t[i]))
            i++;
        if (i == 0)
            return PROF_RELATION_SYNTAX;
        std::string_view tag = t.substr(0, i);
        std::string_view rest = trim(t.substr(i));
        if (rest.empty() || rest[0] != '=')
            return PROF_RELATION_SYNTAX;
        if (section == nullptr)
            return PROF_SECTION_NOTOP;
        rest = trim(rest.substr(1));
        Node *parent = stack.empty() ? section : stack.back();
        auto node = std::make_unique<Node>();
        node->name = std::string(tag);
        if (rest == "{") {
            // 32 subsections may be open at once; opening a 33rd fails.
            if (static_cast<int>(stack.size()) >= kMaxSubsectionDepth)
                return PROF_TOO_DEEP;
            node->is_section = true;
            stack.push_back(node.get());
            parent->children.push_back(std::move(node));
            return 0;
        }
        if (!rest.empty() && rest[0] == '"') {
            if (!parse_quoted(rest, &node->value))
                return PROF_RELATION_SYNTAX;
        } else {
            // An unquoted value keeps its backslashes as they are and may be empty, as in "a =".
            node->value = std::string(rest);
        }
        parent->children.push_back(std::move(node));
        return 0;
    }

    long include_file(const std::string &path, int depth)
    {
        if (path.empty() || path[0] != '/')
            return PROF_FAIL_INCLUDE_FILE;
        if (depth + 1 > kMaxIncludeDepth)
            return PROF_TOO_DEEP;
        std::string text;
        // The cause is folded into one code, reported at the include line since the included text
        // was never parsed.
        if (read_file(path, &text) != 0)
            return PROF_FAIL_INCLUDE_FILE;
        return parse(path, text, depth + 1);
    }

    long include_dir(const std::string &dir, int depth)
    {
        if (dir.empty() || dir[0] != '/')
            return PROF_FAIL_INCLUDE_DIR;
        if (depth + 1 > kMaxIncludeDepth)
            return PROF_TOO_DEEP;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr)
            return PROF_FAIL_INCLUDE_DIR;
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (includedir_name_ok(name))
                names.push_back(name);
        }
        closedir(d);
        // readdir() promises no order; sorting fixes which file's sections come first, and with
        // that which value a lookup finds first.
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            std::string path = dir + "/" + name;
            struct stat st;
            // Subdirectories, and entries gone since the listing, are passed over without an
            // error.
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            std::string text;
            if (read_file(path, &text) != 0)
                return PROF_FAIL_INCLUDE_FILE;
            long ret = parse(path, text, depth + 1);
            if (ret != 0)
                return ret;
        }
        return 0;
    }

  public:
    static long read_file(const std::string &path, std::string *text)
    {
        // Cleared so that a stale value is not taken for the reason the open failed; EACCES is
        // used if none was set.
        errno = 0;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return errno != 0 ? errno : EACCES;
        struct stat st;
        // Opening a directory for reading can succeed on some systems, so the stream test alone is
        // not enough.
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return EISDIR;
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad())
            return EIO;
        *text = ss.str();
        return 0;
    }

  private:
    File &out_;
    std::string *errpath_;
    int *errline_;
    bool located_ = false;
};

}  // namespace

// errpath and errline may be null. After a failure, out keeps the nodes added before the bad line.
long parse_text(const std::string &path, const std::string &text, File &out, std::string *errpath,
                int *errline)
{
    out.path = path;
    Parser p(out, errpath, errline);
    return p.parse(path, text, 0);
}

long parse_file(const std::string &path, File &out, std::string *errpath, int *errline)
{
    std::string text;
    long ret = Parser::read_file(path, &text);
    if (ret != 0) {
        if (errpath != nullptr)
            *errpath = path;
        if (errline != nullptr)
            *errline = 0;
        return ret;
    }
    return parse_text(path, text, out, errpath, errline);
}

}  // namespace riv5prof
