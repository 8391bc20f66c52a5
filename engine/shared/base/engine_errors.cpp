// engine_errors.cpp: merging errors and warnings into the thread's status
// vector, the copies of their texts, bugchecks and the builders of callers'
// vectors (see engine_errors.h).
#include "engine/shared/base/engine_errors.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/memory/scope_guard.h"
#include "common/errors/exceptions.h"
#include "common/errors/status_vector.h"

namespace Kolvane {

namespace {

constexpr int kLength = QEL_STATUS_LENGTH;

std::atomic<ERRS_drop_latches_routine> drop_latches_hook{nullptr};
std::atomic<ERRS_clear_dirty_routine> clear_dirty_hook{nullptr};

// Used by a thread without an engine context (or whose context has no vector).
thread_local QEL_STATUS thread_vector[kLength] = {};

const char* text_of(QEL_STATUS word) { return reinterpret_cast<const char*>(word); }

// Whether the vector holds neither an error nor warnings.
bool holds_nothing(const QEL_STATUS* vector) {
    return vector[0] != STATUS_ARG_CODE || (vector[1] == 0 && vector[2] != STATUS_ARG_WARNING);
}

// Length with its terminator, and first warning (0: none).
void measure(const QEL_STATUS* vector, int* length, int* warning) {
    STATUS_scan_vector(vector, length, warning);
}

// Points every text of the clusters in [from, to) at a copy in area, unless
// the text already lies there.
void save_texts(QEL_STATUS* vector, int from, int to, StatusStringArea* area) {
    for (int i = from; i < to;) {
        const int words = STATUS_cluster_words(vector[i]);
        if (words == 0 || i + words > to)
            break;
        if (vector[i] == STATUS_ARG_COUNTED) {
            const char* text = text_of(vector[i + 2]);
            if (text && !area->contains(text))
                vector[i + 2] = STATUS_word(area->save(text, static_cast<size_t>(vector[i + 1])));
        } else if (vector[i] == STATUS_ARG_STRING || vector[i] == STATUS_ARG_TEXT) {
            const char* text = text_of(vector[i + 1]);
            if (text && !area->contains(text))
                vector[i + 1] = STATUS_word(area->save(text, std::strlen(text)));
        }
        i += words;
    }
}

bool same_text(const char* a, const char* b) {
    if (!a || !b)
        return a == b;
    return std::strcmp(a, b) == 0;
}

// Whether the error cluster of the old vector at index at (its kind word)
// begins with the new error of fresh (composed, n words with terminator):
// the same code and then the same arguments, texts compared by their
// contents.
bool same_error(const QEL_STATUS* old, int old_length, int at, const QEL_STATUS* fresh, int n) {
    int i = at;
    for (int j = 0; j < n - 1;) {
        const QEL_STATUS kind = fresh[j];
        const int words = STATUS_cluster_words(kind);
        if (words == 0 || i + words > old_length || old[i] != kind)
            return false;
        if (kind == STATUS_ARG_COUNTED) {
            if (old[i + 1] != fresh[j + 1])
                return false;
            const char* a = text_of(old[i + 2]);
            const char* b = text_of(fresh[j + 2]);
            const size_t length = static_cast<size_t>(fresh[j + 1]);
            if ((a == nullptr) != (b == nullptr) || (a && length && std::memcmp(a, b, length) != 0))
                return false;
        } else if (kind == STATUS_ARG_STRING || kind == STATUS_ARG_TEXT) {
            if (!same_text(text_of(old[i + 1]), text_of(fresh[j + 1])))
                return false;
        } else if (old[i + 1] != fresh[j + 1]) {
            return false;
        }
        i += words;
        j += words;
    }
    return true;
}

// Set while the hook runs: dropping latches may itself find an
// inconsistency and post a bugcheck, which must not call the hook again.
thread_local bool dropping_latches = false;

void drop_latches() {
    ERRS_drop_latches_routine hook = drop_latches_hook.load();
    if (!hook || dropping_latches)
        return;
    dropping_latches = true;
    auto done = make_scope_guard([] { dropping_latches = false; });
    hook(ENG_current_context());
}

std::string attachment_file_name(const EngineContext* context) {
    if (!context || !context->attachment)
        return {};
    const std::string_view name = ENG_counted_view(context->attachment->database_file_name);
    return std::string(name);
}

[[noreturn]] void throw_vector() {
    QEL_STATUS* vector = ERRS_status_vector();
    EngineContext* context = ENG_current_context();
    if (context && ERRS_database_bugchecked(context->database)) {
        const std::string name = attachment_file_name(context);
        vtd__write_log_status(name.empty() ? nullptr : name.c_str(), vector);
    }
    throw status_exception(static_cast<int32_t>(vector[1]));
}

// The merge of ERRS_post_error; fresh is the composed new vector.
void merge_error(QEL_STATUS* vector, QEL_STATUS* fresh) {
    int n = 0, unused = 0;
    measure(fresh, &n, &unused);
    StatusStringArea* area = ERRS_string_area();

    if (holds_nothing(vector)) {
        save_texts(fresh, 0, n - 1, area);
        std::memcpy(vector, fresh, sizeof(QEL_STATUS) * kLength);
        return;
    }

    int length = 0, warning = 0;
    measure(vector, &length, &warning);
    const int content = length > 0 ? length - 1 : 0;
    const int stop = warning ? warning : content;

    // Walk the clusters of the errors already posted: an equal one means the
    // error is there already.
    for (int i = 0; i < stop;) {
        const int words = STATUS_cluster_words(vector[i]);
        if (words == 0)
            break;
        if (vector[i] == STATUS_ARG_CODE && vector[i + 1] == fresh[1] &&
            same_error(vector, content, i, fresh, n))
            return;
        i += words;
    }

    // Without an error in front (word 1 is 0) the new error takes the head
    // and the warnings follow it.
    int insert = stop;
    if (warning && vector[1] == 0)
        insert = 0;

    QEL_STATUS tail[kLength] = {};
    int tail_words = 0;
    if (warning) {
        tail_words = length - warning;  // the warnings and the terminator
        std::memcpy(tail, vector + warning, sizeof(QEL_STATUS) * static_cast<size_t>(tail_words));
    }

    if (insert + n >= kLength)
        return;  // no room: the vector stays as it was
    save_texts(fresh, 0, n - 1, area);
    std::memcpy(vector + insert, fresh, sizeof(QEL_STATUS) * static_cast<size_t>(n));
    if (tail_words && insert + n + tail_words - 1 < kLength)
        std::memcpy(vector + insert + n - 1, tail, sizeof(QEL_STATUS) * static_cast<size_t>(tail_words));
}

// Message number of facility into buffer as it stands (at most
// kErrsMessageLength characters); -> false when the message file has no
// text for it.
bool find_text(uint16_t facility, int number, char* buffer, size_t size) {
    buffer[0] = '\0';
    if (number < 0 || number > UINT16_MAX)
        return false;
    const size_t area = size < kErrsMessageLength + 1 ? size : kErrsMessageLength + 1;
    const int16_t result = vtd__find_message(nullptr, facility, static_cast<uint16_t>(number),
                                             static_cast<uint16_t>(area), buffer, nullptr);
    if (result > 0)
        return true;
    buffer[0] = '\0';
    return false;
}

// The text of a bugcheck or internal error: message text or "Internal error
// code", then " (number)".
void internal_text(int number, char* buffer, size_t size) {
    if (!find_text(kErrsFacility, number, buffer, size))
        std::snprintf(buffer, size, "%s", ERRS_internal_text);
    const size_t used = std::strlen(buffer);
    std::snprintf(buffer + used, size - used, " (%d)", number);
}

constexpr size_t kTextArea = kErrsMessageLength + 1 + 16;  // text, " (number)" and NUL
static_assert(kTextArea <= kDbbBugcheckTextSize);

// Marks the context's database bugchecked and keeps the text of its first
// bugcheck, which every later write and commit is refused with; the page
// cache then drops its dirty marks.
void mark_bugchecked(const char* text) {
    EngineContext* context = ENG_current_context();
    DatabaseRecord* database = context ? context->database : nullptr;
    if (!database)
        return;
    if (!(database->flags & DBB_bugchecked))
        std::snprintf(database->bugcheck_text, sizeof database->bugcheck_text, "%s", text);
    database->flags |= DBB_bugchecked;
    database->bugchecked.store(true, std::memory_order_release);
    if (ERRS_clear_dirty_routine hook = clear_dirty_hook.load())
        hook(database);
}

}  // namespace

// ---- hooks, vector and texts ----

void ERRS_set_page_cache_hooks(ERRS_drop_latches_routine drop_latches, ERRS_clear_dirty_routine clear_dirty) {
    drop_latches_hook.store(drop_latches);
    clear_dirty_hook.store(clear_dirty);
}

QEL_STATUS* ERRS_status_vector() {
    EngineContext* context = ENG_current_context();
    if (context && context->status_vector)
        return context->status_vector;
    return thread_vector;
}

StatusStringArea* ERRS_string_area() {
    EngineContext* context = ENG_current_context();
    if (context && context->attachment)
        return &context->attachment->status_strings;
    if (context)
        return &context->status_strings;
    // A thread that posts without a context: its own area, which lasts as
    // long as the thread (and so as long as the vector it posts into).
    static thread_local StatusStringArea own;
    return &own;
}

const char* ERRS_save_cstring(const char* text) { return ERRS_save_string(text, text ? std::strlen(text) : 0); }

const char* ERRS_save_string(const char* text, size_t length) { return ERRS_string_area()->save(text, length); }

int ERRS_export_strings(QEL_STATUS* vector, StatusStringArea* destination) {
    destination->reset();
    int length = 0, warning = 0;
    measure(vector, &length, &warning);
    int copied = 0;
    for (int i = 0; i < length - 1;) {
        const int words = STATUS_cluster_words(vector[i]);
        if (words == 0)
            break;
        if (vector[i] == STATUS_ARG_COUNTED && vector[i + 2]) {
            vector[i + 2] = STATUS_word(destination->append(text_of(vector[i + 2]), static_cast<size_t>(vector[i + 1])));
            ++copied;
        } else if ((vector[i] == STATUS_ARG_STRING || vector[i] == STATUS_ARG_TEXT) && vector[i + 1]) {
            const char* text = text_of(vector[i + 1]);
            vector[i + 1] = STATUS_word(destination->append(text, std::strlen(text)));
            ++copied;
        }
        i += words;
    }
    return copied;
}

// ---- posting ----

void ERRS_post_error(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) {
    drop_latches();
    QEL_STATUS fresh[kLength] = {};
    STATUS_compose_vector(fresh, code, arguments);
    merge_error(ERRS_status_vector(), fresh);
    throw_vector();
}

void ERRS_rethrow() {
    drop_latches();
    throw_vector();
}

void ERRS_raise_bugcheck(int number) {
    char text[kTextArea];
    internal_text(number, text, sizeof text);
    mark_bugchecked(text);
    ERRS_post_error(qel_bug_check, {STATUS_ARG_STRING, STATUS_word(text)});
}

void ERRS_raise_bugcheck_text(const char* text) {
    mark_bugchecked(text ? text : "");
    ERRS_post_error(qel_bug_check, {STATUS_ARG_STRING, STATUS_word(text ? text : "")});
}

bool ERRS_bugchecked_status(const DatabaseRecord* database, QEL_STATUS* status) {
    STATUS_build(status, qel_bug_check, {STATUS_ARG_STRING, STATUS_word(database->bugcheck_text)});
    return false;
}

void ERRS_refuse_if_bugchecked(const DatabaseRecord* database) {
    if (ERRS_database_bugchecked(database))
        ERRS_post_error(qel_bug_check, {STATUS_ARG_STRING, STATUS_word(database->bugcheck_text)});
}

void ERRS_raise_corruption(int number) { ERRS_post_message_error(qel_db_corrupt, number); }

void ERRS_post_message_error(QEL_STATUS code, int number) {
    char text[kTextArea];
    internal_text(number, text, sizeof text);
    ERRS_post_error(code, {STATUS_ARG_STRING, STATUS_word(text)});
}

void ERRS_raise_message(int number) {
    char text[kTextArea];
    if (!find_text(kErrsFacility, number, text, sizeof text))
        std::snprintf(text, sizeof text, "error code %d", number);
    ERRS_post_error(qel_random, {STATUS_ARG_STRING, STATUS_word(text)});
}

void ERRS_raise_text(const char* text) {
    ERRS_post_error(qel_random, {STATUS_ARG_STRING, STATUS_word(text ? text : "")});
}

void ERRS_report_index_error(int kind, const char* relation_name, const char* index_name,
                             const char* constraint_name) {
    static constexpr const char* unknown = "***unknown***";
    const char* relation = relation_name ? relation_name : unknown;
    const char* index = index_name ? index_name : unknown;
    const char* constraint = index_name && constraint_name ? constraint_name : nullptr;
    switch (kind) {
    case kErrsIndexKeyTooBig:
        ERRS_post_error(qel_imp_exc, {STATUS_ARG_CODE, qel_keytoobig, STATUS_ARG_STRING, STATUS_word(index)});
    case kErrsIndexConversion:
        ERRS_rethrow();
    case kErrsIndexForeignKey:
        ERRS_post_error(qel_foreign_key, {STATUS_ARG_STRING, STATUS_word(constraint ? constraint : unknown),
                                          STATUS_ARG_STRING, STATUS_word(relation)});
    default:
        if (constraint)
            ERRS_post_error(qel_unique_key_violation, {STATUS_ARG_STRING, STATUS_word(constraint),
                                                       STATUS_ARG_STRING, STATUS_word(relation)});
        ERRS_post_error(qel_no_dup, {STATUS_ARG_STRING, STATUS_word(index)});
    }
}

// ---- without throwing ----

bool ERRS_add_warning(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) {
    QEL_STATUS* vector = ERRS_status_vector();
    int position = 2;
    const bool reset = holds_nothing(vector);
    if (!reset) {
        int length = 0, warning = 0;
        measure(vector, &length, &warning);
        position = length > 0 ? length - 1 : 0;
    }
    if (position + 3 >= kLength)
        return false;
    if (reset) {
        vector[0] = STATUS_ARG_CODE;
        vector[1] = 0;
    }
    StatusStringArea* area = ERRS_string_area();
    const int start = position;
    vector[position++] = STATUS_ARG_WARNING;
    vector[position++] = code;
    const QEL_STATUS* next = arguments.begin();
    const QEL_STATUS* const end = arguments.end();
    while (next != end && *next != STATUS_ARG_END) {
        QEL_STATUS kind = *next;
        const ptrdiff_t values = kind == STATUS_ARG_COUNTED ? 2 : 1;
        if (end - next - 1 < values)
            break;  // the list ended inside the cluster
        QEL_STATUS length = 0;
        const QEL_STATUS value = next[values];
        if (kind == STATUS_ARG_COUNTED) {
            length = next[1] > STATUS_MAX_COUNTED ? STATUS_MAX_COUNTED : next[1];
        } else if (kind == STATUS_ARG_STRING && value &&
                   std::strlen(text_of(value)) >= static_cast<size_t>(STATUS_MAX_COUNTED)) {
            kind = STATUS_ARG_COUNTED;
            length = STATUS_MAX_COUNTED;
        }
        const int words = STATUS_cluster_words(kind);
        // The cluster and the terminator behind it must fit.
        if (words == 0 || position + words + 1 >= kLength)
            break;
        vector[position++] = kind;
        if (kind == STATUS_ARG_COUNTED)
            vector[position++] = length;
        vector[position++] = value;
        next += 1 + values;
    }
    vector[position] = STATUS_ARG_END;
    save_texts(vector, start, position, area);
    return true;
}

void ERRS_set_warning(QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) {
    QEL_STATUS* vector = ERRS_status_vector();
    QEL_STATUS fresh[kLength] = {};
    STATUS_compose_vector(fresh, code, arguments);
    int n = 0, unused = 0;
    measure(fresh, &n, &unused);
    save_texts(fresh, 0, n - 1, ERRS_string_area());
    std::memcpy(vector, fresh, sizeof fresh);
    EngineContext* context = ENG_current_context();
    if (context && context->request)
        context->request->flags |= REQ_flag_warning;
}

void ERRS_log_internal(uint16_t facility, int number, const char* text) {
    char found[kTextArea];
    if (!text)
        text = find_text(facility, number, found, sizeof found) ? found : ERRS_internal_text;
    const std::string name = attachment_file_name(ENG_current_context());
    vtd__write_log("Database: %s\n\t%s (%d)", name.c_str(), text, number);
}

// ---- builders ----

void STATUS_build(QEL_STATUS* vector, QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) {
    STATUS_compose_vector(vector, code, arguments);
}

QEL_STATUS* STATUS_append(QEL_STATUS* vector, QEL_STATUS code, std::initializer_list<QEL_STATUS> arguments) {
    QEL_STATUS fresh[kLength] = {};
    STATUS_compose_vector(fresh, code, arguments);
    int n = 0, unused = 0;
    measure(fresh, &n, &unused);

    int position = 0;
    if (vector[0] == STATUS_ARG_CODE && !(vector[1] == 0 && vector[2] == STATUS_ARG_END)) {
        int length = 0, warning = 0;
        measure(vector, &length, &warning);
        position = length > 0 ? length - 1 : 0;
    }
    // Whole clusters while each leaves room for the terminator.
    for (int j = 0; j < n - 1;) {
        const int words = STATUS_cluster_words(fresh[j]);
        if (words == 0 || position + words > kLength - 1)
            break;
        std::memcpy(vector + position, fresh + j, sizeof(QEL_STATUS) * static_cast<size_t>(words));
        position += words;
        j += words;
    }
    vector[position] = STATUS_ARG_END;
    return vector + position + 1;
}

void STATUS_post(QEL_STATUS* vector, const char* database, bool raise, QEL_STATUS code,
                 std::initializer_list<QEL_STATUS> arguments) {
    STATUS_compose_vector(vector, code, arguments);
    if (code == qel_db_corrupt || code == qel_bug_check)
        vtd__write_log_status(database, vector);
    if (raise)
        throw status_exception(static_cast<int32_t>(code));
}

void STATUS_post_bugcheck(QEL_STATUS* vector, const char* database, bool raise, int number, char* buffer,
                          size_t size) {
    internal_text(number, buffer, size);
    STATUS_post(vector, database, raise, qel_bug_check, {STATUS_ARG_STRING, STATUS_word(buffer)});
}

void STATUS_post_message(QEL_STATUS* vector, const char* database, bool raise, int number, char* buffer,
                         size_t size) {
    if (!find_text(kErrsFacility, number, buffer, size))
        std::snprintf(buffer, size, "error code %d", number);
    STATUS_post(vector, database, raise, qel_random, {STATUS_ARG_STRING, STATUS_word(buffer)});
}

}  // namespace Kolvane
