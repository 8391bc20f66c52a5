// external_calls_test.cpp: external functions of the test module called as
// their declarations say: a table of signatures (every mechanism and type,
// nulls, results through arguments, freed and kept result memory), ten
// integers by value, blobs through the control structure, the choice among
// overloads, and a fault inside external code ending the process with its
// server log entry.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/config/directory_list.h"
#include "common/config/modules.h"
#include "common/threads/os_exception.h"
#include "engine/requests/external/external_calls.h"
#include "engine/requests/external/symbol_table.h"
#include "engine/data/values/stored_descriptor.h"
#include "engine/storage/blobs/array_description.h"
#include "engine/storage/blobs/blob.h"
#include "platform/process.h"
#include "qvapi.h"
#include "tests/engine/storage/transactions/transaction_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Turns on the poison check in the result memory test. Without the address sanitizer its interface
// function does not exist, so that check is compiled out.
#define KO_TEST_ASAN 1
#endif

using namespace Kolvane;

namespace {

// The fixture's UdfAccess rule names this directory, so kModule can be loaded from here and from
// nowhere else.
const std::string modules_dir = std::string(KO_TEST_BINARY_DIR) + "/tests/modules";
constexpr const char* kModule = "ko_test_udf";

using FT = FieldTypeCode;

// One argument value with its own bytes.
struct TestValue {
    // Its address points into bytes of the same object, so the value and its descriptor have to
    // stay together.
    ValueDescriptor descriptor;
    alignas(8) uint8_t bytes[64] = {};
    bool null = false;

    TestValue() = default;
    // A memberwise copy would leave address pointing into the source, often a temporary from an
    // initializer list that is soon gone. Copying the bytes and pointing the descriptor at them
    // keeps each copy self-contained. Declaring this also suppresses the implicit move, so a
    // growing vector comes through here too.
    TestValue(const TestValue& other) : descriptor(other.descriptor), null(other.null) {
        std::memcpy(bytes, other.bytes, sizeof bytes);
        descriptor.address = bytes;
    }
    // Memberwise assignment would bring in the other object's address, so it is ruled out; copy
    // construction is the one way to duplicate a value.
    TestValue& operator=(const TestValue&) = delete;
};

// Stores the raw bytes of value and describes them with the length of T, so T has to be the C type
// that dtype stands for and fit in 64 bytes. The scale is a power of ten: integer(15, -1) means
// 1.5.
template <class T>
TestValue fixed(uint8_t dtype, T value, int8_t scale = 0) {
    TestValue v;
    std::memcpy(v.bytes, &value, sizeof value);
    v.descriptor = CONV_describe(dtype, sizeof value, v.bytes, scale);
    return v;
}
TestValue smallint(int16_t value) { return fixed(DT_SMALLINT, value); }
TestValue integer(int32_t value, int8_t scale = 0) { return fixed(DT_INTEGER, value, scale); }
TestValue bigint(int64_t value) { return fixed(DT_BIGINT, value); }
TestValue real(float value) { return fixed(DT_FLOAT, value); }
TestValue dbl(double value) { return fixed(DT_DOUBLE, value); }
TestValue date(int32_t value) { return fixed(DT_DATE, value); }
TestValue time_of_day(uint32_t value) { return fixed(DT_TIME, value); }
TestValue timestamp(int32_t day, uint32_t time) { return fixed(DT_TIMESTAMP, QEL_TIMESTAMP{day, time}); }
TestValue blob_id(const BlobId& id) { return fixed(DT_BLOB, id); }
// The value is limited to the 64 bytes of the buffer. The descriptor's length alone marks the end
// of the text, with no terminator counted.
TestValue text(const std::string& value) {
    TestValue v;
    std::memcpy(v.bytes, value.data(), value.size());
    v.descriptor = CONV_describe_text(DT_CHAR, 0, static_cast<uint16_t>(value.size()), v.bytes);
    return v;
}
// The integer inside is a placeholder: call() sees the flag and passes a null pointer in place of
// the descriptor, so one null serves for any declared type.
TestValue null_value() {
    TestValue v = integer(0);
    v.null = true;
    return v;
}

// The result as text: "null", "int 42", "double 2.5", "text 'ABC'", ...
std::string render(const ValueDescriptor* result) {
    // A null result arrives as a null pointer, not as a flag in the descriptor.
    if (!result)
        return "null";
    const uint8_t* a = result->address;
    std::ostringstream out;
    switch (result->dtype) {
    case DT_SMALLINT:
        out << "int " << CONV_load<int16_t>(a);
        break;
    case DT_INTEGER:
        out << "int " << CONV_load<int32_t>(a);
        break;
    case DT_BIGINT:
        out << "int " << CONV_load<int64_t>(a);
        break;
    case DT_FLOAT:
        out << "float " << CONV_load<float>(a);
        break;
    case DT_DOUBLE:
        out << "double " << CONV_load<double>(a);
        break;
    case DT_DATE:
        out << "date " << CONV_load<int32_t>(a);
        break;
    case DT_TIME:
        out << "time " << CONV_load<uint32_t>(a);
        break;
    case DT_TIMESTAMP:
        // The day is in the first four bytes and the time in the next four, so timestamp(10, 20)
        // prints as "ts 10/20".
        out << "ts " << CONV_load<int32_t>(a) << "/" << CONV_load<uint32_t>(a + 4);
        break;
    case DT_CHAR:
        // The full length is printed, so blank padding counts: 42 written to a CHAR(8) must show
        // as 'n=42    ', eight characters.
        out << "text '" << std::string(reinterpret_cast<const char*>(a), result->length) << "'";
        break;
    case DT_CSTRING:
        // Stops at the terminator or at the described length, whichever comes first, so a buffer
        // without a terminator is not read past its end.
        out << "text '" << std::string(reinterpret_cast<const char*>(a), strnlen(reinterpret_cast<const char*>(a), result->length)) << "'";
        break;
    default:
        // An unexpected type gives text that matches no expectation, so the test fails showing the
        // type number. The int keeps a byte-sized code from being printed as a character.
        out << "type " << int{result->dtype};
    }
    return out.str();
}

// Gives each test a configuration that allows the module directory, a running transaction, and
// storage for one result at a time. Tests declare a function with define() and run it with call().
class ExternalCalls : public testing::Test {
protected:
    ExternalCalls() {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the reload below reads it.
        std::ofstream(harness_.cache.harness.path("kolvane.conf"))
            << "RootDirectory = " << harness_.cache.harness.directory() << "\nUdfAccess = Restrict " << modules_dir
            << "\n";
        CONF_reload_for_tests(harness_.cache.harness.path("kolvane.conf").c_str());
        // The directory list is shared by the whole process. Dropping its entries makes the next
        // look-up use the rule just loaded instead of one kept from an earlier test.
        UdfDirectoryList::instance().drop_entries();
        transaction_ = harness_.start();
    }
    // The body runs before harness_ is destroyed, so the context is still there for the unload. A
    // later test then starts with no module loaded and no directory entries from this one.
    ~ExternalCalls() override {
        UDF_unload_modules(context());
        UdfDirectoryList::instance().drop_entries();
    }

    EngineContext* context() { return harness_.context(); }

    // Rows hold position, mechanism, type, scale and length. As used here, mechanism 0 is by
    // value, 1 by reference, 2 by descriptor and 4 a scalar array; -1 on the result means a
    // pointer whose memory is to be freed. With return_argument 0, row 0 describes the returned
    // value; with 2, the result comes through the second argument and there is no row 0. An entry
    // that cannot be resolved raises nothing here: the block comes back with a null entry.
    FunctionBlock* define(const char* name, const char* entry, uint16_t return_argument,
                          std::vector<FunctionArgumentRow> rows) {
        FunctionDeclaration declaration;
        declaration.name = name;
        declaration.module = kModule;
        declaration.entry = entry;
        declaration.return_argument = return_argument;
        declaration.arguments = std::move(rows);
        return UDF_define_function(context(), declaration);
    }

    // Values holds the inputs alone: an argument that carries the result is left out, so
    // ko_fill_char with two rows is called with one value. The descriptors point into values,
    // which has to outlive the call.
    ValueDescriptor* call(const FunctionBlock* function, const std::vector<TestValue>& values) {
        std::vector<const ValueDescriptor*> arguments;
        for (const TestValue& value : values)
            arguments.push_back(value.null ? nullptr : &value.descriptor);
        // Each call is handed the same fixture storage, so a result has to be read before the next
        // call.
        const UdfResultSlot slot{&result_, inline_bytes_, &text_};
        return UDF_evaluate(context(), transaction_, function, arguments.data(), arguments.size(), slot);
    }

    // Gives the primary error code raised by body, or 0 when it finishes normally. The rest of the
    // error can be read from harness_.status() afterwards.
    QEL_STATUS error_of(const std::function<void()>& body) { return harness_.cache.harness.error_of(body); }

    test::TransactionHarness harness_;
    TransactionRecord* transaction_ = nullptr;
    ValueDescriptor result_;
    // Eight aligned bytes hold the widest scalar results used here: bigint, double and timestamp.
    alignas(8) uint8_t inline_bytes_[8] = {};
    CountedString* text_ = nullptr;
};

// One row of the signature table. The inputs leave out a result argument, and expected is written
// in the form render() produces.
struct SignatureCase {
    const char* label;
    const char* entry;
    uint16_t return_argument;
    std::vector<FunctionArgumentRow> rows;
    std::vector<TestValue> inputs;
    const char* expected;
};

}  // namespace

TEST_F(ExternalCalls, EachDeclaredSignatureReceivesAndReturnsItsCTypes) {
    // The numbers are picked so that a wrong conversion shows. 1.5 stored as 15 at scale -1 must
    // arrive as 150 at the declared scale -2. 5000000000 does not fit in 32 bits, so a cut bigint
    // cannot give 15000000000. In ko_mixed the inputs 1 to 6 each become one digit of 654321, so a
    // double or integer taken from the wrong register or stack slot changes the digit at its
    // place.
    const SignatureCase cases[] = {
        {"smallint by value", "ko_add_short", 0,
         {{0, 0, FT::Smallint}, {1, 0, FT::Smallint}, {2, 0, FT::Smallint}}, {smallint(300), smallint(-12)},
         "int 288"},
        {"integer converted to the declared scale", "ko_int_identity", 0,
         {{0, 0, FT::Integer}, {1, 0, FT::Integer, -2}}, {integer(15, -1)}, "int 150"},
        {"null integer by value is 0", "ko_int_identity", 0, {{0, 0, FT::Integer}, {1, 0, FT::Integer}},
         {null_value()}, "int 0"},
        {"bigint by value", "ko_triple_big", 0, {{0, 0, FT::Bigint}, {1, 0, FT::Bigint}}, {bigint(5000000000)},
         "int 15000000000"},
        {"double by value", "ko_half", 0, {{0, 0, FT::Double}, {1, 0, FT::Double}}, {dbl(7.5)}, "double 3.75"},
        {"float by value", "ko_float_twice", 0, {{0, 0, FT::Float}, {1, 0, FT::Float}}, {real(1.25f)},
         "float 2.5"},
        {"doubles with an integer between them", "ko_mixed", 0,
         {{0, 0, FT::Double},
          {1, 0, FT::Double},
          {2, 0, FT::Integer},
          {3, 0, FT::Double},
          {4, 0, FT::Double},
          {5, 0, FT::Double},
          {6, 0, FT::Double}},
         {dbl(1), integer(2), dbl(3), dbl(4), dbl(5), dbl(6)}, "double 654321"},
        {"integer by reference", "ko_ref_int", 0, {{0, 0, FT::Integer}, {1, 1, FT::Integer}}, {integer(41)},
         "int 42"},
        {"null integer by reference points at 0", "ko_ref_int", 0, {{0, 0, FT::Integer}, {1, 1, FT::Integer}},
         {null_value()}, "int 1"},
        {"smallint by reference", "ko_ref_short", 0, {{0, 0, FT::Smallint}, {1, 1, FT::Smallint}},
         {integer(21)}, "int 42"},
        {"double returned by reference", "ko_ref_double_result", 0, {{0, 1, FT::Double}, {1, 1, FT::Double}},
         {dbl(2)}, "double 2.5"},
        {"pointer returned", "ko_maybe_null", 0, {{0, 1, FT::Integer}, {1, 1, FT::Integer}}, {integer(5)},
         "int -5"},
        {"null pointer returned is a null result", "ko_maybe_null", 0, {{0, 1, FT::Integer}, {1, 1, FT::Integer}},
         {integer(0)}, "null"},
        {"integer by descriptor", "ko_describe", 0, {{0, 0, FT::Integer}, {1, 2, FT::Integer}}, {integer(7)},
         "int 904007"},
        {"null by descriptor is a null pointer", "ko_describe", 0, {{0, 0, FT::Integer}, {1, 2, FT::Integer}},
         {null_value()}, "int -1"},
        {"date by value", "ko_next_day", 0, {{0, 0, FT::Date}, {1, 0, FT::Date}}, {date(100)}, "date 101"},
        {"time by reference", "ko_time_ref", 0, {{0, 0, FT::Time}, {1, 1, FT::Time}}, {time_of_day(5)},
         "time 10005"},
        {"timestamp by reference both ways", "ko_timestamp_shift", 0,
         {{0, 1, FT::Timestamp}, {1, 1, FT::Timestamp}}, {timestamp(10, 20)}, "ts 11/21"},
        {"text converted to a varchar", "ko_varchar_length", 0, {{0, 0, FT::Integer}, {1, 1, FT::Varchar, 0, 10}},
         {text("abc")}, "int 3"},
        {"cstring returned and freed", "ko_upper_malloc", 0,
         {{0, -1, FT::Cstring, 0, 20}, {1, 1, FT::Cstring, 0, 20}}, {text("hello")}, "text 'HELLO'"},
        {"cstring returned and kept", "ko_upper_static", 0,
         {{0, 1, FT::Cstring, 0, 20}, {1, 1, FT::Cstring, 0, 20}}, {text("mixed Case")}, "text 'MIXED CASE'"},
        {"char result through an argument", "ko_fill_char", 2, {{1, 1, FT::Integer}, {2, 1, FT::Char, 0, 8}},
         {integer(42)}, "text 'n=42    '"},
        {"integer result through a descriptor", "ko_square_or_null", 2,
         {{1, 0, FT::Integer}, {2, 2, FT::Integer}}, {integer(9)}, "int 81"},
        {"null through a descriptor", "ko_square_or_null", 2, {{1, 0, FT::Integer}, {2, 2, FT::Integer}},
         {integer(-3)}, "null"},
    };
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The label doubles as the function name. Labels differ, so no case becomes an overload of
        // another.
        const FunctionBlock* function = define(c.label, c.entry, c.return_argument, c.rows);
        // Calling a function without an entry raises qel_funnotdef; stopping here tells a missing
        // symbol apart from a wrong result.
        ASSERT_NE(function->entry, nullptr);
        std::string got;
        // Rendering happens inside the guarded body. If the call raises, got stays empty and the
        // next check fails as well, still under the case's label.
        EXPECT_EQ(error_of([&] { got = render(call(function, c.inputs)); }), 0);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(ExternalCalls, ResultMemoryIsFreedOnlyWhenTheDeclarationSaysSo) {
    const FunctionBlock* freed = define("UPPER", "ko_upper_malloc", 0,
                                        {{0, -1, FT::Cstring, 0, 20}, {1, 1, FT::Cstring, 0, 20}});
    EXPECT_EQ(render(call(freed, {text("abc")})), "text 'ABC'");
    // Asks the module itself for the address of the buffer it returned last, since the engine's
    // result no longer shows it. The look-up takes a use of the module, which is given back
    // further down, after the final call through this pointer.
    auto last = reinterpret_cast<char* (*)()>(MODL_resolve_function(kModule, "ko_last_upper"));
    ASSERT_NE(last, nullptr);
    // Makes sure the function did record a buffer, so that the poison check looks at a real
    // address.
    ASSERT_NE(last(), nullptr);
#ifdef KO_TEST_ASAN
    // Freed memory is poisoned until it is handed out again.
    EXPECT_TRUE(__asan_address_is_poisoned(last()));
#endif
    MODL_unload(MODL_find_loaded(kModule));  // the use the look-up above took
    // A kept buffer (static in the module) is never freed: freeing it would
    // abort the test under the sanitizers.
    const FunctionBlock* kept = define("UPPER_STATIC", "ko_upper_static", 0,
                                       {{0, 1, FT::Cstring, 0, 20}, {1, 1, FT::Cstring, 0, 20}});
    EXPECT_EQ(render(call(kept, {text("abc")})), "text 'ABC'");
    // The second call reuses the same static buffer. 'DE' rather than 'DEC' shows that the shorter
    // text ends at its own terminator, and that the buffer survived the first call.
    EXPECT_EQ(render(call(kept, {text("de")})), "text 'DE'");
}

TEST_F(ExternalCalls, TenIntegersByValueArriveWhole) {
    // The result is declared BIGINT because the folded value soon outgrows 32 bits.
    std::vector<FunctionArgumentRow> rows{{0, 0, FT::Bigint}};
    for (uint16_t position = 1; position <= 10; ++position)
        rows.push_back({position, 0, FT::Integer});
    const FunctionBlock* function = define("TEN", "ko_ten_ints", 0, rows);
    // The return row is not counted: eleven rows give ten arguments.
    EXPECT_EQ(function->argument_count, 10);
    // Negative values and values close to the 32-bit limit expose lost sign extension or cut upper
    // bits; ten arguments are more than common calling conventions pass in registers.
    const int32_t values[10] = {-1, 2000000000, 3, -400000, 5, 6, 7, 8, 9, 1000000007};
    std::vector<TestValue> inputs;
    int64_t expected = 0;
    for (int32_t value : values) {
        inputs.push_back(integer(value));
        // Multiplying by 7 at each step makes the total depend on order: -1, then 1999999993, then
        // 13999999954. Two swapped arguments would change it, where a plain sum would not.
        expected = expected * 7 + value;
    }
    EXPECT_EQ(render(call(function, inputs)), "int " + std::to_string(expected));
}

TEST_F(ExternalCalls, BlobsPassThroughTheControlStructure) {
    EngineContext* in = context();
    BlobId source;
    BlobHandle* blob = BLOB_create(in, transaction_, &source);
    const std::string first = "abcdefghij", second = "xyz";
    BLOB_put_segment(in, blob, reinterpret_cast<const uint8_t*>(first.data()), 10);
    BLOB_put_segment(in, blob, reinterpret_cast<const uint8_t*>(second.data()), 3);
    // The blob is finished before its id is passed on; the function then gets it opened for
    // reading.
    BLOB_close(in, blob);

    // 13 bytes; the 10-byte segment comes in three reads, two of them partial.
    const FunctionBlock* read = define("BLOB_READ", "ko_blob_read", 0, {{0, 0, FT::Integer}, {1, 1, FT::Blob}});
    EXPECT_EQ(render(call(read, {blob_id(source)})), "int 130202");
    // The function still runs for a null blob, and answers -1.
    EXPECT_EQ(render(call(read, {null_value()})), "int -1");
    EXPECT_EQ(error_of([&] { call(read, {integer(3)}); }), qel_wish_list);
    // error_of() gives the primary code; the more exact reason comes after it, in slot 3 of the
    // status vector.
    EXPECT_EQ(harness_.status()[3], qel_blobnotsup);

    // A blob result is created, written by the function and left readable.
    const FunctionBlock* write =
        define("BLOB_WRITE", "ko_blob_write", 2, {{1, 1, FT::Cstring, 0, 20}, {2, 1, FT::Blob}});
    // Only the text is passed. The second argument is the result, so the blob for it is created
    // during the call.
    const ValueDescriptor* made = call(write, {text("hello world")});
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->dtype, DT_BLOB);
    // The id is taken from the result and opened under the same transaction the call ran in.
    BlobHandle* written = BLOB_open(in, transaction_, CONV_load<BlobId>(made->address));
    std::vector<std::string> segments;
    uint8_t buffer[64];
    for (;;) {
        const uint16_t got = BLOB_get_segment(in, written, buffer, sizeof buffer);
        // The flag is tested after the read and before storing, so the read that meets the end
        // adds no empty segment.
        if (written->flags & BLOBF_EOF)
            break;
        segments.emplace_back(reinterpret_cast<char*>(buffer), got);
    }
    BLOB_close(in, written);
    // Comparing the list and not the joined text checks that the two segments the function wrote
    // kept their boundary.
    EXPECT_EQ(segments, (std::vector<std::string>{"hello", " world"}));

    // A routine's error cannot pass through the external code: it is raised
    // once the function returns.  Here the function writes into a blob it
    // was given to read.
    const FunctionBlock* misuse =
        define("BLOB_MISUSE", "ko_blob_write", 0, {{0, 0, FT::Integer}, {1, 1, FT::Cstring, 0, 20}, {2, 1, FT::Blob}});
    EXPECT_EQ(error_of([&] { call(misuse, {text("abc"), blob_id(source)}); }), qel_random);
    // Here slot 3 holds a pointer to the message text and not a second code.
    EXPECT_STREQ(reinterpret_cast<const char*>(harness_.status()[3]), "cannot update old BLOB");
    // The blob was given back: it reads as before.
    EXPECT_EQ(render(call(read, {blob_id(source)})), "int 130202");
}

TEST_F(ExternalCalls, ScalarArraysArriveWholeInTheDeclaredElementType) {
    // Two arrays of 2 x 3 elements: SMALLINT (converted for the INTEGER
    // declaration) and INTEGER (passed as stored).
    auto make_array = [&](uint8_t dtype, uint16_t length, const std::vector<int32_t>& values) {
        ArrayDescription description{};
        description.version = 1;
        description.dimensions = 2;
        description.struct_count = 1;
        description.element_length = length;
        // This length is also where the elements begin, as they follow the description directly in
        // the blob.
        description.length = ARRAY_description_length(2);
        description.count = static_cast<int32_t>(values.size());
        // Six elements give 12 bytes as SMALLINT and 24 as INTEGER.
        description.total_length = description.count * length;
        const StoredDescriptor element = CONV_stored_from_descriptor(CONV_describe(dtype, length, nullptr), 0);
        // After the element type come the step in elements, the lower bound and the upper bound.
        // Subscripts 1..2 with step 3 and 0..2 with step 1 give 2 x 3 elements, with the last
        // subscript running fastest.
        description.dimension[0] = {element, 3, 1, 2};
        description.dimension[1] = {element, 1, 0, 2};
        // Takes just description.length bytes, the part that covers the two dimensions in use, so
        // the length has to be set before this point.
        std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(&description),
                                   reinterpret_cast<uint8_t*>(&description) + description.length);
        for (int32_t value : values) {
            uint8_t element_bytes[4];
            // Handles lengths 2 and 4 only: any other length stores four bytes. Values for a
            // SMALLINT array have to fit in 16 bits.
            if (length == 2)
                CONV_store(element_bytes, static_cast<int16_t>(value));
            else
                CONV_store(element_bytes, value);
            bytes.insert(bytes.end(), element_bytes, element_bytes + length);
        }
        // A blob parameter block: the version, then the item, the length of its value (1) and the
        // value, asking for a stream blob.
        const std::vector<uint8_t> bpb{qel_bpb_version1, qel_bpb_type, 1, qel_bpb_type_stream};
        BlobId id;
        BlobHandle* blob = BLOB_create_with_bpb(context(), transaction_, &id, static_cast<uint16_t>(bpb.size()),
                                                bpb.data());
        // Description and elements go in as one segment, so together they have to stay within a
        // 16-bit length.
        BLOB_put_segment(context(), blob, bytes.data(), static_cast<uint16_t>(bytes.size()));
        BLOB_close(context(), blob);
        // An array value is the id of the blob that holds it, under the array type.
        return fixed(DT_ARRAY, id);
    };
    const FunctionBlock* sum = define("ARRAY_SUM", "ko_array_sum", 0, {{0, 0, FT::Integer}, {1, 4, FT::Integer}});
    // The elements add up to -585, and the function answers 100 times the sum plus 2: -58500 + 2 =
    // -58498. The -600 shows that the sign survives widening from 16 to 32 bits.
    EXPECT_EQ(render(call(sum, {make_array(DT_SMALLINT, 2, {1, 2, 3, 4, 5, -600})})), "int -58498");
    // The sum is 100150, giving 10015002. 100000 does not fit in 16 bits, so elements read at the
    // wrong width would change the result.
    EXPECT_EQ(render(call(sum, {make_array(DT_INTEGER, 4, {10, 20, 30, 40, 50, 100000})})), "int 10015002");
    EXPECT_EQ(render(call(sum, {null_value()})), "int -1");
}

TEST_F(ExternalCalls, UnresolvedAndUnsupportedDeclarationsAreRefused) {
    // Defining a function with an unknown entry succeeds; the refusal comes when it is called.
    const FunctionBlock* missing = define("MISSING", "no_such_entry", 0, {{0, 0, FT::Integer}, {1, 0, FT::Integer}});
    EXPECT_EQ(missing->entry, nullptr);
    EXPECT_EQ(error_of([&] { call(missing, {integer(1)}); }), qel_funnotdef);
    // Text cannot come back by value.
    const FunctionBlock* text_by_value =
        define("TEXT_VALUE", "ko_int_identity", 0, {{0, 0, FT::Char, 0, 4}, {1, 0, FT::Integer}});
    EXPECT_EQ(error_of([&] { call(text_by_value, {integer(1)}); }), qel_random);
    // A conversion error is raised before anything is called.
    const FunctionBlock* crash = define("CRASH_LATER", "ko_crash", 0, {{0, 0, FT::Integer}, {1, 0, FT::Integer}});
    // ko_crash would end the test process if it were entered, so reaching the check at all proves
    // that the conversion failed first.
    EXPECT_NE(error_of([&] { call(crash, {text("not a number")}); }), 0);
}

TEST_F(ExternalCalls, ModulesComeOnlyFromTheDirectoriesUdfAccessAllows) {
    const std::string root = harness_.cache.harness.directory();
    // The first rule allows a directory that does not hold the module, the second allows none at
    // all; both must refuse it the same way.
    for (const std::string& rule : {"Restrict " + root, std::string("None")}) {
        SCOPED_TRACE(rule);
        std::ofstream(root + "kolvane.conf") << "RootDirectory = " << root << "\nUdfAccess = " << rule << "\n";
        CONF_reload_for_tests((root + "kolvane.conf").c_str());
        // The fixture may have left entries made under its own rule, and the previous turn of the
        // loop under another; without this they could still decide the look-up.
        UdfDirectoryList::instance().drop_entries();
        const FunctionBlock* refused =
            define("REFUSED", "ko_int_identity", 0, {{0, 0, FT::Integer}, {1, 0, FT::Integer}});
        EXPECT_EQ(refused->entry, nullptr);
        // A refused module must not be loaded and then ignored: no trace of it may remain among
        // the loaded ones.
        EXPECT_EQ(MODL_find_loaded(kModule), nullptr);
        EXPECT_EQ(error_of([&] { call(refused, {integer(1)}); }), qel_funnotdef);
    }
}

TEST_F(ExternalCalls, DefinitionsShareOneSymbolAndComeBackByName) {
    FunctionBlock* first = define("PICK", "ko_int_identity", 0, {{0, 0, FT::Integer}, {1, 0, FT::Integer}});
    FunctionBlock* second = define("PICK", "ko_half", 0, {{0, 0, FT::Double}, {1, 0, FT::Double}});
    // Definitions of one name form a chain in the order they were made. define() returns the new
    // block, while a look-up by name returns the head, from which the others are reached.
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(first->symbol, second->symbol);
    EXPECT_EQ(UDF_lookup_function(context(), "PICK"), first);
    // Names are compared exactly, with no case folding.
    EXPECT_EQ(UDF_lookup_function(context(), "pick"), nullptr);
    // The text is complete as soon as the function is defined, so nothing has to be put together
    // while a fault is being handled.
    EXPECT_STREQ(first->fault_text,
                 "The user defined function: \tPICK\n\t   referencing entrypoint: \tko_int_identity\n\t"
                 "                in module: \tko_test_udf\n\tcaused the fatal exception:");
    // The module was loaded once for the database however many entries it gave.
    UdfModule* module = MODL_find_loaded(kModule);
    ASSERT_NE(module, nullptr);
    // Two entries resolved from the module count as one use, and MODL_find_loaded adds none.
    EXPECT_EQ(module->use_count, 1);
}

TEST_F(ExternalCalls, OverloadsPreferTheNearestDeclaredType) {
    // Builds a row for argument 1 only; a second argument needs its own row, as in the last case
    // below.
    auto entry_of = [](FT type, int mechanism = 0) { return FunctionArgumentRow{1, mechanism, type}; };
    struct Case {
        const char* label;
        std::vector<std::vector<FunctionArgumentRow>> overloads;  // argument rows of each
        std::vector<uint8_t> actual;
        int chosen;  // index, -1: none
    };
    const Case cases[] = {
        {"smallint picks integer before double", {{entry_of(FT::Integer)}, {entry_of(FT::Double)}}, {DT_SMALLINT}, 0},
        {"the same in the other order", {{entry_of(FT::Double)}, {entry_of(FT::Integer)}}, {DT_SMALLINT}, 1},
        {"the exact type wins", {{entry_of(FT::Bigint)}, {entry_of(FT::Double)}}, {DT_DOUBLE}, 1},
        {"double picks double over integer below it", {{entry_of(FT::Integer)}, {entry_of(FT::Double)}},
         {DT_DOUBLE}, 1},
        {"a descriptor argument adds to its score",
         {{entry_of(FT::Integer)}, {entry_of(FT::Integer, 2)}}, {DT_INTEGER}, 1},
        {"equal scores: the first", {{entry_of(FT::Integer)}, {entry_of(FT::Integer)}}, {DT_INTEGER}, 0},
        {"another number of arguments is never chosen",
         {{entry_of(FT::Integer), {2, 0, FT::Integer}}}, {DT_INTEGER}, -1},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh name for each case keeps the overloads of one case out of the chain of the next.
        const std::string name = "OVERLOAD_" + std::to_string(serial++);
        std::vector<FunctionBlock*> blocks;
        for (const auto& rows : c.overloads) {
            // The return row is the same for all overloads, so the cases differ in their argument
            // rows alone.
            std::vector<FunctionArgumentRow> all{{0, 0, FT::Integer}};
            all.insert(all.end(), rows.begin(), rows.end());
            blocks.push_back(define(name.c_str(), "ko_int_identity", 0, all));
        }
        std::vector<ValueDescriptor> actual;
        for (uint8_t dtype : c.actual)
            actual.push_back(CONV_describe(dtype, 8, nullptr));
        // The search starts at the first block and follows the chain, so the whole set of
        // overloads is considered. The actual descriptors carry types without values, as for a
        // statement not yet run.
        FunctionBlock* picked = UDF_resolve_overload(blocks.front(), actual.data(), actual.size());
        EXPECT_EQ(picked, c.chosen < 0 ? nullptr : blocks[c.chosen]);
    }
    // The scores themselves: one step above beats four steps above.
    FunctionBlock* as_integer = define("SCORE_I", "ko_int_identity", 0, {{0, 0, FT::Integer}, entry_of(FT::Integer)});
    FunctionBlock* as_double = define("SCORE_D", "ko_int_identity", 0, {{0, 0, FT::Integer}, entry_of(FT::Double)});
    const ValueDescriptor smallint_type = CONV_describe(DT_SMALLINT, 2, nullptr);
    // From SMALLINT, INTEGER is one step away and DOUBLE four, so the integer overload scores
    // three points more.
    EXPECT_EQ(UDF_overload_score(as_integer, &smallint_type, 1), 10 + kUdfTypeSpread - 1);
    EXPECT_EQ(UDF_overload_score(as_double, &smallint_type, 1), 10 + kUdfTypeSpread - 4);
    // A blob on either side scores 0; no entry point is never chosen.
    FunctionBlock* as_blob = define("SCORE_B", "ko_int_identity", 0, {{0, 0, FT::Integer}, entry_of(FT::Blob)});
    EXPECT_EQ(UDF_overload_score(as_blob, &smallint_type, 1), 0);
    FunctionBlock* unresolved = define("SCORE_N", "no_such_entry", 0, {{0, 0, FT::Integer}, entry_of(FT::Integer)});
    EXPECT_EQ(UDF_overload_score(unresolved, &smallint_type, 1), -1);
    // Even as the sole candidate, a function without an entry is not picked.
    EXPECT_EQ(UDF_resolve_overload(unresolved, &smallint_type, 1), nullptr);
}

TEST_F(ExternalCalls, AFaultInsideTheFunctionIsLoggedAndEndsTheProcess) {
    // Defined before the fork, so the child inherits the loaded module and the parent can read the
    // same fault_text for the log check.
    const FunctionBlock* crash = define("CRASHER", "ko_crash", 0, {{0, 0, FT::Integer}, {1, 0, FT::Integer}});
    ASSERT_NE(crash->entry, nullptr);
    const std::string log_path = harness_.cache.harness.path("kolvane.log");
    // Clears earlier entries, so a match found below comes from this fault.
    std::remove(log_path.c_str());
    // The child ends through exit(): the handler registered here runs first
    // and leaves with a code of its own, before the leak check at exit
    // could count the parent's threads, which the child lacks, as leaks.
    // The code the server chose is in the process's exit record.
    constexpr int kExitCalled = 77;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Registered in the child alone, after the fork. Exit handlers run in reverse order of
        // registration, so this one precedes those inherited from the parent.
        std::atexit([] { ::_exit(kExitCalled); });
        call(crash, {integer(7)});
        ::_exit(0);  // not reached: the fault ends the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The fault must be turned into an orderly exit: a child killed by the signal would fail here.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 77 shows that exit() was reached; a call that returned normally would have left 0.
    EXPECT_EQ(WEXITSTATUS(status), kExitCalled);
    int code = 0;
    plat::OsError error{};
    // The record is found by the child's process id and keeps the code the server meant to leave
    // with, which the 77 has replaced in the wait status.
    EXPECT_TRUE(plat::process::read_exit_record(child, &code, &error));
    EXPECT_EQ(code, SYNC_os_exception_exit_code);
    std::ifstream in(log_path);
    std::stringstream log;
    log << in.rdbuf();
    // The log entry must join the function's prepared text and the kind of fault, naming the
    // function, its entry and its module.
    EXPECT_NE(log.str().find(std::string(crash->fault_text) + " Access violation."), std::string::npos)
        << log.str();
}
