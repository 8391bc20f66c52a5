// catalog.cpp: the catalogue lookups of the SQL layer: BLR requests over
// the system relations run through the public API, and the per-database
// cache of relations, procedures, character sets and collations.
#include "sql/semantic/catalog.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/status_vector.h"
#include "common/memory/scope_guard.h"
#include "engine/data/values/data_types.h"
#include "sql/base/api_calls.h"
#include "sql/base/node_make.h"
#include "sql/base/nodes.h"
#include "sql/base/sql_context.h"
#include "sql/base/sql_errors.h"
#include "sql/base/sql_pools.h"
#include "sql/base/sql_strings.h"
#include "sql/base/symbols.h"

namespace Kolvane {

namespace {

// Request handles kept in SqlDatabase::requests, one slot per request.
enum class RequestSlot : int {
    // These values index SqlDatabase::requests, and a slot keeps the first request compiled into
    // it, so two shapes may share a slot only if one database never uses both. That holds for
    // columns and arguments, which each serve two shapes: SQL_DB_OLD_STRUCTURE picks one of them
    // per database.
    relation = 0,
    columns,
    procedure,
    parameters,
    collation,
    character_set,
    domain,
    view_relations,
    function,
    arguments,
    domain_default,
    column_default,
    primary_key,
    trigger_relation,
    type_value,
    dimensions,
    per_call,  // compiled for the call and released after it
};
// per_call stands last, so its value is the count of kept slots: dimensions is 15 and per_call 16,
// so the array needs at least 16 entries. A new kept slot must be added before per_call for this
// check to cover it.
static_assert(static_cast<int>(RequestSlot::per_call) <= kSqlCatalogueRequests);

constexpr int16_t kBlockRelation = 6;
constexpr int16_t kBlockField = 7;
constexpr int16_t kBlockFunction = 17;
constexpr int16_t kBlockProcedure = 20;
constexpr int16_t kBlockIntl = 21;
// One byte more than the longest name, so a key sent as a C string has room for its terminator.
// The BLR declaration, the message layout and the row reader all take this width for a name;
// changing it in one place alone would shift the fields behind it.
constexpr uint16_t kNameField = kSqlCatalogNameLength + 1;

// Atomic because per-call requests start without the catalogue lock, so two threads may count at
// the same time.
std::atomic<uint64_t> g_requests_started{0};

// Initialised by position, so the entries must keep the order of SqlCatalogApi's members. Requests
// are compiled, started and received, and default blobs read, through this table, which lets
// CATALOG_install_api redirect those calls.
SqlCatalogApi g_api{qel_compile_request, qel_start_and_send, qel_start_request, qel_receive,
                    qel_release_request, qel_open_blob2,     qel_get_segment,   qel_close_blob};

SqlCatalogLookups g_lookups{};  // filled on first use with the catalogue's routines

// The process-wide catalogue lock; reentrant, because a view's lookup looks
// up its base relations.
std::recursive_mutex& catalog_lock() {
    // A function-local static is built on first use, and the language makes that construction
    // happen once even with several threads. Reentrancy is also needed within a single lookup:
    // catalogue_relation holds the lock while run_request takes it again for a kept request.
    static std::recursive_mutex lock;
    return lock;
}

// Holds the catalogue lock; it is taken outside the scheduler, so a thread
// waiting for it never holds the engine.
class CatalogLock {
public:
    // The SqlOutsideEngine guard ends with the constructor, after the lock has been obtained.
    // Nested guards on one thread add a level to the recursive mutex and their destructors take it
    // off again, so another thread gets in when the outermost guard ends.
    CatalogLock() {
        SqlOutsideEngine outside;
        catalog_lock().lock();
    }
    ~CatalogLock() { catalog_lock().unlock(); }
    CatalogLock(const CatalogLock&) = delete;
    CatalogLock& operator=(const CatalogLock&) = delete;
};

// Makes the pool the context's default for the guard's life.
class PoolSwitch {
public:
    // The old pool is read in the initialiser list, before the body replaces it. Records that go
    // into the database's cache outlive the statement that reads them, so the lookups place this
    // guard before allocating them.
    explicit PoolSwitch(BlockPool* pool) : context_(SQL_context()), saved_(context_->default_pool) {
        context_->default_pool = pool;
    }
    // Restores what this guard found, so guards must end in the reverse of the order they began,
    // as scopes do. An exception thrown out of a request also passes through here and leaves the
    // context's pool as it was.
    ~PoolSwitch() { context_->default_pool = saved_; }
    PoolSwitch(const PoolSwitch&) = delete;
    PoolSwitch& operator=(const PoolSwitch&) = delete;

private:
    // Must stay declared before saved_: members are initialised in declaration order, and saved_
    // is read through context_.
    SqlContext* context_;
    BlockPool* saved_;
};

// ---- BLR of the requests ----

// What a message field holds.
enum class Slot : uint8_t { name, word, quad };

// One column to read. The context is the number its relation was given in RequestShape::relations.
// A nullable column takes two message fields, the value and then its null flag, which moves all
// later fields by one. The column name is held as a bare pointer, so it must outlive the shape;
// the shapes here use string literals.
struct OutColumn {
    uint8_t context;
    const char* column;
    Slot slot;
    bool nullable;
};

// One sort key; build_blr writes the keys in vector order, so the first is the major one. Code
// that links rows into lists depends on the direction: columns are appended from an ascending
// sort, parameters prepended from a descending one.
struct SortKey {
    uint8_t context;
    const char* column;
    bool descending;
};

// Builds a BLR program by appending to a byte string. BLR is written in prefix form, an operator
// followed by its operands, so the order of the calls is the structure of the program and nothing
// can be filled in afterwards.
class Blr {
public:
    // Each value is cut to its low eight bits, so a count passed here, such as the number of
    // relations or sort keys, must fit in one byte. Larger numbers go through word.
    void bytes(std::initializer_list<int> values) {
        for (int v : values)
            bytes_.push_back(static_cast<char>(v));
    }
    // Two bytes, low byte first, whatever the machine's own byte order: 300 is 0x012C and is
    // written as 2C 01.
    void word(int value) { bytes({value & 0xFF, (value >> 8) & 0xFF}); }
    // The length goes in front as a single byte and there is no terminator, so a name can have at
    // most 255 bytes. Text literals use a two-byte length instead and are not interchangeable with
    // this form.
    void name(std::string_view text) {
        bytes_.push_back(static_cast<char>(text.size()));
        bytes_.append(text);
    }
    void field(uint8_t context, const char* column) {
        bytes({blr_field, context});
        name(column);
    }
    // The index counts message fields, not columns: in message 1 the row flag is field 0 and null
    // flags have numbers of their own.
    void parameter(int message, int index) {
        bytes({blr_parameter, message});
        word(index);
    }
    // The zero after the type is the scale, which BLR expects between a short's type and its
    // value.
    void short_literal(int value) {
        bytes({blr_literal, blr_short, 0});
        word(value);
    }
    void text_literal(std::string_view text) {
        bytes({blr_literal, blr_text});
        word(static_cast<int>(text.size()));
        bytes_.append(text);
    }
    // A key name is declared as a C string and a returned name as fixed-length text, both
    // kNameField long. dtype_of and length_of must describe the same types and sizes, since
    // lay_out computes from them the offsets at which this program's messages are filled and read.
    void slot_type(Slot slot, bool input) {
        if (slot == Slot::word)
            bytes({blr_short, 0});
        else if (slot == Slot::quad)
            bytes({blr_quad, 0});
        else {
            bytes({input ? blr_cstring : blr_text});
            word(kNameField);
        }
    }
    const std::string& text() const { return bytes_; }

private:
    std::string bytes_;
};

// The shape of one catalogue request: message 0 the key, message 1 the flag
// then each column (a nullable one followed by its null flag).
struct RequestShape {
    // Empty for a request without parameters; then message 0 is neither declared nor received, and
    // run_request starts the request without sending anything.
    std::vector<Slot> key;
    std::vector<std::pair<const char*, uint8_t>> relations;
    // Must append exactly one complete boolean expression. blr_and is a prefix operator over the
    // two expressions after it, so three conditions need two of them, as in parameters_shape. When
    // the function is empty, all rows of the relations are selected.
    std::function<void(Blr&)> boolean;  // the selection over the key (parameters of message 0)
    std::vector<SortKey> sort;
    std::vector<OutColumn> columns;
};

// Message layout: offsets as the engine lays messages out (each field at its
// type's alignment).
struct Layout {
    // One offset per slot, in slot order. Null flags have their own entries, so a column's
    // position in the shape has to go through Row::slot before it is used here.
    std::vector<uint16_t> offsets;
    uint16_t length = 0;
};

// Must name the type that Blr::slot_type declares for the same slot and direction, because the
// alignment that lay_out applies is taken from it.
uint8_t dtype_of(Slot slot, bool input) {
    if (slot == Slot::word)
        return DT_SMALLINT;
    if (slot == Slot::quad)
        return DT_QUAD;
    return input ? DT_CSTRING : DT_CHAR;
}

uint16_t length_of(Slot slot) { return slot == Slot::name ? kNameField : slot == Slot::word ? 2 : 8; }

Layout lay_out(const std::vector<Slot>& slots, bool input) {
    Layout layout;
    uint32_t offset = 0;
    for (Slot slot : slots) {
        const uint32_t align = CONV_alignment_of_type(dtype_of(slot, input));
        // Rounds up to the next multiple of the alignment. With an alignment of 4, offset 2
        // becomes (2 + 3) / 4 * 4 = 4, and offset 4 stays 4. The final length is the end of the
        // last field, with no padding behind it.
        offset = (offset + align - 1) / align * align;
        layout.offsets.push_back(static_cast<uint16_t>(offset));
        offset += length_of(slot);
    }
    layout.length = static_cast<uint16_t>(offset);
    return layout;
}

// Message 1's slots: the flag, then each column and its null flag.
std::vector<Slot> output_slots(const RequestShape& shape) {
    // relation_shape, for example, has four columns, the first and last nullable, which gives
    // seven slots: the flag, the view's quad and its null flag, the owner, the key length, and the
    // relation id and its null flag.
    std::vector<Slot> slots{Slot::word};
    for (const OutColumn& c : shape.columns) {
        slots.push_back(c.slot);
        if (c.nullable)
            slots.push_back(Slot::word);
    }
    return slots;
}

// Produces a program that declares its messages, receives the key if there is one, loops over the
// selected rows sending message 1 with flag 1 for each, and then sends message 1 once more with
// flag 0. That last message is how run_request learns that the rows have ended, so even an empty
// result sends one message.
std::string build_blr(const RequestShape& shape) {
    Blr b;
    b.bytes({blr_version4, blr_begin});
    const std::vector<Slot> out = output_slots(shape);
    if (!shape.key.empty()) {
        b.bytes({blr_message, 0});
        b.word(static_cast<int>(shape.key.size()));
        for (Slot slot : shape.key)
            b.slot_type(slot, true);
    }
    b.bytes({blr_message, 1});
    b.word(static_cast<int>(out.size()));
    for (Slot slot : out)
        b.slot_type(slot, false);
    // A receive takes the statement that follows it as its body, so the block opened next runs
    // once the key has arrived. The boolean can then refer to message 0.
    if (!shape.key.empty())
        b.bytes({blr_receive, 0});
    // This inner block holds both the row loop and the closing send, so the two run one after the
    // other within the receive. The relation count must equal the number of relation clauses
    // written below.
    b.bytes({blr_begin, blr_for, blr_rse, static_cast<int>(shape.relations.size())});
    for (const auto& [relation, context] : shape.relations) {
        b.bytes({blr_relation});
        b.name(relation);
        // The context number written here is what later field references use to say which relation
        // they mean, so it must be distinct within one shape.
        b.bytes({context});
    }
    if (shape.boolean) {
        b.bytes({blr_boolean});
        shape.boolean(b);
    }
    if (!shape.sort.empty()) {
        b.bytes({blr_sort, static_cast<int>(shape.sort.size())});
        for (const SortKey& key : shape.sort) {
            b.bytes({key.descending ? blr_descending : blr_ascending});
            b.field(key.context, key.column);
        }
    }
    // The first blr_end closes the record selection, not a block. The send that follows is the
    // loop's body, and its assignments start with field 0 = 1, meaning that this message carries a
    // row.
    b.bytes({blr_end, blr_send, 1, blr_begin, blr_assignment});
    b.short_literal(1);
    b.parameter(1, 0);
    // Starts at 1 because field 0 is the flag. For relation_shape the numbers run: view BLR 1 with
    // null flag 2, owner 3, key length 4, relation id 5 with null flag 6. This is the order
    // output_slots lays out and Row::slot recomputes.
    int index = 1;
    for (const OutColumn& c : shape.columns) {
        b.bytes({blr_assignment});
        b.field(c.context, c.column);
        if (c.nullable) {
            // blr_parameter2 names two fields, one for the value and one for the null indicator,
            // so a nullable column advances the index by two.
            b.bytes({blr_parameter2, 1});
            b.word(index);
            b.word(index + 1);
            index += 2;
        } else {
            b.parameter(1, index++);
        }
    }
    // Closes the assignments of the row message, which ends the loop's body. The send after it
    // belongs to the block and runs once, after the last row. It assigns just the flag, so the
    // column fields of that final message must not be read.
    b.bytes({blr_end, blr_send, 1, blr_assignment});
    b.short_literal(0);
    b.parameter(1, 0);
    // The two ends close the inner block and the one opened right after the version byte.
    b.bytes({blr_end, blr_end, blr_eoc});
    return b.text();
}

// Equality of a column with a key parameter, and the and of two.
void key_equals(Blr& b, uint8_t context, const char* column, int index) {
    // The index is the position of the value in message 0, so it must match both RequestShape::key
    // and the order of the KeyValue list given to run_request.
    b.bytes({blr_eql});
    b.field(context, column);
    b.parameter(0, index);
}
void columns_equal(Blr& b, uint8_t c1, const char* f1, uint8_t c2, const char* f2) {
    b.bytes({blr_eql});
    b.field(c1, f1);
    b.field(c2, f2);
}

// The rows of one relation whose key column equals the name of message 0,
// reading the columns (in the sort's order).
RequestShape by_name_shape(const char* relation, const char* key, std::vector<OutColumn> columns,
                           std::vector<SortKey> sort = {}) {
    // The single relation gets context 0, so the columns and sort keys passed in must use context
    // 0 too. The lambda keeps the key column as a pointer, and therefore needs a string that lives
    // as long as the shape.
    return {{Slot::name},
            {{relation, 0}},
            [key](Blr& b) { key_equals(b, 0, key, 0); },
            std::move(sort),
            std::move(columns)};
}

// ---- running a request ----

// One row of message 1: its columns by their position in the shape.
class Row {
public:
    // Keeps references and the bare buffer pointer, so a Row is valid only during the callback it
    // is passed to. A view returned by name points into that buffer, which the next receive
    // overwrites; callers copy what they keep.
    Row(const RequestShape& shape, const Layout& layout, const char* buffer)
        : shape_(shape), layout_(layout), buffer_(buffer) {}

    // Column i's value as a name, trailing blanks cut.
    std::string_view name(size_t i) const {
        const char* text = buffer_ + layout_.offsets[slot(i)];
        // The field is fixed-length text and need not hold a terminator, so the search for one is
        // bounded by the field's width.
        size_t length = strnlen(text, kNameField);
        return {text, CATALOG_trim_name(text, length)};
    }
    int16_t word(size_t i) const {
        int16_t value = 0;
        // Copied rather than read through a cast pointer, because the buffer is plain char storage
        // with no int16_t object in it.
        std::memcpy(&value, buffer_ + layout_.offsets[slot(i)], sizeof value);
        return value;
    }
    QEL_QUAD quad(size_t i) const {
        QEL_QUAD value{};
        std::memcpy(&value, buffer_ + layout_.offsets[slot(i)], sizeof value);
        return value;
    }
    bool is_null(size_t i) const {
        // A column declared not nullable has no flag field. Without this return, the next field,
        // which is another column's value or lies past the message, would be taken for a null
        // flag.
        if (!shape_.columns[i].nullable)
            return false;
        int16_t flag = 0;
        std::memcpy(&flag, buffer_ + layout_.offsets[slot(i) + 1], sizeof flag);
        return flag != 0;
    }

private:
    // Turns a column's position in the shape into its message field. For column 3 of
    // relation_shape it starts at 1 for the flag, adds 2 for the nullable column 0, then 1 and 1
    // for the next two, giving field 5. It must count as output_slots and build_blr do.
    size_t slot(size_t column) const {
        size_t at = 1;
        for (size_t i = 0; i < column; ++i)
            at += shape_.columns[i].nullable ? 2 : 1;
        return at;
    }
    const RequestShape& shape_;
    const Layout& layout_;
    const char* buffer_;
};

// The key values of message 0: names and words in the shape's order.
struct KeyValue {
    // Which of the two members is read depends on the slot at the same position in the shape, so a
    // word key leaves the name empty. The view is read inside run_request and must stay valid
    // until then.
    std::string_view name;
    int16_t word = 0;
};

// Throws the failure an API call left in status, as the request's own.
[[noreturn]] void raise(const QEL_STATUS* status) {
    // rethrow_status takes no argument, so the vector is first copied whole into the context's
    // status. The caller's array is usually a local that is about to go out of scope.
    std::memcpy(SQL_context()->status, status, sizeof(QEL_STATUS) * QEL_STATUS_LENGTH);
    rethrow_status();
}

// Compiles the request of the shape into request -> 0 or the failure's
// code (its vector in status).
QEL_LONG compile_into(SqlDatabase* database, qel_req_handle& request, const RequestShape& shape, QEL_STATUS* status) {
    // The program is built before leaving the engine and lives in a local string across the call.
    // Its length is passed in 16 bits, which bounds the size of a shape. The request handle is
    // written through the reference, so for a kept slot it lands directly in the database's table.
    const std::string blr = build_blr(shape);
    qel_db_handle handle = database->handle;
    SqlOutsideEngine outside;
    return g_api.compile_request(status, &handle, &request, static_cast<uint16_t>(blr.size()), blr.data());
}

// Runs the request of the slot (compiled on the database's first use) in
// the statement's transaction, calling each for every row.  A failed call
// is thrown with its own status; nothing is taken for "no row".
void run_request(SqlStatement* statement, RequestSlot slot, const RequestShape& shape, const std::vector<KeyValue>& key,
                 const std::function<void(const Row&)>& each) {
    SqlDatabase* database = statement->database;
    // A kept request is the database's one: two statements of the
    // attachment on two threads must not run it at once, or one's start
    // would cut the other's rows short.
    std::optional<CatalogLock> lock;
    // A per-call request needs no lock, since its handle is a local of this call and no other
    // thread can see it. For a kept slot the lock is held until the function returns, across all
    // receives and callbacks.
    if (slot != RequestSlot::per_call)
        lock.emplace();
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_req_handle own = 0;
    qel_req_handle& request = slot == RequestSlot::per_call ? own : database->requests[static_cast<int>(slot)];
    // For a kept slot own stays zero and nothing is released. For a per-call request this guard
    // also covers failures and exceptions from the callback. It is declared before the unwind
    // guard, and destructors run in reverse order, so an active request is unwound first and
    // released afterwards.
    auto release = make_scope_guard([&] {
        if (own)
            SQL_api_release_request_ignoring(&own);
    });
    // A handle that is already set is reused, so a kept slot pays for building and compiling its
    // BLR once per database. The shape is still needed on later runs, to lay out the messages.
    if (!request && compile_into(database, request, shape, status))
        raise(status);
    const Layout in = lay_out(shape.key, true);
    // The extra byte keeps the vector non-empty for a request without a key. The zero fill also
    // means that a key slot for which no value was given is sent as zero or as an empty string.
    std::vector<char> message(in.length + 1, 0);
    for (size_t i = 0; i < key.size() && i < shape.key.size(); ++i) {
        char* at = message.data() + in.offsets[i];
        if (shape.key[i] == Slot::word) {
            std::memcpy(at, &key[i].word, sizeof key[i].word);
        } else {
            // A string_view need not be terminated, and qel_vtov is given a C string, hence the
            // copy. Callers pass names through fits_catalogue first, so name and terminator fit in
            // the field.
            const std::string copy(key[i].name);
            qel_vtov(copy.c_str(), at, static_cast<int16_t>(kNameField));
        }
    }
    qel_tr_handle transaction = statement->transaction;
    // Counted before the call, so a start that fails is included, while compiling a request is not
    // counted.
    ++g_requests_started;
    {
        SqlOutsideEngine outside;
        // A request without a key has no blr_receive, so there is nothing to send and it is just
        // started. One with a key gets message 0 in the same call that starts it.
        const QEL_LONG code =
            shape.key.empty() ? g_api.start_request(status, &request, &transaction, 0)
                              : g_api.start_and_send(status, &request, &transaction, 0, in.length, message.data(), 0);
        if (code)
            raise(status);
    }
    // Left before its last message (a failed receive, a row that could not
    // be kept), the request is unwound so that the next lookup can start it.
    auto unwind = make_scope_guard([&] { SQL_api_unwind_request_ignoring(&request, 0); });
    // Laid out from the same shape the BLR was built from; the length must match the engine's idea
    // of message 1, as it is passed with each receive.
    const Layout out = lay_out(output_slots(shape), false);
    std::vector<char> buffer(out.length, 0);
    for (;;) {
        {
            SqlOutsideEngine outside;
            if (g_api.receive(status, &request, 1, out.length, buffer.data(), 0))
                raise(status);
        }
        // Field 0 is the row flag, at offset 0 because it is the first slot. Zero marks the
        // closing message, which has no column values.
        int16_t flag = 0;
        std::memcpy(&flag, buffer.data(), sizeof flag);
        if (!flag) {
            // Having delivered its last message, the request has run to its end and can be started
            // again as it is, so it is not unwound.
            unwind.dismiss();
            return;
        }
        // The callback runs while the request is still active, so it must not run a request of the
        // same slot. Lookups that need further requests collect their rows and go on after this
        // function has returned.
        each(Row(shape, out, buffer.data()));
    }
}

// Runs the request as run_request does, calling first for its first row
// alone; the later rows are still received, to the request's end.
// -> whether there was a row.
bool run_first_row(SqlStatement* statement, RequestSlot slot, const RequestShape& shape,
                   const std::vector<KeyValue>& key, const std::function<void(const Row&)>& first) {
    // The remaining rows are received and dropped instead of leaving the loop early, so that the
    // request reaches its closing message and takes the ordinary way out of run_request.
    bool seen = false;
    run_request(statement, slot, shape, key, [&](const Row& row) {
        if (seen)
            return;
        seen = true;
        first(row);
    });
    return seen;
}

// A longer name cannot be in the catalogue, so callers answer "not found" without running a
// request. The limit also keeps the key within kNameField, terminator included.
bool fits_catalogue(std::string_view name) { return !name.empty() && name.size() <= kSqlCatalogNameLength; }

SqlString* pooled_name(std::string_view text) { return SQLSTR_from_bytes(text.data(), text.size()); }

// ---- fields read from rows ----

// Where a row holds a field's type: the columns of its type code, sub-type,
// scale, length and segment length.
struct TypeColumns {
    // The members are column positions as Row takes them, not message field numbers, and they have
    // to be revised whenever a shape's column list is reordered.
    size_t type;
    size_t sub_type;
    size_t scale;
    size_t length;
    size_t segment_length;
};

// A zeroed field record of the row's name and id, in the context's pool.
SqlField* new_field(const Row& row, size_t name, size_t id) {
    auto* field = static_cast<SqlField*>(ALLD_allocate_zeroed(sizeof(SqlField), kBlockField));
    field->name = pooled_name(row.name(name));
    field->id = row.word(id);
    return field;
}

// Sets the field's type, length, scale and sub-type from the row, and a
// blob's segment length.
void read_field_type(const Row& row, SqlField* field, const TypeColumns& at) {
    field->scale = row.word(at.scale);
    field->sub_type = row.word(at.sub_type);
    CATALOG_set_field_type(field, row.word(at.type), static_cast<uint16_t>(row.word(at.length)));
    // Has to come after CATALOG_set_field_type, which gives the field the dtype tested here. For
    // other types the segment length is left as it was.
    if (field->dtype == DT_BLOB)
        field->segment_length = row.word(at.segment_length);
}

// Makes the field an array of its present type with the dimensions.
void make_array(SqlField* field, int16_t dimensions) {
    // The present type and length are saved before they are overwritten, so the field's type must
    // be set first. A second call would record DT_ARRAY as the element type, which is why
    // CATALOG_array_dimensions checks for it. The new length of 8 is the size of the array's id,
    // not of its elements.
    field->element_dtype = field->dtype;
    field->element_length = field->length;
    field->dtype = DT_ARRAY;
    field->length = 8;
    field->dimensions = dimensions;
}

// ---- relations ----

const RequestShape& relation_shape() {
    // read_relation uses these columns by position: 0 tells a view, 1 is the owner, 2 the key
    // length and 3 the id. The id is nullable because a null there marks a relation that is still
    // being created.
    static const RequestShape shape = by_name_shape("RDB$RELATIONS", "RDB$RELATION_NAME",
                                                    {{0, "RDB$VIEW_BLR", Slot::quad, true},
                                                     {0, "RDB$OWNER_NAME", Slot::name, false},
                                                     {0, "RDB$DBKEY_LENGTH", Slot::word, false},
                                                     {0, "RDB$RELATION_ID", Slot::word, true}});
    return shape;
}

// A relation's columns joined to their domains, by position: the columns
// request of every on-disk structure, reading the leading columns given,
// then the domain's segment length, type, sub-type, scale and length and
// the column's id.
RequestShape relation_columns_shape(std::vector<OutColumn> columns) {
    // These go behind the leading columns, so their positions depend on how many there are. With
    // the eight of columns_shape, segment length is 8, type 9, sub-type 10, scale 11, length 12
    // and id 13. With the three of old_columns_shape they run from 3 to 8. The callers'
    // TypeColumns repeat these numbers.
    columns.insert(columns.end(), {{0, "RDB$SEGMENT_LENGTH", Slot::word, false},
                                   {0, "RDB$FIELD_TYPE", Slot::word, false},
                                   {0, "RDB$FIELD_SUB_TYPE", Slot::word, false},
                                   {0, "RDB$FIELD_SCALE", Slot::word, false},
                                   {0, "RDB$FIELD_LENGTH", Slot::word, false},
                                   {1, "RDB$FIELD_ID", Slot::word, false}});
    return {
        {Slot::name},
        {{"RDB$FIELDS", 0}, {"RDB$RELATION_FIELDS", 1}},
        [](Blr& b) {
            b.bytes({blr_and});
            columns_equal(b, 0, "RDB$FIELD_NAME", 1, "RDB$FIELD_SOURCE");
            key_equals(b, 1, "RDB$RELATION_NAME", 0);
        },
        {{1, "RDB$FIELD_POSITION", false}},
        std::move(columns),
    };
}

const RequestShape& columns_shape() {
    // Context 0 is the domain and context 1 the column, so positions 2 and 3 are the domain's and
    // the column's null flag, and 4 and 5 their collations in the same order. read_columns depends
    // on that order to let the column override its domain.
    static const RequestShape shape = relation_columns_shape({
        {1, "RDB$FIELD_NAME", Slot::name, false},
        {0, "RDB$COMPUTED_BLR", Slot::quad, true},
        {0, "RDB$NULL_FLAG", Slot::word, true},
        {1, "RDB$NULL_FLAG", Slot::word, true},
        {0, "RDB$COLLATION_ID", Slot::word, true},
        {1, "RDB$COLLATION_ID", Slot::word, true},
        {0, "RDB$CHARACTER_SET_ID", Slot::word, true},
        {0, "RDB$DIMENSIONS", Slot::word, true},
    });
    return shape;
}

// Whether the statement compiles an object that may name a relation made
// earlier in its own transaction (a view, trigger, procedure, check,
// computed column).
bool defines_dependent_object(const SqlStatement* statement) {
    return statement->ddl_node && SQLNODE_stores_blr(statement->ddl_node->kind);
}

void read_columns(SqlStatement* statement, SqlRelation* relation) {
    // Points at the link to be filled next: first the relation's own list head, then the next
    // member of the field just added. Rows arrive sorted by position, so appending this way keeps
    // the columns in their declared order without walking the list.
    SqlField** tail = &relation->fields;
    run_request(statement, RequestSlot::columns, columns_shape(), {{relation->name->view()}}, [&](const Row& row) {
        SqlField* field = new_field(row, 0, 13);
        field->relation = relation;
        read_field_type(row, field, {.type = 9, .sub_type = 10, .scale = 11, .length = 12, .segment_length = 8});
        if (!row.is_null(1))
            field->flags |= SQL_FIELD_COMPUTED;
        // Follows read_field_type, because make_array turns the type set there into the element
        // type. Null and zero dimensions both mean an ordinary column.
        if (!row.is_null(7) && row.word(7) != 0)
            make_array(field, row.word(7));
        if (!row.is_null(6))
            field->charset_id = row.word(6);
        // A collation given on the column takes precedence over its domain's. When neither is set,
        // the id stays zero from the zeroed record.
        if (!row.is_null(5))
            field->collation_id = row.word(5);
        else if (!row.is_null(4))
            field->collation_id = row.word(4);
        // For either flag, null and zero both mean "not declared". One declaration is enough: a
        // domain flag of 1 with a null column flag gives a column that is not nullable.
        const bool domain_not_null = !row.is_null(2) && row.word(2) != 0;
        const bool column_not_null = !row.is_null(3) && row.word(3) != 0;
        if (!domain_not_null && !column_not_null)
            field->flags |= SQL_FIELD_NULLABLE;
        *tail = field;
        tail = &field->next;
    });
}

// The columns request of on-disk structures before 8: no character set,
// collation or null flags (every column nullable); the dimensions come
// from each column's domain.
const RequestShape& old_columns_shape() {
    static const RequestShape shape = relation_columns_shape({
        {0, "RDB$FIELD_NAME", Slot::name, false},
        {1, "RDB$FIELD_NAME", Slot::name, false},
        {0, "RDB$COMPUTED_BLR", Slot::quad, true},
    });
    return shape;
}

void read_old_columns(SqlStatement* statement, SqlRelation* relation) {
    std::vector<std::pair<SqlField*, std::string>> domains;
    SqlField** tail = &relation->fields;
    run_request(statement, RequestSlot::columns, old_columns_shape(), {{relation->name->view()}}, [&](const Row& row) {
        SqlField* field = new_field(row, 1, 8);
        field->relation = relation;
        read_field_type(row, field, {.type = 4, .sub_type = 5, .scale = 6, .length = 7, .segment_length = 3});
        if (!row.is_null(2))
            field->flags |= SQL_FIELD_COMPUTED;
        field->flags |= SQL_FIELD_NULLABLE;
        // The name is copied into a string of its own, since the row's view refers to a buffer the
        // next receive overwrites.
        domains.emplace_back(field, std::string(row.name(0)));
        *tail = field;
        tail = &field->next;
    });
    // After the columns request has ended: the dimensions are another one.
    for (const auto& [field, domain] : domains)
        CATALOG_array_dimensions(statement, domain, field);
}

// Reads the relation of the name from the catalogue: null when there is no
// row (or only a row of a relation being created, outside the statements
// that may see one).  Cached records go in the database's pool.
SqlRelation* read_relation(SqlStatement* statement, std::string_view name) {
    SqlRelation* relation = nullptr;
    run_request(statement, RequestSlot::relation, relation_shape(), {{name}}, [&](const Row& row) {
        // Takes the first row that was accepted. A row skipped as fresh leaves relation null, so a
        // later row with an id can still be used.
        if (relation)
            return;
        const bool fresh = row.is_null(3);
        if (fresh && !defines_dependent_object(statement))
            return;
        // A relation without an id is not cached, so its record belongs to the statement and goes
        // with it. The others are kept in the database's cache and must be allocated where they
        // outlive this statement.
        PoolSwitch pool(fresh ? statement->pool : statement->database->pool);
        relation = static_cast<SqlRelation*>(ALLD_allocate_zeroed(sizeof(SqlRelation), kBlockRelation));
        relation->name = pooled_name(name);
        relation->owner = pooled_name(row.name(1));
        relation->id = fresh ? 0 : row.word(3);
        // A stored key length of zero is replaced by 8; any other value is taken as it is.
        relation->dbkey_length = row.word(2) ? row.word(2) : 8;
        relation->flags = static_cast<uint16_t>((fresh ? SQL_REL_NEW : 0) | (row.is_null(0) ? 0 : SQL_REL_VIEW));
    });
    if (!relation)
        return nullptr;
    // The callback's pool guard ended with the callback, so the choice is made again here. The
    // fields must come from the same pool as their relation: a cached relation with fields in the
    // statement's pool would point at freed memory once the statement is gone.
    PoolSwitch pool((relation->flags & SQL_REL_NEW) ? statement->pool : statement->database->pool);
    if (statement->database->flags & SQL_DB_OLD_STRUCTURE)
        read_old_columns(statement, relation);
    else
        read_columns(statement, relation);
    return relation;
}

// ---- the cache ----

// The first of the database's symbols of the name and type that accept
// takes, walking the homonyms; null when none does.
template <typename Accept>
SqlSymbol* find_symbol(SqlDatabase* database, std::string_view name, SqlSymbolType type, Accept accept) {
    // The chain can hold symbols of the same name but of another type or database, such as a
    // procedure named like a table, so both are checked before accept sees the symbol. Accept may
    // therefore cast the object to the type asked for.
    for (SqlSymbol* symbol = HSHD_find_symbol(database, name.data(), name.size(), type, 0); symbol;
         symbol = symbol->homonym) {
        if (symbol->type == type && symbol->database == database && accept(symbol))
            return symbol;
    }
    return nullptr;
}

// The cached record of the name and type that is not dropped, or null.
template <typename Record>
Record* cached(SqlDatabase* database, std::string_view name, SqlSymbolType type) {
    // Dropped records stay in the chain with their flag set, so the walk passes over them to a
    // newer record of the same name. Record must be the type that symbols of this SqlSymbolType
    // point to, because the object is untyped and simply cast.
    SqlSymbol* symbol = find_symbol(database, name, type, [](const SqlSymbol* candidate) {
        return !(static_cast<const Record*>(candidate->object)->flags & SQL_OBJECT_DROPPED);
    });
    return symbol ? static_cast<Record*>(symbol->object) : nullptr;
}

// Whether the record (one a statement defines, or null) has the name.
template <typename Record>
bool is_named(const Record* record, std::string_view name) {
    return record && record->name && record->name->view() == name;
}

// Gives a record read from the catalogue its symbol in the database.
template <typename Record>
void add_symbol(SqlDatabase* database, Record* record, SqlSymbolType type) {
    record->symbol = SYMBOL_new(database, record->name->text, record->name->length, type, record);
}

// Puts a record read from the catalogue at the head of the database's list
// of its kind and gives it its symbol: -> the record.
template <typename Record>
Record* keep_cached(SqlDatabase* database, Record*& list, Record* record, SqlSymbolType type) {
    record->next = list;
    list = record;
    add_symbol(database, record, type);
    return record;
}

// The callback that forget hands to HSHD_mark_elsewhere. The symbol's type decides how its untyped
// object may be cast; a symbol that is neither a relation nor a procedure is left unchanged.
void mark_dropped(SqlSymbol* symbol, uint16_t flag) {
    if (symbol->type == SqlSymbolType::relation)
        static_cast<SqlRelation*>(symbol->object)->flags |= flag;
    else if (symbol->type == SqlSymbolType::procedure)
        static_cast<SqlProcedure*>(symbol->object)->flags |= flag;
}

// Looks in the database's cache, then at the relation the statement itself is defining, then in
// the catalogue. The lock is held throughout, so two threads that miss the same name do not both
// read and add it. Null means that there is no such relation.
SqlRelation* catalogue_relation(SqlStatement* statement, std::string_view name) {
    if (!fits_catalogue(name))
        return nullptr;
    CatalogLock lock;
    SqlDatabase* database = statement->database;
    if (SqlRelation* found = cached<SqlRelation>(database, name, SqlSymbolType::relation))
        return found;
    if (is_named(statement->relation_defined, name))
        return statement->relation_defined;
    SqlRelation* relation = read_relation(statement, name);
    // A relation still being created is returned without entering the cache: its record lies in
    // the statement's pool and has no real id yet, so other statements must not find it.
    if (!relation || (relation->flags & SQL_REL_NEW))
        return relation;
    // The cache is asked again once the requests have run. If the name has been entered by then,
    // that record is returned and the one just read stays unlinked, which keeps one live record
    // per name.
    if (SqlRelation* found = cached<SqlRelation>(database, name, SqlSymbolType::relation))
        return found;
    PoolSwitch pool(database->pool);
    return keep_cached(database, database->relations, relation, SqlSymbolType::relation);
}

// ---- procedures ----

const RequestShape& procedure_shape() {
    static const RequestShape shape =
        by_name_shape("RDB$PROCEDURES", "RDB$PROCEDURE_NAME",
                      {{0, "RDB$OWNER_NAME", Slot::name, false}, {0, "RDB$PROCEDURE_ID", Slot::word, false}});
    return shape;
}

const RequestShape& parameters_shape() {
    // The second key is a word that selects inputs or outputs, which lets one compiled request
    // serve both lists. The sort by parameter number is descending because read_parameters builds
    // its list by prepending.
    static const RequestShape shape{
        {Slot::name, Slot::word},
        {{"RDB$PROCEDURE_PARAMETERS", 0}, {"RDB$FIELDS", 1}},
        [](Blr& b) {
            b.bytes({blr_and});
            columns_equal(b, 1, "RDB$FIELD_NAME", 0, "RDB$FIELD_SOURCE");
            b.bytes({blr_and});
            key_equals(b, 0, "RDB$PROCEDURE_NAME", 0);
            key_equals(b, 0, "RDB$PARAMETER_TYPE", 1);
        },
        {{0, "RDB$PARAMETER_NUMBER", true}},
        {{0, "RDB$PARAMETER_NAME", Slot::name, false},
         {1, "RDB$SEGMENT_LENGTH", Slot::word, false},
         {1, "RDB$NULL_FLAG", Slot::word, true},
         {1, "RDB$FIELD_TYPE", Slot::word, false},
         {1, "RDB$COLLATION_ID", Slot::word, true},
         {1, "RDB$CHARACTER_SET_ID", Slot::word, true},
         {1, "RDB$FIELD_SUB_TYPE", Slot::word, false},
         {1, "RDB$FIELD_SCALE", Slot::word, false},
         {1, "RDB$FIELD_LENGTH", Slot::word, false},
         {0, "RDB$PARAMETER_NUMBER", Slot::word, false}},
    };
    return shape;
}

// The parameters of one type (0 inputs, 1 outputs), each prepended so that
// the list ascends by number: -> their count.
uint16_t read_parameters(SqlStatement* statement, SqlProcedure* procedure, int16_t type, SqlField** list) {
    uint16_t count = 0;
    run_request(statement, RequestSlot::parameters, parameters_shape(), {{procedure->name->view()}, {{}, type}},
                [&](const Row& row) {
                    SqlField* field = new_field(row, 0, 9);
                    field->procedure = procedure;
                    read_field_type(row, field,
                                    {.type = 3, .sub_type = 6, .scale = 7, .length = 8, .segment_length = 1});
                    if (!row.is_null(5))
                        field->charset_id = row.word(5);
                    if (!row.is_null(4))
                        field->collation_id = row.word(4);
                    // Unlike a relation's column, a parameter has a single null flag to consult,
                    // that of its domain; null or zero makes it nullable.
                    if (row.is_null(2) || row.word(2) == 0)
                        field->flags |= SQL_FIELD_NULLABLE;
                    // Rows come with the highest number first, so for parameters 2, 1, 0 the
                    // finished list reads 0, 1, 2.
                    field->next = *list;
                    *list = field;
                    ++count;
                });
    return count;
}

SqlProcedure* catalogue_procedure(SqlStatement* statement, std::string_view name) {
    if (!fits_catalogue(name))
        return nullptr;
    CatalogLock lock;
    SqlDatabase* database = statement->database;
    if (SqlProcedure* found = cached<SqlProcedure>(database, name, SqlSymbolType::procedure))
        return found;
    if (is_named(statement->procedure_defined, name))
        return statement->procedure_defined;
    // Set before the first allocation and held to the end, because the procedure, its name, its
    // parameters and its symbol all belong to the cached record.
    PoolSwitch pool(database->pool);
    SqlProcedure* procedure = nullptr;
    run_first_row(statement, RequestSlot::procedure, procedure_shape(), {{name}}, [&](const Row& row) {
        procedure = static_cast<SqlProcedure*>(ALLD_allocate_zeroed(sizeof(SqlProcedure), kBlockProcedure));
        procedure->name = pooled_name(name);
        procedure->owner = pooled_name(row.name(0));
        procedure->id = row.word(1);
    });
    if (!procedure)
        return nullptr;
    // Run after the procedure's own request has ended, and one after the other, since both calls
    // use the same kept request with a different type in the key.
    procedure->input_count = read_parameters(statement, procedure, 0, &procedure->inputs);
    procedure->output_count = read_parameters(statement, procedure, 1, &procedure->outputs);
    if (SqlProcedure* found = cached<SqlProcedure>(database, name, SqlSymbolType::procedure))
        return found;
    return keep_cached(database, database->procedures, procedure, SqlSymbolType::procedure);
}

// ---- character sets and collations ----

std::vector<OutColumn> intl_columns() {
    // Shared by the collation and character set requests, so both must number RDB$COLLATIONS as
    // context 0 and RDB$CHARACTER_SETS as context 1. intl_lookup can then read either result with
    // the same column positions.
    return {{1, "RDB$BYTES_PER_CHARACTER", Slot::word, true},
            {0, "RDB$COLLATION_ID", Slot::word, false},
            {0, "RDB$CHARACTER_SET_ID", Slot::word, false}};
}

const RequestShape& collation_shape() {
    static const RequestShape shape{
        {Slot::name},
        {{"RDB$COLLATIONS", 0}, {"RDB$CHARACTER_SETS", 1}},
        [](Blr& b) {
            b.bytes({blr_and});
            columns_equal(b, 1, "RDB$CHARACTER_SET_ID", 0, "RDB$CHARACTER_SET_ID");
            key_equals(b, 0, "RDB$COLLATION_NAME", 0);
        },
        {},
        intl_columns(),
    };
    return shape;
}

const RequestShape& character_set_shape() {
    // Finds a character set by a name listed in RDB$TYPES, so an alias recorded there works as
    // well as the main name. The literal limits the match to types that are character set names.
    // The last condition picks the set's default collation out of all its collations. Five
    // conditions, hence four blr_and.
    static const RequestShape shape{
        {Slot::name},
        {{"RDB$COLLATIONS", 0}, {"RDB$CHARACTER_SETS", 1}, {"RDB$TYPES", 2}},
        [](Blr& b) {
            b.bytes({blr_and});
            columns_equal(b, 1, "RDB$CHARACTER_SET_ID", 0, "RDB$CHARACTER_SET_ID");
            b.bytes({blr_and});
            columns_equal(b, 2, "RDB$TYPE", 1, "RDB$CHARACTER_SET_ID");
            b.bytes({blr_and});
            key_equals(b, 2, "RDB$TYPE_NAME", 0);
            b.bytes({blr_and, blr_eql});
            b.field(2, "RDB$FIELD_NAME");
            b.text_literal("RDB$CHARACTER_SET_NAME");
            columns_equal(b, 1, "RDB$DEFAULT_COLLATE_NAME", 0, "RDB$COLLATION_NAME");
        },
        {},
        intl_columns(),
    };
    return shape;
}

SqlIntlSymbol* intl_lookup(SqlStatement* statement, std::string_view name, SqlIntlKind kind) {
    if (!fits_catalogue(name))
        return nullptr;
    // Under the catalogue lock like the other cached lookups: the homonym
    // chain walked here is the one they add their symbols to.
    CatalogLock lock;
    SqlDatabase* database = statement->database;
    // Collations and character sets share one symbol type, and a name may well stand for both, so
    // the record's kind has to be compared too. Without that, a collation could be returned for a
    // character set of the same name.
    if (SqlSymbol* symbol = find_symbol(database, name, SqlSymbolType::intl, [kind](const SqlSymbol* candidate) {
            return static_cast<const SqlIntlSymbol*>(candidate->object)->kind == kind;
        }))
        return static_cast<SqlIntlSymbol*>(symbol->object);
    PoolSwitch pool(database->pool);
    SqlIntlSymbol* found = nullptr;
    const bool collation = kind == SqlIntlKind::collation;
    run_request(statement, collation ? RequestSlot::collation : RequestSlot::character_set,
                collation ? collation_shape() : character_set_shape(), {{name}}, [&](const Row& row) {
                    auto* intl = static_cast<SqlIntlSymbol*>(ALLD_allocate_zeroed(sizeof(SqlIntlSymbol), kBlockIntl));
                    intl->kind = kind;
                    intl->name = pooled_name(name);
                    intl->collation_id = static_cast<uint16_t>(row.word(1));
                    intl->charset_id = static_cast<uint16_t>(row.word(2));
                    // Packs both ids into one number, the collation in the high byte and the
                    // character set in the low one: collation 1 of character set 10 gives 1 * 256
                    // + 10 = 266. The mask keeps a larger character set id from spilling into the
                    // collation's byte.
                    intl->text_type = static_cast<uint16_t>(intl->collation_id * 256 + (intl->charset_id & 0xFF));
                    // A null width counts as one byte per character.
                    intl->bytes_per_character = row.is_null(0) ? 1 : static_cast<uint16_t>(row.word(0));
                    found = intl;
                });
    // These records are linked into no list of the database; the symbol added here is the way to
    // find them again. A name that was not found is not remembered, so asking for it again runs
    // the request again.
    if (found)
        add_symbol(database, found, SqlSymbolType::intl);
    return found;
}

SqlIntlSymbol* catalogue_collation(SqlStatement* statement, std::string_view name) {
    return intl_lookup(statement, name, SqlIntlKind::collation);
}
SqlIntlSymbol* catalogue_character_set(SqlStatement* statement, std::string_view name) {
    return intl_lookup(statement, name, SqlIntlKind::character_set);
}

// ---- domains ----

const RequestShape& domain_shape() {
    static const RequestShape shape = by_name_shape("RDB$FIELDS", "RDB$FIELD_NAME",
                                                    {{0, "RDB$COMPUTED_BLR", Slot::quad, true},
                                                     {0, "RDB$SEGMENT_LENGTH", Slot::word, false},
                                                     {0, "RDB$FIELD_TYPE", Slot::word, false},
                                                     {0, "RDB$CHARACTER_LENGTH", Slot::word, true},
                                                     {0, "RDB$COLLATION_ID", Slot::word, true},
                                                     {0, "RDB$CHARACTER_SET_ID", Slot::word, true},
                                                     {0, "RDB$FIELD_SUB_TYPE", Slot::word, false},
                                                     {0, "RDB$FIELD_SCALE", Slot::word, false},
                                                     {0, "RDB$FIELD_LENGTH", Slot::word, false}});
    return shape;
}

// Fills a field the caller owns instead of returning a cached record, so each call runs the
// request. When it returns false for a missing domain the field is untouched. Optional attributes
// that are null in the catalogue also leave the field's present values in place.
bool catalogue_domain(SqlStatement* statement, SqlField* field, std::string_view name) {
    if (!fits_catalogue(name))
        return false;
    return run_first_row(statement, RequestSlot::domain, domain_shape(), {{name}}, [&](const Row& row) {
        read_field_type(row, field, {.type = 2, .sub_type = 6, .scale = 7, .length = 8, .segment_length = 1});
        if (!row.is_null(0))
            field->flags |= SQL_FIELD_COMPUTED;
        if (!row.is_null(3))
            field->character_length = row.word(3);
        if (!row.is_null(4))
            field->collation_id = row.word(4);
        if (!row.is_null(5))
            field->charset_id = row.word(5);
    });
}

// ---- external functions ----

const RequestShape& function_shape() {
    static const RequestShape shape =
        by_name_shape("RDB$FUNCTIONS", "RDB$FUNCTION_NAME", {{0, "RDB$RETURN_ARGUMENT", Slot::word, false}});
    return shape;
}

const RequestShape& arguments_shape() {
    // read_argument uses these columns by position, from the mechanism at 0 to the argument's
    // position at 6. The return value is one of the rows too, and is told apart by its position.
    static const RequestShape shape = by_name_shape("RDB$FUNCTION_ARGUMENTS", "RDB$FUNCTION_NAME",
                                                    {{0, "RDB$MECHANISM", Slot::word, false},
                                                     {0, "RDB$CHARACTER_SET_ID", Slot::word, true},
                                                     {0, "RDB$FIELD_LENGTH", Slot::word, false},
                                                     {0, "RDB$FIELD_SUB_TYPE", Slot::word, true},
                                                     {0, "RDB$FIELD_SCALE", Slot::word, false},
                                                     {0, "RDB$FIELD_TYPE", Slot::word, false},
                                                     {0, "RDB$ARGUMENT_POSITION", Slot::word, false}},
                                                    {{0, "RDB$ARGUMENT_POSITION", false}});
    return shape;
}

// Sets the function's return value from its row's type (a C string
// returns as text), length, scale and sub-type.
void set_return_value(SqlFunction* function, uint16_t dtype, int16_t length, int16_t scale, int16_t sub_type) {
    function->return_dtype = static_cast<int16_t>(dtype == DT_CSTRING ? int{DT_CHAR} : int{dtype});
    function->return_scale = scale;
    function->return_sub_type = sub_type;
    // A VARCHAR length includes the two-byte count in front of the text, so 20 characters give 22.
    // A blob is returned as an 8-byte id, whatever length the catalogue has.
    function->return_length = dtype == DT_BLOB ? 8 : static_cast<uint16_t>(length + (dtype == DT_VARCHAR ? 2 : 0));
}

// One argument row: the return value's fields, or a descriptor node pushed
// for an argument.
void read_argument(const Row& row, SqlFunction* function, int16_t return_position, SqlStack* arguments) {
    // A scratch field, used to translate the catalogue's type code into a dtype. The lengths below
    // are worked out from the row itself.
    SqlField field{};
    CATALOG_set_field_type(&field, row.word(5), static_cast<uint16_t>(row.word(2)));
    const int16_t sub_type = row.is_null(3) ? 0 : row.word(3);
    const bool has_charset = !row.is_null(1);
    // The row at the function's return position describes its result and is not pushed, so it does
    // not count as an argument.
    if (row.word(6) == return_position) {
        set_return_value(function, field.dtype, row.word(2), row.word(4), sub_type);
        if (has_charset)
            function->return_charset = row.word(1);
        return;
    }
    SqlNode* node = NODE_new(SqlNodeKind::node_constant, 0);
    ValueDescriptor& d = node->descriptor;
    d.dtype = static_cast<uint8_t>(field.dtype);
    d.scale = static_cast<int8_t>(row.word(4));
    d.sub_type = sub_type;
    d.length = static_cast<uint16_t>(row.word(2) + (field.dtype == DT_VARCHAR ? 2 : 0));
    if (field.dtype == DT_BLOB)
        d.length = 8;
    if (has_charset) {
        // A blob's sub_type member already holds its blob sub-type, so its character set is put in
        // scale. For other types the character set replaces the sub-type.
        if (field.dtype == DT_BLOB)
            d.scale = static_cast<int8_t>(row.word(1));
        else
            d.sub_type = row.word(1);
    }
    const int16_t mechanism = row.word(0);
    // Mechanisms 0 and 1 leave the argument not nullable; any other value sets the flag.
    if (mechanism != 0 && mechanism != 1)
        d.flags |= SQL_DESC_NULLABLE;
    ALLD_stack_push(node, arguments);
}

// On-disk structures before 8 describe only the return value (the row at
// its position); the function then has no argument list.
void read_old_return_argument(SqlStatement* statement, SqlFunction* function, int16_t return_position) {
    // The key is the function's name and the return position, so at most the row of the result is
    // wanted. The columns are numbered differently from arguments_shape: length 0, sub-type 1,
    // scale 2, type 3.
    static const RequestShape shape{
        {Slot::name, Slot::word},
        {{"RDB$FUNCTION_ARGUMENTS", 0}},
        [](Blr& b) {
            b.bytes({blr_and});
            key_equals(b, 0, "RDB$FUNCTION_NAME", 0);
            key_equals(b, 0, "RDB$ARGUMENT_POSITION", 1);
        },
        {},
        {{0, "RDB$FIELD_LENGTH", Slot::word, false},
         {0, "RDB$FIELD_SUB_TYPE", Slot::word, false},
         {0, "RDB$FIELD_SCALE", Slot::word, false},
         {0, "RDB$FIELD_TYPE", Slot::word, false}},
    };
    run_first_row(statement, RequestSlot::arguments, shape, {{function->name->view()}, {{}, return_position}},
                  [&](const Row& row) {
                      SqlField field{};
                      CATALOG_set_field_type(&field, row.word(3), static_cast<uint16_t>(row.word(0)));
                      set_return_value(function, field.dtype, row.word(0), row.word(2), row.word(1));
                  });
}

SqlFunction* catalogue_function(SqlStatement* statement, std::string_view name) {
    if (!fits_catalogue(name))
        return nullptr;
    CatalogLock lock;
    SqlDatabase* database = statement->database;
    if (SqlFunction* found = cached<SqlFunction>(database, name, SqlSymbolType::function))
        return found;
    PoolSwitch pool(database->pool);
    SqlFunction* function = nullptr;
    int16_t return_position = 0;
    run_first_row(statement, RequestSlot::function, function_shape(), {{name}}, [&](const Row& row) {
        function = static_cast<SqlFunction*>(ALLD_allocate_zeroed(sizeof(SqlFunction), kBlockFunction));
        function->name = pooled_name(name);
        // Needed before the arguments are read, since it decides which of their rows is the
        // result. That is why the function's own request has to be run to its end first.
        return_position = row.word(0);
    });
    if (!function)
        return nullptr;
    // With an old structure, the function's argument list stays null from the zeroed record, where
    // the other branch stores the list made from the stack.
    if (database->flags & SQL_DB_OLD_STRUCTURE) {
        read_old_return_argument(statement, function, return_position);
    } else {
        SqlStack arguments = nullptr;
        run_request(statement, RequestSlot::arguments, arguments_shape(), {{name}},
                    [&](const Row& row) { read_argument(row, function, return_position, &arguments); });
        function->arguments = NODE_list_from_stack(&arguments);
    }
    return keep_cached(database, database->functions, function, SqlSymbolType::function);
}

// ---- uncached lookups: bytes per character, default character set, views ----

uint16_t bytes_per_character(SqlStatement* statement, int16_t charset_id) {
    // Returns 0 when there is no such character set and 1 when the row exists but its width is
    // null, so a caller can tell the two apart. The request is compiled and released on each call.
    static const RequestShape shape{
        {Slot::word},
        {{"RDB$CHARACTER_SETS", 0}},
        [](Blr& b) { key_equals(b, 0, "RDB$CHARACTER_SET_ID", 0); },
        {},
        {{0, "RDB$BYTES_PER_CHARACTER", Slot::word, true}},
    };
    uint16_t bytes = 0;
    run_first_row(statement, RequestSlot::per_call, shape, {{{}, charset_id}},
                  [&](const Row& row) { bytes = row.is_null(0) ? 1 : static_cast<uint16_t>(row.word(0)); });
    return bytes;
}

SqlString* default_character_set(SqlStatement* statement) {
    static const RequestShape shape{
        {},
        {{"RDB$DATABASE", 0}},
        [](Blr& b) {
            b.bytes({blr_not, blr_missing});
            b.field(0, "RDB$CHARACTER_SET_NAME");
        },
        {},
        {{0, "RDB$CHARACTER_SET_NAME", Slot::name, false}},
    };
    SqlDatabase* database = statement->database;
    // The flag remembers a negative answer. Without it, a database that has no default character
    // set would compile and run the request again on every call, since a null default_charset by
    // itself also means "not asked yet".
    if (database->flags & SQL_DB_NO_CHARSET)
        return nullptr;
    if (database->default_charset)
        return database->default_charset;
    // The name found is stored in the database record and returned to later statements, so it must
    // not be allocated in the current statement's pool.
    PoolSwitch pool(database->pool);
    run_request(statement, RequestSlot::per_call, shape, {}, [&](const Row& row) {
        if (!database->default_charset && !row.name(0).empty())
            database->default_charset = pooled_name(row.name(0));
    });
    if (!database->default_charset)
        database->flags |= SQL_DB_NO_CHARSET;
    return database->default_charset;
}

// Searches the relations under a view for one whose own name or context name matches, depth first:
// each row is compared and then searched as a view itself before the next row is tried. A base
// table has no rows in RDB$VIEW_RELATIONS, so the descent stops there. If view outer_v uses
// inner_v, and inner_v uses orders, a search of outer_v for orders finds it on the second level.
SqlRelation* view_relation(SqlStatement* statement, std::string_view view, std::string_view name, uint16_t level) {
    static const RequestShape shape =
        by_name_shape("RDB$VIEW_RELATIONS", "RDB$VIEW_NAME",
                      {{0, "RDB$RELATION_NAME", Slot::name, false}, {0, "RDB$CONTEXT_NAME", Slot::name, false}});
    if (!fits_catalogue(view))
        return nullptr;
    // The rows are gathered first: the lookups below run further requests.
    std::vector<std::pair<std::string, std::string>> rows;
    run_request(statement, RequestSlot::per_call, shape, {{view}},
                [&](const Row& row) { rows.emplace_back(std::string(row.name(0)), std::string(row.name(1))); });
    for (const auto& [relation, context] : rows) {
        if (relation == name || context == name)
            return CATALOG_relation(statement, relation);
        if (SqlRelation* found = view_relation(statement, relation, name, static_cast<uint16_t>(level + 1)))
            return found;
    }
    return nullptr;
}

void forget(SqlStatement* statement, std::string_view name, SqlSymbolType type) {
    if (!fits_catalogue(name))
        return;
    CatalogLock lock;
    SqlDatabase* database = statement->database;
    // The explicit reference return type matters: the lambda is used both to test the flag and to
    // set it, and with a deduced type the assignment below would not reach the record.
    auto flags_of = [type](const SqlSymbol* symbol) -> uint16_t& {
        return type == SqlSymbolType::relation    ? static_cast<SqlRelation*>(symbol->object)->flags
               : type == SqlSymbolType::procedure ? static_cast<SqlProcedure*>(symbol->object)->flags
                                                  : static_cast<SqlFunction*>(symbol->object)->flags;
    };
    // The record is flagged, not unlinked or freed, so pointers to it remain valid. The cached
    // lookup passes over flagged records, so the next use of the name reads the catalogue again
    // and adds a fresh record beside the old one.
    if (SqlSymbol* symbol = find_symbol(database, name, type, [&](const SqlSymbol* candidate) {
            return !(flags_of(candidate) & SQL_OBJECT_DROPPED);
        }))
        flags_of(symbol) |= SQL_OBJECT_DROPPED;
    // Runs even when this database had no such name cached, because the name may still be cached
    // under another one.
    HSHD_mark_elsewhere(database, name.data(), name.size(), type, SQL_OBJECT_DROPPED, mark_dropped);
}

SqlCatalogLookups& lookups() {
    // A null relation routine means that the table has not been filled. CATALOG_install_lookups
    // ignores null members, so once filled the table does not go back to that state.
    if (!g_lookups.relation)
        g_lookups = CATALOG_catalogue_lookups();
    return g_lookups;
}

}  // namespace

// This and the five lookups after it go through the table, so routines put in by
// CATALOG_install_lookups also serve calls made from inside the catalogue, such as the one in
// view_relation.
SqlRelation* CATALOG_relation(SqlStatement* statement, std::string_view name) {
    return lookups().relation(statement, name);
}
SqlProcedure* CATALOG_procedure(SqlStatement* statement, std::string_view name) {
    return lookups().procedure(statement, name);
}
SqlFunction* CATALOG_function(SqlStatement* statement, std::string_view name) {
    return lookups().function(statement, name);
}
SqlIntlSymbol* CATALOG_collation(SqlStatement* statement, std::string_view name) {
    return lookups().collation(statement, name);
}
SqlIntlSymbol* CATALOG_character_set(SqlStatement* statement, std::string_view name) {
    return lookups().character_set(statement, name);
}
bool CATALOG_domain(SqlStatement* statement, SqlField* field, std::string_view name) {
    return lookups().domain(statement, field, name);
}

// The three forget routines do not go through the lookup table; they work on the database's
// symbols directly. Call them when an object is dropped or changed, or the cached record will keep
// being returned.
void CATALOG_forget_relation(SqlStatement* statement, std::string_view name) {
    forget(statement, name, SqlSymbolType::relation);
}
void CATALOG_forget_procedure(SqlStatement* statement, std::string_view name) {
    forget(statement, name, SqlSymbolType::procedure);
}
void CATALOG_forget_function(SqlStatement* statement, std::string_view name) {
    forget(statement, name, SqlSymbolType::function);
}

// Returns the new length and leaves the text alone: "ABC" followed by two blanks goes from 5 to 3,
// and a name of blanks alone gives 0. Blanks inside the name are kept.
size_t CATALOG_trim_name(const char* name, size_t length) {
    while (length && name[length - 1] == ' ')
        --length;
    return length;
}

// Translates a catalogue type code into the field's dtype and length; the other members are
// untouched. The length argument counts for text and varying only. A varying field gets two more
// bytes for its count, so 30 becomes 32, while a blob is an 8-byte id.
void CATALOG_set_field_type(SqlField* field, int16_t field_type, uint16_t length) {
    switch (field_type) {
    case blr_text:
        field->dtype = DT_CHAR;
        field->length = length;
        return;
    case blr_varying:
        field->dtype = DT_VARCHAR;
        field->length = static_cast<uint16_t>(length + 2);
        return;
    case 261:  // blob
        field->dtype = DT_BLOB;
        field->length = 8;
        return;
    default:
        break;
    }
    struct Entry {
        int16_t code;
        uint8_t dtype;
    };
    static constexpr Entry kTypes[] = {
        {blr_short, DT_SMALLINT},  {blr_long, DT_INTEGER},        {blr_quad, DT_QUAD},
        {blr_float, DT_FLOAT},     {blr_d_float, DT_D_FLOAT},     {blr_sql_date, DT_DATE},
        {blr_sql_time, DT_TIME},   {blr_text2, DT_CHAR},          {blr_int64, DT_BIGINT},
        {blr_double, DT_DOUBLE},   {blr_timestamp, DT_TIMESTAMP}, {blr_varying2, DT_VARCHAR},
        {blr_cstring, DT_CSTRING}, {blr_cstring2, DT_CSTRING},
    };
    // Set before the search, so a code that is not in the table leaves a field of type DT_NULL and
    // length 0 instead of whatever was there before.
    field->dtype = DT_NULL;
    field->length = 0;
    for (const Entry& e : kTypes) {
        if (e.code == field_type) {
            field->dtype = e.dtype;
            field->length = CONV_fixed_length_of_type(e.dtype);
        }
    }
}

SqlCatalogLookups CATALOG_catalogue_lookups() {
    return {catalogue_relation,  catalogue_procedure,     catalogue_function,
            catalogue_collation, catalogue_character_set, catalogue_domain};
}

// Replaces the members that are not null and returns the whole table as it was. The copy is taken
// after lookups has filled the table, so it has no null members, and installing it again restores
// every routine.
SqlCatalogLookups CATALOG_install_lookups(const SqlCatalogLookups& replacement) {
    SqlCatalogLookups& table = lookups();
    const SqlCatalogLookups old = table;
    if (replacement.relation)
        table.relation = replacement.relation;
    if (replacement.procedure)
        table.procedure = replacement.procedure;
    if (replacement.function)
        table.function = replacement.function;
    if (replacement.collation)
        table.collation = replacement.collation;
    if (replacement.character_set)
        table.character_set = replacement.character_set;
    if (replacement.domain)
        table.domain = replacement.domain;
    return old;
}

// Works like CATALOG_install_lookups, for the API calls: null members keep the present routine,
// and the returned table can be installed again to undo the change.
SqlCatalogApi CATALOG_install_api(const SqlCatalogApi& api) {
    const SqlCatalogApi old = g_api;
    if (api.compile_request)
        g_api.compile_request = api.compile_request;
    if (api.start_and_send)
        g_api.start_and_send = api.start_and_send;
    if (api.start_request)
        g_api.start_request = api.start_request;
    if (api.receive)
        g_api.receive = api.receive;
    if (api.release_request)
        g_api.release_request = api.release_request;
    if (api.open_blob2)
        g_api.open_blob2 = api.open_blob2;
    if (api.get_segment)
        g_api.get_segment = api.get_segment;
    if (api.close_blob)
        g_api.close_blob = api.close_blob;
    return old;
}

// Counts starts made by run_request, so a lookup answered from the cache can be recognised by the
// number staying the same.
uint64_t CATALOG_requests_started() { return g_requests_started.load(); }

}  // namespace Kolvane

namespace Kolvane {

// This and the two functions below call their routines directly, so CATALOG_install_lookups does
// not replace them. The relation that a view search returns still comes through CATALOG_relation.
uint16_t CATALOG_bytes_per_character(SqlStatement* statement, int16_t charset_id) {
    return bytes_per_character(statement, charset_id);
}

SqlString* CATALOG_default_character_set(SqlStatement* statement) { return default_character_set(statement); }

SqlRelation* CATALOG_view_relation(SqlStatement* statement, std::string_view view, std::string_view name,
                                   uint16_t level) {
    return view_relation(statement, view, name, level);
}

}  // namespace Kolvane

// ---- lookups of data definition: defaults, keys, triggers, types, dimensions ----

namespace Kolvane {

namespace {

constexpr uint8_t kBlrToBlr[] = {1, 1, 1, 2, 2, 1, 2};  // blob parameters: BLR source, BLR target

[[noreturn]] void default_too_long() {
    DSQL_post_sql_error(-204, qel_dsql_datatype_err,
                        {STATUS_ARG_CODE, qel_imp_exc, STATUS_ARG_CODE, qel_field_name, STATUS_ARG_STRING,
                         STATUS_word("default value longer than its buffer")});
}

// Reads the default blob into buffer (NUL-terminated) -> its length.  A
// default that does not fit is refused rather than cut: a cut BLR text
// would be stored as a broken default.
uint16_t read_default_blob(SqlStatement* statement, QEL_QUAD id, uint8_t* buffer, uint16_t size) {
    QEL_STATUS status[QEL_STATUS_LENGTH] = {};
    qel_db_handle database = statement->database->handle;
    qel_tr_handle transaction = statement->transaction;
    qel_blob_handle blob = 0;
    {
        SqlOutsideEngine outside;
        if (g_api.open_blob2(status, &database, &transaction, &blob, &id, sizeof kBlrToBlr, kBlrToBlr))
            raise(status);
    }
    // Covers the ways out by exception. The close uses a status vector of its own and its result
    // is ignored, so that it cannot replace the error already being reported.
    auto close = make_scope_guard([&] {
        SqlOutsideEngine outside;
        QEL_STATUS local[QEL_STATUS_LENGTH] = {};
        g_api.close_blob(local, &blob);
    });
    uint16_t length = 0;
    for (;;) {
        char spare = 0;
        // One byte is held back for the terminator. With a size of 10, nine bytes of default fit.
        // Once they are read, room is 0 and a one-byte read into spare settles the matter: end of
        // blob means an exact fit, a byte received means the default is too long.
        const uint16_t room = static_cast<uint16_t>(size - 1 - length);
        char* into = room ? reinterpret_cast<char*>(buffer) + length : &spare;
        uint16_t got = 0;
        QEL_LONG code = 0;
        {
            SqlOutsideEngine outside;
            code = g_api.get_segment(status, &blob, &got, room ? room : 1, into);
        }
        // qel_segment says that the segment was longer than the room offered. The bytes received
        // count, and the next call goes on with the rest, so it is not treated as a failure.
        if (code && code != qel_segment) {
            if (status[1] == qel_segstr_eof)
                break;
            raise(status);
        }
        if (!room && got)
            default_too_long();
        length = static_cast<uint16_t>(length + got);
    }
    buffer[length] = 0;
    // From here the blob is closed explicitly, so that a failing close is reported. The guard must
    // be dismissed first, or it would close the blob a second time.
    close.dismiss();
    QEL_STATUS local[QEL_STATUS_LENGTH] = {};
    SqlOutsideEngine outside;
    if (g_api.close_blob(local, &blob))
        raise(local);
    return length;
}

// The default of the first id that is not null, or the two-byte empty BLR.
SqlDefaultBlr take_default(SqlStatement* statement, const std::vector<QEL_QUAD>& ids, uint8_t* buffer, uint16_t size) {
    // The fallback below writes three bytes, two of BLR and a terminator. The check comes first so
    // that a buffer is refused for its size whether or not a default exists, and read_default_blob
    // can rely on having some room.
    if (size < 3)
        default_too_long();
    if (!ids.empty())
        return {true, read_default_blob(statement, ids.front(), buffer, size)};
    // The version byte follows the database's dialect: version 5 above dialect 1, version 4
    // otherwise.
    buffer[0] = static_cast<uint8_t>(statement->database->dialect > 1 ? blr_version5 : blr_version4);
    buffer[1] = 76;
    buffer[2] = 0;
    // False tells the caller that no default was found, although the buffer holds usable BLR. The
    // length of 2 leaves out the terminator.
    return {false, 2};
}

const RequestShape& column_default_shape() {
    // The key holds the column's name first and the relation's second, the reverse of the order in
    // which the conditions use them. In the result, 0 is the domain's default and 1 the column's
    // own.
    static const RequestShape shape{
        {Slot::name, Slot::name},
        {{"RDB$RELATION_FIELDS", 0}, {"RDB$FIELDS", 1}},
        [](Blr& b) {
            b.bytes({blr_and});
            key_equals(b, 0, "RDB$RELATION_NAME", 1);
            b.bytes({blr_and});
            columns_equal(b, 0, "RDB$FIELD_SOURCE", 1, "RDB$FIELD_NAME");
            key_equals(b, 0, "RDB$FIELD_NAME", 0);
        },
        {},
        {{1, "RDB$DEFAULT_VALUE", Slot::quad, true}, {0, "RDB$DEFAULT_VALUE", Slot::quad, true}},
    };
    return shape;
}

const RequestShape& domain_default_shape() {
    static const RequestShape shape =
        by_name_shape("RDB$FIELDS", "RDB$FIELD_NAME", {{0, "RDB$DEFAULT_VALUE", Slot::quad, true}});
    return shape;
}

const RequestShape& primary_key_shape() {
    // Goes from the relation's PRIMARY KEY constraint to its index and on to the index's segments,
    // giving one row per key column. Sorting by segment position yields the columns in key order,
    // which can differ from their order in the table.
    static const RequestShape shape{
        {Slot::name},
        {{"RDB$INDICES", 0}, {"RDB$INDEX_SEGMENTS", 1}, {"RDB$RELATION_CONSTRAINTS", 2}},
        [](Blr& b) {
            b.bytes({blr_and});
            columns_equal(b, 1, "RDB$INDEX_NAME", 0, "RDB$INDEX_NAME");
            b.bytes({blr_and});
            columns_equal(b, 2, "RDB$INDEX_NAME", 1, "RDB$INDEX_NAME");
            b.bytes({blr_and});
            key_equals(b, 2, "RDB$RELATION_NAME", 0);
            b.bytes({blr_eql});
            b.field(2, "RDB$CONSTRAINT_TYPE");
            b.text_literal("PRIMARY KEY");
        },
        {{1, "RDB$FIELD_POSITION", false}},
        {{1, "RDB$FIELD_NAME", Slot::name, false}, {0, "RDB$SEGMENT_COUNT", Slot::word, false}},
    };
    return shape;
}

const RequestShape& trigger_relation_shape() {
    static const RequestShape shape =
        by_name_shape("RDB$TRIGGERS", "RDB$TRIGGER_NAME",
                      {{0, "RDB$RELATION_NAME", Slot::name, true}, {0, "RDB$TRIGGER_TYPE", Slot::word, false}});
    return shape;
}

const RequestShape& type_value_shape() {
    // Key 0 is the type's name and key 1 the field it belongs to. Both are needed because the same
    // type name can occur under several fields of RDB$TYPES.
    static const RequestShape shape{
        {Slot::name, Slot::name},
        {{"RDB$TYPES", 0}},
        [](Blr& b) {
            b.bytes({blr_and});
            key_equals(b, 0, "RDB$FIELD_NAME", 1);
            key_equals(b, 0, "RDB$TYPE_NAME", 0);
        },
        {},
        {{0, "RDB$TYPE", Slot::word, false}},
    };
    return shape;
}

const RequestShape& dimensions_shape() {
    static const RequestShape shape =
        by_name_shape("RDB$FIELDS", "RDB$FIELD_NAME", {{0, "RDB$DIMENSIONS", Slot::word, true}});
    return shape;
}

}  // namespace

SqlDefaultBlr CATALOG_column_default(SqlStatement* statement, std::string_view relation, std::string_view column,
                                     uint8_t* buffer, uint16_t size) {
    std::vector<QEL_QUAD> ids;
    if (fits_catalogue(relation) && fits_catalogue(column)) {
        run_first_row(statement, RequestSlot::column_default, column_default_shape(), {{column}, {relation}},
                      [&](const Row& row) {
                          // The column's own default first, else its domain's.
                          if (!row.is_null(1))
                              ids.push_back(row.quad(1));
                          else if (!row.is_null(0))
                              ids.push_back(row.quad(0));
                      });
    }
    // Reached for names that cannot be in the catalogue too, so a caller gets the empty BLR both
    // for an unknown column and for one without a default.
    return take_default(statement, ids, buffer, size);
}

SqlDefaultBlr CATALOG_domain_default(SqlStatement* statement, std::string_view domain, uint8_t* buffer, uint16_t size) {
    std::vector<QEL_QUAD> ids;
    if (fits_catalogue(domain)) {
        run_first_row(statement, RequestSlot::domain_default, domain_default_shape(), {{domain}}, [&](const Row& row) {
            if (!row.is_null(0))
                ids.push_back(row.quad(0));
        });
    }
    return take_default(statement, ids, buffer, size);
}

SqlNode* CATALOG_primary_key(SqlStatement* statement, std::string_view relation) {
    if (!fits_catalogue(relation))
        return nullptr;
    // The names are copied out while the rows arrive, because the list node needs its size when it
    // is made and the number of key columns is known only at the end.
    std::vector<std::string> columns;
    run_request(statement, RequestSlot::primary_key, primary_key_shape(), {{relation}},
                [&](const Row& row) { columns.emplace_back(row.name(0)); });
    if (columns.empty())
        return nullptr;
    SqlNode* list = NODE_new(SqlNodeKind::node_list, static_cast<uint16_t>(columns.size()));
    for (size_t i = 0; i < columns.size(); ++i) {
        SqlNode* name = NODE_new(SqlNodeKind::node_field_name, 2);
        // The column's name goes in the second child; the first is left as NODE_new made it.
        name->set_string(1, pooled_name(columns[i]));
        list->set_node(i, name);
    }
    return list;
}

SqlString* CATALOG_trigger_relation(SqlStatement* statement, std::string_view trigger, int16_t* type) {
    if (!fits_catalogue(trigger))
        return nullptr;
    SqlString* relation = nullptr;
    run_first_row(statement, RequestSlot::trigger_relation, trigger_relation_shape(), {{trigger}}, [&](const Row& row) {
        // A trigger that has no relation still goes through pooled_name, with an empty name. The
        // type is written when there is a row and left alone otherwise, so the caller should set
        // it beforehand.
        relation = pooled_name(row.is_null(0) ? std::string_view() : row.name(0));
        *type = row.word(1);
    });
    return relation;
}

bool CATALOG_type_value(SqlStatement* statement, std::string_view type_name, std::string_view field_name,
                        int16_t* value) {
    if (!fits_catalogue(type_name) || !fits_catalogue(field_name))
        return false;
    // The value is written only when a row is found, so it must not be used after a false result.
    return run_first_row(statement, RequestSlot::type_value, type_value_shape(), {{type_name}, {field_name}},
                         [&](const Row& row) { *value = row.word(0); });
}

void CATALOG_array_dimensions(SqlStatement* statement, std::string_view domain, SqlField* field) {
    SqlDatabase* database = statement->database;
    if ((database->flags & SQL_DB_NO_ARRAY_DIMENSIONS) || !fits_catalogue(domain))
        return;
    {
        // A catalogue that cannot answer (no dimensions column) is not
        // asked again; a failure of the running request is the caller's.
        CatalogLock lock;
        // Compiled here ahead of run_request to tell the two kinds of failure apart. A compile
        // error means that the catalogue has no such column and is remembered in the database's
        // flags. On success the handle is in its slot, so run_request finds it there and goes
        // straight to running it.
        qel_req_handle& request = database->requests[static_cast<int>(RequestSlot::dimensions)];
        QEL_STATUS status[QEL_STATUS_LENGTH] = {};
        if (!request && compile_into(database, request, dimensions_shape(), status)) {
            database->flags |= SQL_DB_NO_ARRAY_DIMENSIONS;
            return;
        }
    }
    int16_t dimensions = 0;
    run_request(statement, RequestSlot::dimensions, dimensions_shape(), {{domain}}, [&](const Row& row) {
        if (!dimensions && !row.is_null(0))
            dimensions = row.word(0);
    });
    // The field's type must already be set, since it becomes the element type. A field that is an
    // array already is left alone, because converting it again would lose the real element type.
    if (dimensions <= 0 || field->dtype == DT_ARRAY)
        return;
    make_array(field, dimensions);
}

}  // namespace Kolvane
