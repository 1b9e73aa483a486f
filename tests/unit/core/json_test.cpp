// The generic JSON reader and writer, exercised through a small record that has one
// field of every supported kind.
#include "core/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mossgate::core {
namespace {

struct Part {
  std::string name;
  std::uint64_t count = 0;
  bool operator==(const Part&) const = default;
};

// The member defaults are the zero record that the reading tests compare against, and the
// defaulted comparison covers every member, so a stray change in any of them shows.
struct Sample {
  std::int64_t number = 0;
  std::uint64_t size = 0;
  bool flag = false;
  std::string text;
  std::string note;  // omitted when empty
  Time when;
  Part part;
  std::optional<Part> maybe;  // omitted when absent
  std::vector<Part> parts;
  std::vector<std::string> tags;
  bool operator==(const Sample&) const = default;
};

// Two fields whose names differ only in letter case.
struct Twins {
  std::string lower;
  std::string upper;
};

}  // namespace

namespace json {
template <>
struct Fields<Part> {
  static constexpr auto list = std::tuple{field("name", &Part::name), field("count", &Part::count)};
};
template <>
struct Fields<Sample> {
  static constexpr auto list = std::tuple{field("number", &Sample::number),
                                          field("size", &Sample::size),
                                          field("flag", &Sample::flag),
                                          field("text", &Sample::text),
                                          field("note", &Sample::note, kOmitEmpty),
                                          field("when", &Sample::when),
                                          field("part", &Sample::part),
                                          field("maybe", &Sample::maybe, kOmitEmpty),
                                          field("parts", &Sample::parts),
                                          field("tags", &Sample::tags)};
};
template <>
struct Fields<Twins> {
  static constexpr auto list = std::tuple{field("name", &Twins::lower), field("Name", &Twins::upper)};
};
}  // namespace json

namespace {

// Fills every member except note, so that the writing test can show it being left out and other
// tests can spot leftovers. The size is the largest 64-bit value, which neither a signed integer
// nor a double holds exactly.
Sample filledSample() {
  Sample s;
  s.number = -42;
  s.size = 18446744073709551615ULL;
  s.flag = true;
  s.text = "hello";
  s.when = *Time::parse("2026-03-01T08:00:00.25+08:00");
  s.part = Part{"p", 1};
  s.maybe = Part{"m", 2};
  s.parts = {Part{"a", 3}, Part{"b", 4}};
  s.tags = {"x"};
  return s;
}

TEST(JsonWriteTest, CompactInTableOrderWithOmittedMembers) {
  // The time keeps its own offset and fraction; it is not converted to UTC.
  EXPECT_EQ(json::encode(filledSample()),
            R"({"number":-42,"size":18446744073709551615,"flag":true,"text":"hello",)"
            R"("when":"2026-03-01T08:00:00.25+08:00","part":{"name":"p","count":1},)"
            R"("maybe":{"name":"m","count":2},"parts":[{"name":"a","count":3},)"
            R"({"name":"b","count":4}],"tags":["x"]})");
  // Zero record: empty lists are [], the zero time is year 1, "note" and "maybe" are left out.
  EXPECT_EQ(json::encode(Sample{}),
            R"({"number":0,"size":0,"flag":false,"text":"","when":"0001-01-01T00:00:00Z",)"
            R"("part":{"name":"","count":0},"parts":[],"tags":[]})");
}

TEST(JsonWriteTest, IndentedLikeTwoBlankMarshalIndent) {
  Sample s;
  s.note = "n";
  s.parts = {Part{"a", 3}};
  EXPECT_EQ(json::encodeIndented(s),
            "{\n"
            "  \"number\": 0,\n"
            "  \"size\": 0,\n"
            "  \"flag\": false,\n"
            "  \"text\": \"\",\n"
            "  \"note\": \"n\",\n"
            "  \"when\": \"0001-01-01T00:00:00Z\",\n"
            "  \"part\": {\n"
            "    \"name\": \"\",\n"
            "    \"count\": 0\n"
            "  },\n"
            "  \"parts\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"count\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"tags\": []\n"
            "}");
  // Empty containers stay on one line even when indenting.
  EXPECT_EQ(json::encodeIndented(json::Object{}), "{}");
  EXPECT_EQ(json::encodeIndented(std::vector<Part>{}), "[]");
}

TEST(JsonWriteTest, ObjectMembersInAlphabeticalOrder) {
  json::Object body{{"name", "host-1"}, {"code", "123"}, {"alias", "<a&b>"}};
  EXPECT_EQ(json::encode(body), R"({"alias":"\u003ca\u0026b\u003e","code":"123","name":"host-1"})");
  EXPECT_EQ(json::encode(json::Object{}), "{}");
}

TEST(JsonWriteTest, QuoteEscapes) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x1f\b\f", R"("\u0001\u001f\u0008\u000c")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"中文 é 😀 \x7f", "\"中文 é 😀 \x7f\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"x\xE4\xB8", R"("x\ufffd\ufffd")"},                    // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(json::quote(c.text), c.quoted) << c.text;
}

TEST(JsonReadTest, RoundTripsEveryKind) {
  Sample s = filledSample();
  // filledSample leaves note empty, so it is set here to take part in the round trip.
  s.note = "note";
  Sample back;
  ASSERT_TRUE(json::decode(json::encode(s), back).ok());
  EXPECT_EQ(back, s);
  Sample indentedBack;
  ASSERT_TRUE(json::decode(json::encodeIndented(s), indentedBack).ok());
  EXPECT_EQ(indentedBack, s);
}

TEST(JsonReadTest, NamesMatchInAnyLetterCaseAndExactWins) {
  Sample s;
  ASSERT_TRUE(json::decode(R"({"NUMBER":5,"Text":"t","PART":{"nAmE":"n"}})", s).ok());
  EXPECT_EQ(s.number, 5);
  EXPECT_EQ(s.text, "t");
  EXPECT_EQ(s.part.name, "n");

  Twins twins;
  // "Name" comes first on purpose. A reader that took the first match in any letter case would put
  // "U" into lower, then overwrite it with "L" and leave upper empty.
  ASSERT_TRUE(json::decode(R"({"Name":"U","name":"L"})", twins).ok());
  EXPECT_EQ(twins.lower, "L");
  EXPECT_EQ(twins.upper, "U");
}

TEST(JsonReadTest, NullAbsentAndUnknownMembersLeaveZero) {
  Sample s;
  // The unknown member nests an object in a list in an object. The flag after it is read only if
  // the whole value was skipped and reading went on at the right level.
  ASSERT_TRUE(json::decode(R"({"number":null,"text":null,"when":null,"part":null,"maybe":null,)"
                           R"("parts":null,"unknown":{"deep":[1,{"x":null}]},"flag":true})",
                           s)
                  .ok());
  Sample expected;
  expected.flag = true;
  EXPECT_EQ(s, expected);
}

TEST(JsonReadTest, WrongTypeFailsWholeReadNamingTheField) {
  struct Case {
    std::string text;
    std::string path;
  };
  const std::vector<Case> cases = {
      {R"({"text":1})", "\"text\""},
      {R"({"flag":"true"})", "\"flag\""},
      {R"({"number":"5"})", "\"number\""},
      {R"({"when":123})", "\"when\""},
      {R"({"when":"yesterday"})", "\"when\""},
      {R"({"part":"x"})", "\"part\""},
      {R"({"part":{"name":false}})", "\"part.name\""},
      {R"({"maybe":[]})", "\"maybe\""},
      {R"({"parts":{}})", "\"parts\""},
      {R"({"parts":[{},{"count":"1"}]})", "\"parts[1].count\""},
      {R"({"tags":[1]})", "\"tags[0]\""},
  };
  for (const auto& c : cases) {
    Sample s;
    // Puts a good member in front by dropping the case's opening brace: {"flag":"true"} becomes
    // {"text":"kept","flag":"true"}. In the first case text then appears twice, and the later
    // value, 1, is the one that counts and fails. List positions in the reported path start at 0.
    Status st = json::decode(R"({"text":"kept",)" + c.text.substr(1), s);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_NE(st.error().message().find(c.path), std::string::npos)
        << c.text << " -> " << st.error().message();
    EXPECT_EQ(s.text, "") << "nothing of a failed read is used";
  }
}

TEST(JsonReadTest, IntegersAreRangeChecked) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t number;
    std::uint64_t size;
  };
  // Integers must be written as such: 3.0 and 1e3 are refused although their values are whole.
  // Refused cases expect 0 in both members, since a failed read leaves the fresh record alone.
  const std::vector<Case> cases = {
      {R"({"number":-9223372036854775808})", true, INT64_MIN, 0},
      {R"({"number":9223372036854775807})", true, INT64_MAX, 0},
      {R"({"number":9223372036854775808})", false, 0, 0},
      {R"({"number":-9223372036854775809})", false, 0, 0},
      {R"({"number":1.5})", false, 0, 0},
      {R"({"number":3.0})", false, 0, 0},
      {R"({"number":1e3})", false, 0, 0},
      {R"({"size":18446744073709551615})", true, 0, UINT64_MAX},
      {R"({"size":9223372036854775807})", true, 0, INT64_MAX},
      {R"({"size":18446744073709551616})", false, 0, 0},
      {R"({"size":1e30})", false, 0, 0},
      {R"({"size":-1})", false, 0, 0},
      {R"({"size":-1e30})", false, 0, 0},
      {R"({"size":0.5})", false, 0, 0},
      {R"({"size":true})", false, 0, 0},
  };
  for (const auto& c : cases) {
    Sample s;
    Status st = json::decode(c.text, s);
    ASSERT_EQ(st.ok(), c.ok) << c.text << " " << st.error().message();
    EXPECT_EQ(s.number, c.number) << c.text;
    EXPECT_EQ(s.size, c.size) << c.text;
  }
}

TEST(JsonReadTest, OnlyTheFirstValueIsRead) {
  // Whatever follows the first complete value is not examined, so even garbage there does not fail
  // the read.
  const std::vector<std::string> texts = {
      R"({"text":"a"} {"text":"b"})",
      R"({"text":"a"}garbage)",
      R"( {"text":"a"},)",
      "{\"text\":\"a\"}\n\n",
  };
  for (const auto& text : texts) {
    Sample s;
    ASSERT_TRUE(json::decode(text, s).ok()) << text;
    EXPECT_EQ(s.text, "a") << text;
  }
  std::int64_t n = 0;
  ASSERT_TRUE(json::decode("12", n).ok());  // a number that ends the text is complete
  EXPECT_EQ(n, 12);
}

// A name given twice: its last value counts, as a whole. Nothing of the other members'
// earlier values or of the record read into stays.
TEST(JsonReadTest, ARepeatedNameTakesItsLastValue) {
  Sample number;
  number.text = "t";
  number.number = 5;
  Sample parts;
  parts.parts = {Part{"b", 0}};
  // The first case has an earlier value of the wrong type, which does no harm because a later one
  // replaces it. In the last, merging the lists by position would leave "c" behind as a second
  // part.
  const std::vector<std::pair<std::string, Sample>> cases = {
      {R"({"text":"t","number":"not a number","number":5})", number},
      {R"({"number":1,"text":"t","number":5})", number},
      {R"({"parts":[{"name":"a"},{"name":"c"}],"parts":[{"name":"b"}]})", parts},
  };
  for (const auto& [text, expected] : cases) {
    // Starts from a full record so that any member the text doesn't name must be seen going back
    // to zero.
    Sample s = filledSample();
    ASSERT_TRUE(json::decode(text, s).ok()) << text;
    EXPECT_EQ(s, expected) << text;
  }
  json::Object object;
  ASSERT_TRUE(json::decode(R"({"a":"1","b":"2","a":"3"})", object).ok());
  EXPECT_EQ(object, (json::Object{{"a", "3"}, {"b", "2"}}));
}

// Texts and names that the parser hands over in pieces (long ones, escaped ones) read whole.
TEST(JsonReadTest, LongAndEscapedTextsAndNamesReadWhole) {
  // The 5000 escapes take 30000 characters of JSON and read as 10000 bytes, two for each é. With
  // the 5000 x's the text comes to 15000 bytes.
  std::string escaped, plain;
  for (int i = 0; i < 5000; ++i) {
    escaped += "\\u00e9";
    plain += "\xC3\xA9";
  }
  std::string longName(20000, 'n');
  Sample s;
  ASSERT_TRUE(json::decode("{\"" + longName + "\":\"skipped\",\"t\\u0065xt\":\"" + escaped +
                               std::string(5000, 'x') + "\",\"tags\":[\"" + longName + "\"]}",
                           s)
                  .ok());
  EXPECT_EQ(s.text, plain + std::string(5000, 'x'));
  EXPECT_EQ(s.tags, std::vector<std::string>{longName});
  EXPECT_EQ(s.number, 0);
}

TEST(JsonReadTest, FailureLeavesTheRecordUntouched) {
  const std::vector<std::string> failures = {
      "", "  \n", R"({"text":)", "nul", "[]", R"("x")", "5", "true", R"({"text":"new","number":"bad"})",
  };
  for (const auto& text : failures) {
    Sample s = filledSample();
    EXPECT_FALSE(json::decode(text, s).ok()) << text;
    EXPECT_EQ(s, filledSample()) << text;
  }
}

TEST(JsonReadTest, SuccessReplacesTheWholeRecord) {
  Sample s = filledSample();
  ASSERT_TRUE(json::decode(R"({"text":"only"})", s).ok());
  Sample expected;
  expected.text = "only";
  EXPECT_EQ(s, expected);

  s = filledSample();
  // A top-level null is a success that yields the zero record, unlike the other non-object values,
  // which fail.
  ASSERT_TRUE(json::decode("null", s).ok());
  EXPECT_EQ(s, Sample{});
}

TEST(JsonReadTest, InvalidUtf8InTextsReadsAsReplacementCharacter) {
  Sample s;
  ASSERT_TRUE(json::decode("{\"text\":\"a\xFF\"}", s).ok());
  EXPECT_EQ(s.text, "a\xEF\xBF\xBD");
  ASSERT_TRUE(json::decode(R"({"text":"\u00e9\u003c\ud83d\ude00"})", s).ok());
  EXPECT_EQ(s.text, "é<😀");
  // Member names of an object read as texts do too, so that writing the object and
  // reading it again gives the same object.
  json::Object object;
  ASSERT_TRUE(json::decode("{\"\x98lias\":\"x\"}", object).ok());
  EXPECT_EQ(object, (json::Object{{"\xEF\xBF\xBDlias", "x"}}));
  json::Object again;
  ASSERT_TRUE(json::decode(json::encode(object), again).ok());
  EXPECT_EQ(again, object);
}

TEST(JsonReadTest, EachByteThatStartsNoSequenceBecomesOneReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string raw;  // the bytes between the quotes of the JSON text
    std::string read;
  };
  const std::vector<Case> cases = {
      {"\xFF", r},
      {"\xFF"
       "ab",
       r + "ab"},
      {"ab\xFF", "ab" + r},
      {"a\xFF\xFE"
       "b",
       "a" + r + r + "b"},
      {"\xC3\xA9\xC3", "\xC3\xA9" + r},  // cut short at the end
      {"\xE2\x82"
       "x",
       r + r + "x"},                // lead and lone continuation
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"\xC0\x80", r + r},          // an overlong form
      {"\xE8\xAE\xBE\x80\xF0\x9F\x98\x80", "\xE8\xAE\xBE" + r + "\xF0\x9F\x98\x80"},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    Sample s;
    ASSERT_TRUE(json::decode("{\"text\":\"" + c.raw + "\"}", s).ok()) << c.raw;
    EXPECT_EQ(s.text, c.read) << c.raw;
  }
}

TEST(JsonReadTest, ObjectOfTexts) {
  json::Object object;
  ASSERT_TRUE(json::decode(R"({"b":"2","a":"1"})", object).ok());
  EXPECT_EQ(object, (json::Object{{"a", "1"}, {"b", "2"}}));
  // Values of such an object must be texts; a number is refused, not converted.
  EXPECT_FALSE(json::decode(R"({"a":1})", object).ok());
}

}  // namespace
}  // namespace mossgate::core
