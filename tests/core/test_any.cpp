/*
 * Tests of qx::Any, a holder of a value of any type: which type it reports holding, how two
 * holders compare, how values are written to text and read back, and how read_any_as converts
 * between numbers, strings, sequences and maps. Three local types stand for the cases the holder
 * must handle: Opaque has no equality and no text form, Count names int as its base type, and
 * Point brings its own == and stream operators. Most checks either write a value and read its text
 * back through expect_text_round_trip, or expect an exact error message through expect_error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "error_checks.hpp"
#include "quorvix/base/any.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/partial_shape.hpp"

using qx::Any;
using qx::AnyMap;
namespace util = qx::util;

namespace {

// No equality, no text form.
struct Opaque {};

// Readable directly as its number.
struct Count {
    using any_base_type = int;
    // With any_base_type set to int, an Any holding Count{9} also answers any_holds<int> and reads
    // as the int 9, as BaseTypeAndMeta checks.
    int value = 0;
};

// A value type that brings its own text form and equality, as the graph value types do.
struct Point {
    int x = 0;
    int y = 0;
    // The defaulted == compares x, then y; Any relies on it both to compare two Points and to let
    // the round trip assert equality after reading back.
    bool operator==(const Point&) const = default;
};
// Writes "x,y" with no blanks, so Point{3, -4} becomes "3,-4".
std::ostream& operator<<(std::ostream& os, const Point& p) {
    return os << p.x << ',' << p.y;
}
// Reads the form written above; if the text after the separator is not a number the stream fails,
// which Any reports as "Could not read (anonymous namespace)::Point from text" for "3,x".
std::istream& operator>>(std::istream& is, Point& p) {
    char comma = 0;
    return is >> p.x >> comma >> p.y;
}


using qx::test::expect_error;

// Checks both directions for one value: any_to_text must give exactly `text`, and reading `text`
// back as T must give a value equal to the original, so T needs an operator==.
template <class T>
void expect_text_round_trip(const T& value, const std::string& text) {
    // Labels any failure with the text, since one test calls this many times.
    SCOPED_TRACE(text);
    EXPECT_EQ(util::any_to_text(Any(value)), text);
    EXPECT_EQ(Any(text).read_any_as<T>(), value);
}

}  // namespace

// Any matches only the exact stored type: an int is not reported as an int64_t, and an empty Any
// reports no type at all.
TEST(Any, HoldsExactTypes) {
    const Any empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_FALSE(qx::any_holds<int>(empty));
    EXPECT_FALSE(qx::any_holds<std::string>(empty));

    const Any number(5);
    EXPECT_TRUE(qx::any_holds<int>(number));
    EXPECT_FALSE(qx::any_holds<int64_t>(number));
    EXPECT_EQ(number.type_info(), typeid(int));

    // String literals and string_views are stored as std::string, so any_holds<std::string> is
    // true for both and as<std::string>() reads the literal back.
    EXPECT_TRUE(qx::any_holds<std::string>(Any("text")));
    EXPECT_TRUE(qx::any_holds<std::string>(Any(std::string_view("text"))));
    EXPECT_EQ(Any("text").as<std::string>(), "text");
}

TEST(Any, Equality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto shared = std::make_shared<int>(1);
    struct Case {
        Any a;
        Any b;
        bool equal;
        const char* what;
    };
    // Equality needs the same held type and that type's own ==: int 5 differs from int64 5, NaN
    // differs from itself as in IEEE arithmetic, 0.0 equals -0.0, maps and vectors of Any compare
    // element by element, and shared_ptrs compare by address, not by pointee. Two empty holders
    // are equal; an empty one and a held value are not. Opaque against an int is simply unequal,
    // since the types already differ.
    const Case cases[] = {
        {5, 5, true, "same int"},
        {5, int64_t{5}, false, "int against int64"},
        {nan, nan, false, "NaN"},
        {0.0, -0.0, true, "signed zeros"},
        {"abc", "abc", true, "strings"},
        {std::vector<int>{1, 2}, std::vector<int>{1, 2}, true, "vectors"},
        {std::vector<int>{1, 2}, std::vector<int>{1, 3}, false, "vectors differ"},
        {AnyMap{{"a", 1}, {"b", AnyMap{{"c", "d"}}}}, AnyMap{{"a", 1}, {"b", AnyMap{{"c", "d"}}}},
         true, "nested maps"},
        {AnyMap{{"b", AnyMap{{"c", "d"}}}}, AnyMap{{"b", AnyMap{{"c", "e"}}}}, false,
         "nested maps differ"},
        {std::vector<Any>{1, "x"}, std::vector<Any>{1, "x"}, true, "vectors of Any"},
        {Any(), Any(), true, "both empty"},
        {Any(), 0, false, "one empty"},
        {Opaque{}, 0, false, "no equality against another type"},
        {shared, shared, true, "same pointer"},
        {shared, std::make_shared<int>(1), false, "pointers to equal values"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;

    // Two values of the same type that has no operator== cannot be compared at all, so this throws
    // instead of returning false.
    expect_error([] { (void)(Any(Opaque{}) == Any(Opaque{})); },
                 "Could not compare types without equality operator");
}

TEST(Any, TextRoundTrips) {
    // Integers are written in decimal, including the full uint64 range; bools as YES and NO.
    expect_text_round_trip(-3, "-3");
    expect_text_round_trip(42u, "42");
    expect_text_round_trip(int64_t{-9000000000}, "-9000000000");
    expect_text_round_trip(std::numeric_limits<uint64_t>::max(), "18446744073709551615");
    expect_text_round_trip(1.5f, "1.5");
    expect_text_round_trip(0.25, "0.25");
    expect_text_round_trip(true, "YES");
    expect_text_round_trip(false, "NO");
    expect_text_round_trip(std::vector<int>{1, 2, 3}, "1 2 3");
    expect_text_round_trip(std::vector<unsigned int>{7}, "7");
    expect_text_round_trip(std::vector<int64_t>{}, "");
    expect_text_round_trip(std::vector<float>{0.5f, -2.f}, "0.5 -2");
    // Doubles use the default stream form, so 1e-7 is written as "1e-07".
    expect_text_round_trip(std::vector<double>{1e-7, 3}, "1e-07 3");
    expect_text_round_trip(std::vector<bool>{true, false}, "YES NO");
    expect_text_round_trip(std::vector<std::string>{"a", "bc"}, "a bc");
    // Sets are written in their sorted order, so {"b", "a"} becomes "a b" and std::set<bool> lists
    // NO before YES.
    expect_text_round_trip(std::set<std::string>{"b", "a"}, "a b");
    expect_text_round_trip(std::set<int64_t>{2, 1}, "1 2");
    expect_text_round_trip(std::set<double>{0.5}, "0.5");
    expect_text_round_trip(std::set<bool>{true, false}, "NO YES");
    expect_text_round_trip(std::map<std::string, int>{{"a", 1}, {"b", 2}}, "{a:1,b:2}");
    expect_text_round_trip(std::map<std::string, unsigned int>{{"GPU", 80}}, "{GPU:80}");
    // An empty map writes empty text, not "{}", and empty text reads back as an empty map.
    expect_text_round_trip(std::map<std::string, uint64_t>{}, "");
    expect_text_round_trip(std::map<std::string, std::string>{{"k", "v"}}, "{k:v}");
    expect_text_round_trip(
        std::map<std::string, std::map<unsigned int, float>>{{"GPU", {{1, 0.5f}, {2, 0.75f}}}},
        "{GPU:{1:0.5,2:0.75}}");
    expect_text_round_trip(std::tuple<unsigned int, unsigned int>{1, 8}, "1 8");
    expect_text_round_trip(std::tuple<unsigned int, unsigned int, unsigned int>{1, 2, 3}, "1 2 3");
    // A null void* is written as 0 and any other pointer in hex.
    expect_text_round_trip(static_cast<void*>(nullptr), "0");
    expect_text_round_trip(reinterpret_cast<void*>(0x1f00), "0x1f00");
    expect_text_round_trip(Point{3, -4}, "3,-4");
    // Paths are quoted, with embedded quotes and backslashes escaped by a backslash.
    expect_text_round_trip(std::filesystem::path(R"(dir "a"\b)"), R"("dir \"a\"\\b")");
}

TEST(Any, TextOfMixedValues) {
    const AnyMap map{{"a", 1}, {"b", AnyMap{{"c", "d"}}}, {"e", std::vector<int>{1, 2}}};
    EXPECT_EQ(util::any_to_text(map), "{a:1,b:{c:d},e:1 2}");
    // Each element of a vector of Any is written by its own type, joined by single blanks.
    EXPECT_EQ(util::any_to_text(std::vector<Any>{int64_t{1}, "x", 2.5}), "1 x 2.5");
    // Text carries no type: a map read back holds its values as strings.
    const auto read = Any("{a:1,b:{c:d}}").read_any_as<AnyMap>();
    // The nested braces stay whole as the text of "b" rather than becoming a nested map.
    EXPECT_EQ(read, (AnyMap{{"a", "1"}, {"b", "{c:d}"}}));
    EXPECT_EQ(Any("a 1").read_any_as<std::vector<Any>>(), (std::vector<Any>{"a", "1"}));
    // Elements use default settings whatever the target stream's.
    std::ostringstream hex;
    hex << std::hex;
    Any(std::vector<int>{255, 16}).impl()->write_to(hex);
    // A single int is written through the stream itself, so the hex flag applies and 255 becomes
    // ff, unlike the vector's elements just before it.
    Any(255).impl()->write_to(hex << ' ');
    EXPECT_EQ(hex.str(), "255 16 ff");
}

TEST(Any, SequenceText) {
    // Trailing blanks and empty text add no element.
    EXPECT_EQ(Any("").read_any_as<std::vector<std::string>>(), std::vector<std::string>{});
    EXPECT_EQ(Any("1 2 ").read_any_as<std::vector<std::string>>(),
              (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Any("").read_any_as<std::vector<int>>(), std::vector<int>{});
    // Reading into a set drops the repeated 2.
    EXPECT_EQ(Any("2 1 2").read_any_as<std::set<int64_t>>(), (std::set<int64_t>{1, 2}));
    // Bools are read case-insensitively from yes/no and true/false, and from 1/0.
    EXPECT_EQ(Any("yes No TRUE false 1 0").read_any_as<std::vector<bool>>(),
              (std::vector<bool>{true, false, true, false, true, false}));
    // One bad element fails the whole read, and the message names that element.
    expect_error([] { (void)Any("1 x").read_any_as<std::vector<int>>(); },
                 "Could not convert to int from string \"x\"");
}

TEST(Any, MapText) {
    using StringInt = std::map<std::string, int>;
    using StringString = std::map<std::string, std::string>;
    // Text is not trimmed around keys: the blank after the comma stays in the key " b".
    EXPECT_EQ(Any("{a:1, b:2}").read_any_as<StringInt>(), (StringInt{{"a", 1}, {" b", 2}}));
    // With a repeated key, the first value is kept.
    EXPECT_EQ(Any("{a:1,a:2}").read_any_as<StringInt>(), (StringInt{{"a", 1}}));
    // Blanks inside a value are dropped, so "x y" reads as "xy".
    EXPECT_EQ(Any("{k:x y}").read_any_as<StringString>(), (StringString{{"k", "xy"}}));
    // The comma inside [1,2] does not end the value, so "k" keeps "[1,2]" whole.
    EXPECT_EQ(Any("{k:[1,2],j:3}").read_any_as<StringString>(),
              (StringString{{"k", "[1,2]"}, {"j", "3"}}));
    EXPECT_EQ(Any("").read_any_as<StringInt>(), StringInt{});
    // Blanks before the braces are skipped, and "{}" gives an empty map.
    EXPECT_EQ(Any("  {}").read_any_as<StringInt>(), StringInt{});

    // Malformed text ends in an error, never in an endless read.
    struct Case {
        const char* text;
        const char* error;
    };
    // The key runs up to the next ':', so in "{a:1,b}" the key read is "b}", and the search then
    // ends the text with no ':' found.
    for (const Case& c : {Case{"{a:1", "The text ends inside the value of \"a\""},
                          Case{"{a:1,b}", "No ':' after the key \"b}\""},
                          Case{"{a", "No ':' after the key \"a\""},
                          Case{"{a:{b:1}", "The text ends inside the value of \"a\""},
                          Case{"[1]", "Starting symbols is not '{', it's ["},
                          Case{"{a:x}", "Could not convert to int from string \"x\""}}) {
        SCOPED_TRACE(c.text);
        expect_error([&] { (void)Any(c.text).read_any_as<StringInt>(); }, c.error);
    }
    // Text that does not start with '{' fails an internal check, and that message carries the text
    // of the checked condition.
    try {
        (void)Any("[1]").read_any_as<StringInt>();
        FAIL() << "no error";
    } catch (const qx::AssertFailure& e) {
        EXPECT_NE(std::string(e.what()).find("Check 'c == '{''"), std::string::npos) << e.what();
    }
}

TEST(Any, ReadAsConvertsNumbers) {
    EXPECT_EQ(Any(int64_t{4294967297}).read_any_as<int>(), 1);  // low 32 bits
    // -1 read as unsigned int wraps to 2^32 - 1.
    EXPECT_EQ(Any(-1).read_any_as<unsigned int>(), 4294967295u);
    // 2^63 read as int64_t wraps to its minimum.
    EXPECT_EQ(Any(uint64_t{1} << 63).read_any_as<int64_t>(), std::numeric_limits<int64_t>::min());
    // Doubles are truncated toward zero: 2.9 gives 2 and -2.9 gives -2.
    EXPECT_EQ(Any(2.9).read_any_as<int64_t>(), 2);
    EXPECT_EQ(Any(-2.9).read_any_as<int64_t>(), -2);
    EXPECT_EQ(Any(int64_t{3}).read_any_as<double>(), 3.0);
    // The double 0.1 narrowed to float equals the float literal 0.1f.
    EXPECT_EQ(Any(0.1).read_any_as<float>(), 0.1f);
    EXPECT_EQ(Any(true).read_any_as<int>(), 1);
    EXPECT_EQ(Any(5).read_any_as<int>(), 5);
    EXPECT_EQ(Any("42").read_any_as<int>(), 42);
    // Blanks around the number and a leading plus sign are accepted.
    EXPECT_EQ(Any(" +7 ").read_any_as<uint64_t>(), 7u);
    EXPECT_EQ(Any("1e3").read_any_as<double>(), 1000.0);
    EXPECT_EQ(Any("1 2 3").read_any_as<std::vector<int64_t>>(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_TRUE(Any("true").read_any_as<bool>());
    EXPECT_TRUE(Any(std::vector<int>{1}).read_any_as<std::vector<int>>() == std::vector<int>{1});
}

TEST(Any, ReadAsStrings) {
    EXPECT_EQ(Any(42).read_any_as<std::string>(), "42");
    EXPECT_EQ(Any(std::vector<int>{1, 2, 3}).read_any_as<std::string>(), "1 2 3");
    // An empty Any reads as empty text, where reading it as int throws.
    EXPECT_EQ(Any().read_any_as<std::string>(), "");
    EXPECT_EQ(Any(Opaque{}).read_any_as<std::string>(), "");  // no text form: empty text

    // Text stays whole with embedded NULs, through every path.
    const std::string nul("a\0b c", 5);
    EXPECT_EQ(Any(nul).read_any_as<std::string>(), nul);
    EXPECT_EQ(util::any_to_text(nul), nul);
    EXPECT_EQ(Any(std::vector<std::string>{nul}).read_any_as<std::string>(), nul);
    // Reading a vector holder into a string holder joins the elements with one blank, keeping the
    // NUL inside the first element.
    Any::Impl<std::string> holder;
    holder.read_from(*Any(std::vector<std::string>{nul, "d"}).impl());
    EXPECT_EQ(holder.value(), nul + " d");
    // Text with no blank reads as a one-element vector, even with a NUL inside it.
    EXPECT_EQ(Any(std::string("x\0y", 3)).read_any_as<std::vector<std::string>>(),
              std::vector<std::string>{std::string("x\0y", 3)});
}

TEST(Any, ReadAsFailures) {
    // Messages carry demangled type names, so the expected texts are built from the same demangle
    // calls.
    const std::string string_name = util::demangle(typeid(std::string));
    const std::string opaque_name = util::demangle(typeid(Opaque));
    EXPECT_EQ(opaque_name, "(anonymous namespace)::Opaque");

    expect_error([] { (void)Any().read_any_as<int>(); }, "Any does not hold a value");
    // int64 to bool is refused, although bool to int converts in ReadAsConvertsNumbers.
    expect_error([] { (void)Any(int64_t{1}).read_any_as<bool>(); }, "Bad as from: long to: bool");
    expect_error([] { (void)Any(Opaque{}).read_any_as<int>(); },
                 "Bad as from: " + opaque_name + " to: int");
    expect_error([] { (void)Any("x").read_any_as<Opaque>(); },
                 "Bad as from: " + string_name + " to: " + opaque_name);
    expect_error([] { (void)Any(1.0).read_any_as<std::vector<int>>(); },
                 "Bad as from: double to: std::vector<int, std::allocator<int> >");
    // A double out of int's range, or NaN, is refused rather than converted.
    expect_error([] { (void)Any(1e30).read_any_as<int>(); }, "Bad as from: double to: int");
    expect_error([] { (void)Any(std::nan("")).read_any_as<int64_t>(); },
                 "Bad as from: double to: long");
    expect_error([] { (void)Any("abc").read_any_as<int>(); },
                 "Could not convert to int from string \"abc\"");
    expect_error([] { (void)Any("-1").read_any_as<unsigned int>(); },
                 "Could not convert to unsigned int from string \"-1\"");
    expect_error([] { (void)Any("maybe").read_any_as<bool>(); },
                 "Could not convert to bool from string \"maybe\"");
    expect_error([] { (void)Any("x").read_any_as<std::vector<Opaque>>(); },
                 "Could read type without std::istream& operator>>(std::istream&, T) defined or "
                 "qx::util::Read<T> class specialization, T: " +
                     opaque_name);
    // as<> does no conversion; it needs the exact held type, so an int cannot be taken as int64_t.
    expect_error([] { (void)Any(5).as<int64_t>(); }, "Bad as from: int to: long");
    expect_error([] { (void)Any("xyz").read_any_as<void*>(); }, "Could not read void* from text");
    expect_error([] { (void)Any("3,x").read_any_as<Point>(); },
                 "Could not read (anonymous namespace)::Point from text");
}

TEST(Any, HolderOperations) {
    // Copies of an Any share the holder; clone makes an independent value.
    Any first(std::vector<int>{1});
    Any copy = first;
    // Pushing through the copy changes first too, since both share one holder.
    copy.as<std::vector<int>>().push_back(2);
    EXPECT_EQ(first.as<std::vector<int>>(), (std::vector<int>{1, 2}));

    // The clone owns its own {1, 2}; reading "3 4" into it appends to the clone only, as the next
    // checks show.
    auto clone = first.impl()->clone();
    std::istringstream more("3 4");
    clone->read_from_stream(more);
    EXPECT_EQ(first.as<std::vector<int>>(), (std::vector<int>{1, 2}));
    EXPECT_EQ(util::any_to_text(Any(first, nullptr)), "1 2");
    EXPECT_EQ(clone->to_string(), "1 2 3 4");

    const auto pointee = std::make_shared<int>(7);
    const auto pointer_clone = Any(pointee).impl()->clone();
    // Cloning a shared_ptr holder copies the pointer, so the clone points to the same int as
    // pointee.
    EXPECT_EQ(*static_cast<const std::shared_ptr<int>*>(pointer_clone->addressof()), pointee);

    // Runtime-information defaults of a plain value.
    const Any five(5);
    const auto& holder = *five.impl();
    // A plain int gives back an equal Any from init, an empty result from merge, and no runtime
    // attribute; its kind is signed integral, a double's is floating point, and a string is not
    // counted as unsigned integral.
    EXPECT_EQ(holder.init(nullptr), Any(5));
    EXPECT_TRUE(holder.merge({}).empty());
    EXPECT_TRUE(holder.is_copyable());
    EXPECT_EQ(holder.as_runtime_attribute(), nullptr);
    EXPECT_TRUE(holder.is_signed_integral());
    EXPECT_TRUE(Any(2.0).impl()->is_floating_point());
    EXPECT_FALSE(Any("2").impl()->is_unsigned_integral());
}

TEST(Any, GraphValueTypes) {
    // Shapes bring equality and a writer but no reader.
    const qx::PartialShape shape{1, qx::Dimension(), 3};
    EXPECT_EQ(util::any_to_text(shape), "[1,?,3]");
    // A shape parsed from "[1,?,3]" equals one built with a default, dynamic Dimension.
    EXPECT_EQ(Any(shape), Any(qx::PartialShape("[1,?,3]")));
    EXPECT_FALSE(Any(shape) == Any(qx::PartialShape("[1,2,3]")));
    // With no reader for shapes, a string cannot become a shape; inside a vector, the message
    // names the missing reader instead.
    expect_error([] { (void)Any("[1,2]").read_any_as<qx::PartialShape>(); },
                 "Bad as from: " + util::demangle(typeid(std::string)) + " to: qx::PartialShape");
    expect_error([] { (void)Any("[1,2] [3]").read_any_as<std::vector<qx::PartialShape>>(); },
                 "qx::util::Read<T> class specialization, T: qx::PartialShape");
    // Vectors of shapes are written by the shapes' own writer, joined by blanks.
    EXPECT_EQ(util::any_to_text(std::vector<qx::PartialShape>{{1}, {2, 3}}), "[1] [2,3]");
}

TEST(Any, TypeRecords) {
    // All bool holders share one type record, named by typeid(bool).name() with version "util",
    // whose hash equals compute_hash of those two strings; an int holder's record differs.
    const auto& info = Any(true).impl()->discrete_type_info();
    EXPECT_EQ(&info, &Any(false).impl()->discrete_type_info());
    EXPECT_STREQ(info.version_id, "util");
    EXPECT_STREQ(info.name, typeid(bool).name());
    EXPECT_EQ(info.hash(), qx::DiscreteTypeInfo::compute_hash(typeid(bool).name(), "util"));
    EXPECT_FALSE(info == Any(1).impl()->discrete_type_info());
}

TEST(Any, BaseTypeAndMeta) {
    const Any count(Count{9});
    EXPECT_TRUE(qx::any_holds<Count>(count));
    EXPECT_TRUE(qx::any_holds<int>(count));
    EXPECT_EQ(count.read_any_as<int>(), 9);

    struct MapMeta : qx::Meta {
        AnyMap map{{"a", 1}};
        const AnyMap& as_map() const override { return map; }
    };
    // The pointer is converted to shared_ptr<Meta> before storing, so the held type is exactly the
    // one that any_holds and as<> ask for below.
    const Any meta(std::shared_ptr<qx::Meta>(std::make_shared<MapMeta>()));
    ASSERT_TRUE(qx::any_holds<std::shared_ptr<qx::Meta>>(meta));
    EXPECT_EQ(meta.as<std::shared_ptr<qx::Meta>>()->as_map().at("a"), Any(1));
}
