/*
 * The lexical readers of dump files: decimal numbers, hexadecimal bytes, words, lines and
 * counted texts, read from a stream the way formatted input reads them (white space before a
 * number, a byte pair or a word is skipped). Every read checks for the end of the input and
 * says what it found; nothing is read past it.
 */
#ifndef RIV5_DBUTIL_DUMP_LEX_H
#define RIV5_DBUTIL_DUMP_LEX_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

class DumpIn {
public:
    explicit DumpIn(FILE *f) : f_(f) {}

    enum Scan { kGot, kNoMatch, kEnd };

    int get() { return getc(f_); }
    void unget(int c)
    {
        if (c != EOF)
            ungetc(c, f_);
    }
    bool error() const { return ferror(f_) != 0; }

    // A decimal number with an optional sign. kEnd when only white space remains.
    Scan number(int64_t &v);
    // A number that fits 32 bits (signed or unsigned form), as its 32-bit pattern.
    Scan int32(int32_t &v);
    // One byte as one or two hexadecimal digits.
    Scan hex_byte(uint8_t &b);
    // n bytes as hexadecimal pairs; false when any is missing.
    bool hex_bytes(size_t n, std::vector<uint8_t> &out);
    // A word of at most max characters (stops at white space).
    Scan word(std::string &w, size_t max);
    // Exactly n characters; false when the input ends first.
    bool exact(size_t n, std::string &out);
    // The rest of the line, newline included, at most max characters; false at the end of
    // the input with nothing read.
    bool line(std::string &out, size_t max);

private:
    bool skip_space();
    FILE *f_;
};

#endif
