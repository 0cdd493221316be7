#include "mediatype/declared_charset.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "tests/mediatype/printable.h"

namespace mediatype {
namespace {

using namespace std::string_view_literals;

struct DeclarationCase {
  std::string_view data;
  std::string_view encoding;  // empty: nothing declared
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kCss = "text/css; charset=utf-8";

// The bytes `text` put at `offset`, after spaces.
std::string At(std::size_t offset, std::string_view text) {
  return std::string(offset, ' ') + std::string(text);
}

TEST(EncodingForLabelTest, TrimsAsciiSpaceAndIgnoresAsciiCase) {
  const DeclarationCase cases[] = {
      {"utf-8", "UTF-8"},
      {"UTF8", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {"ISO-8859-1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"iso_8859-9:1989", "windows-1254"},
      {"iso-8859-8-i", "ISO-8859-8-I"},
      {"ISO-8859-8", "ISO-8859-8"},
      {"koi8-ru", "KOI8-U"},
      {"x-sjis", "Shift_JIS"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"gb2312", "GBK"},
      {"gb18030", "gb18030"},
      {"iso-2022-kr", "replacement"},
      {"utf-16", "UTF-16LE"},
      {"unicodeFFFE", "UTF-16BE"},
      {"x-user-defined", "x-user-defined"},
      {" \t\n\f\rlatin1 \t\n\f\r", "windows-1252"},
      // The vertical tab is not ASCII white space.
      {"\vlatin1", ""},
      {"latin 1", ""},
      {"latin1;", ""},
      {"iso-8859-1\0"sv, ""},
      {"", ""},
      {"   ", ""},
      {"utf-7", ""},
      {"windows-1252x", ""},
      // U+212A KELVIN SIGN lower-cases to "k" in Unicode, not in ASCII.
      {"\xE2\x84\xAAoi8-r", ""},
  };
  for (const DeclarationCase& c : cases) {
    EXPECT_EQ(EncodingForLabel(c.data), c.encoding)
        << "label: \"" << Printable(c.data) << "\"";
  }
}

TEST(HtmlDeclaredCharsetTest, MetaElements) {
  const DeclarationCase cases[] = {
      {"<meta charset=\"iso-8859-1\">", "windows-1252"},
      {"<meta charset='koi8-r'>", "KOI8-R"},
      {"<meta charset=koi8-r>", "KOI8-R"},
      {"<META CHARSET=\"KOI8-R\">", "KOI8-R"},
      {"<meta charset = \"koi8-r\" >", "KOI8-R"},
      {"<meta/charset=koi8-r>", "KOI8-R"},
      {"<meta\ncharset=koi8-r\n/>", "KOI8-R"},
      {"<meta charset=\" koi8-r \">", "KOI8-R"},
      {"<meta name=x charset=koi8-r>", "KOI8-R"},
      {"<meta http-equiv=\"Content-Type\" "
       "content=\"text/html; charset=iso-8859-1\">",
       "windows-1252"},
      {"<MeTa HTTP-EQUIV=CONTENT-TYPE CONTENT='TEXT/HTML;CHARSET=KOI8-R'>",
       "KOI8-R"},
      {"<meta content=\"text/html; charset=koi8-r\" "
       "http-equiv=\"content-type\">",
       "KOI8-R"},
      // The content attribute's own forms of "charset=".
      {"<meta http-equiv=content-type content=\"charset = 'koi8-r' x\">",
       "KOI8-R"},
      {"<meta http-equiv=content-type content='charset=\"koi8-r\"'>", "KOI8-R"},
      {"<meta http-equiv=content-type content=\"charset=koi8-r;x\">", "KOI8-R"},
      {"<meta http-equiv=content-type content=\"charset x charset=koi8-r\">",
       "KOI8-R"},
      {"<meta http-equiv=content-type content=\"xcharset=koi8-r\">", "KOI8-R"},
      {"<meta http-equiv=content-type content=\"charset='koi8-r\">", ""},
      {"<meta http-equiv=content-type content=\"charset=\">", ""},
      {"<meta http-equiv=content-type content=\"text/html\">", ""},
      // "content" counts only with an http-equiv of content-type.
      {"<meta content=\"text/html; charset=koi8-r\">", ""},
      {"<meta http-equiv=refresh content=\"0; charset=koi8-r\">", ""},
      {"<meta http-equiv=\"content-type\">", ""},
      // A "charset" attribute needs no http-equiv and outranks "content",
      // even with a label that is unknown.
      {"<meta http-equiv=content-type content=\"charset=koi8-r\" "
       "charset=latin1>",
       "windows-1252"},
      {"<meta charset=bogus http-equiv=content-type "
       "content=\"charset=koi8-r\">",
       ""},
      {"<meta http-equiv=content-type content=\"charset=koi8-r\" "
       "charset=bogus>",
       ""},
      // Only the first attribute of a name counts.
      {"<meta charset=bogus charset=koi8-r>", ""},
      {"<meta charset=koi8-r charset=bogus>", "KOI8-R"},
      {"<meta http-equiv=content-type content=text/html "
       "content=\"charset=koi8-r\">",
       ""},
      {"<meta http-equiv=refresh http-equiv=content-type "
       "content=\"charset=koi8-r\">",
       ""},
      // An unquoted value runs to white space or ">", "/" included.
      {"<meta charset=koi8-r/>", ""},
      {"<meta charset=><meta charset=koi8-r>", "KOI8-R"},
      {"<meta charset>", ""},
      {"<meta =charset=koi8-r>", ""},
      // A name may begin with "=", and ends at a ">".
      {"<a =\">\"<meta charset=koi8-r>", "KOI8-R"},
      // UTF-16 labels give UTF-8, x-user-defined gives windows-1252.
      {"<meta charset=utf-16>", "UTF-8"},
      {"<meta charset=utf-16be>", "UTF-8"},
      {"<meta charset=utf-8>", "UTF-8"},
      {"<meta charset=x-user-defined>", "windows-1252"},
      {"<meta charset=iso-2022-kr>", "replacement"},
      {"<meta charset=bogus>", ""},
      {"<meta charset=\"\">", ""},
      // "<meta" must be followed by white space or "/".
      {"<meta>", ""},
      {"<metacharset=koi8-r>", ""},
      {"<meta\vcharset=koi8-r>", ""},
      {"<meta\0charset=koi8-r>"sv, ""},
      {"", ""},
      {"plain text, charset=koi8-r", ""},
  };
  for (const DeclarationCase& c : cases) {
    EXPECT_EQ(HtmlDeclaredCharset(c.data), c.encoding)
        << "input: \"" << Printable(c.data) << "\"";
  }
}

// What the prescan steps over, and which declaration counts when there are
// several.
TEST(HtmlDeclaredCharsetTest, CommentsTagsAndTheFirstDeclaration) {
  const DeclarationCase cases[] = {
      {"<!DOCTYPE html><html lang=cs><head><title>x</title>"
       "<meta charset=iso-8859-2></head>",
       "ISO-8859-2"},
      {"<!-- <meta charset=koi8-r> -->", ""},
      {"<!-- --><meta charset=koi8-r>", "KOI8-R"},
      // The end of a comment may share its dashes with its start.
      {"<!--><meta charset=koi8-r>", "KOI8-R"},
      {"<!---><meta charset=koi8-r>", "KOI8-R"},
      {"<!-- -- ><meta charset=koi8-r>", ""},
      {"<!-- <meta charset=koi8-r>", ""},
      // Another tag's quoted value may hold a ">", and its attributes are
      // not declarations.
      {"<a title=\"<meta charset=koi8-r>\">", ""},
      {"<a title='>'><meta charset=koi8-r>", "KOI8-R"},
      {"<body charset=koi8-r>", ""},
      {"</meta charset=koi8-r>", ""},
      {"<a title=\"x", ""},
      // "<!", "</" and "<?" not followed by a letter skip to the next ">".
      {"<!x <meta charset=koi8-r>", ""},
      {"<?x <meta charset=koi8-r>?>", ""},
      {"</ <meta charset=koi8-r>", ""},
      {"<?xml version=\"1.0\"?><meta charset=koi8-r>", "KOI8-R"},
      {"</p><meta charset=koi8-r>", "KOI8-R"},
      // Text is not parsed, so a script's string is seen like a tag.
      {"<script>s = '<meta charset=koi8-r>';</script>", "KOI8-R"},
      {"<<meta charset=koi8-r>", "KOI8-R"},
      {"< meta charset=koi8-r>", ""},
      // The first <meta> that declares anything known decides.
      {"<meta charset=koi8-r><meta charset=latin1>", "KOI8-R"},
      {"<meta charset=utf-8><meta charset=latin1>", "UTF-8"},
      {"<meta charset=bogus><meta charset=latin1>", "windows-1252"},
      {"<meta name=viewport content=\"width=device-width\">"
       "<meta charset=latin1>",
       "windows-1252"},
      {"<meta content=\"charset=koi8-r\"><meta charset=latin1>",
       "windows-1252"},
      // A tag that the bytes end inside declares nothing.
      {"<meta charset=koi8-r", ""},
      {"<meta charset=\"koi8-r\"", ""},
      {"<meta charset=koi8-r ", ""},
      {"<meta charset=koi8-r /", ""},
      {"<meta charset=\"koi8-r", ""},
      {"<meta http-equiv=content-type content=\"charset=koi8-r\" ", ""},
      // An XML declaration in UTF-16 at the start.
      {"<\0?\0x\0m\0l\0<meta charset=koi8-r>"sv, "UTF-16LE"},
      {"\0<\0?\0x\0m\0l<meta charset=koi8-r>"sv, "UTF-16BE"},
      {" <\0?\0x\0<meta charset=koi8-r>"sv, "KOI8-R"},
  };
  for (const DeclarationCase& c : cases) {
    EXPECT_EQ(HtmlDeclaredCharset(c.data), c.encoding)
        << "input: \"" << Printable(c.data) << "\"";
  }
}

TEST(HtmlDeclaredCharsetTest, LooksAtTheFirst1024BytesOnly) {
  const std::string_view meta = "<meta charset=koi8-r>";
  // The tag's ">" is byte 1024, or the one after it.
  EXPECT_EQ(HtmlDeclaredCharset(At(1024 - meta.size(), meta)), "KOI8-R");
  EXPECT_EQ(HtmlDeclaredCharset(At(1025 - meta.size(), meta)), "");
  EXPECT_EQ(HtmlDeclaredCharset(At(1024, meta)), "");
  // A comment that ends beyond them hides what follows it.
  EXPECT_EQ(HtmlDeclaredCharset("<!--" + std::string(1020, 'x') + "-->" +
                                std::string(meta)),
            "");
  EXPECT_EQ(HtmlDeclaredCharset("<!--" + std::string(990, 'x') + "-->" +
                                std::string(meta)),
            "KOI8-R");
}

TEST(CssDeclaredCharsetTest, OnlyTheExactRuleAtTheStart) {
  const DeclarationCase cases[] = {
      {"@charset \"windows-1252\";", "windows-1252"},
      {"@charset \"latin1\";\nbody { color: red }", "windows-1252"},
      {"@charset \" KOI8-R \";", "KOI8-R"},
      {"@charset \"utf-8\";", "UTF-8"},
      {"@charset \"utf-16\";", "UTF-8"},
      {"@charset \"UTF-16BE\";", "UTF-8"},
      {"@charset \"x-user-defined\";", "x-user-defined"},
      {"@charset \"bogus\";", ""},
      {"@charset \"\";", ""},
      {"@charset 'latin1';", ""},
      {"@charset latin1;", ""},
      {"@CHARSET \"latin1\";", ""},
      {"@charset  \"latin1\";", ""},
      {"@charset\t\"latin1\";", ""},
      {"@charset \"latin1\" ;", ""},
      {"@charset \"latin1\"", ""},
      {"@charset \"latin1;\";", ""},
      {"@charset \"lat\"in1\";", ""},
      {" @charset \"latin1\";", ""},
      {"\xEF\xBB\xBF@charset \"latin1\";", ""},
      {"/* x */ @charset \"latin1\";", ""},
      {"body {}\n@charset \"latin1\";", ""},
      {"", ""},
  };
  for (const DeclarationCase& c : cases) {
    EXPECT_EQ(CssDeclaredCharset(c.data), c.encoding)
        << "input: \"" << Printable(c.data) << "\"";
  }
  // The rule's "\";" must end within the first 1024 bytes.
  const auto rule = [](std::size_t spaces) {
    return "@charset \"" + std::string(spaces, ' ') + "latin1\";";
  };
  EXPECT_EQ(CssDeclaredCharset(rule(1006)), "windows-1252");
  EXPECT_EQ(CssDeclaredCharset(rule(1007)), "");
}

TEST(TypeForDeclaredCharsetTest, OnlyTheBuiltInUtf8TypesYield) {
  struct Case {
    std::string_view media_type;
    std::string_view head;
    std::string_view sent;
  };
  const Case cases[] = {
      {kHtml, "<meta charset=iso-8859-1>", "text/html"},
      {kHtml, "<meta charset=iso-2022-kr>", "text/html"},
      {kHtml, "<meta charset=x-user-defined>", "text/html"},
      {kHtml, "<meta charset=utf-8>", kHtml},
      {kHtml, "<meta charset=utf-16le>", kHtml},
      {kHtml, "<meta charset=bogus>", kHtml},
      {kHtml, "<p>no declaration</p>", kHtml},
      {kHtml, "<\0?\0x\0<meta charset=latin1>"sv, kHtml},
      {kHtml, "\0<\0?\0x<meta charset=latin1>"sv, kHtml},
      {kHtml, "@charset \"latin1\";", kHtml},
      // A byte order mark decides over what the page declares.
      {kHtml, "\xEF\xBB\xBF<meta charset=iso-8859-1>", kHtml},
      {kHtml, "\xFF\xFE<meta charset=iso-8859-1>", kHtml},
      {kHtml, "\xFE\xFF<meta charset=iso-8859-1>", kHtml},
      {kCss, "@charset \"windows-1252\";", "text/css"},
      {kCss, "@charset \"utf-16\";", kCss},
      {kCss, "@charset \"utf-8\";", kCss},
      {kCss, "<meta charset=iso-8859-1>", kCss},
      // Types other than the two built-in ones stay as they are.
      {"text/html", "<meta charset=iso-8859-1>", "text/html"},
      {"text/html; charset=UTF-8", "<meta charset=iso-8859-1>",
       "text/html; charset=UTF-8"},
      {"text/html;charset=utf-8", "<meta charset=iso-8859-1>",
       "text/html;charset=utf-8"},
      {"text/plain; charset=utf-8", "<meta charset=iso-8859-1>",
       "text/plain; charset=utf-8"},
      {"text/xml; charset=utf-8", "<meta charset=iso-8859-1>",
       "text/xml; charset=utf-8"},
      {"text/css", "@charset \"latin1\";", "text/css"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TypeForDeclaredCharset(c.media_type, c.head), c.sent)
        << "type \"" << c.media_type << "\", head \"" << Printable(c.head)
        << "\"";
    // Reading a file's start is worth it exactly where the type may change.
    EXPECT_EQ(MayDeclareCharset(c.media_type),
              c.media_type == kHtml || c.media_type == kCss)
        << c.media_type;
  }
}

}  // namespace
}  // namespace mediatype
