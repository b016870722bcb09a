/*
 * Exercises JSON decoding and writing with tables of inputs and exact expected results. The small
 * record types are bound to JSON keys by schemas, which decoding uses to route each member's value
 * to a C++ field. Failure cases go through one helper that turns a decode into its error message,
 * so the wording of errors is part of what is fixed here. The table loops make a new target or
 * output string for each row, because decoding leaves absent fields as they were and the append
 * functions add to what is already there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/platform/json/reader.hpp"
#include "internal/platform/json/writer.hpp"

namespace ovrin::json {
namespace {

// A small nested record. It appears in Item as an array element and as an optional, and is also
// decoded directly, with its own schema and with a replacement one.
struct Sub {
  std::string name;
  std::int64_t n = 0;
};
// The pointer parameter is unnamed and unread: its type alone selects the overload for a record.
// The schema is a function-local static because it is returned by reference and must outlive the
// call; it is built once, on the first call.
const Schema<Sub>& JsonSchema(const Sub*) {
  static const auto s = Schema<Sub>().Field("name", &Sub::name).Field("n", &Sub::n);
  return s;
}

// Has a field for each kind of value the reader handles, so that one record can exercise all the
// conversions. The scalar defaults matter: tests that omit a key compare the field with the value
// set here.
struct Item {
  std::string content;
  std::vector<std::string> tags;
  // Takes any JSON value without converting it, so a number too large for a double is still
  // accepted here.
  RawValue metadata;
  std::int64_t count = 0;
  // Error messages call this type int32, and a number outside the 32-bit range fails the decode
  // rather than wrapping.
  int small = 0;
  double score = 0;
  float ratio = 0;
  bool flag = false;
  // An optional is the one kind of field here that null changes: it is emptied, whereas the others
  // keep their value.
  std::optional<double> maybe;
  timeutil::Time at;
  std::vector<Sub> subs;
  std::optional<Sub> one;
  std::map<std::string, std::int64_t> counts;
};
const Schema<Item>& JsonSchema(const Item*) {
  // These names also appear in error messages: the reader reports the declared name, not the
  // spelling of the key in the input.
  static const auto s = Schema<Item>()
                            .Field("content", &Item::content)
                            .Field("tags", &Item::tags)
                            .Field("metadata", &Item::metadata)
                            .Field("count", &Item::count)
                            .Field("small", &Item::small)
                            .Field("score", &Item::score)
                            .Field("ratio", &Item::ratio)
                            .Field("flag", &Item::flag)
                            .Field("maybe", &Item::maybe)
                            .Field("at", &Item::at)
                            .Field("subs", &Item::subs)
                            .Field("one", &Item::one)
                            .Field("counts", &Item::counts);
  return s;
}

// Two fields whose names differ only in case, and two whose names have
// non-ASCII case partners.
struct Names {
  std::string upper;
  std::string lower;
  std::string state;
  std::string kind;
};
const Schema<Names>& JsonSchema(const Names*) {
  // The order of declaration counts. "NAME" equals neither of the first two names exactly and goes
  // to "Name" because that is declared first; swapping the two lines would change the result.
  static const auto s = Schema<Names>()
                            .Field("Name", &Names::upper)
                            .Field("name", &Names::lower)
                            .Field("state", &Names::state)
                            .Field("kind", &Names::kind);
  return s;
}

// Decodes into a new Item and returns the error message, or "<ok>" on success. Input that is
// wrongly accepted therefore shows up as a plain string difference instead of an access to an
// error that does not exist. The decoded record is thrown away.
std::string DecodeError(std::string_view text) {
  Item item;
  auto st = Decode(text, item);
  return st ? std::string("<ok>") : st.error().Message();
}

// An exact match wins over a case-insensitive one wherever the keys stand in the input: with
// "nAmE" and "name" both present, the first goes to upper and the second to lower. In the last row
// the accented letter has no ASCII partner and "kinds" is one letter too long, so both keys are
// unknown and the decode still succeeds with nothing set.
TEST(Decode, KeysMatchExactNameFirstThenIgnoringCase) {
  struct Case {
    std::string json;
    Names want;
  };
  const Case cases[] = {
      {R"({"Name":"a"})", {"a", "", "", ""}},
      {R"({"name":"b"})", {"", "b", "", ""}},
      {R"({"NAME":"c"})", {"c", "", "", ""}},  // the first declared field that folds equal
      {R"({"nAmE":"d","name":"e"})", {"d", "e", "", ""}},
      {R"({"n\u0061me":"f"})", {"", "f", "", ""}},  // keys are compared after unescaping
      {"{\"\xC5\xBFTATE\":\"g\"}", {"", "", "g", ""}},        // U+017F long s folds to s
      {"{\"\xE2\x84\xAAind\":\"h\"}", {"", "", "", "h"}},     // U+212A Kelvin sign folds to k
      {"{\"stat\xC3\xA9\":\"i\",\"kinds\":\"j\"}", {"", "", "", ""}},
  };
  for (const Case& c : cases) {
    Names got;
    // Stops at the first failed decode, since comparing the fields after it would only add noise.
    ASSERT_TRUE(Decode(c.json, got)) << c.json;
    EXPECT_EQ(got.upper, c.want.upper) << c.json;
    EXPECT_EQ(got.lower, c.want.lower) << c.json;
    EXPECT_EQ(got.state, c.want.state) << c.json;
    EXPECT_EQ(got.kind, c.want.kind) << c.json;
  }
}

// The skipped value under "x" holds a closing brace inside a string, which must not be taken for
// the end of the object. "CONTENT" and "content" reach the same field, so they count as duplicates
// although their spelling differs.
TEST(Decode, UnknownKeysAreSkippedAndLaterDuplicatesWin) {
  Item item;
  ASSERT_TRUE(Decode(R"({"x":{"deep":[1,{"a":null}],"s":"}"},"content":"a","tags":["1","2"],)"
                     R"("CONTENT":"b","tags":["3"],"y":-1.5e3})",
                     item));
  EXPECT_EQ(item.content, "b");
  // The second array replaces the first one; appending would give "1", "2", "3".
  EXPECT_EQ(item.tags, std::vector<std::string>{"3"});
}

// The integers are the lowest values of their types, which have no positive counterpart of the
// same size and so catch code that reads the digits first and negates afterwards.
TEST(Decode, ReadsEveryMemberType) {
  Item item;
  ASSERT_TRUE(Decode(R"({"content":"c","tags":["a","b"],"count":-9223372036854775808,"small":-2147483648,)"
                     R"("score":1.5e-3,"ratio":0.25,"flag":true,"maybe":2,"at":"2024-01-02T03:04:05.5+01:00",)"
                     R"("subs":[{"name":"x","n":1},{"NAME":"y"},null],"one":{"n":7},"counts":{"b":2,"a":1}})",
                     item));
  EXPECT_EQ(item.content, "c");
  EXPECT_EQ(item.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(item.count, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(item.small, std::numeric_limits<int>::min());
  EXPECT_EQ(item.score, 1.5e-3);
  EXPECT_EQ(item.ratio, 0.25f);
  EXPECT_TRUE(item.flag);
  // The input is the integer 2, which is valid for a floating-point field.
  EXPECT_EQ(item.maybe, 2.0);
  // 03:04:05.5 at offset +01:00 is 02:04:05.5 UTC, hence 1704164645 - 3600 = 1704161045 seconds
  // and 500000000 nanoseconds.
  EXPECT_EQ(item.at, timeutil::Time::FromUnix(1704161045, 500000000));
  ASSERT_EQ(item.subs.size(), 3u);
  EXPECT_EQ(item.subs[0].name, "x");
  EXPECT_EQ(item.subs[0].n, 1);
  // Keys of nested records ignore case too: the input has "NAME" here.
  EXPECT_EQ(item.subs[1].name, "y");
  EXPECT_EQ(item.subs[2].name, "");  // null element: a default record
  ASSERT_TRUE(item.one.has_value());
  EXPECT_EQ(item.one->n, 7);
  EXPECT_EQ(item.counts, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
}

// Too small is not an error while too large is: 1e-400 and 1e-50 become zero, but the numbers that
// overflow are in the table of failures below. An integer with thirty digits is fine for a double,
// which takes the nearest value.
TEST(Decode, NumbersAtTheirLimits) {
  struct Case {
    std::string json;
    std::int64_t count;
    double score;
    float ratio;
  };
  // As a double, 3.4028235e38 lies slightly above this value. Reader code accepts it because it is
  // below the rounding limit 3.4028235677973366e38, and clamps it to the largest float.
  const float max_float = std::numeric_limits<float>::max();
  const Case cases[] = {
      {R"({"count":9223372036854775807,"score":1e-400,"ratio":3.4028235e38})",
       std::numeric_limits<std::int64_t>::max(), 0.0, max_float},
      {R"({"count":-0,"score":-1.7976931348623157e308,"ratio":-3.4028235e38})", 0,
       -std::numeric_limits<double>::max(), -max_float},
      {R"({"score":123456789012345678901234567890,"ratio":1e-50})", 0, 1.2345678901234568e29, 0.0f},
  };
  for (const Case& c : cases) {
    Item item;
    // The streamed text is evaluated only when the assertion fails, so the second decode made by
    // DecodeError costs nothing in a passing run.
    ASSERT_TRUE(Decode(c.json, item)) << c.json << ": " << DecodeError(c.json);
    EXPECT_EQ(item.count, c.count) << c.json;
    EXPECT_EQ(item.score, c.score) << c.json;
    EXPECT_EQ(item.ratio, c.ratio) << c.json;
  }
}

// With the given schema "name" and "n" are unknown keys and are skipped. Falling back to the
// type's own schema would give "y" and 3 instead.
TEST(Decode, ExplicitSchemaOverridesTheTypesOwn) {
  static const auto other = Schema<Sub>().Field("label", &Sub::name);
  Sub sub;
  ASSERT_TRUE(Decode(R"({"label":"x","name":"y","n":3})", sub, other));
  EXPECT_EQ(sub.name, "x");
  EXPECT_EQ(sub.n, 0);
}

// There are two forms of message. A wrong JSON type names just the kind of value, while a number
// of the right kind that does not fit is quoted as sent, as with 1.5 or 1e3 for an integer. At the
// top level no field has been entered, so the text says "value" in place of a field name.
TEST(Decode, WrongTypeFailsWholeDecode) {
  // Paths join field names and map keys with dots but leave out array positions, so an error in
  // the second element of "subs" reads "subs.n". For a bad array element the type named is that of
  // the element. The last row has a number of 103 characters, which is cut to 40 and marked with
  // dots.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"content":1})", R"(cannot unmarshal number into field "content" of type string)"},
      {R"({"content":["a"]})", R"(cannot unmarshal array into field "content" of type string)"},
      {R"({"tags":"a"})", R"(cannot unmarshal string into field "tags" of type []string)"},
      {R"({"tags":["a",1]})", R"(cannot unmarshal number into field "tags" of type string)"},
      {R"({"count":"1"})", R"(cannot unmarshal string into field "count" of type int64)"},
      {R"({"count":1.5})", R"(cannot unmarshal number 1.5 into field "count" of type int64)"},
      {R"({"count":1e3})", R"(cannot unmarshal number 1e3 into field "count" of type int64)"},
      {R"({"count":9223372036854775808})",
       R"(cannot unmarshal number 9223372036854775808 into field "count" of type int64)"},
      {R"({"small":2147483648})", R"(cannot unmarshal number 2147483648 into field "small" of type int32)"},
      {R"({"score":1e400})", R"(cannot unmarshal number 1e400 into field "score" of type float64)"},
      {R"({"ratio":1e39})", R"(cannot unmarshal number 1e39 into field "ratio" of type float32)"},
      {R"({"flag":"true"})", R"(cannot unmarshal string into field "flag" of type bool)"},
      {R"({"flag":0})", R"(cannot unmarshal number into field "flag" of type bool)"},
      {R"({"maybe":{}})", R"(cannot unmarshal object into field "maybe" of type float64)"},
      {R"({"subs":{}})", R"(cannot unmarshal object into field "subs" of type []object)"},
      {R"({"subs":[{"name":"a"},{"n":"x"}]})", R"(cannot unmarshal string into field "subs.n" of type int64)"},
      {R"({"one":[]})", R"(cannot unmarshal array into field "one" of type object)"},
      {R"({"counts":{"a\"b":true}})", R"(cannot unmarshal bool into field "counts.a\"b" of type int64)"},
      {R"({"at":5})", R"(cannot unmarshal number into field "at" of type time)"},
      {R"({"at":"yesterday"})", R"(cannot parse "yesterday" as RFC 3339 time in field "at")"},
      {R"([{"content":"a"}])", R"(cannot unmarshal array into value of type object)"},
      {R"("text")", R"(cannot unmarshal string into value of type object)"},
      {"{\"count\":1" + std::string(100, '0') + ".5}",
       R"(cannot unmarshal number 1000000000000000000000000000000000000000... into field "count" of type int64)"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(DecodeError(json), want) << json;
}

// Null counts as "no value given" for ordinary fields. They are filled with non-default values
// first, since a field that was reset would otherwise look the same as one left alone.
TEST(Decode, NullLeavesFieldsButEmptiesOptionals) {
  Item item;
  item.content = "keep";
  item.tags = {"t"};
  item.count = 3;
  item.flag = true;
  item.maybe = 1.0;
  item.one = Sub{"s", 1};
  item.counts = {{"k", 1}};
  item.at = timeutil::Time::FromUnix(10);
  ASSERT_TRUE(Decode(R"({"content":null,"tags":null,"count":null,"flag":null,"maybe":null,"one":null,)"
                     R"("counts":null,"at":null,"subs":null,"metadata":null})",
                     item));
  EXPECT_EQ(item.content, "keep");
  EXPECT_EQ(item.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(item.count, 3);
  EXPECT_TRUE(item.flag);
  EXPECT_FALSE(item.maybe.has_value());
  EXPECT_FALSE(item.one.has_value());
  // Null does not clear a map either: the entry set above is still there.
  EXPECT_EQ(item.counts.size(), 1u);
  EXPECT_EQ(item.at, timeutil::Time::FromUnix(10));
  EXPECT_EQ(item.metadata.text, "null");  // a raw value keeps any value as sent, null included

  // A null in place of the whole record is accepted as well and changes nothing.
  ASSERT_TRUE(Decode(" null ", item));
  EXPECT_EQ(item.content, "keep");
}

// The parser looks at the whole text and may stop because of what follows the first value.
// DecodeRoot then scans for the end of that value, cuts the buffer there and reads again. The
// tails cover plain text, a second value, a stray bracket, an open string, a control character,
// invalid UTF-8 and broken JSON.
TEST(Decode, ReadsOnlyTheFirstValue) {
  const std::string cases[] = {
      R"({"content":"a"} trailing garbage)",
      R"({"content":"a"}{"content":"b"})",
      R"({"content":"a"}])",
      R"({"content":"a"} "unterminated)",
      "{\"content\":\"a\"}\n\"bad\x01control\"",
      "{\"content\":\"a\"} \xff\xfe",
      R"(  {"content":"a"} {"tags": [1 2)",
  };
  for (const std::string& json : cases) {
    Item item;
    ASSERT_TRUE(Decode(json, item)) << json << ": " << DecodeError(json);
    EXPECT_EQ(item.content, "a") << json;
  }

  // A scalar at the top level takes another route than an object, as the buffer wraps it in
  // brackets. For "12abc" the token is refused at first; the scan ends the number after two bytes,
  // and the next pass reads "12".
  std::int64_t n = 0;
  ASSERT_TRUE(Decode("12abc", n));
  EXPECT_EQ(n, 12);
  std::string s;
  ASSERT_TRUE(Decode(R"("x" "y")", s));
  EXPECT_EQ(s, "x");
  // The list must hold one element however many passes were made, so nothing may be left over from
  // an earlier one.
  std::vector<std::string> list;
  ASSERT_TRUE(Decode(R"(["a"] ["b"])", list));
  EXPECT_EQ(list, std::vector<std::string>{"a"});
}

// The message comes from a scan of the text made after the read has failed, not from the parser,
// so it names the first syntax error by position. For "01" the scan takes 0 as a complete number
// and blames the 1 as something that cannot follow a member.
TEST(Decode, MalformedInputFailsWithTheFirstProblem) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {R"({"content":"a")", "unexpected end of JSON input"},
      {R"({"tags":["a")", "unexpected end of JSON input"},
      {R"({"content":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"content" "a"})", "invalid character '\"' after object key"},
      {R"({"content":"a" "tags":[]})", "invalid character '\"' after object key:value pair"},
      {"}", "invalid character '}' looking for beginning of value"},
      {R"({"tags":["a",]})", "invalid character ']' looking for beginning of value"},
      {R"({"tags":["a" "b"]})", "invalid character '\"' after array element"},
      {R"({"content":"a\qb"})", "invalid character 'q' in string escape code"},
      {R"({"content":"\u12x4"})", "invalid character 'x' in \\u hexadecimal character escape"},
      {"{\"content\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {"{\"content\":\"0123456789abcdef0123\tx\"}", "invalid character '\\t' in string literal"},
      {R"({"flag":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"count":01})", "invalid character '1' after object key:value pair"},
      {R"({"count":-})", "invalid character '}' in numeric literal"},
      {R"({"score":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"score":1e+})", "invalid character '}' in exponent of numeric literal"},
      {"{\"content\":\xC3\xA9}", "invalid character '\xC3\xA9' looking for beginning of value"},
      {R"({"content":"abc"xyz})", "invalid character 'x' after object key:value pair"},
      {R"({"content"x:"a"})", "invalid character 'x' after object key"},
      {R"({"content":"a":"b"})", "invalid character ':' after object key:value pair"},
      {R"({"at":"2024-01-02T03:04:05Z":1})", "invalid character ':' after object key:value pair"},
      {R"({"x":"a":"b"})", "invalid character ':' after object key:value pair"},
      // Skipped and raw values are checked as strictly as read ones.
      {R"({"x":[1 2],"content":"a"})", "invalid character '2' after array element"},
      {R"({"metadata":{"a" 1}})", "invalid character '1' after object key"},
      {R"({"x":1junk,"content":"a"})", "invalid character 'j' after object key:value pair"},
      {R"({"metadata":[truex]})", "invalid character 'x' after array element"},
      {R"({"metadata":-1.5e3x})", "invalid character 'x' after object key:value pair"},
      // Malformed JSON outranks a wrong type met earlier.
      {R"({"content":1,"tags":[})", "invalid character '}' looking for beginning of value"},
      {std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(DecodeError(json), want) << json;

  // A target that is not a record reports the same errors. An array is parsed without the added
  // brackets, so the missing one is noticed.
  std::vector<std::int64_t> list;
  auto st = Decode("[1,2", list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unexpected end of JSON input");
  Item item;
  st = Decode(R"({"content":"a",})", item);
  ASSERT_FALSE(st);
  // Asserted before the next line dereferences it: As gives a null pointer when the error carries
  // no such detail.
  ASSERT_NE(st.error().As<SyntaxError>(), nullptr);
  // The offset counts bytes from zero: the brace is at 0, the key at 1 to 9, the colon at 10, "a"
  // at 11 to 13, the comma at 14 and the offending brace at 15.
  EXPECT_EQ(st.error().As<SyntaxError>()->offset, 15u);
}

// Spacing, escapes and number spelling inside the value survive, while blanks around it are
// dropped. A longer string with an escaped quote checks that the end of the value is not found too
// early.
TEST(Decode, RawValueKeepsItsSourceText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"metadata": {"a": 1.50,  "b" : [1e400, "x\u00e9", {}]} })",
       R"({"a": 1.50,  "b" : [1e400, "x\u00e9", {}]})"},
      {R"({"metadata":1.50})", "1.50"},
      {R"({"metadata":123456789012345678901234567890 })", "123456789012345678901234567890"},
      {R"({"metadata":"s\"}"})", R"("s\"}")"},
      {R"({"metadata":[ ]})", "[ ]"},
      {R"({"metadata":["0123456789abcdef\"0123456789abcdef<",2]})", R"(["0123456789abcdef\"0123456789abcdef<",2])"},
      {R"({"metadata":false})", "false"},
  };
  for (const auto& [json, want] : cases) {
    Item item;
    ASSERT_TRUE(Decode(json, item)) << json;
    EXPECT_EQ(item.metadata.text, want) << json;
  }

  // ReadRaw does not use the parser: it scans the text and slices from the first character that is
  // not a blank to the end of the scan, so a tail is ignored here too.
  auto raw = ReadRaw(" \n{\"a\" : [1.50]} trailing");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text, "{\"a\" : [1.50]}");
  raw = ReadRaw("-0.0e-5,");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->text, "-0.0e-5");
  // Blank text must fail in the scan. The loop in ReadRaw that skips leading blanks has no bounds
  // check and relies on a successful scan meaning that a value is there.
  EXPECT_EQ(ReadRaw("  ").error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(ReadRaw("{\"a\":}").error().Message(), "invalid character '}' looking for beginning of value");
}

TEST(Decode, StringsAreUnescapedAndRepaired) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("a\ud800")", "a\xEF\xBF\xBD"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\udc00\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Longer than one 16-byte block, with escapes on both sides of a block edge.
      {R"("0123456789abcde\"0123456789abcdef\u00e9 0123456789abcdef\\")",
       "0123456789abcde\"0123456789abcdef\xC3\xA9 0123456789abcdef\\"},
      // Invalid UTF-8: every byte that is not part of a valid sequence.
      {"\"a\xFF" "b\xE2\x82" "c\"", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
  };
  for (const auto& [json, want] : cases) {
    Item item;
    // Each literal is read twice, as a field and as an array element. Raw bytes that are not UTF-8
    // make the first pass fail; the buffer is then repaired and read again.
    const std::string body = R"({"content":)" + json + R"(,"tags":[)" + json + "]}";
    ASSERT_TRUE(Decode(body, item)) << json << ": " << DecodeError(body);
    EXPECT_EQ(item.content, want) << json;
    EXPECT_EQ(item.tags, std::vector<std::string>{want}) << json;
  }

  Names names;
  // The first key unescapes to "kind" followed by U+FFFD and matches no field; the second
  // unescapes to exactly "kind".
  ASSERT_TRUE(Decode(R"({"kind\ud800":"x","\u006bind":"y"})", names));
  EXPECT_EQ(names.kind, "y");
}

// An offset of -01:30 puts the moment 90 minutes later in UTC, which is the 5400 added below. The
// start of year 1 equals a default Time.
TEST(Decode, TimesAreRfc3339) {
  const std::pair<std::string, timeutil::Time> cases[] = {
      {"2024-01-02T03:04:05Z", timeutil::Time::FromUnix(1704164645)},
      {"2024-01-02T03:04:05.123456789-01:30", timeutil::Time::FromUnix(1704164645 + 5400, 123456789)},
      {"0001-01-01T00:00:00Z", timeutil::Time()},
  };
  for (const auto& [text, want] : cases) {
    Item item;
    ASSERT_TRUE(Decode(R"({"at":")" + text + "\"}", item)) << text;
    EXPECT_EQ(item.at, want) << text;
  }
  // A space in place of the "T" is refused, and the message quotes the text as sent.
  EXPECT_EQ(DecodeError(R"({"at":"2024-01-02 03:04:05Z"})"),
            R"(cannot parse "2024-01-02 03:04:05Z" as RFC 3339 time in field "at")");
}

TEST(Decode, NestedDecodeInsideACodecWorks) {
  // A codec may decode another text while the outer decode is running.
  struct Outer {
    std::string inner_text;
    Sub inner;
  };
  Outer outer;
  // The input is a JSON string whose content is itself JSON. Unescaping yields {"name":"in"},
  // which the next line decodes as a record.
  ASSERT_TRUE(Decode(R"("{\"name\":\"in\"}")", outer.inner_text));
  ASSERT_TRUE(Decode(outer.inner_text, outer.inner));
  EXPECT_EQ(outer.inner.name, "in");
}

// --- writer -----------------------------------------------------------------

TEST(Writer, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {std::string("\x01\x1f\n\r\t\b\f\"\\/\0", 11), R"("\u0001\u001f\n\r\t\b\f\"\\/\u0000")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF" "b\xC3", R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      // Longer than one 16-byte block: stops after the first block, and a
      // euro sign whose lead byte is that of U+2028.
      {"0123456789abcdef<0123456789\xE2\x82\xAC abcdef\xE2\x80\xA8 0123456789abcdef&\x01",
       "\"0123456789abcdef\\u003c0123456789\xE2\x82\xAC abcdef\\u2028 0123456789abcdef\\u0026\\u0001\""},
      {"0123456789abcdef0123456789abcdef\xFF", R"("0123456789abcdef0123456789abcdef\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendString(out, in);
    EXPECT_EQ(out, want);
  }
  // Without HTML escapes only "<", ">" and "&" change, on both the valid and
  // the invalid UTF-8 paths.
  for (const auto& [in, want] : {std::pair<std::string, std::string>{"a<b>&c\"\n", R"("a<b>&c\"\n")"},
                                 {"<\xFF&\xE2\x80\xA8", R"("<\ufffd&\u2028")"}}) {
    std::string out;
    // Turning the HTML escapes off leaves quotes, control characters and U+2028 escaped.
    AppendString(out, in, HTMLEscape::kOff);
    EXPECT_EQ(out, want);
  }
}

// Fixes where the notation changes: 1e20 is written out in full and 1e21 with an exponent, 1e-6 as
// a decimal and 1e-7 with an exponent. Exponents have no padding zeros, and negative zero keeps
// its sign.
TEST(Writer, DoublesUseTheShortestForm) {
  const std::pair<double, std::string> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-6, "0.000001"},
      {123456789.125, "123456789.125"},
      {3.4e38, "3.4e+38"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, v)) << want;
    EXPECT_EQ(out, want);
  }
  // JSON has no spelling for these values, so the call reports failure instead of writing
  // something.
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendDouble(out, bad));
  }
}

// Only blanks outside strings go. Numbers keep their spelling, so 1.50 is not shortened, and
// existing escapes stay, but characters inside strings that need an escape get one.
TEST(Writer, CompactRawText) {
  const std::pair<std::string, std::string> cases[] = {
      {"{ \"a\" : [ 1.50 , true, null ] ,\n\t\"b\":\"x < y\" }", R"({"a":[1.50,true,null],"b":"x \u003c y"})"},
      {" 1e400 ", "1e400"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {R"(["\u00e9\n\"\\", "a b"])", R"(["\u00e9\n\"\\","a b"])"},
      {"\"\xE2\x80\xA8\"", R"("\u2028")"},
      {"\"\xFF\"", R"("\ufffd")"},
      {R"(["0123456789abcdef\"0123456789abcdef<\\"])", R"(["0123456789abcdef\"0123456789abcdef\u003c\\"])"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    ASSERT_TRUE(AppendCompact(out, in)) << in;
    EXPECT_EQ(out, want);
  }
  // Unlike Decode, this call takes the whole text as one value, so "1 2" fails instead of stopping
  // after the 1.
  for (const std::string bad : {"", "{\"a\":}", "[1,]", "1 2", "\"a\nb\"", "nul"}) {
    std::string out;
    EXPECT_FALSE(AppendCompact(out, bad)) << bad;
  }
}

// The caller makes no calls for commas; the writer places them. The empty object followed by an
// empty array checks that a container just closed still counts as an element, giving "{},[]".
TEST(Writer, PlacesCommasInNestedContainers) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.Int(-1);
  w.Key("b<");
  w.BeginArray();
  // The largest 64-bit unsigned value, which would turn negative if it passed through a signed
  // integer.
  w.Uint(18446744073709551615u);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.String("x");
  w.Bool(false);
  w.EndArray();
  w.Key("c");
  w.BeginObject();
  w.Key("d");
  w.Null();
  w.Key("t");
  // The fraction loses its trailing zeros and is written as .5; the whole second below gets no
  // fraction at all.
  w.Time(timeutil::Time::FromUnix(1704164645, 500000000));
  w.Key("u");
  w.Time(timeutil::Time::FromUnix(0));
  w.EndObject();
  w.Key("r");
  // Raw text is compacted on its way in, so the blanks do not reach the output.
  w.Raw(" [ 1 , 2 ] ");
  w.EndObject();
  EXPECT_TRUE(w.Status());
  EXPECT_EQ(out, R"({"a":-1,"b\u003c":[18446744073709551615,{},[],"x",false],)"
                 R"("c":{"d":null,"t":"2024-01-02T03:04:05.5Z","u":"1970-01-01T00:00:00Z"},"r":[1,2]})");
}

// Writing may go on after a failure, so callers can check the status once at the end. The
// unfinished "{" is an error of its own, yet the status must still report the NaN that came first.
TEST(Writer, KeepsTheFirstFailure) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Double(std::nan(""));
  w.Raw("{");
  w.EndArray();
  ASSERT_FALSE(w.Status());
  EXPECT_EQ(w.Status().error().Message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace ovrin::json
