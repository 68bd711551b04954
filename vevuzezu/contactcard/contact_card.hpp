#pragma once
// Operations on the contact card a person hands out: as a compressed file, a QR code, a
// picture carrying the card's bytes, or numbered packets for several QR codes.
//
// The card carries key material (`symetric_key`, `dr_root_key`), so every file written
// from it is created readable and writable by the owner only (0600, less the umask); an
// existing file is truncated and keeps its permission.

#include <cstdint>
#include <string>
#include <vector>

#include "vevuzezu/messages.pb.h"
#include "vevuzezu/result.hpp"

namespace vevuzezu {

// Appends one server card per URL, in order, each with only `url` set.
void AddUrls(ContactCard& card, const std::vector<std::string>& urls);

// The card's wire form (fails on a string field that is not UTF-8).
Result<std::string> serialize(const ContactCard& card);

// The wire form gzipped at level 9 with a fixed header (no name, time 0, OS 255).
Result<std::string> compress(const ContactCard& card);

// The compressed form cut into `parts` numbered packets (see BufferSplit).
Result<std::vector<std::string>> Split(const ContactCard& card, uint8_t parts);

// Writes the compressed form to `filename`.
Status writeCompressed(const ContactCard& card, const std::string& filename);

// Writes the compressed form as a QR code picture (512 × 512 PNG). A card whose
// compressed form is over 2953 bytes fails and creates no file.
Status WriteQr(const ContactCard& card, const std::string& filename);

// Writes the wire form (not compressed) as a square RGB PNG, three bytes a pixel, row by
// row; see cardPictureSide. Prints the side to standard error as a decimal line. Bytes
// past the end of the card are 0.
Status WritePng(const ContactCard& card, const std::string& filename);

// Side of the card picture for a wire form of n bytes: floor(sqrt(n / 3)) + 1, always
// enough pixels for every byte (11 for 300 bytes, 10 for 299, 1 for 0).
uint32_t cardPictureSide(size_t n);

}  // namespace vevuzezu
