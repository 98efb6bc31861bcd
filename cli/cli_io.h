// What talverinoksum-cli shows and reads: aligned tables or JSON on standard output, and
// a password from standard input or from a prompt with echo off.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

// Rows of UTF-8 texts under named columns. `keys` name the JSON members, `headings`
// the table's columns; a column marked numeric is written as a JSON number, one marked
// boolean as true for a cell "on" and false otherwise.
struct CliTable {
    std::vector<std::string> keys;
    std::vector<std::string> headings;
    std::vector<bool> numeric;
    std::vector<std::vector<std::string>> rows;
    std::vector<bool> boolean = {};
};

// Columns padded to their widest cell (wide characters count two), or, when there are
// no rows, nothing at all.
void print_table(std::FILE* out, const CliTable& table);
// A JSON array of one object per row, or with `single` the first row's object alone.
void print_json(std::FILE* out, const CliTable& table, bool single = false);

// A failure as the command line tells it: its sentence on standard error after the
// program's name, and with `json` also {"result": TOKEN, "message": SENTENCE} on
// standard output, so that a script reads the token.
void print_failure(bool json, const platform::Error& error);
// The same for a failure of the command line's own (its token and sentence).
void print_failure(bool json, const char* token, const std::string& message);
// A JSON object of a result: "result" the token, "message" the sentence, after the
// members given (key and UTF-8 text).
std::string json_result(const std::vector<std::pair<std::string, std::string>>& members,
                        const platform::Error& result);

// A JSON string literal of `utf8`, quotes included.
std::string json_string(std::string_view utf8);
// Columns a text takes on a terminal: 2 for East Asian wide characters, else 1.
std::size_t display_width(std::string_view utf8);

// The password: one line from standard input, its line end dropped; when standard
// input is a terminal, asked for on it with `prompt` and echo off (put back as it was
// also when an interrupt, a hang-up or a termination ends the program meanwhile). False
// when nothing could be read (end of input before any line).
bool read_password(const std::string& prompt, std::string& out);
