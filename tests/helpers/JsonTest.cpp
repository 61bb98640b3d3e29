/*
 * Pins down the exact text Json and JsonWriter produce and the values and errors Json gives back
 * when reading. The described records below are the common material: they are written compactly,
 * indented or through a sink, and read whole, with large texts set apart, or piece by piece. Plain
 * Write and Read serve as the reference, and the streaming and large-text tests compare their
 * results with them instead of repeating expected values. Errors are expected as JsonError, except
 * for one that a caller's own sink throws.
 */
#include "helpers/Json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessra::jsontest {

// Blue is 7 rather than 1, so the written number shows that the value counts and not the position
// in the list.
enum class Colour : std::int32_t { Red = 0, Blue = 7 };

// The small record of the reading tests, also nested in Outer and Pair. Name accepts null because
// it is optional; Size does not.
struct Inner {
    std::optional<std::string> Name;
    std::int64_t Size = 0;
};
// Boost.Describe has no view of a struct beyond this list, so a new field must be added here as
// well before Json can write or read it.
BOOST_DESCRIBE_STRUCT(Inner, (), (Name, Size))

struct Outer {
    std::int32_t Id = 0;
    std::optional<std::string> Text;
    bool Flag = false;
    std::optional<bool> Maybe;
    Colour Col = Colour::Red;
    double Ratio = 0;
    // A float is narrower than the double beside it: 1e39 fits a double but exceeds the largest
    // float, about 3.4e38, and is reported as out of range.
    std::optional<float> Small;
    DateTime When;
    std::optional<DateTime> Later;
    std::optional<Inner> Child;
    std::vector<std::string> Tags;
    // std::map keeps its keys sorted, so the order of the written entries does not depend on the
    // order of insertion.
    std::map<std::string, Inner> Files;
    std::uint32_t Count = 0;

    // A described member function is written like a field, with its result as the value. It stores
    // nothing: after a read the count follows from Tags again, which is how the round trip arrives
    // at the same text.
    std::int32_t TagCount() const { return static_cast<std::int32_t>(Tags.size()); }
};
BOOST_DESCRIBE_STRUCT(Outer, (),
                      (Id, Text, Flag, Maybe, Col, Ratio, Small, When, Later, Child, Tags, Files, Count,
                       TagCount))

// Read through its constructor, like records that have no default one.
struct Pair {
    // The parameters stand in the order of the described members. A member absent from the text
    // arrives as an empty optional or as 0.
    Pair(std::optional<Inner> a, std::int32_t b) : A(std::move(a)), B(b) {}
    std::optional<Inner> A;
    std::int32_t B;
};
BOOST_DESCRIBE_STRUCT(Pair, (), (A, B))

TEST(JsonWriter, StringEscapes) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The controls case passes a length of 4 because its first byte is NUL, which would otherwise
    // end the string. Byte 0x7F stays as it is, while U+0085, U+2028 and U+2029 are escaped
    // although they are valid UTF-8. Broken UTF-8 turns into U+FFFD (EF BF BD): once for the
    // cut-off E2 80, but once per byte for the overlong C0 AF, giving two, and for the surrogate
    // ED A0 80, giving three.
    const Case cases[] = {
        {"plain", "abc", R"("abc")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\n\r\t\f\b", R"("\n\r\t\f\b")"},
        {"other controls", std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"slash unchanged", "a/b", R"("a/b")"},
        {"chinese unchanged", "签名.exe", "\"签名.exe\""},
        {"line separators", "\xC2\x85|\xE2\x80\xA8|\xE2\x80\xA9", R"("\u0085|\u2028|\u2029")"},
        {"other non-ascii unchanged", "\xC2\xA0\xE2\x80\xA7\xF0\x9F\x98\x80",
         "\"\xC2\xA0\xE2\x80\xA7\xF0\x9F\x98\x80\""},
        {"html characters unchanged", "<&>'", R"("<&>'")"},
        {"lone continuation", "a\x80z", "\"a\xEF\xBF\xBDz\""},
        {"truncated sequence", "a\xE2\x80", "\"a\xEF\xBF\xBD\""},
        {"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonWriter::Quote(c.in), c.out) << c.name;
        // Quote and Write must agree, so that a string looks the same whether it is quoted alone
        // or written as a value.
        EXPECT_EQ(Json::Write(c.in), c.out) << c.name;
    }
}

TEST(JsonWriter, Numbers) {
    // A whole double keeps its ".0" and negative zero its sign, so the text still shows a
    // floating-point number. With an exponent, as in 1e+20, no ".0" is added.
    EXPECT_EQ(Json::Write(1.0), "1.0");
    EXPECT_EQ(Json::Write(-0.0), "-0.0");
    EXPECT_EQ(Json::Write(0.1), "0.1");
    EXPECT_EQ(Json::Write(1.5), "1.5");
    EXPECT_EQ(Json::Write(100.0), "100.0");
    EXPECT_EQ(Json::Write(1e20), "1e+20");
    EXPECT_EQ(Json::Write(0.1f), "0.1");  // shortest for float, not the double 0.10000000149011612
    EXPECT_EQ(Json::Write(0.3f), "0.3");
    EXPECT_EQ(Json::Write(16777216.0f), "16777216.0");
    // The smallest int64 has no positive counterpart in its type and the largest uint64 does not
    // fit a signed one, so these two catch a writer that negates first or passes everything
    // through int64.
    EXPECT_EQ(Json::Write(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(Json::Write(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(Json::Write(Colour::Blue), "7");
    // JSON has no spelling for NaN or infinity, so writing them throws instead of producing text
    // that no parser accepts.
    EXPECT_THROW(Json::Write(std::nan("")), JsonError);
    EXPECT_THROW(Json::Write(std::numeric_limits<float>::infinity()), JsonError);
}

// A record with nearly every member set. Maybe and Later stay empty to show null next to filled
// optionals, the second file has no Name, and Count is above the int32 maximum of 2147483647, so a
// signed 32-bit path would show.
Outer Sample() {
    Outer o;
    o.Id = -3;
    o.Text = "t";
    o.Flag = true;
    o.Col = Colour::Blue;
    o.Ratio = 2.0;
    o.Small = 0.5f;
    o.When = DateTime::FromParts(2024, 3, 7, 14, 5, 9, 0, DateTimeKind::Utc);
    o.Child = Inner{"c", 9};
    o.Tags = {"x", "y"};
    o.Files["b"] = Inner{std::nullopt, 1};
    o.Count = 4'000'000'000u;
    return o;
}

TEST(Json, WritesRecordCompactInDeclarationOrder) {
    // A default DateTime is written without a zone suffix, while the UTC one in Sample ends in
    // "Z".
    EXPECT_EQ(
        Json::Write(Outer{}),
        R"({"Id":0,"Text":null,"Flag":false,"Maybe":null,"Col":0,"Ratio":0.0,"Small":null,)"
        R"("When":"0001-01-01T00:00:00","Later":null,"Child":null,"Tags":[],"Files":{},"Count":0,"TagCount":0})");
    EXPECT_EQ(Json::Write(Sample()),
              R"({"Id":-3,"Text":"t","Flag":true,"Maybe":null,"Col":7,"Ratio":2.0,"Small":0.5,)"
              R"("When":"2024-03-07T14:05:09Z","Later":null,"Child":{"Name":"c","Size":9},"Tags":["x","y"],)"
              R"("Files":{"b":{"Name":null,"Size":1}},"Count":4000000000,"TagCount":2})");
}

TEST(Json, WritesIndentedWithTwoSpaces) {
    Inner i{"n", 1};
    EXPECT_EQ(Json::WriteIndented(i), "{\n  \"Name\": \"n\",\n  \"Size\": 1\n}");
    // An empty array or object stays on one line as [] or {} even when indenting.
    std::map<std::string, std::vector<std::string>> m{{"List", {"a", "b"}}, {"None", {}}};
    EXPECT_EQ(Json::WriteIndented(m), "{\n  \"List\": [\n    \"a\",\n    \"b\"\n  ],\n  \"None\": []\n}");
    EXPECT_EQ(Json::WriteIndented(std::map<std::string, int>{}), "{}");
    std::vector<Inner> v{Inner{}, Inner{}};
    EXPECT_EQ(Json::WriteIndented(v),
              "[\n  {\n    \"Name\": null,\n    \"Size\": 0\n  },\n  {\n    \"Name\": null,\n    \"Size\": "
              "0\n  }\n]");
}

TEST(Json, RoundTrip) {
    const Outer o = Sample();
    const Outer back = Json::Read<Outer>(Json::Write(o));
    // Outer has no comparison operator, so the two records are compared through their text.
    EXPECT_EQ(Json::Write(back), Json::Write(o));
    EXPECT_EQ(Json::Read<Outer>(Json::WriteIndented(o)).When.Kind(), DateTimeKind::Utc);
}

TEST(Json, ReadsNamesExactThenIgnoringCase) {
    // "text" comes before "Text", yet the exact name wins whatever the order. The unknown member
    // holds an array with an object in it, and both must be skipped without disturbing what
    // follows.
    const auto o =
        Json::Read<Outer>(R"({"id":1,"ID":2,"text":"lower","Text":"exact","FLAG":true,"unknown":[1,{}]})");
    EXPECT_EQ(o.Id, 1);  // no exact "Id": the first case-insensitive match wins
    EXPECT_EQ(o.Text, "exact");
    EXPECT_TRUE(o.Flag);
    const auto missing = Json::Read<Outer>("{}");
    // Members absent from the text keep their default values, so an empty object reads as a
    // default Outer.
    EXPECT_EQ(Json::Write(missing), Json::Write(Outer{}));
}

TEST(Json, ReadsNullOnlyIntoOptional) {
    const auto o = Json::Read<Outer>(R"({"Text":null,"Maybe":null,"Child":null,"Later":null})");
    EXPECT_FALSE(o.Text);
    EXPECT_FALSE(o.Child);
    // The rule holds for the outermost value too: null reads as an empty optional, whereas a plain
    // Outer refuses it, as the mismatch cases show.
    EXPECT_FALSE(Json::Read<std::optional<Outer>>("null"));
    EXPECT_FALSE(Json::Read<std::optional<std::vector<Outer>>>("null"));
}

TEST(Json, ReportsMismatchesWithTheirPlace) {
    struct Case {
        const char* json;
        const char* message;
    };
    // The place starts at "$" for the whole text, adds ".name" for a member or map key and "[1]"
    // for the second array element. Names appear as declared, not as spelled in the text: "size"
    // is reported as Size. 2147483648 is one more than an int32 holds, and -1 is below the range
    // of the unsigned Count.
    const Case cases[] = {
        {R"({"Id":null})", "$.Id: expected an integer, found null"},
        {R"({"Id":"1"})", "$.Id: expected an integer, found a string"},
        {R"({"Id":1.5})", "$.Id: expected an integer, found a number"},
        {R"({"Id":2147483648})", "$.Id: integer 2147483648 out of range"},
        {R"({"Count":-1})", "$.Count: integer out of range"},
        {R"({"Flag":1})", "$.Flag: expected a boolean, found a number"},
        {R"({"Text":5})", "$.Text: expected a string, found a number"},
        {R"({"Tags":null})", "$.Tags: expected an array, found null"},
        {R"({"Tags":["a",null]})", "$.Tags[1]: expected a string, found null"},
        {R"({"Child":{"Size":"x"}})", "$.Child.Size: expected an integer, found a string"},
        {R"({"Files":{"k":{"size":true}}})", "$.Files.k.Size: expected an integer, found a boolean"},
        {R"({"When":"yesterday"})", "$.When: not an ISO 8601 date-time"},
        {R"({"Small":1e39})", "$.Small: number out of range"},
        {R"([])", "$: expected an object, found an array"},
        {R"(null)", "$: expected an object, found null"},
    };
    for (const auto& c : cases) {
        try {
            Json::Read<Outer>(c.json);
            // Reached only when Read returned normally, so a case that stops failing is noticed
            // instead of passing silently.
            ADD_FAILURE() << "no error for " << c.json;
        } catch (const JsonError& e) {
            // Only the part with the place and the reason is compared, so what() may hold more
            // text around it.
            EXPECT_THAT(e.what(), testing::HasSubstr(c.message)) << c.json;
        }
    }
    // A trailing comma, text after the document and empty input are errors of the text itself, so
    // only the exception type is checked.
    EXPECT_THROW(Json::Read<Outer>("{\"Id\":1,}"), JsonError);
    EXPECT_THROW(Json::Read<Outer>("{\"Id\":1} x"), JsonError);
    EXPECT_THROW(Json::Read<Outer>(""), JsonError);
}

TEST(Json, ReadsThroughConstructor) {
    // "a" reaches the described A through the match that ignores case, so reading through a
    // constructor follows the same name rules as reading into fields.
    const auto p = Json::Read<Pair>(R"({"a":{"Name":"n"},"B":5})");
    ASSERT_TRUE(p.A);
    EXPECT_EQ(p.A->Name, "n");
    EXPECT_EQ(p.B, 5);
    const auto empty = Json::Read<Pair>("{}");
    EXPECT_FALSE(empty.A);
    EXPECT_EQ(empty.B, 0);
}

TEST(Json, FindMember) {
    const auto v = Json::Parse(R"({"links":1,"Links":2,"FILES":3})");
    const auto& o = v.as_object();
    // An assertion rather than an expectation, because the next check dereferences the pointer.
    ASSERT_NE(Json::FindMember(o, "Links"), nullptr);
    EXPECT_EQ(Json::FindMember(o, "Links")->as_int64(), 2);
    // Neither "links" nor "Links" matches "lINKS" exactly, so the first in the text is taken. A
    // mere prefix such as "File" matches nothing.
    EXPECT_EQ(Json::FindMember(o, "lINKS")->as_int64(), 1);
    EXPECT_EQ(Json::FindMember(o, "Files")->as_int64(), 3);
    EXPECT_EQ(Json::FindMember(o, "File"), nullptr);
}

TEST(Json, DomValuesPassThrough) {
    const auto v =
        Json::Read<std::map<std::string, boost::json::value>>(R"({"a":[1,2.5,"\u2028"],"b":null})");
    EXPECT_EQ(Json::Write(v), R"({"a":[1,2.5,"\u2028"],"b":null})");
}

// With a sink the text arrives in pieces that join to the text Write returns; the long runs of a
// caller's string come as views into it, not as copies.
TEST(JsonWriter, SinkHandsOutTheSameTextInPieces) {
    // 200 KiB without a character that needs escaping, so all of it can be handed out as views.
    const std::string longPlain(200 * 1024, 'Q');
    std::string longMixed;
    for (int i = 0; i < 30000; ++i) {
        // Each turn adds six bytes, 180000 in all. Every seventh turn brings a quote, a newline,
        // U+2028 and a stray byte, the others a plain run ending in a three-byte character, so
        // escapes and multi-byte characters fall at many different offsets.
        longMixed += i % 7 == 0 ? "\"\n\xE2\x80\xA8\x80" : "abc签";
    }
    struct Case {
        const char* name;
        std::vector<std::string> texts;
    };
    // The middle case takes texts one byte below, exactly at and one byte above 64 KiB, where an
    // error of one in splitting would show.
    const Case cases[] = {
        {"short", {"a", "\"", ""}},
        {"a piece long",
         {std::string(64 * 1024 - 1, 'x'), std::string(64 * 1024, 'y'), std::string(64 * 1024 + 1, 'z')}},
        {"long plain", {longPlain}},
        {"long with escapes", {longMixed, longPlain}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool indented : {false, true}) {
            std::string joined;
            bool borrowedInside = true;
            // The flag says that a piece points into the caller's string. Such a piece must lie
            // wholly within one of the texts of the case; a view into a buffer of the writer
            // marked as borrowed would fail the check.
            JsonWriter w(indented, [&](std::string_view piece, bool borrowed) {
                joined += piece;
                if (borrowed) {
                    bool inside = false;
                    for (const std::string& t : c.texts) {
                        inside = inside || (piece.data() >= t.data() &&
                                            piece.data() + piece.size() <= t.data() + t.size());
                    }
                    borrowedInside = borrowedInside && inside;
                }
            });
            JsonWriter whole(indented);
            // Both writers get the same calls, so a difference in the text can only come from the
            // way it is handed out.
            for (JsonWriter* writer : {&w, &whole}) {
                writer->BeginObject();
                writer->Name("list");
                writer->BeginArray();
                for (const std::string& t : c.texts) {
                    writer->String(t);
                    writer->Int(7);
                }
                writer->EndArray();
                writer->EndObject();
            }
            w.Finish();
            EXPECT_EQ(joined, whole.Text());
            EXPECT_TRUE(borrowedInside);
        }
    }
    std::size_t borrowedBytes = 0;
    Json::Write(longPlain,
                [&](std::string_view piece, bool borrowed) { borrowedBytes += borrowed ? piece.size() : 0; });
    // All 204800 bytes must come as views, so even one copied byte of the string would lower the
    // count.
    EXPECT_EQ(borrowedBytes, longPlain.size());
    std::string record;
    Json::Write(Sample(), [&](std::string_view piece, bool) { record += piece; });
    EXPECT_EQ(record, Json::Write(Sample()));
}

TEST(Json, WriteReplacingChangesOnlyThatMember) {
    const Inner inner{"name", 5};
    std::string text;
    // The new value goes where the old one stood, so the order of the members does not change.
    Json::WriteReplacing(inner, "Name", std::optional<std::string>("other"),
                         [&](std::string_view piece, bool) { text += piece; });
    EXPECT_EQ(text, R"({"Name":"other","Size":5})");
    text.clear();
    // A name the record does not have adds nothing; the text equals a plain Write.
    Json::WriteReplacing(inner, "Missing", 1, [&](std::string_view piece, bool) { text += piece; });
    EXPECT_EQ(text, Json::Write(inner));
}

// Large member texts skip the parsed document but land where Read puts them; everything else,
// errors included, reads as Read reads it.
TEST(Json, ReadLargeReadsAsReadDoes) {
    const std::string big(100 * 1024, 'B');
    struct Case {
        const char* name;
        std::string text;
    };
    // The two large names in "exact name wins" differ only in their last letter, x or y, which
    // tells which one was kept. "broken" lacks its closing quote and brace, so the large text
    // itself never ends.
    const Case cases[] = {
        {"small", R"({"Name":"n","Size":3})"},
        {"large name", R"({"Size":3,"Name":")" + big + R"("})"},
        {"escaped large", R"({"Name":"a\/b\u0041\n)" + big + R"("})"},
        {"exact name wins", R"({"name":")" + big + R"(x","Name":")" + big + R"(y"})"},
        {"ignoring case", R"({"NAME":")" + big + R"("})"},
        {"unknown large member",
         R"({"Other":")" + big + R"(","Size":-4,"More":[1.5e3,true,null,{"k":"v"}]})"},
        {"nested large stays", R"({"Name":"n","Child":{"Name":")" + big + R"("}})"},
        {"null name", R"({"Name":null})"},
        {"large into a number", R"({"Size":")" + big + R"("})"},
        {"not an object", R"([")" + big + R"("])"},
        {"trailing data", R"({"Name":"n"} x)"},
        {"broken", R"({"Name":")" + big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // big has 102400 characters and is above both limits, while "n" is below both, so each
        // case must come out the same at either limit.
        for (std::size_t large : {std::size_t{4}, std::size_t{64 * 1024}}) {
            std::optional<Inner> expected;
            try {
                expected = Json::Read<Inner>(c.text);
            } catch (const JsonError&) {
            }
            // No expected value means that Read threw, and then ReadLarge has to throw as well.
            if (!expected) {
                EXPECT_THROW(Json::ReadLarge<Inner>(c.text, large), JsonError);
                continue;
            }
            const Inner got = Json::ReadLarge<Inner>(c.text, large);
            EXPECT_EQ(got.Name, expected->Name);
            EXPECT_EQ(got.Size, expected->Size);
        }
    }
    EXPECT_EQ(Json::ReadLarge<std::optional<Inner>>("null"), std::nullopt);
    EXPECT_EQ(Json::ReadLarge<std::optional<Inner>>(R"({"Name":")" + big + R"("})")->Name, big);
}

// Text in pieces of any size reads as the whole text reads, errors included, wherever the pieces
// are cut (inside names, escapes, numbers and between the document and what trails it).
TEST(Json, PieceReaderReadsAsReadDoes) {
    const std::string big(3000, 'B');
    const std::string cases[] = {
        R"({"Name":"n","Size":3})",
        R"( {"Size" : -12345 , "Name" : "a\/b\u00e9\n"} )",
        R"({"Name":")" + big + R"(","Size":7})",
        R"({"name":"x","Name":"y"})",
        R"({"Other":[1.5e3,true,null,{"k":"v"}],"Size":2})",
        R"({"Name":null})",
        R"({"Size":"3"})",
        R"(["n"])",
        R"({"Name":"n"} x)",
        R"({"Name":"n"}{})",
        R"({"Name":"n")",
        R"({"Size":12)",
        "",
        "  ",
    };
    // Read on the whole text decides what is expected, so failing texts stay in the same list: an
    // empty expected means that the pieces must fail too.
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        std::optional<Inner> expected;
        try {
            expected = Json::Read<Inner>(text);
        } catch (const JsonError&) {
        }
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
            std::optional<Inner> got;
            // Write and Finish share the try, since a bad text may show while it arrives or only
            // at its end. For the empty text the loop never runs, and Finish alone has to refuse
            // it.
            try {
                Json::PieceReader reader({}, 1000);
                for (std::size_t at = 0; at < text.size(); at += piece) {
                    reader.Write(std::string_view(text).substr(at, piece));
                }
                got = reader.Finish<Inner>();
            } catch (const JsonError&) {
            }
            ASSERT_EQ(got.has_value(), expected.has_value()) << "pieces of " << piece;
            if (got) {
                EXPECT_EQ(got->Name, expected->Name);
                EXPECT_EQ(got->Size, expected->Size);
            }
        }
    }
}

// A diverted member text goes to its sink as it is parsed and never into the record, which reads
// a marker of its own in its place; members of nested objects, and those the divert declines,
// stay where they are.
TEST(Json, PieceReaderDivertsTopLevelMemberTexts) {
    const std::string text =
        R"({"NAME":"first\u0041\/","Child":{"Name":"nested"},"Name":"second","Size":5,"Other":"o"})";
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, text.size()}) {
        SCOPED_TRACE(piece);
        std::vector<std::string> names, received;
        // The function is asked about each top-level member whose value is a string, in the order
        // of the text. Child, Size and the Name inside Child do not reach it, as the recorded
        // names show. An empty sink declines the member and leaves its text in the record.
        Json::PieceReader reader([&](std::string_view name) -> Json::PieceReader::Sink {
            names.emplace_back(name);
            if (name != "NAME" && name != "Name") {
                return {};
            }
            received.emplace_back();
            // The sink keeps an index and not a reference to its string, because a later
            // emplace_back may move the strings of the vector.
            return [&received, n = received.size() - 1](std::string_view part) { received[n] += part; };
        });
        for (std::size_t at = 0; at < text.size(); at += piece) {
            reader.Write(std::string_view(text).substr(at, piece));
        }
        const Inner got = reader.Finish<Inner>();
        EXPECT_EQ(names, (std::vector<std::string>{"NAME", "Name", "Other"}));
        EXPECT_EQ(received, (std::vector<std::string>{"firstA/", "second"}));
        // Diverted counts only the members that got a sink, so 0 is "NAME" and 1 is "Name". The
        // record holds the marker, and the caller uses it to learn which received text belongs to
        // the field.
        EXPECT_EQ(got.Name, reader.Diverted(1)) << "the exact name wins, as Read decides";
        EXPECT_NE(reader.Diverted(0), reader.Diverted(1));
        EXPECT_EQ(got.Size, 5);
    }
    // What a sink raises ends the reading with that error.
    Json::PieceReader failing([](std::string_view) -> Json::PieceReader::Sink {
        return [](std::string_view) { throw std::runtime_error("disk full"); };
    });
    // The sink's exception leaves Write itself, with its own type, so the caller need not wait for
    // Finish to learn of it.
    EXPECT_THROW(failing.Write(R"({"Name":"x"})"), std::runtime_error);
}

}  // namespace tessra::jsontest
