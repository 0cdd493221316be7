/*
 * Checks SniffMediaType, which maps the leading bytes of a body to a media type string, against
 * tables of inputs and the exact strings expected. Every table is a list of SniffCase pairs handed
 * one by one to ExpectSniffs. The tests cover each signature in table order, white space and
 * binary-byte edge cases, the checks on an MP4 box, and the limit of 512 bytes considered.
 */
#include "mediatype/content_sniffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "tests/mediatype/printable.h"

namespace mediatype {
namespace {

using namespace std::string_view_literals;

// Shared results: kText is what the cases expect for text with no signature, even for empty input;
// kOctets is what they expect once a byte such as 0x0B or NUL marks the data as binary.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";

// One input and the exact string SniffMediaType must return, parameters included.
struct SniffCase {
  std::string_view data;
  std::string_view media_type;
};

// EXPECT_EQ rather than ASSERT so one failing row does not hide the rest; the input goes through
// Printable because it may hold NUL and bytes above 0x7F.
void ExpectSniffs(const SniffCase& c) {
  EXPECT_EQ(SniffMediaType(c.data), c.media_type)
      << "input: \"" << Printable(c.data) << "\"";
}

// Each of the 52 signatures, in table order, with an input it matches and
// that no earlier signature matches.
TEST(SniffMediaTypeTest, EverySignature) {
  // Rows with NUL bytes use the sv suffix or an explicit length, since a plain literal turned into
  // a string_view would stop at its first NUL; the 36-byte row relies on that length.
  const SniffCase cases[] = {
      {"<!DOCTYPE HTML>", kHtml},  // 1
      {"<html>", kHtml},
      {"<head>", kHtml},
      {"<script>", kHtml},
      {"<iframe>", kHtml},  // 5
      {"<h1>", kHtml},
      {"<div>", kHtml},
      {"<font>", kHtml},
      {"<table>", kHtml},
      {"<a href=\"x\">", kHtml},  // 10
      {"<style>", kHtml},
      {"<title>", kHtml},
      {"<b>", kHtml},
      {"<body>", kHtml},
      {"<br>", kHtml},  // 15
      {"<p>", kHtml},
      {"<!-- x -->", kHtml},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},  // 20
      {"\xFE\xFF\x00h"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x00"sv, kText},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},  // 25
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"\x89PNG\r\n\x1A\n"sv, "image/png"},  // 30
      {"\xFF\xD8\xFF", "image/jpeg"},
      {".snd", "audio/basic"},
      {"FORM\x00\x00\x00\x00\x41IFF"sv, "audio/aiff"},
      {"ID3", "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},  // 35
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"RIFF\x00\x00\x00\x00\x41VI "sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp42"sv,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},  // 40
      {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"
                        "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP",
                        36),
       "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},  // 45
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},  // 50
      {"\x00"
       "asm"sv,
       "application/wasm"},
      {"hello, world\n", kText},
  };
  // Keeps the row count tied to the 52 named in the comment above, so adding or dropping a
  // signature breaks the build until the table is brought back in step.
  static_assert(std::size(cases) == 52);
  for (const SniffCase& c : cases) ExpectSniffs(c);
}

// White space, short inputs, tags without their closing byte, binary bytes.
TEST(SniffMediaTypeTest, EdgeCases) {
  // Leading space, tab, LF, FF and CR are stepped over before a tag, but 0x0B is not and turns the
  // input binary; a tag name counts in these rows only when followed by a space or ">".
  const SniffCase cases[] = {
      {"", kText},
      {" \t\n\f\r", kText},
      {"    <?xml", "text/xml; charset=utf-8"},
      {"\x0B<?xml", kOctets},
      {"\x0B", kOctets},
      {"<html>", kHtml},
      {"<html", kText},
      {"<html ", kHtml},
      {"<HtMl>", kHtml},
      {"<!doctype html>", kHtml},
      {"<!DOCTYPE\tHTML>", kText},
      {"<htmlx>", kText},
      {"<html/>", kText},
      {"<b\t>", kText},
      {"\n\t <body>", kHtml},
      {"\x0B<body>", kOctets},
      {"<\xC8TML>", kText},
      {"\xFE\xFF", kText},
      {"\xFE\xFF\x00"sv, kOctets},
      {"\xEF\xBB\xBF", kText},
      {" %PDF-", kText},
      {" GIF89a", kText},
      {"%PDF", kText},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
      {"RIFF\x00\x00\x00\x00WEBP"sv, kOctets},
      {"\x00"sv, kOctets},
      {"caf\xC3\xA9 \x80\xFF", kText},
      {"esc\x1B ok", kText},
      {"bad\x1C", kOctets},
      {"bad\x7F ok", kText},
  };
  for (const SniffCase& c : cases) ExpectSniffs(c);
}

TEST(SniffMediaTypeTest, Mp4) {
  // The first four bytes give the box size, which must be a multiple of 4 and fit the data; "mp4"
  // is taken from the major brand at offset 8 or from the brands from offset 16 on, never from the
  // version at 12.
  const SniffCase cases[] = {
      // "mp4" at offset 8 (the major brand).
      {"\x00\x00\x00\x18"
       "ftypmp41\x00\x00\x00\x00isomiso2"sv,
       "video/mp4"},
      // "mp4" only at offset 12, the version: not a brand.
      {"\x00\x00\x00\x18"
       "ftypisommp41isomiso2"sv,
       kOctets},
      // "mp4" at offset 20, a compatible brand.
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x00\x00isommp42"sv,
       "video/mp4"},
      // The box ends before offset 20.
      {"\x00\x00\x00\x14"
       "ftypisom\x00\x00\x00\x00isommp42"sv,
       kOctets},
      // A box size that is not a multiple of 4.
      {"\x00\x00\x00\x17"
       "ftypmp41\x00\x00\x00\x00isomiso"sv,
       kOctets},
      // A box size beyond the data.
      {"\x00\x00\x00\x1C"
       "ftypmp41\x00\x00\x00\x00isomiso2"sv,
       kOctets},
      // Fewer than 12 bytes.
      {"\x00\x00\x00\x08"
       "ftyp"sv,
       kOctets},
      {"\x00\x00\x00\x0C"
       "ftypmp4"sv,
       kOctets},
      // Not "ftyp".
      {"\x00\x00\x00\x18"
       "ftyxmp41\x00\x00\x00\x00isomiso2"sv,
       kOctets},
  };
  for (const SniffCase& c : cases) ExpectSniffs(c);
}

TEST(SniffMediaTypeTest, LooksAtTheFirst512BytesOnly) {
  const std::string text(512, 'a');
  // 512 letters then NUL put the NUL at index 512, outside the window, so the text verdict stands;
  // one letter fewer moves it to index 511 and the data is binary.
  EXPECT_EQ(SniffMediaType(text + '\0'), kText);
  EXPECT_EQ(SniffMediaType(text.substr(1) + '\0'), kOctets);
  // The tag's closing byte lies beyond byte 512.
  EXPECT_EQ(SniffMediaType(std::string(507, ' ') + "<html>"), kText);
  // 506 spaces put the tag's ">" at index 511, the last byte considered; with 507 it falls at
  // index 512 and the tag goes unseen.
  EXPECT_EQ(SniffMediaType(std::string(506, ' ') + "<html>"), kHtml);

  // An MP4 box of 516 bytes is larger than the bytes considered, though not
  // than the data.
  std::string mp4(
      "\x00\x00\x02\x04"
      "ftypmp42"sv);
  // Padding to 1024 bytes makes the data longer than the window, so only the 516-byte box size
  // (0x204) exceeds what is considered.
  mp4.resize(1024, '\0');
  EXPECT_EQ(SniffMediaType(mp4), kOctets);
  mp4[2] = '\x01';
  // The size becomes 0x1FC, that is 508: a multiple of 4 inside the 512 bytes, so the major brand
  // "mp42" is read.
  mp4[3] = '\xFC';  // A box of 508 bytes fits.
  EXPECT_EQ(SniffMediaType(mp4), "video/mp4");
}

}  // namespace
}  // namespace mediatype
