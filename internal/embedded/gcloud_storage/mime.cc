// The signature table, in the order the rules try it.
#include "internal/embedded/gcloud_storage/mime.h"

#include <cstdint>

namespace kestrova::embedded::gcloud_storage {
namespace {

using namespace std::string_view_literals;

// Each kind selects one branch of Matches and decides which fields of a Signature count: kMp4 and
// kText use no pattern, and the mask is read for kMasked alone.
enum class Match {
  kHtml,    // leading white space skipped, letters matched in either case,
            // then a tag-terminating byte (blank or '>')
  kMasked,  // (data & mask) == pattern; leading white space skipped when asked
  kExact,   // prefix
  kMp4,     // an ISO "ftyp" box naming an mp4 brand
  kText,    // no binary byte after the leading white space
};

// For kMasked the mask must be at least as long as the pattern, because Matches reads both with
// the same index.
struct Signature {
  Match match;
  std::string_view pattern;
  std::string_view mask;  // kMasked only
  bool skip_ws;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Zero mask bytes let any value pass, so only the final two bytes are compared, with "LP". The sv
// suffix is essential: without it the view would end at the first zero byte and be empty.
constexpr std::string_view kFontObjectMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;
constexpr std::string_view kFontObject =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;

// The first match wins. The text entry must stay last, since it takes any data without a binary
// byte and would hide signatures such as "%PDF-". Literals holding zero bytes need the sv suffix.
// "AIFF" and "AVI " are separate literals because an A right after \x00 would be read as part of
// the hex escape.
const Signature kSignatures[] = {
    {Match::kHtml, "<!DOCTYPE HTML", {}, true, kHtml},
    {Match::kHtml, "<HTML", {}, true, kHtml},
    {Match::kHtml, "<HEAD", {}, true, kHtml},
    {Match::kHtml, "<SCRIPT", {}, true, kHtml},
    {Match::kHtml, "<IFRAME", {}, true, kHtml},
    {Match::kHtml, "<H1", {}, true, kHtml},
    {Match::kHtml, "<DIV", {}, true, kHtml},
    {Match::kHtml, "<FONT", {}, true, kHtml},
    {Match::kHtml, "<TABLE", {}, true, kHtml},
    {Match::kHtml, "<A", {}, true, kHtml},
    {Match::kHtml, "<STYLE", {}, true, kHtml},
    {Match::kHtml, "<TITLE", {}, true, kHtml},
    {Match::kHtml, "<B", {}, true, kHtml},
    {Match::kHtml, "<BODY", {}, true, kHtml},
    {Match::kHtml, "<BR", {}, true, kHtml},
    {Match::kHtml, "<P", {}, true, kHtml},
    {Match::kHtml, "<!--", {}, true, kHtml},
    {Match::kMasked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {Match::kExact, "%PDF-", {}, false, "application/pdf"},
    {Match::kExact, "%!PS-Adobe-", {}, false, "application/postscript"},
    // Byte order marks.
    {Match::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16be"},
    {Match::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false,
     "text/plain; charset=utf-16le"},
    {Match::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false,
     "text/plain; charset=utf-8"},
    // Images.
    {Match::kExact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Match::kExact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Match::kExact, "BM", {}, false, "image/bmp"},
    {Match::kExact, "GIF87a", {}, false, "image/gif"},
    {Match::kExact, "GIF89a", {}, false, "image/gif"},
    {Match::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Match::kExact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    {Match::kExact, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
    // Audio and video.
    {Match::kMasked,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Match::kMasked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {Match::kMasked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", false, "application/ogg"},
    {Match::kMasked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", false,
     "audio/midi"},
    {Match::kMasked,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Match::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {Match::kMp4, {}, {}, false, "video/mp4"},
    {Match::kExact, "\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    // Fonts.
    {Match::kMasked, kFontObject, kFontObjectMask, false, "application/vnd.ms-fontobject"},
    {Match::kExact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Match::kExact, "OTTO", {}, false, "font/otf"},
    {Match::kExact, "ttcf", {}, false, "font/collection"},
    {Match::kExact, "wOFF", {}, false, "font/woff"},
    {Match::kExact, "wOF2", {}, false, "font/woff2"},
    // Archives.
    {Match::kExact, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    {Match::kExact, "PK\x03\x04", {}, false, "application/zip"},
    {Match::kExact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Match::kExact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Match::kExact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
    {Match::kText, {}, {}, true, "text/plain; charset=utf-8"},
};

// Vertical tab (0x0B) is not in the set; IsBinary counts it as binary instead.
bool IsWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}
// Tab, line feed, form feed, carriage return and escape (0x1B) pass as text. So does everything
// from 0x20 up, which lets UTF-8 multi-byte characters through.
bool IsBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Data that is all white space gives an empty view, which kText then accepts.
std::string_view SkipWhiteSpace(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWhiteSpace(d[i])) ++i;
  return d.substr(i);
}

bool Matches(const Signature& s, std::string_view data) {
  if (s.skip_ws) data = SkipWhiteSpace(data);
  switch (s.match) {
    case Match::kExact: return data.starts_with(s.pattern);
    case Match::kMasked: {
      // Masked-out bytes must be present too: a lone FE FF is shorter than its four-byte pattern,
      // so it misses the byte order mark entry and ends as plain UTF-8 text.
      if (data.size() < s.pattern.size()) return false;
      for (size_t i = 0; i < s.pattern.size(); ++i) {
        // The casts keep bytes from 0x80 up from turning negative where char is signed.
        if ((uint8_t(data[i]) & uint8_t(s.mask[i])) != uint8_t(s.pattern[i])) return false;
      }
      return true;
    }
    case Match::kHtml: {
      // One byte more than the pattern is needed for the terminator, so "<html" fails at 5 bytes
      // against the required 6.
      if (data.size() < s.pattern.size() + 1) return false;
      for (size_t i = 0; i < s.pattern.size(); ++i) {
        unsigned char p = s.pattern[i], d = data[i];
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the pattern
        // has a letter, so '<', '!', '-' and digits must match exactly.
        if (p >= 'A' && p <= 'Z') d &= 0xDF;
        if (p != d) return false;
      }
      // The terminator keeps "<B" from matching "<bogus>", where the next byte is 'o'.
      unsigned char end = data[s.pattern.size()];
      return end == ' ' || end == '>';
    }
    case Match::kMp4: {
      if (data.size() < 12) return false;
      // The box length is big-endian: 00 00 00 18 gives 24. The casts stop sign extension from
      // spilling into the higher bytes.
      uint32_t box = uint32_t(uint8_t(data[0])) << 24 | uint32_t(uint8_t(data[1])) << 16 |
                     uint32_t(uint8_t(data[2])) << 8 | uint32_t(uint8_t(data[3]));
      // Having the whole box in data keeps each substr below in range. As data is cut to 512
      // bytes, a longer box does not match.
      if (data.size() < box || box % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
      // For a box of 24 the brands at 8, 16 and 20 are tried. Three letters are compared, so
      // "mp41" and "mp42" both count.
      for (size_t st = 8; st < box; st += 4) {
        if (st == 12) continue;  // the minor version
        if (data.substr(st, 3) == "mp4") return true;
      }
      return false;
    }
    case Match::kText:
      for (unsigned char c : data)
        if (IsBinary(c)) return false;
      return true;
  }
  return false;
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  // The cut comes before white space is skipped, so a tag behind 512 blanks is not seen. Empty
  // data stays empty and is reported as text.
  data = data.substr(0, kSniffBytes);
  for (const Signature& s : kSignatures) {
    if (Matches(s, data)) return std::string(s.type);
  }
  // Reached only when no signature fits and a binary byte follows the leading white space, since
  // the text entry takes all the rest.
  return "application/octet-stream";
}

}  // namespace kestrova::embedded::gcloud_storage
