// status_vector.cpp: composing, measuring and printing status vectors and
// mapping them to SQLCODEs.  Texts are filled only by the typed message
// formatter; texts from a vector or a table are never used as printf formats.
#include "common/errors/status_vector.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/errors/message_format.h"
#include "common/errors/status_catalogue.h"

namespace Kolvane {

namespace {

// Shared body of both STATUS_compose_vector overloads, which differ only in how count bounds the
// list. Position walks the output and next the input. They drift apart when a two-word string
// becomes a three-word counted cluster.
int compose(QEL_STATUS* vector, QEL_STATUS code, const QEL_STATUS* arguments, size_t count) {
    vector[0] = STATUS_ARG_CODE;
    vector[1] = code;
    int position = 2;
    size_t next = 0;
    QEL_STATUS kind = STATUS_ARG_END;
    for (;;) {
        kind = next < count ? arguments[next] : QEL_STATUS{STATUS_ARG_END};
        // Breaking before next moves leaves kind naming the cluster that did not fit, and that is
        // the return value. The limit is tested only between clusters: one that starts at word 16
        // with three words fills 16 to 18, and the terminator lands in word 19.
        if (kind == STATUS_ARG_END || position >= STATUS_COMPOSE_LIMIT)
            break;
        ++next;
        const size_t values = kind == STATUS_ARG_COUNTED ? 2 : 1;
        // The subtraction cannot wrap, because next was below count before its increment. A
        // cluster whose values are missing is left out, and the call then returns 0 as if the list
        // had ended there.
        if (count - next < values) {
            kind = STATUS_ARG_END;  // the list ended inside the cluster
            break;
        }
        if (kind == STATUS_ARG_STRING) {
            const char* text = reinterpret_cast<const char*>(arguments[next]);
            // strnlen reads at most 255 bytes, however long the text is. A text of 254 characters
            // stays a plain string, while one of 255 becomes a counted cluster with the same
            // address; nothing is copied. A null text stays a plain string.
            if (text && strnlen(text, static_cast<size_t>(STATUS_MAX_COUNTED)) >= static_cast<size_t>(STATUS_MAX_COUNTED)) {
                vector[position++] = STATUS_ARG_COUNTED;
                vector[position++] = STATUS_MAX_COUNTED;
            } else {
                vector[position++] = STATUS_ARG_STRING;
            }
            vector[position++] = arguments[next++];
        } else if (kind == STATUS_ARG_COUNTED) {
            QEL_STATUS length = arguments[next++];
            // Only the upper end is capped here; a negative length is stored as it came, and
            // CountedScratch::copy later treats it as empty.
            if (length > STATUS_MAX_COUNTED)
                length = STATUS_MAX_COUNTED;
            vector[position++] = STATUS_ARG_COUNTED;
            vector[position++] = length;
            vector[position++] = arguments[next++];
        } else {
            vector[position++] = kind;
            vector[position++] = arguments[next++];
        }
    }
    vector[position] = STATUS_ARG_END;
    return static_cast<int>(kind);
}

// The scratch area of one vtd__status_text call, where counted arguments
// are copied with a terminator.  Taken from vtd__alloc on first use.
class CountedScratch {
public:
    static constexpr size_t SIZE = 256;
    CountedScratch() = default;
    // The destructor frees area_, so a copied object would free the same area twice.
    CountedScratch(const CountedScratch&) = delete;
    CountedScratch& operator=(const CountedScratch&) = delete;
    ~CountedScratch() {
        if (area_)
            vtd__dealloc(area_);
    }

    // A terminated copy of the counted text, cut to the space that remains.
    const char* copy(QEL_STATUS length, const char* text) {
        if (!area_)
            area_ = static_cast<char*>(vtd__alloc(SIZE));
        // used_ counts terminators too and equals SIZE once the area is full. A text of 255 bytes
        // takes all 256, and the next call gets an empty string. Testing this first also keeps the
        // subtraction below from wrapping.
        if (used_ >= SIZE)
            return "";
        size_t n = length > 0 && text ? static_cast<size_t>(length) : 0;
        if (n > SIZE - used_ - 1)
            n = SIZE - used_ - 1;
        char* copy = area_ + used_;
        if (n)
            std::memcpy(copy, text, n);
        copy[n] = '\0';
        // Earlier copies stay where they are, so pointers already handed out remain valid until
        // the scratch object is destroyed.
        used_ += n + 1;
        return copy;
    }

private:
    char* area_ = nullptr;
    size_t used_ = 0;
};

// Copies text as it stands (no placeholders) and returns the length kept.
size_t copy_plain(char* buffer, size_t size, const char* text) {
    // Without this test, size - 1 would wrap for an empty buffer and the terminator would be
    // written outside it.
    if (size == 0)
        return 0;
    size_t n = text ? std::strlen(text) : 0;
    if (n > size - 1)
        n = size - 1;
    if (n)
        std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return n;
}

// Runs one number through the typed formatter, with the remaining argument slots marked as none.
// The format is a literal supplied by the callers in this file.
void format_number(char* buffer, size_t size, const char* format, QEL_STATUS value) {
    const QEL_MSG_ARG args[QEL_MSG_ARGS] = {MSG_number(value), MSG_none(), MSG_none(), MSG_none(),
                                            MSG_none()};
    MSG_format_text(buffer, size, format, args);
}

// The C run-time's own text of an errno, or null when it has none.
const char* runtime_error_text(QEL_STATUS value, char* work, size_t work_size) {
    // The range is checked before the narrowing below, so a wide value cannot turn into some other
    // valid errno. Null tells the caller to print its own fallback text.
    if (value < 1 || value > std::numeric_limits<int>::max())
        return nullptr;
    const int number = static_cast<int>(value);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    (void)work;
    (void)work_size;
    return strerrordesc_np(number);
#else
    // The XSI form fails (EINVAL) for a number the run-time does not know.
    if (strerror_r(number, work, work_size) != 0 || work[0] == '\0')
        return nullptr;
    // This text lies in the caller's work buffer, which must therefore outlive the use of the
    // result.
    return work;
#endif
}

// Text of a code cluster: the message file first, then the built-in text of
// the whole code, then the unknown-code text.
void code_text(char* buffer, size_t size, QEL_STATUS value, const QEL_MSG_ARG* args) {
    // Accepts a code stored in the wider status word either sign-extended or zero-extended; the
    // casts below bring both to the same QEL_LONG.
    const bool is_32bit = value >= std::numeric_limits<QEL_LONG>::min() &&
                          value <= static_cast<QEL_STATUS>(std::numeric_limits<QEL_ULONG>::max());
    const QEL_LONG code = static_cast<QEL_LONG>(static_cast<QEL_ULONG>(value));
    // Every bit of the mask must be set, not just some. A value that fails this test, other than
    // 0, skips both lookups and is printed as unknown.
    const bool composed = is_32bit && (code & STATUS_CODE_BITS) == STATUS_CODE_BITS;
    if (is_32bit && (code == 0 || composed)) {
        uint16_t facility = 0;
        uint16_t code_class = 0;
        const QEL_LONG number = vtd__split_error_code(code, &facility, &code_class);
        // The cap is applied before the cast, so a large buffer size cannot be cut to a small or
        // zero length.
        const uint16_t length = static_cast<uint16_t>(size < 128 ? size : 128);
        if (vtd__format_message(nullptr, facility, static_cast<uint16_t>(number), length, buffer, args) >= 0)
            return;
        // Reached when the message file lookup returns a negative result. This path has the whole
        // buffer to use, not just 128 bytes.
        if (const char* text = STATUS_builtin_text(code)) {
            MSG_format_text(buffer, size, text, args);
            return;
        }
    }
    format_number(buffer, size, "unknown QEL error %ld", value);
}

}  // namespace

int STATUS_compose_vector(QEL_STATUS* vector, QEL_STATUS code, const QEL_STATUS* arguments) {
    // The length of a bare pointer list is unknown, so the largest count is passed and only a kind
    // 0 in the list ends it. A null list counts as empty and gives {1, code, 0}.
    return compose(vector, code, arguments, arguments ? std::numeric_limits<size_t>::max() : 0);
}

int STATUS_compose_vector(QEL_STATUS* vector, QEL_STATUS code,
                          std::initializer_list<QEL_STATUS> arguments) {
    return compose(vector, code, arguments.begin(), arguments.size());
}

int STATUS_cluster_words(QEL_STATUS kind) {
    switch (kind) {
    case STATUS_ARG_COUNTED:
        return 3;
    case STATUS_ARG_CODE:
    case STATUS_ARG_STRING:
    case STATUS_ARG_NUMBER:
    case STATUS_ARG_TEXT:
    case STATUS_ARG_OTHER:
    case STATUS_ARG_UNIX:
    case STATUS_ARG_DOS:
    case STATUS_ARG_WIN32:
    case STATUS_ARG_WARNING:
        return 2;
    default:
        return 0;
    }
}

void STATUS_scan_vector(const QEL_STATUS* vector, int* length, int* warning) {
    int words = 0;
    int first_warning = 0;
    if (vector && vector[0] != STATUS_ARG_END) {
        int i = 0;
        while (i < QEL_STATUS_LENGTH) {
            const int step = STATUS_cluster_words(vector[i]);
            if (step == 0)
                break;
            if (vector[i] == STATUS_ARG_WARNING && first_warning == 0)
                first_warning = i;
            i += step;
        }
        // A walk that stopped inside the vector adds one for the word it stopped on: {1, code, 4,
        // 7, 0} stops at index 4 and gives 5. A walk that ran to or past the end is held to
        // QEL_STATUS_LENGTH.
        words = (i < QEL_STATUS_LENGTH ? i : QEL_STATUS_LENGTH - 1) + 1;
    }
    if (length)
        *length = words;
    if (warning)
        *warning = first_warning;
}

}  // namespace Kolvane

using namespace Kolvane;

extern "C" {

QEL_LONG vtd__status_text(char* buffer, size_t buffer_size, const QEL_STATUS** cursor) {
    if (!cursor || !*cursor || (*cursor)[0] == STATUS_ARG_END)
        return 0;
    // The walk uses a local pointer and *cursor is stored only at the end, so the early return for
    // a kind without text leaves the caller's position unchanged.
    const QEL_STATUS* p = *cursor;
    QEL_STATUS kind = p[0];
    QEL_STATUS value = p[1];
    p += 2;
    // A success code followed by warnings stands for its first warning.
    if (kind == STATUS_ARG_CODE && value == 0 && p[0] == STATUS_ARG_WARNING) {
        kind = STATUS_ARG_WARNING;
        value = p[1];
        p += 2;
    }
    switch (kind) {
    case STATUS_ARG_CODE:
    case STATUS_ARG_WARNING:
    case STATUS_ARG_TEXT:
    case STATUS_ARG_UNIX:
    case STATUS_ARG_DOS:
    case STATUS_ARG_WIN32:
        break;
    default:
        return 0;
    }

    // The arguments built below may point into this area, so it has to live until the text has
    // been formatted.
    CountedScratch scratch;
    QEL_MSG_ARG args[QEL_MSG_ARGS] = {MSG_none(), MSG_none(), MSG_none(), MSG_none(), MSG_none()};
    int count = 0;
    // The count runs on beyond the five slots so that p passes every argument and ends on the next
    // cluster. Surplus counted strings are skipped without using scratch space.
    for (;; ++count) {
        if (p[0] == STATUS_ARG_STRING || p[0] == STATUS_ARG_NUMBER) {
            if (count < QEL_MSG_ARGS)
                args[count] = p[0] == STATUS_ARG_STRING
                                  ? MSG_text(reinterpret_cast<const char*>(p[1]))
                                  : MSG_number(p[1]);
            p += 2;
        } else if (p[0] == STATUS_ARG_COUNTED) {
            if (count < QEL_MSG_ARGS)
                args[count] = MSG_text(scratch.copy(p[1], reinterpret_cast<const char*>(p[2])));
            p += 3;
        } else {
            break;
        }
    }

    // With a buffer size of 0 the text goes into this one byte, so the cursor still advances and
    // the caller's buffer, which may be null, is not touched.
    char dummy[1];
    char* out = buffer_size ? buffer : dummy;
    const size_t size = buffer_size ? buffer_size : sizeof dummy;
    switch (kind) {
    case STATUS_ARG_TEXT:
        copy_plain(out, size, reinterpret_cast<const char*>(value));
        break;
    case STATUS_ARG_UNIX: {
        char work[256];
        // The fixed texts for 60 and 61 are used only when the run-time has no text of its own for
        // the number.
        if (const char* text = runtime_error_text(value, work, sizeof work))
            copy_plain(out, size, text);
        else if (value == 60)
            copy_plain(out, size, "connection timed out");
        else if (value == 61)
            copy_plain(out, size, "connection refused");
        else
            format_number(out, size, "unknown unix error %ld", value);
        break;
    }
    case STATUS_ARG_DOS:
        format_number(out, size, "unknown dos error %ld", value);
        break;
    case STATUS_ARG_WIN32: {
        // A host error carries an errno; its text is the run-time's, held to
        // the 128 bytes of a system message.
        char work[256];
        if (const char* text = runtime_error_text(value, work, sizeof work))
            copy_plain(out, size < 128 ? size : 128, text);
        else
            format_number(out, size, "unknown Win32 error %ld", value);
        break;
    }
    default:
        code_text(out, size, value, args);
        break;
    }
    *cursor = p;
    return buffer_size ? static_cast<QEL_LONG>(std::strlen(buffer)) : 0;
}

void vtd__status_text_indexed(char* buffer, size_t buffer_size, uint16_t* length,
                              const QEL_STATUS* vector, int16_t* index) {
    if (!vector || !index) {
        if (length)
            *length = 0;
        return;
    }
    // The index is turned into a pointer for the call and back into an index afterwards, so it
    // stays the same when the cluster there has no text.
    const QEL_STATUS* cursor = vector + *index;
    const QEL_LONG n = vtd__status_text(buffer, buffer_size, &cursor);
    if (length)
        *length = static_cast<uint16_t>(n);
    *index = static_cast<int16_t>(cursor - vector);
}

QEL_STATUS vtd__show_status(const QEL_STATUS* vector) {
    // Word 2 is tested as well because a success code may be followed by warnings: {1, 0, 18,
    // code, 0} is still printed.
    if (!vector || (vector[1] == 0 && vector[2] == 0))
        return 0;
    char line[1024];
    const QEL_STATUS* cursor = vector;
    for (bool first = true;; first = false) {
        // A call that finds no text returns without writing to line, so the position has to be
        // compared before the line is printed.
        const QEL_STATUS* before = cursor;
        if (first)
            vtd__status_text(line, sizeof line, &cursor);
        else {
            line[0] = '-';
            vtd__status_text(line + 1, sizeof line - 1, &cursor);
        }
        // The cursor stands still at the terminator and at a kind that has
        // no text; an empty text still moves it.
        if (cursor == before)
            break;
        vtd__print_line(line);
    }
    return vector[1];
}

void vtd__print_line(const char* text) {
    if (text)
        std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The walk continues after the primary code has given a value, because a later sqlerr cluster
// takes precedence. For {1, code, 1, qel_sqlerr, 4, -104, 0} the step at index 2 returns -104,
// whatever the table holds for the first code.
QEL_LONG vtd__sqlcode(const QEL_STATUS* vector) {
    if (!vector) {
        vtd__write_log("vtd__sqlcode: NULL status vector");
        return STATUS_NO_SQLCODE;
    }
    bool found = false;
    QEL_LONG sqlcode = STATUS_NO_SQLCODE;
    // The bound keeps vector[i + 1] readable for a cluster that starts near the end of the vector.
    for (int i = 0; i + 1 < QEL_STATUS_LENGTH && vector[i] != STATUS_ARG_END;) {
        const int step = STATUS_cluster_words(vector[i]);
        if (step == 0)
            break;
        if (vector[i] == STATUS_ARG_CODE) {
            // sqlerr carries the SQLCODE itself as its number argument.
            if (vector[i + 1] == qel_sqlerr && i + 3 < QEL_STATUS_LENGTH &&
                vector[i + 2] == STATUS_ARG_NUMBER)
                return static_cast<QEL_LONG>(vector[i + 3]);
            if (!found) {
                // The lookup uses word 1 and not the cluster at i, so further code clusters never
                // supply an SQLCODE of their own.
                const QEL_STATUS primary = vector[1];
                // The round trip through QEL_LONG rejects a value too wide for a code, which would
                // otherwise be truncated and might match an unrelated entry.
                const int entry = primary == static_cast<QEL_LONG>(primary)
                                      ? STATUS_builtin_sqlcode(static_cast<QEL_LONG>(primary))
                                      : STATUS_NO_SQLCODE;
                if (entry != STATUS_NO_SQLCODE) {
                    sqlcode = entry;
                    found = true;
                }
            }
        }
        i += step;
    }
    return sqlcode;
}

QEL_LONG vtd__sqlcode_ref(const QEL_STATUS* vector, QEL_LONG* sqlcode) {
    const QEL_LONG result = vtd__sqlcode(vector);
    if (sqlcode)
        *sqlcode = result;
    return result;
}

void vtd__sql_error_text(QEL_LONG sqlcode, char* buffer, size_t buffer_size) {
    if (!buffer || buffer_size == 0)
        return;
    const int16_t value = static_cast<int16_t>(sqlcode);
    const uint16_t facility = value < 0 ? 13 : 14;
    // For example, -104 gives facility 13 number 896, and 100 gives facility 14 number 100.
    const uint16_t number = static_cast<uint16_t>(value < 0 ? value + 1000 : value);
    // An SQLCODE alone brings no arguments, so each slot gets an empty text.
    const QEL_MSG_ARG empty[QEL_MSG_ARGS] = {MSG_text(""), MSG_text(""), MSG_text(""), MSG_text(""),
                                             MSG_text("")};
    // Clamped before the cast: a size of 65536 would otherwise become 0.
    const uint16_t length = static_cast<uint16_t>(buffer_size < 0xFFFF ? buffer_size : 0xFFFF);
    vtd__format_message(nullptr, facility, number, length, buffer, empty);
}

void vtd__show_sql_error(QEL_LONG sqlcode, const QEL_STATUS* vector) {
    char block[192];
    const int head = std::snprintf(block, sizeof block, "SQLCODE: %d\nSQL ERROR:\n", static_cast<int>(sqlcode));
    // The message starts on the heading's terminator, so the two form one string in block. The
    // test keeps the offset inside the block and the remaining size above zero.
    if (head > 0 && static_cast<size_t>(head) < sizeof block)
        vtd__sql_error_text(sqlcode, block + head, sizeof block - static_cast<size_t>(head));
    vtd__print_line(block);
    if (vector && vector[1] != 0) {
        // No newline is written here, so the first status line continues on the same line as this
        // label.
        std::fputs("QEL STATUS: ", stderr);
        vtd__show_status(vector);
    }
}

}  // extern "C"
