/*
 * Runs SniffContentType over short samples and compares the type it returns, one table row for
 * each sample. Besides plain signature hits, the rows cover near misses that fall through to text
 * or to the binary default, such as a tag without its terminator and an "ftyp" box without an mp4
 * brand.
 */
#include "internal/embedded/gcloud_storage/mime.h"

#include <gtest/gtest.h>

namespace kestrova::embedded::gcloud_storage {
namespace {

using namespace std::string_literals;

// The final check puts a control byte at offset 512, just past the limit, where it must not turn
// text into binary.
TEST(SniffContentTypeTest, Signatures) {
  struct Case {
    // A std::string, so samples with zero bytes keep their full length through the s suffix. The
    // "ftyp" samples split the literal because 'f' would extend the hex escape before it.
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {" \n<!doctype html><p>x", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<b>bold", "text/html; charset=utf-8"},
      {"<bogus>", "text/plain; charset=utf-8"},  // no tag of the table
      {"<html", "text/plain; charset=utf-8"},    // no terminating byte yet
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"
       "h\x00"s,
       "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\x89PNG\x0D\x0A\x1A\x0A\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {"BM\x00\x00"s, "image/bmp"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp41isom"s,
       "video/mp4"},
      {"\x00\x00\x00\x18"
       "ftypqt  \x00\x00\x00\x00qt  qt  "s,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"\x00\x61\x73\x6D\x01"s, "application/wasm"},
      {"text then \x01 a control byte", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.data), c.want) << c.data;
  // Only the first 512 bytes count.
  EXPECT_EQ(SniffContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kestrova::embedded::gcloud_storage
