// et_gen: turns an error-table source into a C header and a C file for com_err.
//
// Source syntax, one statement per line (blank lines and lines starting with '#' are skipped):
//   error_table NAME            the table's name (also names the generated symbols)
//   base N                      explicit base (decimal, or 0x hexadecimal); without it the
//                               base is computed from the name as com_err does
//   error_code SYM, "message"   the next code (ec is a synonym)
//   index N                     the next code gets offset N (skipped offsets get a placeholder)
//   placeholder "TEXT"          placeholders made from here on read "TEXT <offset>"
//                               (default "Reserved error")
//   end                         end of the table
//
// Usage: et_gen TABLE.et OUT.h OUT.c
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Code {
    std::string symbol;  // empty for a placeholder
    std::string message;
};

struct Table {
    std::string name;
    std::optional<long long> base;
    std::vector<Code> codes;
    std::string placeholder = "Reserved error";
};

[[noreturn]] void fail(const std::string &file, int line, const std::string &what) {
    std::cerr << file << ":" << line << ": " << what << "\n";
    std::exit(1);
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// com_err's rule: each character of the name (at most four) maps to 1..63, six bits each,
// shifted left by the eight bits reserved for the code within the table.
long long base_from_name(const std::string &name) {
    static const std::string charset =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
    uint32_t num = 0;
    for (size_t i = 0; i < name.size() && i < 4; i++) {
        size_t pos = charset.find(name[i]);
        if (pos == std::string::npos)
            return -1;
        num = (num << 6) + static_cast<uint32_t>(pos + 1);
    }
    uint32_t v = num << 8;
    return static_cast<int32_t>(v);
}

// Parses the quoted message starting at s[pos]; handles \" and \\ escapes.
std::string parse_message(const std::string &file, int line, const std::string &s) {
    size_t q = s.find('"');
    if (q == std::string::npos)
        fail(file, line, "message must be in double quotes");
    std::string out;
    size_t i = q + 1;
    for (; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            out += s[i];
            out += s[++i];
        } else if (s[i] == '"') {
            break;
        } else {
            out += s[i];
        }
    }
    if (i >= s.size())
        fail(file, line, "unterminated message");
    return out;
}

Table parse(const std::string &file) {
    std::ifstream in(file);
    if (!in)
        fail(file, 0, "cannot open");
    Table t;
    std::string raw;
    int line = 0;
    bool ended = false;
    while (std::getline(in, raw)) {
        line++;
        std::string s = trim(raw);
        if (s.empty() || s[0] == '#')
            continue;
        if (ended)
            fail(file, line, "text after end");
        std::istringstream ws(s);
        std::string kw;
        ws >> kw;
        if (kw == "error_table") {
            ws >> t.name;
            if (t.name.empty())
                fail(file, line, "error_table needs a name");
        } else if (kw == "base") {
            std::string v;
            ws >> v;
            t.base = std::strtoll(v.c_str(), nullptr, 0);
        } else if (kw == "index") {
            std::string v;
            ws >> v;
            long n = std::strtol(v.c_str(), nullptr, 0);
            if (n < static_cast<long>(t.codes.size()) || n > 255)
                fail(file, line, "index must not go backwards and must stay below 256");
            while (static_cast<long>(t.codes.size()) < n)
                t.codes.push_back({"", t.placeholder + " " + std::to_string(t.codes.size())});
        } else if (kw == "placeholder") {
            t.placeholder = parse_message(file, line, s.substr(kw.size()));
        } else if (kw == "error_code" || kw == "ec") {
            std::string rest = trim(s.substr(kw.size()));
            size_t comma = rest.find(',');
            if (comma == std::string::npos)
                fail(file, line, "expected SYMBOL, \"message\"");
            std::string sym = trim(rest.substr(0, comma));
            if (sym.empty())
                fail(file, line, "missing symbol");
            t.codes.push_back({sym, parse_message(file, line, rest.substr(comma + 1))});
            if (t.codes.size() > 256)
                fail(file, line, "a table holds at most 256 codes");
        } else if (kw == "end") {
            ended = true;
        } else {
            fail(file, line, "unknown statement '" + kw + "'");
        }
    }
    if (t.name.empty())
        fail(file, line, "no error_table statement");
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::cerr << "usage: et_gen TABLE.et OUT.h OUT.c\n";
        return 2;
    }
    Table t = parse(argv[1]);
    long long base = t.base ? *t.base : base_from_name(t.name);
    if (base == -1)
        fail(argv[1], 0, "name has characters com_err cannot number; give a base");

    std::string guard = "RIV5_ET_" + t.name + "_H";
    std::ofstream h(argv[2]);
    h << "/* Generated by et_gen from " << t.name << ".et; do not edit. */\n"
      << "#ifndef " << guard << "\n#define " << guard << "\n\n"
      << "/* com_err.h has no C++ linkage block of its own. */\n"
      << "#ifdef __cplusplus\nextern \"C\" {\n#endif\n"
      << "#include <et/com_err.h>\n"
      << "#ifdef __cplusplus\n}\n#endif\n\n";
    for (size_t i = 0; i < t.codes.size(); i++) {
        if (t.codes[i].symbol.empty())
            continue;
        h << "#define " << t.codes[i].symbol << " (" << (base + static_cast<long long>(i)) << "L)\n";
    }
    h << "#define ERROR_TABLE_BASE_" << t.name << " (" << base << "L)\n\n"
      << "#ifdef __cplusplus\nextern \"C\" {\n#endif\n"
      << "#pragma GCC visibility push(default)\n"
      << "extern const struct error_table et_" << t.name << "_error_table;\n"
      << "void initialize_" << t.name << "_error_table(void);\n"
      << "#pragma GCC visibility pop\n"
      << "#ifdef __cplusplus\n}\n#endif\n\n#endif\n";

    std::ofstream c(argv[3]);
    c << "/* Generated by et_gen from " << t.name << ".et; do not edit. */\n"
      << "#include <et/com_err.h>\n\n"
      << "#pragma GCC visibility push(default)\n"
      << "static const char *const text[] = {\n";
    for (const Code &code : t.codes)
        c << "    \"" << code.message << "\",\n";
    c << "    0\n};\n\n"
      << "const struct error_table et_" << t.name << "_error_table = { text, " << base << "L, "
      << t.codes.size() << " };\n\n"
      << "void initialize_" << t.name << "_error_table(void)\n{\n"
      << "    static int done;\n"
      << "    if (!done) {\n"
      << "        done = 1;\n"
      << "        add_error_table(&et_" << t.name << "_error_table);\n"
      << "    }\n}\n"
      << "#pragma GCC visibility pop\n";
    if (!h || !c) {
        std::cerr << "et_gen: cannot write output\n";
        return 1;
    }
    return 0;
}
