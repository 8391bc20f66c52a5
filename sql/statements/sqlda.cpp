// sqlda.cpp: descriptor areas to message BLR and messages and back, and
// descriptor areas filled from describe replies.
#include "sql/statements/sqlda.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/data/values/data_types.h"
#include "qvapi.h"
#include "qvapi_sqlda.h"
#include "sql/statements/message_blr.h"

namespace Kolvane {

namespace {

constexpr int32_t kSqldaSqlCode = -804;
constexpr size_t kBlrFrameLength = 8;  // version, begin, message, number, u16 count, end, eoc
// The BLR length, the message length and both buffer capacities are kept as 16-bit numbers, so
// describe_message refuses a larger size before it is cast down and loses its high bits.
constexpr size_t kMessageLimit = UINT16_MAX;
// One character less than the entry's name field, so a name cut to this length still ends in a
// NUL.
constexpr size_t kNameLimit = QEL_SQLDA_NAME_LENGTH - 1;

// How a failure of the two routines is reported.
class AreaError {
public:
    explicit AreaError(QEL_STATUS code) : code_(code) {}
    QEL_STATUS code() const { return code_; }

private:
    QEL_STATUS code_;
};

QEL_STATUS fail(QEL_STATUS* status, QEL_STATUS code) {
    // Only the last code varies. The vector has nine elements, so status needs room for nine; the
    // specific reason lands in status[7], while the value returned is status[1], the general
    // qel_dsql_error.
    const QEL_STATUS vector[] = {STATUS_ARG_CODE,   qel_dsql_error, STATUS_ARG_CODE, qel_sqlerr,
                                 STATUS_ARG_NUMBER, kSqldaSqlCode,  STATUS_ARG_CODE, code,
                                 STATUS_ARG_END};
    std::memcpy(status, vector, sizeof vector);
    return status[1];
}

QEL_STATUS succeed_with(QEL_STATUS* status) {
    status[0] = STATUS_ARG_CODE;
    status[1] = 0;
    status[2] = STATUS_ARG_END;
    return 0;
}

// What a descriptor-area type means in a message.
struct SqlTypeEntry {
    // Held with bit 0 clear, because type_entry strips that bit, the nullable mark, before it
    // compares.
    int16_t code;
    uint8_t blr;
    // Kept apart from the BLR byte because blobs, arrays and quads share blr_quad but differ in
    // how their scale is written and in how variable_type's counterpart codes name them.
    uint8_t dtype;
    bool counted;  // text: the BLR carries a u16 length
    bool scaled;   // the BLR carries a scale byte
};

// No entry sets both counted and scaled, and describe_message relies on it: a counted type takes 3
// BLR bytes, a scaled one 2, the others 1.
constexpr SqlTypeEntry kTypes[] = {
    {qel_sql_varchar, blr_varying, DT_VARCHAR, true, false},
    {qel_sql_char, blr_text, DT_CHAR, true, false},
    {qel_sql_double, blr_double, DT_DOUBLE, false, false},
    {qel_sql_float, blr_float, DT_FLOAT, false, false},
    {qel_sql_integer, blr_long, DT_INTEGER, false, true},
    {qel_sql_smallint, blr_short, DT_SMALLINT, false, true},
    {qel_sql_timestamp, blr_timestamp, DT_TIMESTAMP, false, false},
    {qel_sql_blob, blr_quad, DT_BLOB, false, true},
    {qel_sql_d_float, blr_d_float, DT_D_FLOAT, false, false},
    {qel_sql_array, blr_quad, DT_ARRAY, false, true},
    {qel_sql_quad, blr_quad, DT_QUAD, false, true},
    {qel_sql_time, blr_sql_time, DT_TIME, false, false},
    {qel_sql_date, blr_sql_date, DT_DATE, false, false},
    {qel_sql_bigint, blr_int64, DT_BIGINT, false, true},
};

const SqlTypeEntry* type_entry(int16_t sqltype) {
    // A nullable variable carries its type's code plus one, so clearing bit 0 lets one table row
    // serve both forms.
    const int16_t code = static_cast<int16_t>(sqltype & ~1);
    for (const SqlTypeEntry& entry : kTypes)
        if (entry.code == code)
            return &entry;
    // An unknown code gives null, which checked turns into a value error; folds_scale does its own
    // comparison and never gets here.
    return nullptr;
}

bool nullable(const ExtendedSqlVariable& variable) { return (variable.sqltype & 1) != 0; }

// The old area folds the scale of the integer types into the length's high
// byte.
bool folds_scale(int16_t sqltype) {
    const int16_t code = static_cast<int16_t>(sqltype & ~1);
    return code == qel_sql_integer || code == qel_sql_smallint || code == qel_sql_quad || code == qel_sql_bigint;
}

// D_FLOAT travels as a DOUBLE.
int layout_dtype(const SqlTypeEntry* type) { return type->dtype == DT_D_FLOAT ? int{DT_DOUBLE} : int{type->dtype}; }

// One variable checked against its type: what it takes in a message.
struct CheckedVariable {
    const SqlTypeEntry* type;
    size_t length;  // in the message: VARCHAR with its count
};

CheckedVariable checked(const ExtendedSqlVariable& variable) {
    const SqlTypeEntry* type = type_entry(variable.sqltype);
    if (!type || variable.sqllen < 0)
        throw AreaError(qel_dsql_sqlda_value_err);
    // Zero means the type has no fixed length, as for text, and sqllen is taken as given. For
    // other types sqllen must match exactly, because the copies to and from the message use it as
    // the byte count.
    const uint16_t fixed = CONV_fixed_length_of_type(layout_dtype(type));
    if (fixed && variable.sqllen != fixed)
        throw AreaError(qel_dsql_sqlda_value_err);
    // sqllen of a VARCHAR leaves out its two-byte count, so a sqllen of 10 takes 12 bytes in the
    // message.
    const size_t length = static_cast<size_t>(variable.sqllen) + (type->dtype == DT_VARCHAR ? sizeof(uint16_t) : 0);
    return {type, length};
}

// The variables of an area: the XSQLDA's own entries, or extended copies
// of an SQLDA's.
class AreaVariables {
public:
    AreaVariables(int dialect, void* area) {
        if (dialect != 0) {
            auto* extended = static_cast<XSQLDA*>(area);
            if (extended->version != QEL_SQLDA_VERSION1)
                throw AreaError(qel_dsql_sqlda_err);
            // Checked before any entry is touched: sqld says how many entries are used and sqln
            // how many the area has, so a sqld above sqln would lead past the end of the area.
            check_count(extended->sqld, extended->sqln);
            count_ = extended->sqld;
            // These are the application's live entries, while the older area below is read through
            // copies. Both keep the application's own sqldata and sqlind pointers, so data moves
            // reach its buffers either way.
            variables_ = extended->sqlvar;
            return;
        }
        auto* old = static_cast<SQLDA*>(area);
        check_count(old->sqld, old->sqln);
        count_ = old->sqld;
        // Sized once, before variables_ is pointed at the data; a later resize could move the
        // elements and leave variables_ dangling.
        copies_.resize(static_cast<size_t>(count_));
        for (int i = 0; i < count_; ++i)
            copies_[i] = extended_of((&old->sqlvar[0])[i]);
        variables_ = copies_.data();
    }

    int count() const { return count_; }
    ExtendedSqlVariable& operator[](int i) { return variables_[i]; }

private:
    static void check_count(int16_t sqld, int16_t sqln) {
        if (sqld < 0 || sqld > sqln)
            throw AreaError(qel_dsql_sqlda_err);
    }

    static ExtendedSqlVariable extended_of(const SQLVAR& old) {
        ExtendedSqlVariable variable{};
        variable.sqltype = old.sqltype;
        variable.sqldata = old.sqldata;
        variable.sqlind = old.sqlind;
        variable.sqllen = old.sqllen;
        // Example: a sqllen with the bits 0xFE04 has the high byte 0xFE, which as a signed byte is
        // scale -2, and the low byte 4, the real length of an integer.
        if (folds_scale(old.sqltype)) {
            const auto bits = static_cast<uint16_t>(old.sqllen);
            variable.sqlscale = static_cast<int8_t>(bits >> 8);
            variable.sqllen = static_cast<int16_t>(bits & 0xFF);
        }
        return variable;
    }

    int count_ = 0;
    ExtendedSqlVariable* variables_ = nullptr;
    // variables_ may point into this vector, so a copied AreaVariables would still refer to the
    // first object's elements; pass it by reference, as the functions here do.
    std::vector<ExtendedSqlVariable> copies_;
};

// Replaces the buffer by a zeroed one of size bytes when it is smaller.
void ensure_capacity(uint8_t** buffer, uint16_t* capacity, size_t size) {
    // A buffer that is large enough is kept with its old bytes and its larger capacity; only a
    // fresh one is zeroed. Callers therefore write what they need and do not count on zeros.
    if (*buffer && *capacity >= size)
        return;
    // The new block is obtained before the old one is freed, so when memory runs out the half
    // still owns its old buffer with a matching capacity. A thrown bad_alloc and a null result end
    // in the same error.
    void* fresh = nullptr;
    try {
        fresh = vtd__alloc(size);
    } catch (const std::bad_alloc&) {
        fresh = nullptr;
    }
    if (!fresh)
        throw AreaError(qel_virmemexh);
    std::memset(fresh, 0, size);
    if (*buffer)
        vtd__dealloc(*buffer);
    *buffer = static_cast<uint8_t*>(fresh);
    *capacity = static_cast<uint16_t>(size);
}

// Writes the message BLR and sizes the message of the half -> the
// message's length.
size_t describe_message(SqlDescriptorHalf& half, AreaVariables& variables, int dialect) {
    // The first loop only measures and checks, so a bad variable is refused before a buffer is
    // replaced or a BLR byte is written.
    size_t blr_size = kBlrFrameLength;
    size_t offset = 0;
    std::vector<CheckedVariable> checked_variables;
    for (int i = 0; i < variables.count(); ++i) {
        const CheckedVariable variable = checked(variables[i]);
        // The extra 2 bytes are the indicator's blr_short and its scale. One VARCHAR makes a BLR
        // of 8 + 3 + 2 = 13 bytes, one INTEGER 8 + 2 + 2 = 12.
        blr_size += (variable.type->counted ? 3 : variable.type->scaled ? 2 : 1) + 2;
        offset = SQL_place_variable(offset, layout_dtype(variable.type), variable.length).end;
        checked_variables.push_back(variable);
    }
    // This must come before ensure_capacity, which stores the size as a 16-bit capacity.
    if (blr_size > kMessageLimit || offset > kMessageLimit)
        throw AreaError(qel_dsql_sqlda_err);
    ensure_capacity(&half.blr, &half.blr_capacity, blr_size);
    uint8_t* p = half.blr;
    // Each variable gives two fields, its value and a short indicator, even when it is not
    // nullable. The largest sqld, 32767, gives 65534 fields, which still fits the two count bytes.
    const size_t fields = 2 * static_cast<size_t>(variables.count());
    *p++ = dialect < 2 ? blr_version4 : blr_version5;
    *p++ = blr_begin;
    *p++ = blr_message;
    *p++ = 0;
    *p++ = static_cast<uint8_t>(fields);
    *p++ = static_cast<uint8_t>(fields >> 8);
    for (int i = 0; i < variables.count(); ++i) {
        const SqlTypeEntry* type = checked_variables[i].type;
        *p++ = type->blr;
        // The BLR length is the plain sqllen, without the VARCHAR count that
        // CheckedVariable.length includes; the layout uses the latter.
        if (type->counted) {
            *p++ = static_cast<uint8_t>(variables[i].sqllen);
            *p++ = static_cast<uint8_t>(variables[i].sqllen >> 8);
        } else if (type->scaled) {
            // Blobs and arrays get scale 0 whatever the area holds in sqlscale.
            const bool scale_zero = type->dtype == DT_BLOB || type->dtype == DT_ARRAY;
            *p++ = static_cast<uint8_t>(scale_zero ? 0 : variables[i].sqlscale);
        }
        *p++ = blr_short;
        *p++ = 0;
    }
    *p++ = blr_end;
    *p++ = blr_eoc;
    half.blr_length = static_cast<uint16_t>(p - half.blr);
    // offset is now the end of the last variable's place, and so the length of the whole message.
    ensure_capacity(&half.message, &half.message_capacity, offset);
    return offset;
}

// One variable's place in the half's message, checked against the buffer.
SqlMessagePlace place_in(const SqlDescriptorHalf& half, size_t* offset, const CheckedVariable& variable) {
    const SqlMessagePlace place = SQL_place_variable(*offset, layout_dtype(variable.type), variable.length);
    // The area belongs to the application and may have changed since the message was sized. A
    // length raised between describing the output and copying a fetched row out would reach past
    // the buffer, and is refused here.
    if (!half.message || place.end > half.message_capacity)
        throw AreaError(qel_dsql_sqlda_value_err);
    *offset = place.end;
    return place;
}

// Calls each with every variable in order, its checked form and its place
// in the half's message (checked against the buffer before each call).
template <typename Each>
void for_each_place(const SqlDescriptorHalf& half, AreaVariables& variables, Each each) {
    // The places are worked out again from 0 with the same SQL_place_variable steps as in
    // describe_message. The two agree only while the order, types and lengths of the variables
    // stay the same.
    size_t offset = 0;
    for (int i = 0; i < variables.count(); ++i) {
        const ExtendedSqlVariable& variable = variables[i];
        const CheckedVariable checked_variable = checked(variable);
        each(variable, checked_variable, place_in(half, &offset, checked_variable));
    }
}

// Input: every variable checked, then the values and indicators copied
// into the message.
void move_into_message(SqlDescriptorHalf& half, AreaVariables& variables) {
    // This pass only checks. The copying waits for the second pass, so a bad variable late in the
    // area leaves the message untouched by this call.
    for_each_place(half, variables, [](const auto& variable, const auto& checked_variable, const auto&) {
        if (nullable(variable) && !variable.sqlind)
            throw AreaError(qel_dsql_sqlda_value_err);
        const int16_t indicator = nullable(variable) ? *variable.sqlind : 0;
        // A negative indicator means NULL, and then sqldata is not read and may be null.
        if (indicator >= 0 && !variable.sqldata)
            throw AreaError(qel_dsql_sqlda_value_err);
        // The count at the start of the data must not exceed the declared length: with a sqllen of
        // 10, a count of 11 is refused.
        if (indicator >= 0 && checked_variable.type->dtype == DT_VARCHAR &&
            CONV_load<uint16_t>(reinterpret_cast<const uint8_t*>(variable.sqldata)) > variable.sqllen)
            throw AreaError(qel_dsql_sqlda_value_err);
    });
    for_each_place(half, variables, [&](const auto& variable, const auto& checked_variable, const auto& place) {
        const int16_t indicator = nullable(variable) ? *variable.sqlind : 0;
        CONV_store<int16_t>(half.message + place.indicator, indicator);
        // The whole declared length is copied, including the part of a VARCHAR beyond its count,
        // so the application's buffer must have sqllen + 2 readable bytes. For a NULL only the
        // indicator is written.
        if (indicator >= 0)
            std::memcpy(half.message + place.value, variable.sqldata, checked_variable.length);
    });
}

// Output: every variable checked, then the message's values and
// indicators copied to the area's pointers.
void move_out_of_message(const SqlDescriptorHalf& half, AreaVariables& variables) {
    // Output needs a data pointer for every variable, unlike input, because the second pass copies
    // the value without looking at the indicator.
    for_each_place(half, variables, [](const auto& variable, const auto&, const auto&) {
        if (!variable.sqldata || (nullable(variable) && !variable.sqlind))
            throw AreaError(qel_dsql_sqlda_value_err);
    });
    for_each_place(half, variables, [&](const auto& variable, const auto& checked_variable, const auto& place) {
        std::memcpy(variable.sqldata, half.message + place.value, checked_variable.length);
        if (nullable(variable))
            *variable.sqlind = CONV_load<int16_t>(half.message + place.indicator);
    });
}

// A reader over a describe reply that never reads past its length.
class ReplyReader {
public:
    ReplyReader(const uint8_t* reply, size_t length) : position_(reply), end_(reply + length) {}

    uint8_t byte() {
        if (position_ >= end_)
            throw AreaError(qel_dsql_sqlda_err);
        return *position_++;
    }
    uint16_t word() {
        // The low byte is read in a statement of its own, because C++ does not fix the order of
        // two calls within one expression.
        const uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }
    // {u16 length, little-endian number of that length (at most 4 bytes)}.
    int32_t number() {
        const uint16_t length = word();
        if (length > 4)
            throw AreaError(qel_dsql_sqlda_err);
        // Shorter numbers are not sign-extended: the two bytes FE FF give 65534. Callers that
        // store the result as int16_t get -2 again. A length of 0 gives 0.
        uint32_t value = 0;
        for (uint16_t i = 0; i < length; ++i)
            value |= static_cast<uint32_t>(byte()) << (8 * i);
        return static_cast<int32_t>(value);
    }
    // {u16 length, the text}, cut to limit characters into name (limit + 1
    // bytes: NUL-terminated when shorter than the field) -> the length kept.
    int16_t name(char* field, size_t field_size, size_t limit) {
        const uint16_t length = word();
        if (length > static_cast<size_t>(end_ - position_))
            throw AreaError(qel_dsql_sqlda_err);
        const size_t kept = std::min<size_t>(length, limit);
        std::memset(field, 0, field_size);
        std::memcpy(field, position_, kept);
        // Moves past the full name, not just the part kept, so that the next read starts at the
        // next item.
        position_ += length;
        return static_cast<int16_t>(kept);
    }

private:
    const uint8_t* position_;
    const uint8_t* end_;
};

// The area being filled: the XSQLDA's entries in place, or one extended
// entry at a time that is then written into the SQLDA's SQLVAR.
class FilledArea {
public:
    FilledArea(int dialect, void* area) : dialect_(dialect), area_(area) {}

    // Sets sqld -> whether the entries have room for every variable.
    bool set_count(int32_t count) {
        if (count < 0 || count > INT16_MAX)
            throw AreaError(qel_dsql_sqlda_err);
        if (dialect_ != 0) {
            auto* extended = static_cast<XSQLDA*>(area_);
            if (extended->version != QEL_SQLDA_VERSION1)
                throw AreaError(qel_dsql_sqlda_err);
            // Stored before the room is compared, so a caller whose area is too small can read
            // from sqld how many entries it needs.
            extended->sqld = static_cast<int16_t>(count);
            sqln_ = extended->sqln;
        } else {
            auto* old = static_cast<SQLDA*>(area_);
            old->sqld = static_cast<int16_t>(count);
            sqln_ = old->sqln;
        }
        sqld_ = static_cast<int16_t>(count);
        return sqld_ <= sqln_;
    }

    ExtendedSqlVariable* select(int32_t index) {
        // Indexes in the reply start at 1. Checking against sqld_ is enough to stay inside the
        // area, because DSQL_fill_sqlda_from_info stops when set_count finds sqld_ above sqln_.
        if (index < 1 || index > sqld_)
            throw AreaError(qel_dsql_sqlda_err);
        index_ = index;
        if (dialect_ != 0)
            return &static_cast<XSQLDA*>(area_)->sqlvar[0] + (index - 1);
        // The scratch entry starts blank for each variable. An XSQLDA entry is handed out as it
        // is, so fields whose items are absent from the reply keep their earlier values.
        scratch_ = ExtendedSqlVariable{};
        return &scratch_;
    }

    // The describe end of the selected entry -> its index.
    int32_t finish() {
        if (index_ == 0)
            throw AreaError(qel_dsql_sqlda_err);
        if (dialect_ == 0) {
            SQLVAR& old = (&static_cast<SQLDA*>(area_)->sqlvar[0])[index_ - 1];
            old.sqltype = scratch_.sqltype;
            // The reverse of the unfolding in AreaVariables: scale -2 and length 4 give -2 * 256 +
            // 4 = -508, whose bits are 0xFE04.
            old.sqllen = folds_scale(scratch_.sqltype)
                             ? static_cast<int16_t>(scratch_.sqlscale * 256 + (scratch_.sqllen & 0xFF))
                             : scratch_.sqllen;
            // The older entry has a single name, and it takes the alias; the field, relation and
            // owner names from the reply are dropped with the scratch entry.
            const size_t kept =
                std::min<size_t>(static_cast<size_t>(scratch_.aliasname_length), QEL_SQLVAR_NAME_LENGTH);
            std::memset(old.sqlname, 0, sizeof old.sqlname);
            std::memcpy(old.sqlname, scratch_.aliasname, kept);
            old.sqlname_length = static_cast<int16_t>(kept);
        }
        const int32_t finished = index_;
        // No entry is selected any more, so another finish without a select is an error.
        index_ = 0;
        return finished;
    }

private:
    int dialect_;
    void* area_;
    int16_t sqln_ = 0;
    int16_t sqld_ = 0;
    int32_t index_ = 0;
    ExtendedSqlVariable scratch_{};
};

// The items of one variable up to its describe end -> its index.
int32_t fill_variable(ReplyReader& reader, FilledArea& area, ExtendedSqlVariable* entry) {
    // The items may come in any order. Each read moves the shared reader on, so the caller resumes
    // right after the describe end.
    for (;;) {
        const uint8_t item = reader.byte();
        switch (item) {
        case qel_sqlinfo_describe_end:
            return area.finish();
        case qel_sqlinfo_type:
            entry->sqltype = static_cast<int16_t>(reader.number());
            break;
        case qel_sqlinfo_sub_type:
            entry->sqlsubtype = static_cast<int16_t>(reader.number());
            break;
        case qel_sqlinfo_scale:
            entry->sqlscale = static_cast<int16_t>(reader.number());
            break;
        case qel_sqlinfo_length:
            entry->sqllen = static_cast<int16_t>(reader.number());
            break;
        case qel_sqlinfo_field:
            entry->sqlname_length = reader.name(entry->sqlname, sizeof entry->sqlname, kNameLimit);
            break;
        case qel_sqlinfo_relation:
            entry->relname_length = reader.name(entry->relname, sizeof entry->relname, kNameLimit);
            break;
        case qel_sqlinfo_owner:
            entry->ownname_length = reader.name(entry->ownname, sizeof entry->ownname, kNameLimit);
            break;
        case qel_sqlinfo_alias:
            entry->aliasname_length = reader.name(entry->aliasname, sizeof entry->aliasname, kNameLimit);
            break;
        case qel_sqlinfo_truncated:
            // Thrown under its own code so that DSQL_fill_sqlda_from_info can tell a cut reply
            // from a malformed one.
            throw AreaError(qel_sqlinfo_truncated);
        default:
            throw AreaError(qel_dsql_sqlda_err);
        }
    }
}

void clear_outputs(SqlDescriptorHalf& half, uint16_t* blr_length, uint16_t* message_type, uint16_t* message_length) {
    // The buffers and their capacities stay for the next use; only the length says that there is
    // no BLR.
    half.blr_length = 0;
    for (uint16_t* output : {blr_length, message_type, message_length})
        if (output)
            *output = 0;
}

}  // namespace

void DSQL_free_descriptor_state(SqlDescriptorState* state) {
    for (SqlDescriptorHalf& half : state->halves) {
        if (half.blr)
            vtd__dealloc(half.blr);
        if (half.message)
            vtd__dealloc(half.message);
        // Resetting the half also clears the pointers, so freeing the same state again does
        // nothing.
        half = SqlDescriptorHalf{};
    }
}

QEL_STATUS DSQL_move_sqlda(QEL_STATUS* status, SqlDescriptorState* state, uint16_t* blr_length, uint16_t* message_type,
                           uint16_t* message_length, int dialect, void* area, int clause) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = status ? status : local;
    if (!state || (clause != 0 && clause != 1))
        return fail(status, qel_dsql_sqlda_err);
    // The clause was checked above, since it indexes the two halves directly.
    SqlDescriptorHalf& half = state->halves[clause];
    try {
        if (!area) {
            clear_outputs(half, blr_length, message_type, message_length);
            return succeed_with(status);
        }
        AreaVariables variables(dialect, area);
        if (variables.count() == 0) {
            clear_outputs(half, blr_length, message_type, message_length);
            return succeed_with(status);
        }
        // A given message_length asks for the description. Output thus takes two calls: one with
        // it before the row is fetched, and one without it to copy the row out.
        if (message_length) {
            *message_length = static_cast<uint16_t>(describe_message(half, variables, dialect));
            if (blr_length)
                *blr_length = half.blr_length;
            if (message_type)
                *message_type = 0;
            // There is no output row to copy yet, while input goes on to fill the message just
            // sized.
            if (clause == 0)
                return succeed_with(status);
        }
        if (clause == 1)
            move_into_message(half, variables);
        else
            move_out_of_message(half, variables);
        return succeed_with(status);
    } catch (const AreaError& error) {
        return fail(status, error.code());
    }
}

QEL_STATUS DSQL_fill_sqlda_from_info(QEL_STATUS* status, int dialect, const uint8_t* reply, size_t reply_length,
                                     void* area, uint16_t* last_index) {
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    status = status ? status : local;
    uint16_t ignored = 0;
    last_index = last_index ? last_index : &ignored;
    *last_index = 0;
    if (!area)
        return succeed_with(status);
    // A null reply counts as empty, so the first read fails with the descriptor error instead of
    // following the pointer.
    ReplyReader reader(reply, reply ? reply_length : 0);
    FilledArea filled(dialect, area);
    int32_t highest = 0;
    try {
        reader.byte();  // the select or bind item
        reader.byte();  // the describe item
        if (!filled.set_count(reader.number()))
            return succeed_with(status);
        for (;;) {
            const uint8_t item = reader.byte();
            if (item == qel_sqlinfo_end)
                return succeed_with(status);
            if (item == qel_sqlinfo_truncated)
                throw AreaError(qel_sqlinfo_truncated);
            if (item != qel_sqlinfo_sequence)
                throw AreaError(qel_dsql_sqlda_err);
            // highest changes only after fill_variable returns, that is, once the describe end was
            // read. If variables 1 to 3 are complete and 4 is cut off, *last_index becomes 3.
            highest = std::max(highest, fill_variable(reader, filled, filled.select(reader.number())));
        }
    } catch (const AreaError& error) {
        if (error.code() != qel_sqlinfo_truncated)
            return fail(status, error.code());
        *last_index = static_cast<uint16_t>(highest);
        return fail(status, qel_dsql_sqlda_err);
    }
}

}  // namespace Kolvane
