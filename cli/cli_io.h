// What talverinoksum-cli shows and reads: aligned tables or JSON on standard output, and
// a password from standard input or from a prompt with echo off.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Rows of UTF-8 texts under named columns. `keys` name the JSON members, `headings`
// the table's columns; a column marked numeric is written as a JSON number.
struct CliTable {
    std::vector<std::string> keys;
    std::vector<std::string> headings;
    std::vector<bool> numeric;
    std::vector<std::vector<std::string>> rows;
};

// Columns padded to their widest cell (wide characters count two), or, when there are
// no rows, nothing at all.
void print_table(std::FILE* out, const CliTable& table);
// A JSON array of one object per row, or with `single` the first row's object alone.
void print_json(std::FILE* out, const CliTable& table, bool single = false);

// A JSON string literal of `utf8`, quotes included.
std::string json_string(std::string_view utf8);
// Columns a text takes on a terminal: 2 for East Asian wide characters, else 1.
std::size_t display_width(std::string_view utf8);

// The password: one line from standard input, its line end dropped; when standard
// input is a terminal, asked for on it with `prompt` and echo off (put back as it was
// also when an interrupt, a hang-up or a termination ends the program meanwhile). False
// when nothing could be read (end of input before any line).
bool read_password(const std::string& prompt, std::string& out);
