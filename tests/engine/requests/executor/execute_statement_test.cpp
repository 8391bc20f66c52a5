// execute_statement_test.cpp: EXECUTE STATEMENT ... INTO: the move of a
// column into its target, and the cursor run by the executor over a
// scripted public API (rows, errors, nesting, the handles it makes).
#include "engine/requests/executor/execute_statement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/exceptions.h"
#include "engine/requests/executor/executor.h"
#include "engine/shared/base/engine_errors.h"
#include "tests/engine/requests/executor/record_changes_fixture.h"

namespace {

using namespace Kolvane;
namespace t = Kolvane::test::changes;
using t::Blr;
using t::operator+;

// ---- the move of one column ----

// A column whose data lives in a heap block of exactly its own size, so
// that a read past it is caught by the address sanitizer.
struct Column {
    // The variable points into the heap block and at this object's own indicator, so moving a
    // Column would leave sqlind pointing at the old object. The factories return a freshly built
    // value, which is constructed directly in its final place.
    ExtendedSqlVariable variable{};
    std::unique_ptr<char[]> data;
    int16_t indicator = 0;

    // The size of the block and sqllen are passed separately because they differ for a VARCHAR,
    // whose sqllen leaves out the 2-byte count.
    Column(int16_t sqltype, int16_t scale, const void* bytes, size_t size, int16_t sqllen) {
        data = std::make_unique<char[]>(size);
        std::memcpy(data.get(), bytes, size);
        variable.sqltype = sqltype;
        variable.sqlscale = scale;
        variable.sqllen = sqllen;
        variable.sqldata = data.get();
        variable.sqlind = &indicator;
    }
    static Column text(const std::string& s) {
        return Column(qel_sql_char, 0, s.data(), s.size(), static_cast<int16_t>(s.size()));
    }
    static Column varying(const std::string& s, int16_t declared) {
        // The block has room for the declared length even when the text is shorter, so "xy"
        // declared as 4 would take 6 bytes. The text must not be longer than the declared length.
        std::vector<char> bytes(2 + static_cast<size_t>(declared));
        const auto count = static_cast<uint16_t>(s.size());
        std::memcpy(bytes.data(), &count, 2);
        std::memcpy(bytes.data() + 2, s.data(), s.size());
        return Column(qel_sql_varchar, 0, bytes.data(), bytes.size(), declared);
    }
    template <typename T>
    static Column number(int16_t sqltype, int16_t scale, T value) {
        // T must have the width that sqltype promises, since its size becomes both the block and
        // sqllen.
        return Column(sqltype, scale, &value, sizeof value, sizeof value);
    }
};

// Fills the place with 0xEE so that a byte the move did not write can be told from a blank or a
// zero. The descriptor points into storage, which must outlive it, and a later call with the same
// vector can invalidate earlier descriptors.
ValueDescriptor target_of(uint8_t dtype, uint16_t length, int8_t scale, std::vector<uint8_t>& storage) {
    storage.assign(length, 0xEE);
    ValueDescriptor target;
    target.dtype = dtype;
    target.length = length;
    target.scale = scale;
    target.address = storage.data();
    return target;
}

// The primary code the move threw (0 when it moved).
QEL_STATUS move_error(const Column& column, const ValueDescriptor& target) {
    // Cleared first, so that a code left by an earlier failure cannot be mistaken for one from
    // this move.
    std::memset(ERRS_status_vector(), 0, sizeof(QEL_STATUS) * QEL_STATUS_LENGTH);
    try {
        EXS_move_column(column.variable, target);
    } catch (const status_exception&) {
        return ERRS_status_vector()[1];
    }
    return 0;
}

TEST(ExecuteStatementMove, TextIsCopiedUpToTheShorterAndPaddedOrCounted) {
    std::vector<uint8_t> place;
    // A 3-character column into CHAR(10): 3 bytes read, 7 blanks.
    ValueDescriptor target = target_of(DT_CHAR, 10, 0, place);
    ASSERT_TRUE(EXS_move_column(Column::text("abc").variable, target));
    EXPECT_EQ(std::string(place.begin(), place.end()), "abc       ");
    // A longer column is cut at the target.
    ASSERT_TRUE(EXS_move_column(Column::text("abcdefghijkl").variable, target));
    EXPECT_EQ(std::string(place.begin(), place.end()), "abcdefghij");
    // OCTETS pads with zero bytes.
    target.sub_type = CS_OCTETS;
    // The place still holds "abcdefghij" from the move before, so the zeros checked next must have
    // been written by this one.
    ASSERT_TRUE(EXS_move_column(Column::text("ab").variable, target));
    EXPECT_EQ(place[2], 0);
    EXPECT_EQ(place[9], 0);

    // VARCHAR(4) target (6 bytes with its count): the count is what was copied.
    ValueDescriptor varying = target_of(DT_VARCHAR, 6, 0, place);
    ASSERT_TRUE(EXS_move_column(Column::varying("xy", 2).variable, varying));
    uint16_t count = 0;
    std::memcpy(&count, place.data(), 2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string(place.begin() + 2, place.begin() + 4), "xy");
    // Seven characters meet room for four: the text is cut to "abcd" and the count must say 4, not
    // the source's 7.
    ASSERT_TRUE(EXS_move_column(Column::varying("abcdefg", 7).variable, varying));
    std::memcpy(&count, place.data(), 2);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(std::string(place.begin() + 2, place.end()), "abcd");
    // A count larger than the column's declared length reads no further.
    Column lying = Column::varying("ab", 2);
    // The column's block is 4 bytes: the count and 2 characters. A move that trusted the count of
    // 500 would read far beyond it, so the declared length has to cap it.
    const uint16_t forged = 500;
    std::memcpy(lying.data.get(), &forged, 2);
    ASSERT_TRUE(EXS_move_column(lying.variable, varying));
    std::memcpy(&count, place.data(), 2);
    EXPECT_EQ(count, 2);
}

TEST(ExecuteStatementMove, ExactNumbersAreRescaledInIntegers) {
    struct Case {
        const char* what;
        Column column;
        uint8_t dtype;
        int8_t target_scale;
        int64_t expected;  // 0 with code
        QEL_STATUS code;
    };
    // The first integer that a double cannot represent: a conversion through floating point would
    // lose its last unit, and the two bigint rows would show it.
    const int64_t above_2_53 = (int64_t{1} << 53) + 1;
    // A scale of -n means n decimal digits, and the move multiplies or divides by ten for each
    // step between the scales. 1239 at -2 is 12.39 and becomes 123 at -1, that is 12.3. In the
    // overflow rows the product no longer fits: 4000 times 10 exceeds 32767, and 300000000 times
    // 10 exceeds 2147483647.
    Case cases[] = {
        {"bigint above 2^53 times 100", Column::number<int64_t>(qel_sql_bigint, 0, above_2_53), DT_BIGINT, -2,
         above_2_53 * 100, 0},
        {"bigint above 2^53 divided by 10", Column::number<int64_t>(qel_sql_bigint, -1, above_2_53 * 10 + 7), DT_BIGINT,
         -0, above_2_53 * 1, 0},
        {"scale -2 into scale -1 truncates", Column::number<int32_t>(qel_sql_integer, -2, 1239), DT_INTEGER, -1, 123,
         0},
        {"negative truncates towards zero", Column::number<int32_t>(qel_sql_integer, -2, -1239), DT_INTEGER, -1, -123,
         0},
        {"same scale", Column::number<int16_t>(qel_sql_smallint, -1, -77), DT_SMALLINT, -1, -77, 0},
        {"smallint overflow", Column::number<int16_t>(qel_sql_smallint, 0, 4000), DT_SMALLINT, -1, 0, qel_arith_except},
        {"integer overflow", Column::number<int32_t>(qel_sql_integer, 0, 300000000), DT_INTEGER, -1, 0,
         qel_arith_except},
        {"bigint overflow", Column::number<int64_t>(qel_sql_bigint, 0, INT64_MAX / 5), DT_BIGINT, -1, 0,
         qel_arith_except},
        {"integer into smallint: no conversion", Column::number<int32_t>(qel_sql_integer, 0, 1), DT_SMALLINT, 0, 0,
         qel_convert_error},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> place;
        // The target has the natural width of its type, which the code below also uses to choose
        // how to read the result back.
        const uint16_t length = c.dtype == DT_SMALLINT ? 2 : c.dtype == DT_INTEGER ? 4 : 8;
        const ValueDescriptor target = target_of(c.dtype, length, c.target_scale, place);
        EXPECT_EQ(move_error(c.column, target), c.code) << c.what;
        // A refused move has no value to compare, so the expected number in such a row is only a
        // filler.
        if (c.code)
            continue;
        int64_t got = 0;
        if (length == 2) {
            int16_t v;
            std::memcpy(&v, place.data(), 2);
            got = v;
        } else if (length == 4) {
            int32_t v;
            std::memcpy(&v, place.data(), 4);
            got = v;
        } else {
            std::memcpy(&got, place.data(), 8);
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(ExecuteStatementMove, NullsMismatchesAndTargetsWithoutAnSqlType) {
    std::vector<uint8_t> place;
    const ValueDescriptor target = target_of(DT_INTEGER, 4, 0, place);
    // The added 1 marks the column as nullable, so its indicator counts. The same column is moved
    // twice, and only the indicator changes between the calls.
    Column column = Column::number<int32_t>(qel_sql_integer + 1, 0, 5);
    column.indicator = -1;
    EXPECT_FALSE(EXS_move_column(column.variable, target)) << "a null column moves nothing";
    // The filler is still there, so a null is reported by the result false alone and the target
    // keeps its old bytes.
    EXPECT_EQ(place[0], 0xEE);
    column.indicator = 0;
    EXPECT_TRUE(EXS_move_column(column.variable, target));
    EXPECT_EQ(place[0], 5);

    // Both refusals carry the same code, so the text in slot 3 is what tells a mismatch of types
    // from a target type that no column can be moved into.
    EXPECT_EQ(move_error(Column::text("abc"), target), qel_convert_error);
    EXPECT_STREQ(reinterpret_cast<const char*>(ERRS_status_vector()[3]),
                 "Local variable and returned column type does not match in EXECUTE STATEMENT");
    const ValueDescriptor cstring = target_of(DT_CSTRING, 4, 0, place);
    EXPECT_EQ(move_error(Column::text("abc"), cstring), qel_convert_error);
    EXPECT_STREQ(reinterpret_cast<const char*>(ERRS_status_vector()[3]),
                 "Illegal type of local variable in EXECUTE STATEMENT INTO ...");
}

// ---- the cursor over a scripted API ----

// What the scripted API answers: the columns of every statement and its
// rows (raw column bytes, nullopt for a null), or an error at one call.
struct ScriptColumn {
    int16_t sqltype;
    int16_t scale;
    int16_t sqllen;
};
using ScriptRow = std::vector<std::optional<std::vector<uint8_t>>>;

// The upper members are set by a test before it runs a request. The lower ones record what the API
// was asked to do and count the handles that are still open, which lets a test find one that was
// not given back.
struct Script {
    std::vector<ScriptColumn> columns;
    std::vector<ScriptRow> rows;
    QEL_STATUS prepare_error = 0;
    // Nesting: prepare runs the request again this many levels deep.
    int nest_target = 0;
    // Counts how many nested runs have begun. prepare() raises it before calling nested, so it is
    // also the index of the request to run next.
    int depth = 0;
    std::function<QEL_STATUS()> nested;

    std::vector<std::string> texts;
    size_t next_row = 0;
    int databases_found = 0;
    int transactions_open = 0;
    int transactions_made = 0;
    int statements_open = 0;
    uint32_t last_engine_transaction_seen = 0;
};
// Global because the API is a table of plain function pointers, with no argument through which a
// test could pass its own state.
Script g_script;

// A missing attachment is answered with an error in the status vector and handle 0. Otherwise the
// handle is the fixed 7, which the later calls expect to get back.
uint32_t find_database(QEL_STATUS* status, AttachmentRecord* attachment) {
    if (!attachment) {
        status[0] = 1;
        status[1] = qel_bad_db_handle;
        status[2] = 0;
        return 0;
    }
    ++g_script.databases_found;
    return 7;
}
uint32_t open_transaction(QEL_STATUS*, uint32_t database, TransactionRecord*) {
    EXPECT_EQ(database, 7u);
    ++g_script.transactions_open;
    ++g_script.transactions_made;
    // Numbers each handle by how many were made, so the first is 101 and the next 102. A test can
    // thus tell which transaction a statement ran in.
    return 100 + static_cast<uint32_t>(g_script.transactions_made);
}
void close_transaction(uint32_t) { --g_script.transactions_open; }
QEL_LONG allocate(QEL_STATUS*, qel_db_handle* database, qel_stmt_handle* statement) {
    EXPECT_EQ(*database, 7u);
    // The caller must pass a zeroed statement handle, and the dropping call below sets it back to
    // zero.
    EXPECT_EQ(*statement, 0u);
    ++g_script.statements_open;
    *statement = 55;
    return 0;
}
// Reports the true number of columns in sqld but fills no more entries than the area has. With two
// columns and sqln 1, sqld is 2 and one entry is filled, from which the caller can tell that it
// needs a larger area.
void describe_into(XSQLDA* area) {
    area->sqld = static_cast<int16_t>(g_script.columns.size());
    for (size_t i = 0; i < g_script.columns.size() && static_cast<int>(i) < area->sqln; ++i) {
        area->sqlvar[i].sqltype = g_script.columns[i].sqltype;
        area->sqlvar[i].sqlscale = g_script.columns[i].scale;
        area->sqlvar[i].sqllen = g_script.columns[i].sqllen;
    }
}
QEL_LONG prepare(QEL_STATUS* status, qel_tr_handle*, qel_stmt_handle*, uint16_t length, const char* text, uint16_t,
                 void* area) {
    // Recorded before anything can fail, so texts counts every prepare that was reached, the
    // failing ones included. The text is taken by its length and need not end in a zero.
    g_script.texts.emplace_back(text, length);
    if (g_script.prepare_error) {
        status[0] = 1;
        status[1] = g_script.prepare_error;
        status[2] = STATUS_ARG_STRING;
        // The status vector holds only a pointer to the text, so the string must outlive this
        // call. Being shared, it is overwritten by the next failure, and whoever wants to keep the
        // text has to copy it.
        static std::string transient;
        transient = "scripted failure";
        status[3] = STATUS_word(transient.c_str());
        status[4] = 0;
        return g_script.prepare_error;
    }
    if (g_script.depth < g_script.nest_target && g_script.nested) {
        // Raised before the nested run, because that run comes back into prepare() and must find
        // the next level's number there.
        ++g_script.depth;
        if (const QEL_STATUS code = g_script.nested()) {
            // The nested run left its error in the engine's own vector. It is copied to the
            // caller's status so that the failure passes outwards through every level with its
            // code and arguments.
            std::memcpy(status, ERRS_status_vector(), sizeof(QEL_STATUS) * QEL_STATUS_LENGTH);
            return code;
        }
    }
    describe_into(static_cast<XSQLDA*>(area));
    return 0;
}
QEL_LONG describe(QEL_STATUS*, qel_stmt_handle*, uint16_t, void* area) {
    describe_into(static_cast<XSQLDA*>(area));
    return 0;
}
QEL_LONG execute(QEL_STATUS*, qel_tr_handle* transaction, qel_stmt_handle*, uint16_t, void*) {
    g_script.last_engine_transaction_seen = *transaction;
    // Rewinds the rows, so a test can run the same request several times against one script.
    g_script.next_row = 0;
    return 0;
}
QEL_LONG fetch(QEL_STATUS*, qel_stmt_handle*, uint16_t, void* out) {
    // 100 is the answer for the end of the rows, as opposed to 0 for a row and an error code for a
    // failure.
    if (g_script.next_row >= g_script.rows.size())
        return 100;
    auto* area = static_cast<XSQLDA*>(out);
    const ScriptRow& row = g_script.rows[g_script.next_row++];
    for (size_t i = 0; i < row.size(); ++i) {
        ExtendedSqlVariable& v = area->sqlvar[i];
        // For a null only the indicator is written and the data area keeps what it had, so the
        // executor must look at the indicator first. Otherwise the row's bytes are copied at their
        // own length, which must fit the column's sqllen.
        const int16_t indicator = row[i] ? 0 : -1;
        std::memcpy(v.sqlind, &indicator, 2);
        if (row[i])
            std::memcpy(v.sqldata, row[i]->data(), row[i]->size());
    }
    return 0;
}
QEL_LONG free_statement(QEL_STATUS*, qel_stmt_handle* statement, uint16_t option) {
    // The statement has to be dropped entirely: merely closing its cursor would leave the handle
    // allocated.
    EXPECT_EQ(option, QEL_DSQL_DROP);
    --g_script.statements_open;
    *statement = 0;
    return 0;
}

// Filled by position, so the functions must stand in the order of the members of ExeStatementApi.
const ExeStatementApi kScriptedApi{&find_database, &open_transaction, &close_transaction, &allocate,
                                   &prepare,       &describe,         &execute,           &fetch,
                                   &free_statement};

std::vector<uint8_t> int32_bytes(int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

class ExecuteStatementInto : public t::RecordChangesTest {
protected:
    // Starts each test with an empty script, because the global one would otherwise carry rows and
    // counts over from the test before.
    ExecuteStatementInto() {
        g_script = Script{};
        EXE_install_statement_api(&kScriptedApi);
    }
    // Takes the scripted functions out again, so that no later test in the same process calls into
    // them.
    ~ExecuteStatementInto() override { EXE_install_statement_api(nullptr); }

    // EXECUTE STATEMENT text INTO message 1's INTEGER and CHAR(10) fields
    // (with their flags), then sends message 1.  With loop, the statement
    // runs per row, sending message 1 each time with field 4 set to 1;
    // after the rows message 1 goes once more with field 4 at 0.
    KEX_REQ* compile_into(const std::string& text, int targets, bool loop) {
        // Message 1 has five fields: the number and its flag at 0 and 1, the CHAR(10) and its flag
        // at 2 and 3, and at 4 the marker that says whether more rows follow.
        Blr b{blr_version5, blr_begin, blr_message, 1,  5, 0,         blr_long, 0,        blr_short, 0,
              blr_text2,    CS_ASCII,  0,           10, 0, blr_short, 0,        blr_long, 0};
        b = b + Blr{blr_execute_text_into, static_cast<uint8_t>(targets), 0} + t::blr_text(text);
        // The byte after the text chooses the form: 0 is followed by the statement to run for each
        // row, 1 means a singleton without a body. Either way the targets come after it.
        if (loop)
            b = b + Blr{0, blr_begin} + t::blr_assign(t::blr_int(1), t::blr_param(1, 4)) +
                Blr{blr_send, 1, blr_begin, blr_end, blr_end};
        else
            b = b + Blr{1};
        for (int i = 0; i < targets; ++i) {
            // Targets 0 and 1 map to fields 0 and 2, each with its flag right behind. A third
            // target goes to field 4 and borrows flag 3, which serves only the test with too many
            // targets, where no row is ever assigned.
            const auto field = static_cast<uint8_t>(i < 2 ? 2 * i : 4);
            b = b + t::blr_param2(1, field, static_cast<uint8_t>(i < 2 ? field + 1 : 3));
        }
        // Runs after the cursor is finished, in both forms. The 0 in field 4 is what ends the
        // receive loop in run().
        b = b + t::blr_assign(t::blr_int(0), t::blr_param(1, 4)) + Blr{blr_send, 1, blr_begin, blr_end};
        return world.compile(b + Blr{blr_end, blr_eoc});
    }

    // An empty optional stands for a null, so a test can tell it from a zero or a blank text.
    struct Out {
        std::optional<int32_t> number;
        std::optional<std::string> text;
        int32_t more;
    };
    Out read(KEX_REQ* request, std::vector<uint8_t>& message) {
        const RecordFormat* format = t::ChangesWorld::format_of(request, 1);
        Out out{};
        int16_t flag = 0;
        std::memcpy(&flag, t::ChangesWorld::at(message, format, 1), 2);
        // A negative flag means null, and the value beside it is then not read.
        if (flag >= 0) {
            int32_t v;
            std::memcpy(&v, t::ChangesWorld::at(message, format, 0), 4);
            out.number = v;
        }
        std::memcpy(&flag, t::ChangesWorld::at(message, format, 3), 2);
        // CHAR(10) has no count, so all ten bytes are taken and a shorter text comes back with its
        // blanks.
        if (flag >= 0)
            out.text = std::string(reinterpret_cast<const char*>(t::ChangesWorld::at(message, format, 2)), 10);
        std::memcpy(&out.more, t::ChangesWorld::at(message, format, 4), 4);
        return out;
    }

    // Runs the request and receives message 1 until more is 0 -> the
    // rows, or the error code in code.
    std::vector<Out> run(KEX_REQ* request, TransactionRecord* transaction, QEL_STATUS* code) {
        // Rows received before an error stay in the list, so a test should check the code before
        // it trusts their number. A singleton delivers one message and a loop over n rows delivers
        // n + 1.
        std::vector<Out> rows;
        const RecordFormat* format = t::ChangesWorld::format_of(request, 1);
        *code = world.error_of([&] {
            EXE_start(context(), request, transaction);
            for (;;) {
                // A fresh buffer for every receive, sized by the compiled format, so nothing from
                // the previous row can pass for a new value.
                std::vector<uint8_t> message(format->length);
                EXE_receive(context(), request, 1, format->length, message.data());
                rows.push_back(read(request, message));
                if (!rows.back().more)
                    break;
            }
        });
        return rows;
    }

    void expect_nothing_left_open() {
        EXPECT_EQ(g_script.transactions_open, 0) << "the transaction handle is freed at close";
        EXPECT_EQ(g_script.statements_open, 0) << "the statement is dropped";
    }
};

TEST_F(ExecuteStatementInto, OneRowIsAssignedAndTheHandlesAreGivenBack) {
    // The added 1 makes both columns nullable, which the second run below needs for its null.
    g_script.columns = {{qel_sql_integer + 1, 0, 4}, {qel_sql_char + 1, 0, 3}};
    g_script.rows = {{int32_bytes(42), text_bytes("abc")}};
    TransactionRecord* transaction = world.start();
    KEX_REQ* request = compile_into("select a, b from t", 2, false);
    QEL_STATUS code = 0;
    std::vector<Out> rows = run(request, transaction, &code);
    ASSERT_EQ(code, 0) << status()[1];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].number, 42);
    EXPECT_EQ(rows[0].text, "abc       ") << "a 3-character column into CHAR(10) is padded";
    EXPECT_EQ(g_script.texts, std::vector<std::string>{"select a, b from t"});
    EXPECT_EQ(g_script.transactions_made, 1);
    EXPECT_EQ(g_script.last_engine_transaction_seen, 101u) << "the statement runs in the made handle";
    expect_nothing_left_open();
    // The transaction counts the statements running inside it. The count must be back at zero
    // after every run, or later statements would reach the nesting limit too early.
    EXPECT_EQ(transaction->statement_nesting, 0);

    // A null column makes the target null; no row leaves the targets alone.
    g_script.rows = {{std::nullopt, text_bytes("xyz")}};
    rows = run(request, transaction, &code);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(rows[0].number, std::nullopt);
    EXPECT_EQ(rows[0].text, "xyz       ");
    // With no rows at all the singleton still ends without an error, and its handles must be given
    // back just as after a row.
    g_script.rows.clear();
    rows = run(request, transaction, &code);
    ASSERT_EQ(code, 0);
    expect_nothing_left_open();
    world.commit(transaction);
}

TEST_F(ExecuteStatementInto, ALoopRunsOncePerRow) {
    g_script.columns = {{qel_sql_integer, 0, 4}, {qel_sql_char, 0, 10}};
    // Row i carries ten times i and ten copies of one letter, so the third row is 30 and
    // "dddddddddd". A row that was skipped or delivered twice would show.
    for (int i = 1; i <= 3; ++i)
        g_script.rows.push_back({int32_bytes(i * 10), text_bytes(std::string(10, static_cast<char>('a' + i)))});
    TransactionRecord* transaction = world.start();
    QEL_STATUS code = 0;
    const std::vector<Out> rows = run(compile_into("select a, b from t", 2, true), transaction, &code);
    ASSERT_EQ(code, 0) << status()[1];
    ASSERT_EQ(rows.size(), 4u) << "three rows, then the end";
    EXPECT_EQ(rows[0].number, 10);
    EXPECT_EQ(rows[2].number, 30);
    EXPECT_EQ(rows[2].text, "dddddddddd");
    EXPECT_EQ(rows[3].more, 0);
    expect_nothing_left_open();

    // A request unwound while it waits inside the loop closes the cursor.
    KEX_REQ* request = compile_into("select a, b from t", 2, true);
    const RecordFormat* format = t::ChangesWorld::format_of(request, 1);
    std::vector<uint8_t> message(format->length);
    ASSERT_EQ(world.error_of([&] {
        EXE_start(context(), request, transaction);
        EXE_receive(context(), request, 1, format->length, message.data());
    }),
              0);
    EXPECT_EQ(g_script.statements_open, 1);
    // The normal end of the cursor is never reached here, so unwinding alone has to drop the
    // statement and free the transaction handle.
    EXE_unwind(context(), request);
    expect_nothing_left_open();
    world.commit(transaction);
}

TEST_F(ExecuteStatementInto, RefusalsLeaveNothingOpen) {
    struct Case {
        const char* what;
        std::vector<ScriptColumn> columns;
        std::vector<ScriptRow> rows;
        int targets;
        QEL_STATUS prepare_error;
        QEL_STATUS code;
    };
    const std::vector<ScriptColumn> two = {{qel_sql_integer, 0, 4}, {qel_sql_char, 0, 10}};
    // The API's own error must stay last: the check after the loop reads the text which that case
    // left in the status vector. The second row of the singleton is what causes its error, since
    // one row alone would be accepted.
    const Case cases[] = {
        {"two columns into three targets", two, {}, 3, 0, qel_wronumarg},
        {"two columns into one target", two, {}, 1, 0, qel_wronumarg},
        {"no columns", {}, {}, 2, 0, qel_wish_list},
        {"a second row of a singleton",
         two,
         {{int32_bytes(1), text_bytes("aaaaaaaaaa")}, {int32_bytes(2), text_bytes("bbbbbbbbbb")}},
         2,
         0,
         qel_sing_select_err},
        {"the API's own error", two, {}, 2, qel_bad_stmt_handle, qel_bad_stmt_handle},
    };
    TransactionRecord* transaction = world.start();
    for (const Case& c : cases) {
        // Resets the counters too, so a handle left open by one case is not blamed on the next.
        g_script = Script{};
        g_script.columns = c.columns;
        g_script.rows = c.rows;
        g_script.prepare_error = c.prepare_error;
        QEL_STATUS code = 0;
        run(compile_into("select a, b from t", c.targets, false), transaction, &code);
        EXPECT_EQ(code, c.code) << c.what;
        expect_nothing_left_open();
        EXPECT_EQ(transaction->statement_nesting, 0) << c.what;
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(status()[3]), "scripted failure") << "the API's text is kept";

    // Takes the API away in the middle of the test. The request still compiles, and the refusal
    // comes only when it runs.
    EXE_install_statement_api(nullptr);
    QEL_STATUS code = 0;
    run(compile_into("select a, b from t", 2, false), transaction, &code);
    EXPECT_EQ(code, qel_wish_list) << "without the SQL layer";
    world.commit(transaction);
}

TEST_F(ExecuteStatementInto, FiftyLevelsNestAndTheFiftyFirstIsRefused) {
    TransactionRecord* transaction = world.start();
    std::vector<KEX_REQ*> levels;
    // Every level needs a request of its own, because the outer ones are all still active while
    // the innermost runs.
    for (int i = 0; i < 51; ++i)
        levels.push_back(compile_into("nested", 2, false));
    // The outermost request is a level itself, so 49 nested runs make 50 levels and 50 make 51.
    for (const int target : {49, 50}) {
        g_script = Script{};
        g_script.columns = {{qel_sql_integer, 0, 4}, {qel_sql_char, 0, 10}};
        g_script.nest_target = target;
        // Each level's prepare runs the next level's request in the same
        // transaction, as a procedure's EXECUTE STATEMENT would.
        g_script.nested = [&] {
            // prepare() has already raised depth, so the first nested call finds 1 and runs
            // levels[1], the one after levels[0].
            KEX_REQ* inner = levels[static_cast<size_t>(g_script.depth)];
            // The inner run changes the context's current request and pool. Both are put back
            // before returning, also when it failed, because the outer request goes on with the
            // same context.
            EngineRequestHead* saved_request = context()->request;
            BlockPool* saved_pool = context()->default_pool;
            QEL_STATUS code = 0;
            run(inner, transaction, &code);
            context()->request = saved_request;
            context()->default_pool = saved_pool;
            return code;
        };
        QEL_STATUS code = 0;
        run(levels[0], transaction, &code);
        if (target == 49) {
            EXPECT_EQ(code, 0) << "50 levels in all";
        } else {
            EXPECT_EQ(code, qel_req_max_clones_exceeded) << "the 51st level";
        }
        // With target 49 all 50 levels reach prepare, giving 50 texts. With target 50 the 51st is
        // refused before it gets there, so the count is 51 - 1 = 50 again.
        EXPECT_EQ(g_script.texts.size(), static_cast<size_t>(target + 1) - (target == 50 ? 1 : 0));
        // In the refused case the error passes through all the open levels, and each must undo its
        // own count and close its own handles.
        EXPECT_EQ(transaction->statement_nesting, 0) << "every level counted down on the way out";
        expect_nothing_left_open();
    }
    world.commit(transaction);
}

}  // namespace
