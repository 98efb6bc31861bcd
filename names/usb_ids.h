// The usb.ids name database: vendor, product and class names by numeric id.
// Loaded once before any other thread exists, read-only afterwards, released once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Reads the file at `path` if it opens; a missing file leaves the database empty and
// reports nothing.
void load_usb_ids(const std::string& path);
// Parses every line of `stream` into the database, reporting malformed lines on stderr.
void parse_usb_ids(std::FILE* stream);
// Frees everything the parser stored; lookups answer nothing afterwards.
void release_usb_ids();

// Each returns the stored name, valid until release_usb_ids, or nullptr.
const char* lookup_vendor_name(std::uint32_t vendor);
const char* lookup_product_name(std::uint32_t vendor, std::uint32_t product);
const char* lookup_class_name(std::uint8_t cls);
const char* lookup_subclass_name(std::uint8_t cls, std::uint8_t subclass);
const char* lookup_protocol_name(std::uint8_t cls, std::uint8_t subclass, std::uint8_t protocol);

// "%s : %s (%04x:%04x)" / "%s / %s / %s (%02x/%02x/%02x)" texts, cut to `size` bytes
// with their terminator (size is 100 where the program uses them).
void describe_product(char* buf, std::size_t size, std::uint16_t vendor, std::uint16_t product);
void describe_class(char* buf, std::size_t size, std::uint8_t cls, std::uint8_t subclass,
                    std::uint8_t protocol);

// The bucket function of the name tables (16 buckets).
unsigned id_hash(std::uint32_t key);
